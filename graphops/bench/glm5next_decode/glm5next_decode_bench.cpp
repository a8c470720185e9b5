// A six-layer glm5next checkpoint of width 768 (KDA and latent-attention layers in turn,
// four hyper-connection streams, the pooled indexer past its dense length) decoding one
// token a call: the forward export against a second copy of the model whose decode graph
// is built once and then only filled and computed. Both copies decode the same tokens at
// the same positions, pair by pair, so their KDA states and caches advance alike and
// their last logits must agree. The note sets the weight bytes a token reads against the
// machine's read bandwidth.
// Usage: graphops_bench_glm5next_decode [backend type: 2 CPU (default), 1 Metal] [tokens]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/decode_run.h"
#include "bench/support/paired_timing.h"
#include "glm/glm_graph_cache.h"
#include "glm/glm_model.h"
#include "graphops/control.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/glm_forward_calls.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_kit.h"
#include "testing/glm_read_back.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kPrompt = 200;  // past top_k + kpool - 1: every decode is sparse
constexpr int kCtx = 512;

vxg_test::GlmKitSpec bench_spec() {
    vxg_test::GlmKitSpec s = vxg_test::glm_bench_widths(vxg_test::glm5next_graph_spec());
    s.head_count_kv = {2, 0, 2, 0, 2, 0};
    s.kda_head_dim = 64;
    s.n_ff_exp = 256;
    return s;
}

int32_t token_at(int64_t pos, int n_vocab) { return int32_t((pos * 7 + 1) % n_vocab); }

// A copy of the model with kPrompt tokens in its active slot; null with the reason printed.
void* load_prompted(const std::string& path, int threads) {
    void* h = nullptr;
    const std::string log = vxg_test::capture_output(stderr, [&] {
        h = VXGgml_GlmLoadModel(path.c_str(), 0, kCtx, 0, threads, 0, vxg_test::glm_test_backend_name(), 0, 1, 0);
    });
    if (h == nullptr) {
        std::fprintf(stderr, "load failed: %s\n%s", VXGgml_GetLastError(), log.c_str());
        return nullptr;
    }
    const std::vector<int32_t> prompt = vxg_test::glm_token_sequence(kPrompt, VXGgml_GlmVocabSize(h));
    if (VXGgml_GlmForward(h, prompt.data(), kPrompt, nullptr) != 1) {
        std::fprintf(stderr, "prompt failed\n");
        VXGgml_GlmFree(h);
        return nullptr;
    }
    return h;
}

int run(const vxg_bench::DecodeRun& dr) {
    const int threads = vxg_bench::compute_threads();
    setenv("VX_CPU_MOE_THREADS", std::to_string(threads).c_str(), 0);
    vxg_test::TempDir dir;
    const std::string path = dir.file("g5n.gguf");
    double token_bytes = 0;
    {
        vxg_test::GlmKit kit(bench_spec());
        if (!kit.write(path)) {
            std::fprintf(stderr, "cannot write the model\n");
            return 1;
        }
        token_bytes = vxg_test::glm_decode_bytes_per_token(kit);
    }
    void* lib = load_prompted(path, threads);
    void* bare_h = lib != nullptr ? load_prompted(path, threads) : nullptr;
    if (bare_h == nullptr) {
        VXGgml_GlmFree(lib);
        return 1;
    }
    vxg_glm::glm_model& bm = *static_cast<vxg_glm::glm_model*>(bare_h);
    const int n_vocab = VXGgml_GlmVocabSize(lib);
    bool reused = false;
    vxg_glm::graph_build_result* g = vxg_glm::acquire_graph(bm, *bm.active_slot, 1, kPrompt, 1, true, &reused);
    if (g == nullptr || g->logits == nullptr || !g->sparse) {
        std::fprintf(stderr, "no sparse decode graph\n");
        VXGgml_GlmFree(lib);
        VXGgml_GlmFree(bare_h);
        return 1;
    }
    std::fprintf(stderr, "bare decode graph: %d nodes\n", ggml_graph_n_nodes(g->graph));

    std::vector<float> lib_logits(static_cast<size_t>(n_vocab)), bare_logits(static_cast<size_t>(n_vocab));
    int64_t p_lib = kPrompt, p_bare = kPrompt;
    vxg_glm::glm_model& lm = *static_cast<vxg_glm::glm_model*>(lib);
    // Each copy's CPU workers poll for a while after its graphs; asleep while the other
    // copy runs, they leave it the cores, as one model in an application would have them.
    auto library = [&] {
        const int32_t tok = token_at(p_lib++, n_vocab);
        const bool ok = VXGgml_GlmForward(lib, &tok, 1, lib_logits.data()) == 1;
        if (lm.cpu_threadpool) ggml_threadpool_pause(lm.cpu_threadpool);
        return ok;
    };
    auto bare = [&] {
        const int64_t pos = p_bare++;
        vxg_test::glm_fill_inputs(bm, *g, {token_at(pos, n_vocab)}, pos);
        if (ggml_backend_sched_graph_compute(g->sched, g->graph) != GGML_STATUS_SUCCESS) return false;
        ggml_backend_tensor_get(g->logits, bare_logits.data(), 0, bare_logits.size() * sizeof(float));
        if (bm.cpu_threadpool) ggml_threadpool_pause(bm.cpu_threadpool);
        return true;
    };
    vxg_bench::BandwidthProbe probe(vxg_bench::compute_threads());
    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(dr.count, library, bare, &probe);
    const bool timed = vxg_bench::decode_timed(t);
    double worst = 0;
    for (size_t i = 0; i < lib_logits.size(); ++i) worst = std::max(worst, double(std::fabs(lib_logits[i] - bare_logits[i])));
    VXGgml_GlmFree(lib);
    VXGgml_GlmFree(bare_h);
    if (!timed) return 1;
    if (p_lib != p_bare || !(worst <= 1e-4)) {
        std::fprintf(stderr, "the two copies disagree: last logits differ by %g\n", worst);
        return 1;
    }
    char rates[96];
    std::snprintf(rates, sizeof rates, "%.1f tok/s library, %.1f tok/s bare; ", 1.0 / t.library_seconds,
                  1.0 / t.bare_seconds);
    vxg_bench::print_row("glm5next decode, 6 x 768 (per token)", dr.backend_type, t,
                         rates + vxg_bench::bandwidth_note(token_bytes, t));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vxg_bench::DecodeRun dr;
    if (!vxg_bench::start_decode_run(argc, argv, 24, 48, dr)) return 1;
    setenv("VXG_TEST_BACKEND", dr.backend_type == 1 ? "1" : "2", 1);  // the loads' backend name
    return run(dr);
}
