// The GEMM budget rule, the node budget of a call, and the settings read once per process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ggml.h"
#include "media/wan/wan_vae_blocks.h"
#include "media/wan/wan_vae_graphs.h"
#include "runtime/core/backend.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg::wan;

// Budgets are compared in bytes, while VX_WAN_VAE_GEMM_MAX_MB counts in these units.
constexpr int64_t kMiB = int64_t(1) << 20;

// Children first: they must fork before this process makes a backend.
TEST(WanVaeSettings, TapShareIsReadOncePerProcess) {
    struct Case {
        const char* value;  // null: unset
        int im2cols;        // of one kt = 3 convolution
    };
    // The three taps below share one kernel, so with sharing on the graph holds one im2col, and
    // with it off three, one per tap. "0x" must act like "0", so turning it off does not need the
    // exact text "0".
    for (const Case& c : {Case{nullptr, 1}, Case{"1", 1}, Case{"0", 3}, Case{"0x", 3}}) {
        // A setting that is read once can show one value per process, so each case gets its own
        // child. Exit codes: 0 for a pass, 1 for no backend, 10 + n for a wrong count; 13 means
        // three im2cols were built.
        const int code = vxg_test::run_in_child([&] {
            setenv("VX_VAE_MPS_CONV", "0", 1);
            if (c.value) setenv("VX_WAN_VAE_TAP_SHARE", c.value, 1);
            else unsetenv("VX_WAN_VAE_TAP_SHARE");
            if (!vxg_test::ensure_test_backend()) return 1;
            // The second round builds a new graph after the first one flipped the variable; the
            // count must not move.
            for (int round = 0; round < 2; ++round) {
                vxg::ContextHandle ctx = vxg_test::make_graph_context();
                WanBind bind(ctx.get());
                WanVaeBuild b(ctx.get(), bind, 384 * kMiB);
                std::vector<float> w(3 * 3 * 2 * 2, 0.5f);
                VXGWanVaeConv conv{};
                conv.tap[0] = conv.tap[1] = conv.tap[2] = w.data();
                conv.kt = 3;
                conv.k = 3;
                conv.cin = conv.cout = 2;
                ggml_tensor* x = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 4, 4, 2, 2);
                ggml_cgraph* g = ggml_new_graph(ctx.get());
                // The graph is built and its nodes counted, but not computed, so x needs no
                // values.
                ggml_build_forward_expand(g, wan_vae_causal_conv(b, conv, x));
                int n = 0;
                for (int i = 0; i < ggml_graph_n_nodes(g); ++i) n += ggml_graph_node(g, i)->op == GGML_OP_IM2COL;
                if (n != c.im2cols) return 10 + n;
                // Later changes have no effect.
                setenv("VX_WAN_VAE_TAP_SHARE", c.im2cols == 1 ? "0" : "1", 1);
            }
            return 0;
        });
        EXPECT_EQ(code, 0) << (c.value ? c.value : "unset");
    }
}

TEST(WanVaeGemmBudget, Table) {
    struct Case {
        const char* name;
        const char* backend;
        const char* description;
        bool has_device;
        uint64_t free_memory;
        const char* max_mb;
        const char* tensor_disable;
        const char* tensor_enable;
        int64_t budget;
    };
    const uint64_t GiB = uint64_t(1) << 30;
    // Metal rows take an eighth of free memory, clamped to 384 MiB..8 GiB: 16 GiB gives 2 GiB, 192
    // GiB would give 24 and is cut to 8, 1 GiB would give 128 MiB and is raised to 384. max_mb
    // wins over the device rule, even on an M5, and its leading number counts, so "12MB" is 12.
    // 402653184 is 384 MiB written out.
    const Case cases[] = {
        {"variable", "MTL0", "Apple M5", true, 64 * GiB, "96", nullptr, nullptr, 96 * kMiB},
        {"variable 0", "CPU", "", true, 0, "0", nullptr, nullptr, 0},
        {"variable negative", "CPU", "", true, 0, "-3", nullptr, nullptr, -3 * kMiB},
        {"variable with suffix", "CPU", "", true, 0, "12MB", nullptr, nullptr, 12 * kMiB},
        {"M5 direct", "MTL0", "Apple M5 Max", true, 64 * GiB, nullptr, nullptr, nullptr, 0},
        {"A20 direct", "MTL0", "Apple A20 Pro", true, 8 * GiB, nullptr, nullptr, nullptr, 0},
        {"tensor switch", "MTL0", "Apple M2", true, 64 * GiB, nullptr, nullptr, "1", 0},
        {"tensor disable wins", "MTL0", "Apple M6", true, 16 * GiB, nullptr, "1", "1", int64_t(2 * GiB)},
        {"metal free / 8", "MTL0", "Apple M2", true, 16 * GiB, nullptr, nullptr, nullptr, int64_t(2 * GiB)},
        {"metal cap 8 GiB", "MTL0", "Apple M2 Ultra", true, 192 * GiB, nullptr, nullptr, nullptr, int64_t(8 * GiB)},
        {"metal floor", "MTL0", "Apple M1", true, GiB, nullptr, nullptr, nullptr, 384 * kMiB},
        {"metal no device", "MTL0", "", false, 64 * GiB, nullptr, nullptr, nullptr, 384 * kMiB},
        {"cuda", "CUDA0", "RTX", true, 80 * GiB, nullptr, nullptr, nullptr, 402653184},
        {"cuda little memory", "CUDA0", "RTX", true, GiB / 4, nullptr, nullptr, nullptr, 402653184},
        {"cpu", "CPU", "", true, 64 * GiB, nullptr, nullptr, nullptr, 384 * kMiB},
        {"none", "", "", false, 0, nullptr, nullptr, nullptr, 384 * kMiB},
    };
    for (const Case& c : cases) {
        WanGemmBudgetInputs in;
        in.backend_name = c.backend;
        in.device_description = c.description;
        in.has_device = c.has_device;
        in.free_memory = c.free_memory;
        // A null entry leaves the input field at its default, which stands for an unset variable.
        if (c.max_mb) in.max_mb = c.max_mb;
        if (c.tensor_disable) in.tensor_disable = c.tensor_disable;
        if (c.tensor_enable) in.tensor_enable = c.tensor_enable;
        EXPECT_EQ(wan_vae_gemm_budget_rule(in), c.budget) << c.name;
    }
}

TEST(WanVaeNodeBudget, ScalesWithPictureSplitAndChunks) {
    // The node budget depends on this variable, so a value inherited from the shell would change
    // the first three results.
    unsetenv("VX_WAN_VAE_GEMM_MAX_MB");
    // 4 * 4 * 256 = 4096 is far below 399360, so the picture factor is 1 and the 3 chunks alone
    // scale the 4096 nodes.
    EXPECT_EQ(wan_vae_node_budget(4, 4, 256, 3), 3 * 4096);
    // 160 x 160 decoder pixels of the second variant: ceil(25600 * 256 / 399360) = 17.
    EXPECT_EQ(wan_vae_node_budget(160, 160, 256, 2), 17 * 2 * 4096);
    // 4000 * 4000 * 256 / 399360 is over 10000, so the expected 64 pins the cap on the picture
    // factor.
    EXPECT_EQ(wan_vae_node_budget(4000, 4000, 256, 1), 64 * 4096);
    // 96 MiB is a quarter of 384 MiB, hence the extra factor 4 for the split; at 384 MiB below
    // that factor is back to 1.
    setenv("VX_WAN_VAE_GEMM_MAX_MB", "96", 1);
    EXPECT_EQ(wan_vae_node_budget(160, 160, 64, 1), 5 * 4 * 4096);  // ceil(25600 * 64 / 399360) = 5
    setenv("VX_WAN_VAE_GEMM_MAX_MB", "384", 1);
    EXPECT_EQ(wan_vae_node_budget(160, 160, 64, 1), 5 * 4096);
    // The environment belongs to the whole process, so a value left here would reach the tests
    // that run later.
    unsetenv("VX_WAN_VAE_GEMM_MAX_MB");
}

class WanVaeLiveBudget : public vxg_test::BackendTest {};

TEST_F(WanVaeLiveBudget, ActiveBackendAndVariable) {
    unsetenv("VX_WAN_VAE_GEMM_MAX_MB");
    // The stand-in Metal device reports its free memory; the CPU gets the default.
    const int64_t b = wan_vae_gemm_budget();
    // The exact Metal figure follows free memory, so the test checks just the floor and the cap of
    // the rule.
    if (vxg_test::backend_type() == 1) {
        EXPECT_GE(b, 384 * kMiB);
        EXPECT_LE(b, int64_t(8) << 30);
    } else {
        EXPECT_EQ(b, 384 * kMiB);
    }
    // Unlike the tap share setting, this one is read per call: the change takes effect although
    // the budget was already asked for above.
    setenv("VX_WAN_VAE_GEMM_MAX_MB", "7", 1);
    EXPECT_EQ(wan_vae_gemm_budget(), 7 * kMiB);
    unsetenv("VX_WAN_VAE_GEMM_MAX_MB");
}

}  // namespace
