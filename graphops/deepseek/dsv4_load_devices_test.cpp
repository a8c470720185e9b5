#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "deepseek/tp_executor.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_load_fixture.h"
#include "testing/fake_gpu_device.h"
#include "testing/scoped_env.h"

namespace {

using vxg_dsv4::dsv4_model;
using vxg_test::Dsv4KitConfig;
using vxg_test::dsv4_quiet_load_env;
using vxg_test::expect_in_child;
using vxg_test::FakeGpuDevice;
using vxg_test::ScopedEnv;

using Load = vxg_test::Dsv4Load;

TEST(Dsv4LoadDevices, TwoCudaDevicesRunExpertParallelWithDeviceEngramTables) {
    expect_in_child([] {
        ScopedEnv env(dsv4_quiet_load_env());
        FakeGpuDevice& a = FakeGpuDevice::create({"CUDA", "CUDA0", "Fake A"});
        FakeGpuDevice& b = FakeGpuDevice::create({"CUDA", "CUDA1", "Fake B"});
        a.register_in_ggml();
        b.register_in_ggml();
        Load l(vxg_test::dsv4_tiny_config(true), "CUDA", 2);
        ASSERT_NE(l.model, nullptr) << l.err;
        const dsv4_model& m = *l.model;
        EXPECT_EQ(m.n_dev, 2);
        ASSERT_TRUE(m.tp);
        EXPECT_GT(m.tp->rank_weight_bytes(0) + m.tp->rank_weight_bytes(1), 0u);
        EXPECT_TRUE(m.engram_on_device);
        const ggml_tensor* table = m.layers[1].engram_embd;
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->buffer, m.weight_buf[size_t(m.layers[1].device)]);
        EXPECT_EQ(m.engram_pool, nullptr);
        EXPECT_TRUE(l.has("[dsv41] routed-MoE tensor parallelism: 2 ranks,"));
        EXPECT_TRUE(l.has("[dsv41] Engram lookup: GPU-resident tables, gathered in-graph (no host reads)\n"));
        EXPECT_TRUE(l.has("[dsv4] compute devices initialized: 2 GPU(s)\n"));
        // The routed experts of executor layers live in the executor, the rest on the devices.
        for (const vxg_test::GgufTensor& k : l.kit.tensors()) {
            const ggml_tensor* t = nullptr;
            for (int i = 0; i <= m.n_dev && !t; ++i) t = ggml_get_tensor(m.weight_ctx[size_t(i)], k.name.c_str());
            if (!t) {
                EXPECT_NE(k.name.find("_exps."), std::string::npos) << k.name;
                continue;
            }
            std::vector<uint8_t> back(ggml_nbytes(t));
            ggml_backend_tensor_get(t, back.data(), 0, back.size());
            EXPECT_EQ(back, k.bytes) << k.name;
        }
    });
}

TEST(Dsv4LoadDevices, CudaRequestTakesRocmAndOtherBackendsFollowTheVariantRules) {
    expect_in_child([] {
        ScopedEnv env(dsv4_quiet_load_env());
        FakeGpuDevice::create({"ROCm", "ROCm0", "Fake ROCm"}).register_in_ggml();
        FakeGpuDevice::create({"MTL", "FakeMTL0", "Fake Metal"}).register_in_ggml();
        {
            Load l(vxg_test::dsv4_tiny_config(false), "cuda");
            ASSERT_NE(l.model, nullptr) << l.err;
            EXPECT_EQ(l.model->n_dev, 1);
            EXPECT_FALSE(l.has("[dsv4] note:"));
            EXPECT_FALSE(l.has("falling back"));
        }
        {
            Load l(vxg_test::dsv4_tiny_config(false), "MTL");
            ASSERT_NE(l.model, nullptr) << l.err;
            EXPECT_TRUE(l.has("[dsv4] note: the MTL backend has no kernels for this architecture's"));
        }
        {
            Load l(vxg_test::dsv4_tiny_config(true), "MTL");
            EXPECT_EQ(l.model, nullptr);
            EXPECT_EQ(l.last_error.rfind("[dsv4] load failed: DeepSeek V4.1 requires CUDA-family GPU devices; "
                                         "selected device 0 uses MTL.",
                                         0),
                      0u)
                << l.last_error;
        }
        for (const char* bad : {"", "yes"}) {
            ScopedEnv allow{{"VX_DSV41_ALLOW_NON_CUDA_GPU", bad}};
            Load l(vxg_test::dsv4_tiny_config(true), "MTL");
            EXPECT_EQ(l.model, nullptr);
            EXPECT_EQ(l.last_error, "[dsv4] load failed: VX_DSV41_ALLOW_NON_CUDA_GPU must be 0 or 1") << bad;
        }
        {
            ScopedEnv allow{{"VX_DSV41_ALLOW_NON_CUDA_GPU", "1"}};
            Load l(vxg_test::dsv4_tiny_config(true), "MTL");
            ASSERT_NE(l.model, nullptr) << l.err;
            EXPECT_TRUE(l.has("[dsv41] device 0 uses the MTL backend:"));
        }
        {
            // A request no registry answers takes any GPU after saying so.
            Load l(vxg_test::dsv4_tiny_config(false), "Vulkan");
            ASSERT_NE(l.model, nullptr) << l.err;
            EXPECT_TRUE(l.has("[dsv4] no Vulkan GPU devices found; falling back to whatever GPU backend is available\n"));
            // ROCm, the fake MTL and the Metal stand-in that the MTL requests brought in.
            EXPECT_GE(l.model->n_dev, 2);
        }
    });
}

TEST(Dsv4LoadDevices, NoGpuAndNoCpuRequestIsRefused) {
    expect_in_child([] {
        ScopedEnv env(dsv4_quiet_load_env());
        Load l(vxg_test::dsv4_tiny_config(false), nullptr);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_EQ(l.last_error, "[dsv4] no GPU backend available; refusing CPU-only run for a 250B model");
    });
}

TEST(Dsv4LoadDevices, ProbesFollowWhatTheDeviceOffers) {
    expect_in_child([] {
        ScopedEnv env(dsv4_quiet_load_env());
        FakeGpuDevice& gpu = FakeGpuDevice::create({"CUDA", "CUDA0", "Fake"});
        gpu.register_in_ggml();
        {
            Load l(vxg_test::dsv4_tiny_config(false), "CUDA");
            ASSERT_NE(l.model, nullptr) << l.err;
            EXPECT_TRUE(l.model->hc_native);
            EXPECT_TRUE(l.has("[dsv4] hyper-connection ops: native\n"));
            EXPECT_EQ(l.has("[dsv4] flash attention: on\n"), l.model->flash_attn);
            EXPECT_TRUE(l.has("[dsv4] flash attention: "));
        }
        gpu.refuse_op(GGML_OP_DSV4_HC_POST);
        gpu.refuse_op(GGML_OP_FLASH_ATTN_EXT);
        {
            Load l(vxg_test::dsv4_tiny_config(false), "CUDA");
            ASSERT_NE(l.model, nullptr) << l.err;
            EXPECT_FALSE(l.model->hc_native);
            EXPECT_FALSE(l.model->flash_attn);
            EXPECT_TRUE(l.has("[dsv4] hyper-connection ops: decomposed (backend has no fused kernel)\n"));
            EXPECT_TRUE(l.has("[dsv4] flash attention: off\n"));
        }
        {
            ScopedEnv fa{{"VX_DSV4_FA", "0"}};
            Load l(vxg_test::dsv4_tiny_config(false), "CUDA");
            ASSERT_NE(l.model, nullptr) << l.err;
            EXPECT_FALSE(l.model->flash_attn);
            EXPECT_FALSE(l.has("[dsv4] flash attention:"));
        }
    });
}

TEST(Dsv4LoadDevices, EngramTablesWithoutAGatherKernelStayOnTheHost) {
    expect_in_child([] {
        ScopedEnv env(dsv4_quiet_load_env());
        FakeGpuDevice& gpu = FakeGpuDevice::create({"CUDA", "CUDA0", "Fake"});
        gpu.register_in_ggml();
        gpu.refuse_op(GGML_OP_GET_ROWS);
        {
            Load l(vxg_test::dsv4_tiny_config(true), "CUDA");
            ASSERT_NE(l.model, nullptr) << l.err;
            EXPECT_FALSE(l.model->engram_on_device);
            EXPECT_NE(l.model->engram_pool, nullptr);
            EXPECT_TRUE(l.has("[dsv41] Engram tables stay host mappings: the selected devices have no get_rows kernel "
                              "for their quantization\n"));
        }
        {
            ScopedEnv forced{{"VX_DSV41_ENGRAM_DEVICE", "1"}};
            Load l(vxg_test::dsv4_tiny_config(true), "CUDA");
            EXPECT_EQ(l.model, nullptr);
            EXPECT_EQ(l.last_error,
                      "[dsv4] load failed: VX_DSV41_ENGRAM_DEVICE=1 cannot be honoured: the selected devices have no "
                      "get_rows kernel for this checkpoint's Engram table quantization.");
        }
    });
}

}  // namespace
