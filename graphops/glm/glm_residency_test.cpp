// Weights made resident by complete loads of tiny checkpoints: every tensor reads back as
// its file bytes, whether mapped or uploaded, on the test's backend type.
#include "glm/glm_residency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "glm/glm_load.h"
#include "glm/glm_weight_loader.h"
#include "graphops/glm.h"
#include "platform/metal_backend.h"
#include "testing/capture_output.h"
#include "testing/glm_kit.h"
#include "testing/glm_read_back.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

using vxg_test::GlmKit;
using vxg_test::GlmKitSpec;

using Staged = vxg_test::GlmStaged;

// Loads small generated checkpoints on one backend and compares the resulting model and the
// captured log with what that backend should give. Staged loads leave the model, loader and log
// open to inspection, while the last case goes through the exported functions. Many expectations
// branch on whether the backend name is CPU, since without a GPU the weights stay on the host.
// Everything runs in the test process itself, so environment variables and operator refusals
// outlive a load and have to be put back before the next one.
const char* test_backend_name() { return vxg_test::glm_test_backend_name(); }

void stage(Staged& s, const std::string& path, const char* backend) { vxg_test::stage_glm_load(s, path, backend); }

// Takes the spec by value, so setting complete here does not reach the caller's copy. The path
// depends on the model kind alone, and rows of the same kind reuse one file.
std::string write_kit(const vxg_test::TempDir& dir, GlmKitSpec spec) {
    spec.complete = true;
    const std::string path = dir.file(spec.glm5next ? "next.gguf" : "dsa.gguf");
    return GlmKit(spec).write(path) ? path : "";
}

class GlmResidency : public ::testing::Test {
protected:
    // Starts each case from the defaults whatever the shell exports; a case then sets only the
    // variable it is about.
    void SetUp() override {
        setenv("VX_CPU_MOE_THREADS", "2", 1);
        for (const char* v : {"VX_GLM_MOE_MMAP", "VX_GLM_OP_OFFLOAD", "VX_GLM_TRACE", "VX_GLM_LOAD_CHUNK_MB"}) {
            unsetenv(v);
        }
    }
    // Removes the variables that cases set, also after an ASSERT has left a test body early.
    void TearDown() override {
        for (const char* v : {"VX_GLM_MOE_MMAP", "VX_GLM_OP_OFFLOAD", "VX_GLM_LOAD_CHUNK_MB"}) unsetenv(v);
    }
    vxg_test::TempDir dir_;
};

TEST_F(GlmResidency, EveryTensorReadsBackAsTheFileBytes) {
    struct Row {
        bool glm5next;
        const char* mmap;  // VX_GLM_MOE_MMAP, null: unset
        const char* chunk_mb;
    };
    // The first two rows leave mapping on for both model kinds; the last two turn it off so that
    // the tensors are read by the upload path, once with 1 MiB chunks and once with the default
    // size.
    const Row rows[] = {{false, nullptr, nullptr}, {true, nullptr, nullptr}, {false, "0", "1"}, {true, "0", nullptr}};
    const char* backend = test_backend_name();
    const bool cpu = std::string(backend) == "CPU";
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.glm5next ? "glm5next" : "glm-dsa") + " mmap=" + (r.mmap ? r.mmap : "unset"));
        // The unset branch matters as much as the other: the process keeps a value from an earlier
        // row until it is removed.
        if (r.mmap) setenv("VX_GLM_MOE_MMAP", r.mmap, 1); else unsetenv("VX_GLM_MOE_MMAP");
        if (r.chunk_mb) setenv("VX_GLM_LOAD_CHUNK_MB", r.chunk_mb, 1); else unsetenv("VX_GLM_LOAD_CHUNK_MB");
        GlmKitSpec spec;
        spec.glm5next = r.glm5next;
        // Declared inside the loop so that it is destroyed before a later row writes to the same
        // file name.
        Staged s;
        stage(s, write_kit(dir_, spec), backend);
        ASSERT_TRUE(s.ok) << s.log;
        int mapped = 0;
        EXPECT_EQ(vxg_test::glm_read_back_mismatches(s, &mapped), 0);
        const bool mmap_on = r.mmap == nullptr;
        // Without GPUs every whole tensor lives on the host and is served from the mapping.
        if (cpu && mmap_on) {
            // Every pending record is served from the mapping, so nothing is left to upload and
            // the uploaded count below is exactly 0.
            EXPECT_EQ(mapped, int(s.loader->pending().size()));
            EXPECT_GT(s.model->host_mmap_bytes, 0u);
            EXPECT_EQ(s.uploaded, 0u);
            EXPECT_NE(s.log.find("[glm] host experts served from the GGUF mapping ("), std::string::npos);
            EXPECT_NE(s.log.find("[glm] prefaulted "), std::string::npos);
        }
        // With mapping off this holds on either backend: host tensors are read into buffers too,
        // and there are no mapped pages to prefault.
        if (!mmap_on) {
            EXPECT_EQ(mapped, 0);
            EXPECT_EQ(s.model->host_mmap_bytes, 0u);
            EXPECT_EQ(s.log.find("[glm] prefaulted"), std::string::npos);
            EXPECT_GT(s.uploaded, 0u);
        }
    }
}

// Orthonormal in double: R R^T = I.
void expect_orthonormal(ggml_tensor* rot, int n) {
    std::vector<float> h(size_t(n) * size_t(n));
    // Read through the backend interface because the tensor may lie in device memory.
    ggml_backend_tensor_get(rot, h.data(), 0, h.size() * sizeof(float));
    // Row i occupies h[i * n] up to h[i * n + n - 1]. Each pair of rows is multiplied out, the
    // pair i == j having to give 1 and the others 0. A failed ASSERT leaves only this helper, not
    // the calling test.
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double dot = 0;
            for (int k = 0; k < n; ++k) dot += double(h[size_t(i * n + k)]) * double(h[size_t(j * n + k)]);
            // Entries rounded to F32 once, summed in double: ~2 * 6e-8 of the exact 0 or 1.
            ASSERT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-5) << i << "," << j;
        }
    }
}

// A width of 128 gets a rotation and 96 does not, yet both loads must succeed: an unsuitable width
// costs only a notice in the log.
TEST_F(GlmResidency, IndexerRotationOnlyForPowerOfTwoWidths) {
    const char* backend = test_backend_name();
    struct Row {
        int width;
        bool rotation;
    };
    for (const Row& r : {Row{128, true}, Row{96, false}}) {
        SCOPED_TRACE(r.width);
        GlmKitSpec spec;
        spec.indexer_dim = r.width;
        Staged s;
        stage(s, write_kit(dir_, spec), backend);
        ASSERT_TRUE(s.ok) << s.log;
        const std::string notice = "[glm] indexer key length " + std::to_string(r.width) + " is not a power of two";
        // The notice must appear exactly when the rotation is absent, so a needless notice fails
        // as well as a missing one.
        EXPECT_EQ(s.log.find(notice) != std::string::npos, !r.rotation);
        int placed = 0;
        // The bound is inclusive because the place after the GPUs, index n_gpu, is the host. On a
        // CPU run n_gpu is 0 and place 0 is the only one looked at.
        for (int d = 0; d <= s.model->n_gpu; ++d) {
            ggml_tensor* rot = s.model->indexer_rot[d];
            // A null entry is normal for a place whose indexers do not use the rotation; the count
            // after the loop catches the case where no place has one.
            if (rot == nullptr) continue;
            ++placed;
            EXPECT_EQ(std::string(ggml_get_name(rot)), "indexer_rot." + std::to_string(d));
            expect_orthonormal(rot, r.width);
        }
        EXPECT_EQ(placed > 0, r.rotation);
    }
}

TEST_F(GlmResidency, ProbesFollowTheFirstBackend) {
    const char* backend = test_backend_name();
    const bool gpu = std::string(backend) != "CPU";
    struct Row {
        bool glm5next;
        ggml_op refused;  // GGML_OP_NONE: nothing refused
        bool flash, indexer, hc;  // on the stand-in
    };
    const Row rows[] = {
        {false, GGML_OP_NONE, true, true, true},
        {true, GGML_OP_NONE, true, true, true},
        {false, GGML_OP_FLASH_ATTN_EXT, false, true, true},
        {false, GGML_OP_LIGHTNING_INDEXER, true, false, true},
        {true, GGML_OP_DSV4_HC_PRE, true, true, false},
    };
    for (const Row& r : rows) {
        if (!gpu && r.refused != GGML_OP_NONE) continue;
        SCOPED_TRACE(std::string(r.glm5next ? "glm5next" : "glm-dsa") + " refusing " + ggml_op_name(r.refused));
        // Widths the stand-in's kernels accept: a 96/64 attention row, a 128-wide indexer.
        GlmKitSpec spec;
        spec.glm5next = r.glm5next;
        spec.kv_lora = 64;
        spec.n_rot = r.glm5next ? 0 : 32;
        spec.indexer_dim = 128;
        if (r.refused != GGML_OP_NONE) vxg::platform::metal_standin_set_op_refused(r.refused, true);
        Staged s;
        stage(s, write_kit(dir_, spec), backend);
        // Reset before the ASSERT below, which would otherwise return with the refusal still
        // active for later rows and tests.
        vxg::platform::metal_standin_reset_refusals();
        ASSERT_TRUE(s.ok) << s.log;
        // Flash attention and the fused indexer are expected off on the CPU whatever the row says,
        // whereas the hyper-connection operators further down count as native there.
        EXPECT_EQ(s.model->flash_attn, gpu && r.flash);
        EXPECT_EQ(s.model->fused_indexer, gpu && r.indexer);
        if (r.glm5next) {
            const bool hc = !gpu || r.hc;
            EXPECT_EQ(s.model->hc_native, hc);
            EXPECT_NE(s.log.find(hc ? "[glm] hyper-connection ops: native\n"
                                    : "[glm] hyper-connection ops: decomposed (backend has no fused kernel)\n"),
                      std::string::npos)
                << s.log;
        } else {
            EXPECT_EQ(s.log.find("hyper-connection ops"), std::string::npos);
        }
    }
}

TEST_F(GlmResidency, OperationOffloadRows) {
    const char* backend = test_backend_name();
    // Without GPUs every layer keeps its experts on the host.
    const bool host = std::string(backend) == "CPU";
    struct Row {
        const char* env;
        bool on;
    };
    // Unset follows the placement, on only when no experts are on the host. "0" and "1" win over
    // it in both directions, so "1" turns offload on even for a CPU run with host experts.
    for (const Row& r : {Row{nullptr, !host}, Row{"0", false}, Row{"1", true}}) {
        if (r.env) setenv("VX_GLM_OP_OFFLOAD", r.env, 1); else unsetenv("VX_GLM_OP_OFFLOAD");
        Staged s;
        stage(s, write_kit(dir_, GlmKitSpec{}), backend);
        ASSERT_TRUE(s.ok) << s.log;
        // The kit has 3 trunk layers and the count on the CPU covers all of them, including the
        // leading dense one.
        EXPECT_EQ(host_layer_count(*s.model), host ? 3 : 0);
        EXPECT_EQ(s.model->op_offload, r.on) << (r.env ? r.env : "unset");
    }
}

TEST_F(GlmResidency, ChunkVariableRows) {
    struct Row {
        const char* value;
        int64_t bytes;
    };
    // Unset, zero, negative and too large values all give the default of 64 MiB. The limit is the
    // shift to bytes: 8796093022207 is 2^43 - 1, and times 2^20 it is 2^63 - 2^20, which still
    // fits int64_t, while one more would reach 2^63 and overflow.
    const Row rows[] = {{nullptr, int64_t(64) << 20}, {"0", int64_t(64) << 20}, {"-3", int64_t(64) << 20},
                        {"2", int64_t(2) << 20}, {"9223372036854775807", int64_t(64) << 20},
                        {"8796093022207", int64_t(8796093022207) << 20}};
    for (const Row& r : rows) {
        if (r.value) setenv("VX_GLM_LOAD_CHUNK_MB", r.value, 1); else unsetenv("VX_GLM_LOAD_CHUNK_MB");
        EXPECT_EQ(load_chunk_bytes(), r.bytes) << (r.value ? r.value : "unset");
    }
}

TEST_F(GlmResidency, TheExportLoadsAndReports) {
    const char* backend = test_backend_name();
    const bool cpu = std::string(backend) == "CPU";
    for (bool next : {false, true}) {
        GlmKitSpec spec;
        spec.glm5next = next;
        const std::string path = write_kit(dir_, spec);
        void* m = nullptr;
        const std::string log =
            vxg_test::capture_output(stderr, [&] { m = VXGgml_GlmLoadModel(path.c_str(), 0, 256, 0, 1, 0, backend, 0, 1, 0); });
        ASSERT_NE(m, nullptr) << log;
        EXPECT_EQ(VXGgml_GlmVocabSize(m), spec.n_vocab);
        EXPECT_EQ(VXGgml_GlmHiddenSize(m), spec.n_embd);
        EXPECT_EQ(VXGgml_GlmCtxSize(m), 256);
        EXPECT_EQ(VXGgml_GlmHasMtp(m), 0);
        EXPECT_EQ(VXGgml_GlmNPast(m), 0);
        const std::string summary = std::string("[glm] ") + (next ? "glm5next" : "glm-dsa") + ": 3 trunk layers, n_embd=64, 2 heads";
        EXPECT_NE(log.find(summary), std::string::npos) << log;
        EXPECT_NE(log.find("dense_lead=1, indexer 2x32 top-4 on "), std::string::npos) << log;
        EXPECT_NE(log.find(cpu ? " across 0 GPU(s) in " : " across 1 GPU(s) in "), std::string::npos) << log;
        // The handle returned by the export is the glm_model itself behind a void pointer, which
        // lets the test read flags that the exported functions do not show.
        const glm_model& gm = *static_cast<const glm_model*>(m);
        EXPECT_EQ(gm.flash_attn, !cpu && next);  // the default widths suit the stand-in's kernels only there
        // The fused indexer is expected off on both backends, since this spec keeps its default
        // indexer widths and not the 128 used in the probe case.
        const std::string tail = std::string("n_ctx=256, n_ubatch=512, flash_attn=") + (gm.flash_attn ? "on" : "off") +
                                 ", fused_indexer=off\n";
        EXPECT_NE(log.find(tail), std::string::npos) << log;
        EXPECT_EQ(log.find("[glm]   device") != std::string::npos, !cpu) << log;
        if (cpu) EXPECT_NE(log.find(", host experts mmapped);"), std::string::npos) << log;
        // Comes last because gm refers to the model that this call frees.
        VXGgml_GlmFree(m);
    }
}

}  // namespace
}  // namespace vxg_glm
