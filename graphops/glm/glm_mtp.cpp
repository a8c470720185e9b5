/*
 * Runs the NextN block on the active slot through an acquired graph and offers that as two C entry
 * points. Both exports turn away bad arguments and a missing slot quietly, then call mtp_forward
 * inside guarded_entry: one for a single token with its outputs, the other chunk by chunk with
 * none. A forward checks its window and ids, acquires a graph, fills the model's one staging
 * record, writes the inputs, computes, waits and only then copies results out. The position always
 * comes from the caller.
 */
#include "glm/glm_mtp.h"

#include <algorithm>
#include <cstdio>

#include "ggml-backend.h"
#include "glm/glm_forward.h"
#include "glm/glm_graph_cache.h"
#include "glm/glm_slot.h"
#include "graphops/glm.h"
#include "runtime/core/entry.h"

namespace vxg_glm {

bool mtp_forward(glm_model& model, const int* tokens, int64_t n, const float* hidden, int64_t position,
                 bool want_logits, float* logits, float* hidden_out) {
    glm_slot* slot = model.active_slot;
    if (slot == nullptr || tokens == nullptr || hidden == nullptr || n < 1) return false;
    if (!model.has_mtp) {
        std::fprintf(stderr, "[glm] MTP draft step requested but no NextN block is loaded\n");
        return false;
    }
    // The window is half open. With n_ctx 512 and n 3, position 509 ends at exactly 512 and
    // passes, while 510 ends at 513 and is refused.
    if (position < 0 || position + n > model.n_ctx) {
        std::fprintf(stderr, "[glm] MTP window [%lld, %lld) is outside the context (%d)\n", (long long)position,
                     (long long)(position + n), model.n_ctx);
        return false;
    }
    if (!tokens_in_vocab(model, tokens, n)) return false;
    bool reused = false;
    graph_build_result* g = acquire_graph(model, *slot, n, position, 1, want_logits, &reused, true, 1, 0);
    if (g == nullptr) return false;

    const int64_t n_embd = model.hparams.n_embd;
    forward_staging& s = model.staging;
    stage_step_inputs(s, tokens, n, position, g->n_kv, 1, model.flash_attn);
    bool ok = write_step_inputs(model, *g, s);
    // The range includes place n_gpu, the host. Each place is handed the whole n x n_embd block,
    // and the first failed write stops the later ones.
    for (int d = 0; d <= model.n_gpu && d < kMaxPlaces; ++d) {
        ok = ok && set_graph_input(g->h_in[d], hidden, size_t(n * n_embd) * sizeof(float));
    }
    if (!ok) return false;
    if (ggml_backend_sched_graph_compute_async(g->sched, g->graph) != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "[glm] MTP graph compute failed\n");
        return false;
    }
    // The compute call may return before the backends finish, so the outputs must not be read
    // ahead of this wait.
    ggml_backend_sched_synchronize(g->sched);

    // One row of n_vocab floats whatever n is, while hidden_out below needs room for n rows.
    if (want_logits && logits != nullptr && g->logits != nullptr) {
        ggml_backend_tensor_get(g->logits, logits, 0, size_t(model.hparams.n_vocab) * sizeof(float));
    }
    if (hidden_out != nullptr && g->h_nextn != nullptr) {
        ggml_backend_tensor_get(g->h_nextn, hidden_out, 0, size_t(n * n_embd) * sizeof(float));
    }
    return true;
}

}  // namespace vxg_glm

namespace {

constexpr vxg::EntryName kDraftStep{vxg::UnknownErrorForm::kInOperation, "VXGgml_GlmMtpDraftStep"};
constexpr vxg::EntryName kCatchUp{vxg::UnknownErrorForm::kInOperation, "VXGgml_GlmMtpCatchUp"};

}  // namespace

extern "C" int VXGgml_GlmMtpDraftStep(void* model, int token, const float* hidden, int position, float* logits,
                                      float* hidden_out) {
    if (model == nullptr || position < 0 || hidden == nullptr) return 0;
    vxg_glm::glm_model& m = *static_cast<vxg_glm::glm_model*>(model);
    if (m.active_slot == nullptr) return 0;
    return vxg::guarded_entry(kDraftStep, 0, [&] {
        return vxg_glm::mtp_forward(m, &token, 1, hidden, position, true, logits, hidden_out) ? 1 : 0;
    });
}

extern "C" int VXGgml_GlmMtpCatchUp(void* model, const int* tokens, int n, const float* hidden, int position) {
    if (model == nullptr || position < 0 || n < 1 || hidden == nullptr || tokens == nullptr) return 0;
    vxg_glm::glm_model& m = *static_cast<vxg_glm::glm_model*>(model);
    if (m.active_slot == nullptr) return 0;
    // The id check is skipped when no NextN block is loaded, so that the first mtp_forward prints
    // that refusal instead.
    return vxg::guarded_entry(kCatchUp, 0, [&] {
        // Every id is checked before the first chunk so that a bad one writes nothing.
        if (m.has_mtp && !vxg_glm::tokens_in_vocab(m, tokens, n)) return 0;
        // An n_ubatch below 1 falls back to chunks of 512. With n_ubatch 3 and n 7 the chunks
        // start at 0, 3 and 6 and hold 3, 3 and 1 tokens.
        const int64_t ub = m.n_ubatch < 1 ? 512 : m.n_ubatch;
        const int64_t n_embd = m.hparams.n_embd;
        for (int64_t o = 0; o < n; o += ub) {
            const int64_t g = std::min<int64_t>(ub, n - o);
            if (!vxg_glm::mtp_forward(m, tokens + o, g, hidden + o * n_embd, position + o, false, nullptr, nullptr)) {
                return 0;
            }
        }
        return 1;
    });
}
