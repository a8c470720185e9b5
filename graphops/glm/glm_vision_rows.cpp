/*
 * Keeps a queue of embedding rows on the model and picks from it the rows that fall in one
 * ubatch's token window. The queueing entry appends, so several blocks can wait side by side;
 * selecting rows leaves the queue as it is, and here only the clearing entry empties it.
 */
#include "glm/glm_vision_rows.h"

#include <cstdio>

#include "glm/glm_model.h"
#include "graphops/glm.h"
#include "runtime/core/entry.h"

namespace vxg_glm {

void ubatch_overrides(const std::vector<embd_override>& queue, int64_t n_embd, int64_t e, int64_t g,
                      std::vector<float>& rows, std::vector<int64_t>& idx) {
    rows.clear();
    idx.clear();
    if (n_embd < 1) return;
    for (const embd_override& o : queue) {
        // Integer division drops a trailing partial row, so the copy below stays inside o.rows.
        const int64_t n_rows = int64_t(o.rows.size()) / n_embd;
        for (int64_t i = 0; i < n_rows; ++i) {
            const int64_t at = o.start + i;
            // With e = 512 and g = 256, position 600 is kept as index 88, while 768 belongs to the
            // next window.
            if (at < e || at >= e + g) continue;
            idx.push_back(at - e);
            const float* row = o.rows.data() + i * n_embd;
            rows.insert(rows.end(), row, row + n_embd);
        }
    }
}

}  // namespace vxg_glm

namespace {
constexpr vxg::EntryName kQueue{vxg::UnknownErrorForm::kInOperation, "VXGgml_GlmQueueVisionRows"};
}

extern "C" int VXGgml_GlmQueueVisionRows(void* model, const float* rows, int n_rows, int position) {
    return vxg::guarded_entry(kQueue, 0, [&]() -> int {
        if (model == nullptr || rows == nullptr || n_rows < 1 || position < 0) return 0;
        vxg_glm::glm_model& m = *static_cast<vxg_glm::glm_model*>(model);
        if (!m.hparams.is_glm5next) {
            std::fprintf(stderr, "[glm] vision embedding rows are only supported for glm5next\n");
            return 0;
        }
        // In 64 bits: n_rows x n_embd overflows an int for large images.
        const size_t count = size_t(n_rows) * size_t(m.hparams.n_embd);
        // The vector copies the floats, so the caller's buffer need not outlive this call.
        m.embd_overrides.push_back({position, std::vector<float>(rows, rows + count)});
        return 1;
    });
}

extern "C" void VXGgml_GlmClearVisionRows(void* model) {
    if (model != nullptr) static_cast<vxg_glm::glm_model*>(model)->embd_overrides.clear();
}
