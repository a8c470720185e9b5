// A six-layer glm-dsa checkpoint of width 768 (about 250 MiB) decoding one sparse token
// at a fixed position on the CPU: the forward export (a rewind, then one token) against
// the same model's graph built once and filled and computed by hand. The note sets the
// weight bytes a token reads against the machine's read bandwidth.
// Usage: graphops_bench_glm_forward [pairs] [threads]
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
#include "testing/glm_forward_calls.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_kit.h"
#include "testing/temp_dir.h"

namespace {

int run(int pairs, int threads) {
    vxg_test::TempDir dir;
    double token_bytes = 0;
    void* h = nullptr;
    {
        vxg_test::GlmKit kit(vxg_test::glm_dsa_bench_spec());
        token_bytes = vxg_test::glm_decode_bytes_per_token(kit);
        h = vxg_test::glm_bench_load(kit, dir.file("glm.gguf"), threads);
    }
    if (h == nullptr) return 1;
    vxg_glm::glm_model& m = *static_cast<vxg_glm::glm_model*>(h);
    const int n_past = 200;
    const std::vector<int32_t> prompt = vxg_test::glm_token_sequence(n_past, VXGgml_GlmVocabSize(h));
    std::vector<float> logits(size_t(VXGgml_GlmVocabSize(h)));
    if (VXGgml_GlmForward(h, prompt.data(), n_past, nullptr) != 1) {
        std::printf("prompt failed\n");
        return 1;
    }
    const std::vector<int32_t> token = {7};
    auto library = [&] {
        return VXGgml_GlmRewind(h, n_past) == 1 && VXGgml_GlmForward(h, token.data(), 1, logits.data()) == 1;
    };
    bool reused = false;
    vxg_glm::graph_build_result* g = vxg_glm::acquire_graph(m, *m.active_slot, 1, n_past, 1, true, &reused);
    if (g == nullptr) {
        std::printf("no graph\n");
        return 1;
    }
    auto bare = [&] {
        vxg_test::glm_fill_inputs(m, *g, token, n_past);
        if (ggml_backend_sched_graph_compute(g->sched, g->graph) != GGML_STATUS_SUCCESS) return false;
        ggml_backend_tensor_get(g->logits, logits.data(), 0, logits.size() * sizeof(float));
        return true;
    };
    vxg_bench::BandwidthProbe probe(threads);
    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(pairs, library, bare, &probe);
    vxg_bench::print_header();
    char name[96];
    std::snprintf(name, sizeof name, "GLM decode, 6 x 768, %.0f tok/s", t.library_seconds > 0 ? 1.0 / t.library_seconds : 0.0);
    vxg_bench::print_row(name, 2, t, vxg_bench::bandwidth_note(token_bytes, t));
    VXGgml_GlmFree(h);
    return t.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    return run(pairs, argc > 2 ? std::max(1, std::atoi(argv[2])) : vxg_bench::compute_threads());
}
