// Prompt and decode forwards and the speculative verify on the active slot, and the
// model's size getters.

#include "deepseek/dsv4_forward.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "deepseek/dsv4_entry.h"
#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_slot.h"
#include "deepseek/tp_executor.h"
#include "graphops/dsv4.h"

namespace vxg_dsv4 {

// An empty list passes, so callers check n themselves.
bool dsv4_tokens_in_vocab(const dsv4_model& m, const int32_t* tokens, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        if (tokens[i] < 0 || tokens[i] >= m.n_vocab) return false;
    return true;
}

// Entry points call this after their last refusal, so a refused call leaves the previous
// speculative window intact.
void dsv4_begin_request(dsv4_model& m, int64_t end) {
    m.active_slot->spec_start = -1;
    m.active_slot->spec_end = -1;
    m.request_end = end;
    if (m.tp) m.tp->begin_forward();
}

void dsv4_checkpoint_after_forward(dsv4_model& m, int64_t n) {
    dsv4_slot* s = m.active_slot;
    // A single-token decode keeps the older checkpoint. Rings and checkpoint_pos must change
    // together, since the position says what the saved rings hold.
    if (n <= 1 || !m.rewind_checkpoint || !s || s->failed) return;
    dsv4_copy_rewind_rings(*s, true);
    s->checkpoint_pos = s->n_past;
}

}  // namespace vxg_dsv4

using vxg_dsv4::dsv4_model;

namespace {

dsv4_model* as_model(void* p) { return static_cast<dsv4_model*>(p); }

// Graphs of the first, second and last micro-batch of a long V4 prefill, obtained before
// anything computes; false when one cannot be had.
bool prepare_prefill_graphs(dsv4_model& m, int64_t n, int64_t n_past) {
    const int64_t ub = m.ubatch;
    const bool multi = m.n_dev >= 2;
    // Called only when n exceeds the micro-batch, so the first one is not final and may take the
    // multi-device form; the second may only if a third follows.
    if (!vxg_dsv4::dsv4_acquire_graph(m, ub, n_past, multi, nullptr, false, 0)) return false;
    if (!vxg_dsv4::dsv4_acquire_graph(m, std::min(n - ub, ub), n_past + ub, multi && 2 * ub < n, nullptr, false, 0))
        return false;
    if (2 * ub < n) {
        // Start of the last micro-batch. For n = 70 and ub = 16 it is 16 * (69 / 16) = 64, leaving
        // 6 tokens; n - 1 makes n = 64 give 48 and a full last batch instead of an empty one.
        const int64_t d = ub * ((n - 1) / ub);
        if (!vxg_dsv4::dsv4_acquire_graph(m, n - d, n_past + d, false, nullptr, false, 0)) return false;
    }
    return true;
}

// Splits the prompt into micro-batches and advances n_past after each, so the next starts where
// the cache ends. With 70 tokens and ubatch 16 it runs four of 16 and one of 6, and only the last
// gets the logits pointer. A failure midway leaves n_past partly advanced, hence the failed mark.
int run_forward(dsv4_model& m, const int32_t* tokens, int64_t n, float* logits) {
    vxg_dsv4::dsv4_slot& s = *m.active_slot;
    if (!m.is_v41 && n > m.ubatch && !prepare_prefill_graphs(m, n, s.n_past)) {
        s.failed = true;
        return -3;
    }
    for (int64_t done = 0; done < n;) {
        const int64_t nt = std::min<int64_t>(m.ubatch, n - done);
        const bool final = done + nt == n;
        if (!vxg_dsv4::dsv4_forward_ubatch(m, tokens + done, nt, s.n_past, final, final ? logits : nullptr, false,
                                           nullptr, nullptr, 0)) {
            s.failed = true;
            return -3;
        }
        s.n_past += int32_t(nt);
        done += nt;
    }
    vxg_dsv4::dsv4_checkpoint_after_forward(m, n);
    return 0;
}

}  // namespace

// Returns 0 on success, -1 for bad arguments or tokens, -2 when the context would overflow, -3
// when execution fails and -4 when the slot had failed before. The checks behind -1, -2 and -4
// come before anything changes, so those codes leave the slot as it was.
extern "C" int VXGgml_Dsv4Forward(void* model, const int32_t* tokens, int n, float* logits) {
    dsv4_model* m = as_model(model);
    if (!m || !tokens || n < 1 || !m->active_slot || m->ubatch < 1) return -1;
    vxg_dsv4::dsv4_slot& s = *m->active_slot;
    if (s.failed) {
        std::fprintf(stderr, "[dsv4] sequence execution previously failed; reset or destroy the slot before reuse\n");
        return -4;
    }
    if (!vxg_dsv4::dsv4_tokens_in_vocab(*m, tokens, n)) return -1;
    // The sum is taken in 64 bits so that a large n cannot wrap and slip under n_ctx.
    if (int64_t(s.n_past) + n > int64_t(m->n_ctx)) {
        std::fprintf(stderr, "[dsv4] context overflow: n_past=%d + %d > n_ctx=%d\n", s.n_past, n, m->n_ctx);
        return -2;
    }
    const char* perf_text = std::getenv("VX_DSV4_PERF");
    const bool timing = perf_text && std::atoi(perf_text) >= 1;
    const auto start = std::chrono::steady_clock::now();
    vxg_dsv4::dsv4_begin_request(*m, int64_t(s.n_past) + n);
    const int rc = vxg_dsv4::dsv4_entry(
        -3, [&] { return run_forward(*m, tokens, n, logits); }, "[dsv4] forward failed: %s\n",
        "[dsv4] forward failed with an unknown execution exception\n");
    // An exception leaves run_forward before it can mark the slot, so the mark is set here for
    // both ways of failing.
    if (rc != 0) {
        s.failed = true;
        return rc;
    }
    if (timing) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "[dsv4] forward %d tokens in %.3fs (%.1f tok/s)\n", n, secs,
                     secs > 0.0 ? double(n) / secs : 0.0);
    }
    return 0;
}

// Runs all n tokens as one micro-batch and returns 1, or 0 for a refusal or failure. Only a
// failure during execution marks the slot failed; a refusal leaves it usable. Unlike the plain
// forward it takes no rewind checkpoint.
extern "C" int VXGgml_Dsv4ForwardSpec(void* model, const int32_t* tokens, int n, float* logits) {
    dsv4_model* m = as_model(model);
    if (!m || !tokens || !logits || n <= 0 || !m->active_slot) return 0;
    // V4.1 accepts at most one token more than its block: a block size of 5 allows 6.
    if (m->is_v41 && (!m->has_dspark || n > m->dspark_block_size + 1)) return 0;
    if (n > m->ubatch) {
        std::fprintf(stderr, "[dsv4] spec forward needs a single micro-batch (%d > %d)\n", n, m->ubatch);
        return 0;
    }
    vxg_dsv4::dsv4_slot& s = *m->active_slot;
    if (s.failed || int64_t(s.n_past) + n > int64_t(m->n_ctx) || !vxg_dsv4::dsv4_tokens_in_vocab(*m, tokens, n))
        return 0;
    const int32_t start = s.n_past;
    vxg_dsv4::dsv4_begin_request(*m, int64_t(start) + n);
    const bool ok = vxg_dsv4::dsv4_entry(
        false,
        [&] {
            return vxg_dsv4::dsv4_forward_ubatch(*m, tokens, n, start, true, logits, true, nullptr, nullptr, 0);
        },
        "[dsv4] speculative forward failed: %s\n",
        "[dsv4] speculative forward failed with an unknown execution exception\n");
    if (!ok) {
        s.failed = true;
        return 0;
    }
    // The window [spec_start, spec_end) covers the tokens just run. It is recorded only after
    // success, since dsv4_begin_request has already reset both ends to -1.
    s.spec_start = start;
    s.n_past = start + n;
    s.spec_end = s.n_past;
    return 1;
}

extern "C" int VXGgml_Dsv4VocabSize(void* model) { return model ? as_model(model)->n_vocab : 0; }

extern "C" int VXGgml_Dsv4CtxSize(void* model) { return model ? as_model(model)->n_ctx : 0; }

extern "C" int VXGgml_Dsv4UBatch(void* model) { return model ? as_model(model)->ubatch : 0; }

// Also 0 for a model without dspark, so callers need no separate query.
extern "C" int VXGgml_Dsv4DsparkBlockSize(void* model) {
    dsv4_model* m = as_model(model);
    return m && m->has_dspark ? m->dspark_block_size : 0;
}
