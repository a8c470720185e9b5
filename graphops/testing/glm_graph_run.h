#pragma once
// Test support: one ubatch of a loaded GLM model through the graph cache without the
// forward entry: acquire the active slot's graph, fill its inputs as the forward does,
// compute it and read the logits.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glm/glm_graph_cache.h"
#include "glm/glm_model.h"
#include "testing/glm_kit.h"

namespace vxg_test {

// A kit written to path and loaded through the C entry on the test's backend.
struct GlmLoadedKit {
    GlmKit kit;
    void* handle = nullptr;  // null: the load failed (reason in log)
    std::string log;
    explicit GlmLoadedKit(const GlmKitSpec& s) : kit(s) {}
    ~GlmLoadedKit();
    GlmLoadedKit(const GlmLoadedKit&) = delete;
    GlmLoadedKit& operator=(const GlmLoadedKit&) = delete;
    vxg_glm::glm_model& model() { return *static_cast<vxg_glm::glm_model*>(handle); }
};
std::unique_ptr<GlmLoadedKit> glm_load_kit(const GlmKitSpec& spec, const std::string& path, int tp = 0,
                                           int n_ctx = 512);

struct GlmGraphRun {
    vxg_glm::graph_build_result* graph = nullptr;  // null: acquisition failed
    bool reused = false;
    bool computed = false;
    std::vector<float> logits;  // n_vocab per output row
};

// Fills every input of g (and its rank graphs) for tokens at n_past.
void glm_fill_inputs(const vxg_glm::glm_model& m, vxg_glm::graph_build_result& g, const std::vector<int32_t>& tokens,
                     int64_t n_past);


// Runs a rank-local record and its rank graphs segment by segment, adding each
// boundary's partials over the ranks on the host in rank order.
bool glm_compute_segmented(const vxg_glm::glm_model& m, vxg_glm::graph_build_result& g);

// tokens at the active slot's n_past, which then advances by their count; embd_rows
// (n_embd floats each) replace the embeddings of the ubatch rows listed in embd_idx.
GlmGraphRun glm_run_graph(vxg_glm::glm_model& m, const std::vector<int32_t>& tokens, bool want_logits = true,
                          const std::vector<float>& embd_rows = {}, const std::vector<int64_t>& embd_idx = {});

// glm_dsa_graph_spec at benchmark size: six layers of width 768 with 16 experts (about
// 250 MiB), top_k 64 and 8192 tokens.
GlmKitSpec glm_dsa_bench_spec();

// A benchmark's model: kit written to path and loaded on the CPU with threads threads
// (also the host MoE threads unless VX_CPU_MOE_THREADS is set) and n_ctx 512, its log
// swallowed. Null with the reason on stdout.
void* glm_bench_load(const GlmKit& kit, const std::string& path, int threads);

// A prompt, decodes up to top_k, the first sparse step, a sparse batch and a sparse decode.
const std::vector<std::vector<int32_t>>& glm_dsa_steps();

// The logits of every step on the active slot; empty once a step fails.
std::vector<std::vector<float>> glm_run_steps(vxg_glm::glm_model& m);

}  // namespace vxg_test
