/*
 * Loads valid synthetic models and inspects the record that results. One test varies sharding,
 * mapping, chunking and thread settings and requires the weights to read back byte for byte; the
 * other varies one variable or argument per row and looks for its effect in a field or an output
 * line. Both set the environment first, write the kit to a temporary directory, and go through
 * load_into, which fills a Loaded with the handle, the captured output and the last error. The
 * Loaded then owns the model until the row ends.
 */
#include "deepseek/dsv4_load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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

// Owns the handle and frees it at the end of its scope, so it is filled in place through a
// reference rather than copied. In the tests it is declared after the environment and the
// directory, so the model is freed while both still exist.
struct Loaded {
    dsv4_model* model = nullptr;
    std::string err;
    std::string last_error;
    ~Loaded() { VXGgml_Dsv4Free(model); }
};

// Defaults describe a plain load: no experts on the CPU, no tensor parallelism and a context of 64
// tokens. A test changes only the fields its row is about.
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
    // A null backend field already means the test's own device, so asking for a null name to be
    // passed takes the separate flag, which wins over the other two choices.
    const char* backend = a.null_backend ? nullptr : a.backend ? a.backend : vxg_test::dsv4_test_backend_name();
    // The capture covers the load alone, so err holds just the loader's lines. The last error is
    // read afterwards, on success as well as on failure.
    out.err = vxg_test::capture_output(stderr, [&] {
        out.model = static_cast<dsv4_model*>(VXGgml_Dsv4LoadModel(path.c_str(), a.max_devices, a.n_ctx, a.ubatch, 2,
                                                                  drafter.c_str(), a.n_cpu_moe, backend, a.tp_ranks));
    });
    out.last_error = VXGgml_GetLastError();
}

// The tensor of that name in any backend index of the model, or null.
ggml_tensor* find_weight(const dsv4_model& m, const std::string& name) {
    // The bound is inclusive: with n_dev 1, slots 0 and 1 are both searched. A slot without a
    // context is passed over.
    for (int i = 0; i <= m.n_dev; ++i)
        if (ggml_tensor* t = m.weight_ctx[size_t(i)] ? ggml_get_tensor(m.weight_ctx[size_t(i)], name.c_str()) : nullptr)
            return t;
    return nullptr;
}

// Every kit tensor the model holds reads back as the kit's bytes; returns how many.
int expect_weights_equal(const dsv4_model& m, const GgufKit& kit, const std::string& what) {
    // A tensor the model lacks is skipped here, not reported. The caller has to compare the
    // returned count with the kit's size, or a missing weight would go unnoticed.
    int found = 0;
    for (const vxg_test::GgufTensor& k : kit.tensors()) {
        ggml_tensor* t = find_weight(m, k.name);
        if (!t) continue;
        ++found;
        // Sized from the loaded tensor rather than the kit, so a tensor of the wrong size also
        // fails the comparison.
        std::vector<uint8_t> back(ggml_nbytes(t));
        // Goes through the backend because a weight may lie in device memory, where its data
        // pointer can't be read directly.
        ggml_backend_tensor_get(t, back.data(), 0, back.size());
        EXPECT_EQ(back, k.bytes) << what << ": " << k.name;
    }
    return found;
}

// Tells whether a buffer is one of the shard mappings. Empty entries are skipped, so a null buffer
// is never taken for a mapping.
bool is_mapping(const dsv4_model& m, ggml_backend_buffer_t b) {
    for (ggml_backend_buffer_t x : m.shard_map_bufs)
        if (x && x == b) return true;
    return false;
}

// The rows combine the settings instead of trying each alone. Whatever the route a weight took, by
// mapping or by upload in chunks, the bytes must equal the kit's, and the record must show which
// route was used.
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
        // In force before the load, which is when these settings matter. The warm setting is on
        // here, unlike in the other test.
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
        // The load below is given only the first path, so with three shards it has to find the
        // other two by itself.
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
        // Equality with the kit's full count closes the gap left by skipped tensors: each one must
        // be present as well as equal.
        EXPECT_EQ(expect_weights_equal(m, kit, r.what), int(kit.tensors().size())) << r.what;
        // The drafter's weights are found through the same contexts as the model's, so the same
        // search serves for both.
        if (r.drafter) EXPECT_EQ(expect_weights_equal(m, drafter, r.what), int(drafter.tensors().size())) << r.what;
        // Only auxiliary-CPU tensors are served from the mapping: host experts and V4.1 host tables.
        const bool mapped = std::strcmp(r.mmap, "1") == 0;
        // Mapping being allowed is not enough. In "drafter over shards" it is on, but the model is
        // V4 with no host experts, so nothing is mapped and both checks below expect that.
        const bool any_mapped = mapped && (r.n_cpu_moe > 0 || r.v41);
        EXPECT_EQ(m.host_mapped_bytes != 0, any_mapped) << r.what;
        EXPECT_EQ(l.err.find("; host weights mmapped") != std::string::npos, any_mapped) << r.what;
        for (int L = 0; L < m.n_layer; ++L) {
            // The offloaded layers are the first ones: with n_cpu_moe 2, layers 0 and 1 keep their
            // experts on the host and layer 2 does not.
            EXPECT_EQ(m.layers[size_t(L)].host_experts, L < r.n_cpu_moe) << r.what << " layer " << L;
            // One expert tensor stands for the layer. With mapping off, the layer still counts as
            // a host layer, but its buffer must not be a mapping.
            if (L < r.n_cpu_moe)
                EXPECT_EQ(is_mapping(m, m.layers[size_t(L)].ffn_up_exps->buffer), mapped) << r.what << " layer " << L;
        }
        EXPECT_NE(m.active_slot, nullptr) << r.what;
        EXPECT_EQ(m.logits.size(), size_t(c.n_vocab)) << r.what;
        EXPECT_EQ(m.has_dspark, r.drafter) << r.what;
    }
}

// Each row changes one setting and carries its own check, which gets the loaded record and the
// captured output. Settings that leave no field behind are recognised by the line they print.
TEST(Dsv4Load, VariablesAndArgumentsReachTheRecord) {
    const bool gpu = vxg_test::backend_type() == 1;  // the Metal stand-in counts as a GPU
    auto has = [](const std::string& err, const std::string& line) { return err.find(line) != std::string::npos; };
    const struct {
        const char* what;
        bool v41 = false;
        int dspark_block = 0;  // 0: no drafter
        // Values need not act as they read: "yes" leaves gather false while the default is true,
        // and a graph cache of "0" gives a limit of 12 where "5" gives 5.
        std::vector<std::pair<const char*, const char*>> env;
        // Zero asks for the loader's own choice: a context of 0 becomes 16384 and a ubatch of 0
        // becomes 512.
        int n_ctx = 64, ubatch = -1, n_cpu_moe = 0;
        std::function<void(const dsv4_model&, const std::string&)> check;
    } rows[] = {
        {"gather yes", false, 0, {{"VX_DSV4_GATHER", "yes"}}, 64, -1, 0,
         [](const dsv4_model& m, const std::string&) { EXPECT_FALSE(m.gather); }},
        {"gather default", false, 0, {{"VX_DSV4_GATHER", nullptr}}, 64, -1, 0,
         [](const dsv4_model& m, const std::string&) { EXPECT_TRUE(m.gather); }},
        {"graph cache 0", false, 0, {{"VX_DSV4_GRAPH_CACHE", "0"}}, 64, -1, 0,
         [](const dsv4_model& m, const std::string&) { EXPECT_EQ(m.graph_cache_limit, 12); }},
        {"graph cache 5", false, 0, {{"VX_DSV4_GRAPH_CACHE", "5"}}, 64, -1, 0,
         [](const dsv4_model& m, const std::string&) { EXPECT_EQ(m.graph_cache_limit, 5); }},
        {"compact raw gather", false, 0, {{"VX_DSV41_COMPACT_RAW_GATHER", "1"}}, 64, -1, 0,
         [](const dsv4_model& m, const std::string&) { EXPECT_TRUE(m.compact_raw_gather); }},
        {"auxiliary threads", false, 0, {{"VX_CPU_MOE_THREADS", "3"}}, 64, -1, 0,
         [&](const dsv4_model&, const std::string& err) {
             EXPECT_TRUE(has(err, "[dsv4] auxiliary CPU worker pool: threads=3, persistent=yes\n")) << err;
         }},
        {"pageable host experts", false, 0, {{"VX_HOST_MOE_PIN", nullptr}}, 64, -1, 1,
         [&](const dsv4_model&, const std::string& err) {
             EXPECT_TRUE(has(err, "[dsv4] host experts of 1 offloaded layer(s) run on the CPU backend and stay "
                                  "pageable (VX_HOST_MOE_PIN=1 registers them with the GPU driver)\n"));
         }},
        {"pinning asked", false, 0, {{"VX_HOST_MOE_PIN", "1"}}, 64, -1, 1,
         [&](const dsv4_model&, const std::string& err) { EXPECT_FALSE(has(err, "stay pageable")); }},
        {"page-touch prefault", false, 0, {{"VX_DSV4_WARM_PREAD", "0"}}, 64, -1, 1,
         [&](const dsv4_model&, const std::string& err) {
             // The row offloads one layer so that there are mapped experts to prefault. The size
             // and time vary from run to run, so only the fixed text around them is searched for.
             EXPECT_TRUE(has(err, "GiB of mmapped host experts in ")) << err;
             EXPECT_TRUE(has(err, "(page-touch walk, VX_DSV4_WARM_PREAD=0)\n")) << err;
         }},
        {"pread prefault", false, 0, {{"VX_DSV4_WARM_PREAD", nullptr}}, 64, -1, 1,
         [&](const dsv4_model&, const std::string& err) { EXPECT_TRUE(has(err, "s (pread, ")) << err; }},
        {"drop cache", false, 0, {{"VX_DSV4_LOAD_DROP_CACHE", "1"}}, 64, -1, 0,
         [&](const dsv4_model&, const std::string& err) {
             EXPECT_TRUE(has(err, "[dsv4] load page cache: dropping each uploaded chunk's page cache")) << err;
         }},
        {"timing", false, 0, {{"VX_DSV4_PERF", "1"}}, 64, -1, 0,
         [&](const dsv4_model&, const std::string& err) { EXPECT_TRUE(has(err, "[dsv4] load split over ")) << err; }},
        {"n_ctx 0", false, 0, {}, 0, -1, 0,
         [](const dsv4_model& m, const std::string&) { EXPECT_EQ(m.n_ctx, 16384); }},
        {"ubatch 0", false, 0, {}, 64, 0, 0, [](const dsv4_model& m, const std::string&) { EXPECT_EQ(m.ubatch, 512); }},
        {"V4.1 geometry", true, 0, {{"VX_DSV41_REWIND_CHECKPOINT", "0"}}, 64, -1, 0,
         [](const dsv4_model& m, const std::string&) {
             EXPECT_FALSE(m.rewind_checkpoint);
             EXPECT_EQ(m.truncate_align, 2);
         }},
        {"V4.1 rewind default", true, 0, {{"VX_DSV41_REWIND_CHECKPOINT", nullptr}}, 64, -1, 0,
         [](const dsv4_model& m, const std::string&) { EXPECT_TRUE(m.rewind_checkpoint); }},
        {"wide drafter", false, 8, {}, 64, -1, 0,
         [&](const dsv4_model& m, const std::string& err) {
             // The stage adds one entry to layers. A block of 8 is verified with the token before
             // it, which makes 9 rows, one over the width of 8.
             EXPECT_EQ(m.draft_block, 8);
             EXPECT_EQ(m.layers.size(), size_t(m.n_layer + 1));
             // Compares two truth values, so the warning must appear on a GPU and must be absent
             // on the CPU.
             EXPECT_EQ(has(err, "[dsv4] warning: DSpark verify batches of 9 rows exceed the decode-class width 8;"),
                       gpu)
                 << err;
         }},
    };
    for (const auto& r : rows) {
        ScopedEnv base{{"VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "0"},
                       {"VX_DSV41_ALLOW_NON_CUDA_GPU", "1"},
                       {"VX_DSV41_ENGRAM_DEVICE", "0"},
                       {"VX_DSV41_ENGRAM_WARM", "0"}};
        std::vector<std::unique_ptr<ScopedEnv>> vars;
        for (const auto& kv : r.env)
            vars.push_back(std::make_unique<ScopedEnv>(std::initializer_list<std::pair<const char*, const char*>>{kv}));
        Dsv4KitConfig c = vxg_test::dsv4_tiny_config(r.v41);
        // Set before either kit is made, so that the model and the drafter are written from the
        // same block size.
        if (r.dspark_block) c.dspark_block_size = r.dspark_block;
        TempDir dir;
        const std::string path = dir.file("m.gguf");
        ASSERT_TRUE(vxg_test::make_dsv4_kit(c).write(path));
        std::string drafter;
        if (r.dspark_block) {
            drafter = dir.file("d.gguf");
            ASSERT_TRUE(vxg_test::make_dspark_kit(c).write(drafter));
        }
        LoadArgs a;
        a.n_ctx = r.n_ctx;
        a.ubatch = r.ubatch;
        a.n_cpu_moe = r.n_cpu_moe;
        Loaded l;
        load_into(l, path, drafter, a);
        ASSERT_NE(l.model, nullptr) << r.what << "\n" << l.err;
        // The checks don't know which row they belong to, so the trace adds the row's name to any
        // failure inside them.
        SCOPED_TRACE(r.what);
        r.check(*l.model, l.err);
    }
}

}  // namespace
}  // namespace vxg_dsv4
