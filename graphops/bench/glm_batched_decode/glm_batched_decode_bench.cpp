// A six-layer glm-dsa checkpoint of width 768 with eight slots at a fixed sparse position
// on the CPU: one batched-decode call of the eight against eight one-token forwards (one
// per slot), and against the same batched graph built once and filled and computed by
// hand. Each slot is put back at its position before every run.
// Usage: graphops_bench_glm_batched_decode [pairs] [threads]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/paired_timing.h"
#include "glm/glm_batched_decode.h"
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

// Gives each of eight slots a prompt of its own, then times one call that decodes a token for all
// of them, first against a loop that activates the slots one by one, then against a batched graph
// computed by hand. The three ways share the model, the token list and one logits buffer, so
// success and time are judged here, not the values. The slots must hold their prompts before the
// graph is built or anything is timed.
constexpr int kSlots = 8;
constexpr int kPast = 200;

int run(int pairs, int threads) {
    vxg_test::TempDir dir;
    void* h = vxg_test::glm_bench_load(vxg_test::GlmKit(vxg_test::glm_dsa_bench_spec()), dir.file("glm.gguf"), threads);
    if (h == nullptr) return 1;
    vxg_glm::glm_model& m = *static_cast<vxg_glm::glm_model*>(h);
    const int n_vocab = VXGgml_GlmVocabSize(h);
    std::vector<int> ids;
    for (int k = 0; k < kSlots; ++k) {
        int id = -1;
        vxg_test::capture_output(stderr, [&] { id = VXGgml_GlmSlotAlloc(h); });
        std::vector<int32_t> prompt = vxg_test::glm_token_sequence(kPast + k, n_vocab);
        // Dropping the first k of kPast + k tokens leaves exactly kPast, shifted by k: slot 3
        // makes 203 tokens and keeps the last 200. The slots thus reach the same position over
        // different stretches of the sequence.
        prompt.erase(prompt.begin(), prompt.begin() + k);
        if (id < 0 || VXGgml_GlmSetActiveSlot(h, id) != 1 || VXGgml_GlmForward(h, prompt.data(), kPast, nullptr) != 1) {
            std::printf("slot %d failed\n", k);
            return 1;
        }
        ids.push_back(id);
    }
    const std::vector<int> positions(kSlots, kPast);
    std::vector<int32_t> tokens(kSlots);
    for (int k = 0; k < kSlots; ++k) tokens[size_t(k)] = int32_t(7 + 3 * k);
    std::vector<float> logits(size_t(kSlots) * size_t(n_vocab));
    // A decode leaves its slot past kPast, so without this the next run would start at a later
    // position than the graph built below. Only the count is set back.
    auto rewind_all = [&] {
        for (int id : ids) m.slots.at(id)->n_past = kPast;
    };
    auto batched = [&] {
        rewind_all();
        return VXGgml_GlmForwardBatchedDecode(h, kSlots, ids.data(), tokens.data(), positions.data(), logits.data()) == 1;
    };
    auto singles = [&] {
        rewind_all();
        for (int k = 0; k < kSlots; ++k) {
            if (VXGgml_GlmSetActiveSlot(h, ids[size_t(k)]) != 1) return false;
            if (VXGgml_GlmForward(h, &tokens[size_t(k)], 1, logits.data() + size_t(k) * size_t(n_vocab)) != 1) return false;
        }
        return true;
    };
    std::vector<vxg_glm::bd_token> entries(kSlots);
    for (int k = 0; k < kSlots; ++k) {
        entries[size_t(k)].slot = ids[size_t(k)];
        entries[size_t(k)].position = kPast;
        entries[size_t(k)].n_kv = vxg_glm::bd_n_kv(kPast, m.n_ctx);
        entries[size_t(k)].sparse = vxg_glm::bd_sparse(m.hparams, kPast);
    }
    // The bare graph is owned apart from the cache, so the library's lookups never see it.
    vxg_glm::graph_build_result* built = vxg_glm::build_batched_graph(m, entries, ids.data(), kSlots);
    if (built == nullptr) {
        std::printf("no graph\n");
        return 1;
    }
    // The new graph sits at the front of the cache, so it is taken from there before a timed call
    // can add another. The move leaves a null entry behind, which pop_front then drops.
    std::unique_ptr<vxg_glm::graph_build_result> g = std::move(m.graph_cache.front());
    m.graph_cache.pop_front();
    auto bare = [&] {
        if (!vxg_glm::set_batched_inputs(m, *g, tokens.data())) return false;
        if (ggml_backend_sched_graph_compute(g->sched, g->graph) != GGML_STATUS_SUCCESS) return false;
        ggml_backend_tensor_get(g->logits, logits.data(), 0, logits.size() * sizeof(float));
        return true;
    };
    vxg_bench::print_header();
    const vxg_bench::PairedTiming vs_singles = vxg_bench::time_pairs(pairs, batched, singles);
    char name[96];
    std::snprintf(name, sizeof name, "GLM batched decode 8 / 8 forwards");
    vxg_bench::print_row(name, 2, vs_singles, "bare column: eight one-token forwards");
    const vxg_bench::PairedTiming vs_bare = vxg_bench::time_pairs(pairs, batched, bare);
    // One batched run yields eight tokens, so 0.05 s a run prints as 160 tok/s; a time of zero
    // prints 0 instead of being divided by.
    std::snprintf(name, sizeof name, "GLM batched decode 8, %.0f tok/s",
                  vs_bare.library_seconds > 0 ? kSlots / vs_bare.library_seconds : 0.0);
    vxg_bench::print_row(name, 2, vs_bare, "bare column: the batched graph built once");
    // The cache no longer owns this graph, so it is released by hand while the model it was built
    // from still exists.
    g.reset();
    VXGgml_GlmFree(h);
    return vs_singles.ok && vs_bare.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    return run(pairs, argc > 2 ? std::max(1, std::atoi(argv[2])) : vxg_bench::compute_threads());
}
