#include "deepseek/dsv4_load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "graphops/control.h"
#include "graphops/dsv4.h"
#include "testing/capture_output.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_record_builder.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_dsv4 {
namespace {

using vxg_test::Dsv4KitConfig;
using vxg_test::GgufKit;
using vxg_test::ScopedEnv;
using vxg_test::TempDir;

struct Loaded {
    dsv4_model* model = nullptr;
    std::string err;
    std::string last_error;
    ~Loaded() { VXGgml_Dsv4Free(model); }
};

struct LoadArgs {
    int n_cpu_moe = 0;
    const char* backend = nullptr;  // null: the test's own device
    int tp_ranks = 0;
    int ubatch = -1;
    int n_ctx = 64;
    int max_devices = 0;
    bool null_backend = false;
};

void load_into(Loaded& out, const std::string& path, const std::string& drafter, const LoadArgs& a) {
    const char* backend = a.null_backend ? nullptr : a.backend ? a.backend : vxg_test::dsv4_test_backend_name();
    out.err = vxg_test::capture_output(stderr, [&] {
        out.model = static_cast<dsv4_model*>(VXGgml_Dsv4LoadModel(path.c_str(), a.max_devices, a.n_ctx, a.ubatch, 2,
                                                                  drafter.c_str(), a.n_cpu_moe, backend, a.tp_ranks));
    });
    out.last_error = VXGgml_GetLastError();
}

// The tensor of that name in any backend index of the model, or null.
ggml_tensor* find_weight(const dsv4_model& m, const std::string& name) {
    for (int i = 0; i <= m.n_dev; ++i)
        if (ggml_tensor* t = m.weight_ctx[size_t(i)] ? ggml_get_tensor(m.weight_ctx[size_t(i)], name.c_str()) : nullptr)
            return t;
    return nullptr;
}

// Every kit tensor the model holds reads back as the kit's bytes; returns how many.
int expect_weights_equal(const dsv4_model& m, const GgufKit& kit, const std::string& what) {
    int found = 0;
    for (const vxg_test::GgufTensor& k : kit.tensors()) {
        ggml_tensor* t = find_weight(m, k.name);
        if (!t) continue;
        ++found;
        std::vector<uint8_t> back(ggml_nbytes(t));
        ggml_backend_tensor_get(t, back.data(), 0, back.size());
        EXPECT_EQ(back, k.bytes) << what << ": " << k.name;
    }
    return found;
}

bool is_mapping(const dsv4_model& m, ggml_backend_buffer_t b) {
    for (ggml_backend_buffer_t x : m.shard_map_bufs)
        if (x && x == b) return true;
    return false;
}

TEST(Dsv4Load, WeightsReadBackAsTheFileBytesAcrossLayoutsAndUploadModes) {
    const struct {
        const char* what;
        bool v41;
        int shards;
        bool drafter;
        const char* mmap;
        int n_cpu_moe;
        const char* chunk_mb;
        const char* contiguous;
        const char* threads;
    } rows[] = {
        {"one file, mapped host experts", false, 1, false, "1", 1, "64", "1", "16"},
        {"shards, interleaved", false, 3, false, "1", 2, "1", "0", "3"},
        {"host experts uploaded", false, 1, false, "0", 1, "1", "1", "1"},
        {"drafter over shards", false, 2, true, "1", 0, "64", "1", "3"},
        {"V4.1 host tables", true, 1, false, "1", 1, "64", "1", "16"},
        {"V4.1 drafter, shards, no mapping", true, 3, true, "0", 1, "1", "0", "3"},
    };
    for (const auto& r : rows) {
        ScopedEnv env{{"VX_DSV4_MOE_MMAP", r.mmap},
                      {"VX_DSV4_LOAD_CHUNK_MB", r.chunk_mb},
                      {"VX_DSV4_LOAD_CONTIGUOUS", r.contiguous},
                      {"VX_DSV4_LOAD_THREADS", r.threads},
                      {"VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "0"},
                      {"VX_DSV41_ALLOW_NON_CUDA_GPU", "1"},
                      {"VX_DSV41_ENGRAM_DEVICE", "0"},
                      {"VX_DSV41_ENGRAM_WARM", "1"}};
        const Dsv4KitConfig c = vxg_test::dsv4_tiny_config(r.v41);
        const GgufKit kit = vxg_test::make_dsv4_kit(c);
        TempDir dir;
        const std::vector<std::string> paths = vxg_test::write_gguf_shards(kit, dir.path(), "m", r.shards);
        ASSERT_FALSE(paths.empty()) << r.what;
        std::string drafter_path;
        GgufKit drafter = vxg_test::make_dspark_kit(c);
        if (r.drafter) {
            drafter_path = dir.file("d.gguf");
            ASSERT_TRUE(drafter.write(drafter_path));
        }
        LoadArgs a;
        a.n_cpu_moe = r.n_cpu_moe;
        Loaded l;
        load_into(l, paths[0], drafter_path, a);
        ASSERT_NE(l.model, nullptr) << r.what << "\n" << l.err;
        const dsv4_model& m = *l.model;
        EXPECT_EQ(l.last_error, "") << r.what;
        EXPECT_EQ(expect_weights_equal(m, kit, r.what), int(kit.tensors().size())) << r.what;
        if (r.drafter) EXPECT_EQ(expect_weights_equal(m, drafter, r.what), int(drafter.tensors().size())) << r.what;
        // Only auxiliary-CPU tensors are served from the mapping: host experts and V4.1 host tables.
        const bool mapped = std::strcmp(r.mmap, "1") == 0;
        const bool any_mapped = mapped && (r.n_cpu_moe > 0 || r.v41);
        EXPECT_EQ(m.host_mapped_bytes != 0, any_mapped) << r.what;
        EXPECT_EQ(l.err.find("; host weights mmapped") != std::string::npos, any_mapped) << r.what;
        for (int L = 0; L < m.n_layer; ++L) {
            EXPECT_EQ(m.layers[size_t(L)].host_experts, L < r.n_cpu_moe) << r.what << " layer " << L;
            if (L < r.n_cpu_moe)
                EXPECT_EQ(is_mapping(m, m.layers[size_t(L)].ffn_up_exps->buffer), mapped) << r.what << " layer " << L;
        }
        EXPECT_NE(m.active_slot, nullptr) << r.what;
        EXPECT_EQ(m.logits.size(), size_t(c.n_vocab)) << r.what;
        EXPECT_EQ(m.has_dspark, r.drafter) << r.what;
    }
}

}  // namespace
}  // namespace vxg_dsv4
