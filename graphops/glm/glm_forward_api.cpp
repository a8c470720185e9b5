// The forward export: the request cut into ubatches of the model's size, each with the
// queued embedding rows that fall inside it.
#include <algorithm>

#include "glm/glm_forward.h"
#include "glm/glm_slot.h"
#include "glm/glm_vision_rows.h"
#include "graphops/glm.h"
#include "runtime/core/entry.h"

namespace {

constexpr vxg::EntryName kForward{vxg::UnknownErrorForm::kInOperation, "VXGgml_GlmForward"};

int forward(vxg_glm::glm_model& m, const int* tokens, int n, float* logits) {
    const vxg_glm::glm_slot* slot = m.active_slot;
    if (slot == nullptr || slot->unusable || tokens == nullptr || n < 1) return 0;
    // Every id is checked before the first ubatch so that a bad one changes nothing.
    if (!vxg_glm::tokens_in_vocab(m, tokens, n)) return 0;
    const int64_t ub = m.n_ubatch < 1 ? 512 : m.n_ubatch;
    const int64_t n_embd = m.hparams.n_embd;
    vxg_glm::forward_staging& s = m.staging;
    for (int64_t e = 0; e < n; e += ub) {
        const int64_t g = std::min<int64_t>(ub, n - e);
        vxg_glm::ubatch_overrides(m.embd_overrides, n_embd, e, g, s.embd_rows, s.embd_idx);
        const int64_t k = int64_t(s.embd_idx.size());
        if (!vxg_glm::forward_ubatch(m, tokens + e, g, logits != nullptr && e + g == n, logits, nullptr, false,
                                     k > 0 ? s.embd_rows.data() : nullptr, k > 0 ? s.embd_idx.data() : nullptr,
                                     k)) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

extern "C" int VXGgml_GlmForward(void* model, const int* tokens, int n, float* logits) {
    if (model == nullptr) return 0;
    vxg_glm::glm_model& m = *static_cast<vxg_glm::glm_model*>(model);
    const int ok = vxg::guarded_entry(kForward, 0, [&] { return forward(m, tokens, n, logits); });
    // The queued rows belong to this call, whatever its outcome.
    m.embd_overrides.clear();
    return ok;
}
