/*
 * Runs a batch of proposed tokens through the active slot in ubatches and collects logits and
 * hidden rows. The entry point refuses bad arguments and unusable slots, then spec_forward checks
 * the ids, asks verify_ubatch for the piece size and advances piece by piece.
 */
#include "glm/glm_spec_forward.h"

#include <algorithm>

#include "glm/glm_forward.h"
#include "glm/glm_slot.h"
#include "graphops/glm.h"
#include "runtime/core/entry.h"

namespace vxg_glm {

int64_t verify_ubatch(const glm_model& model) {
    // An unset size, anything below 1, counts as 512.
    int64_t ub = model.n_ubatch < 1 ? 512 : model.n_ubatch;
    const glm_slot* slot = model.active_slot;
    const glm_model::kda_snapshot& snap = model.snapshot;
    if (model.hparams.is_glm5next && slot != nullptr && snap.valid && snap.slot == slot->id &&
        snap.position == slot->n_past) {
        ub = std::min<int64_t>(ub, 8);
    }
    return ub;
}

}  // namespace vxg_glm

namespace {

constexpr vxg::EntryName kSpecForward{vxg::UnknownErrorForm::kInOperation, "VXGgml_GlmSpecForward"};

int spec_forward(vxg_glm::glm_model& m, const int* tokens, int n, float* hidden, float* logits, bool all_logits) {
    // Every id is checked before the first ubatch so that a bad one changes nothing.
    if (!vxg_glm::tokens_in_vocab(m, tokens, n)) return 0;
    const int64_t ub = vxg_glm::verify_ubatch(m);
    const int64_t n_vocab = m.hparams.n_vocab, n_embd = m.hparams.n_embd;
    // With 20 tokens and a ubatch of 8 the pieces are 8, 8 and 4, and each writes its rows at
    // offset o.
    for (int64_t o = 0; o < n; o += ub) {
        const int64_t g = std::min<int64_t>(ub, n - o);
        const bool last = o + g == n;
        bool want = false;
        float* out = nullptr;
        if (logits != nullptr && all_logits) {
            want = true;
            out = logits + o * n_vocab;
        } else if (logits != nullptr) {
            // Without all_logits only the final piece asks for logits, written at the start of the
            // caller's array.
            want = last;
            out = last ? logits : nullptr;
        }
        float* h = hidden != nullptr ? hidden + o * n_embd : nullptr;
        // A failure here ends the run without undoing the pieces before it.
        if (!vxg_glm::forward_ubatch(m, tokens + o, g, want, out, h, all_logits, nullptr, nullptr, 0)) return 0;
    }
    return 1;
}

}  // namespace

extern "C" int VXGgml_GlmSpecForward(void* model, const int* tokens, int n, float* hidden, float* logits,
                                     int all_logits) {
    if (model == nullptr || tokens == nullptr || n < 1) return 0;
    vxg_glm::glm_model& m = *static_cast<vxg_glm::glm_model*>(model);
    if (m.active_slot == nullptr || m.active_slot->unusable) return 0;
    return vxg::guarded_entry(kSpecForward, 0,
                              [&] { return spec_forward(m, tokens, n, hidden, logits, all_logits != 0); });
}
