// A 4-layer glm-dsa checkpoint of width 256 decoding one sparse token on the CPU:
// (1) acquisition that hits the cache, input fill and compute against the same graph's
// fill and compute by hand, the cost of a hit; (2) a step whose graph is built and
// allocated anew against a step that finds it, what the cache saves.
// Usage: graphops_bench_glm_graph_cache [pairs] [threads]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/paired_timing.h"
#include "glm/glm_graph_cache.h"
#include "glm/glm_model.h"
#include "glm/glm_slot.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_kit.h"
#include "testing/temp_dir.h"

namespace {

int run(int pairs, int threads) {
    vxg_test::GlmKitSpec s = vxg_test::glm_dsa_graph_spec();
    s.n_embd = 256;
    s.n_layer = 4;
    s.q_lora = 128;
    s.n_head = 4;
    s.n_ff = 512;
    s.n_ff_exp = 128;
    s.n_expert = 16;
    s.n_expert_used = 4;
    s.indexer_top_k = 64;
    s.n_vocab = 1024;
    // The model's CPU pool and the graphs' threads are the same count.
    vxg_test::TempDir dir;
    void* h = vxg_test::glm_bench_load(vxg_test::GlmKit(s), dir.file("glm.gguf"), threads);
    if (h == nullptr) return 1;
    vxg_glm::glm_model& m = *static_cast<vxg_glm::glm_model*>(h);
    vxg_glm::glm_slot& slot = *m.active_slot;
    const int64_t n_past = 200;
    const std::vector<int32_t> token = {7};
    bool reused = false;
    auto step = [&](vxg_glm::graph_build_result* g) {
        if (g == nullptr) return false;
        vxg_test::glm_fill_inputs(m, *g, token, n_past);
        return ggml_backend_sched_graph_compute(g->sched, g->graph) == GGML_STATUS_SUCCESS;
    };
    auto hit = [&] { return step(vxg_glm::acquire_graph(m, slot, 1, n_past, 1, true, &reused)); };
    vxg_glm::graph_build_result* cached = vxg_glm::acquire_graph(m, slot, 1, n_past, 1, true, &reused);

    const vxg_bench::PairedTiming t1 = vxg_bench::time_pairs(pairs, hit, [&] { return step(cached); });
    const vxg_bench::PairedTiming t2 = vxg_bench::time_pairs(
        pairs,
        [&] {
            m.graph_cache.clear();
            return hit();
        },
        hit);
    vxg_bench::print_header();
    vxg_bench::print_row("GLM decode, cache hit, 4 x 256", 2, t1, "bare = the cached graph filled and computed by hand");
    vxg_bench::print_row("GLM decode, graph rebuilt, 4 x 256", 2, t2, "bare = the same step hitting the cache");
    VXGgml_GlmFree(h);
    return t1.ok && t2.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    return run(pairs, argc > 2 ? std::max(1, std::atoi(argv[2])) : vxg_bench::compute_threads());
}
