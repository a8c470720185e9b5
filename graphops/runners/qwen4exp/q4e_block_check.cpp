#include "runners/qwen4exp/q4e_block_check.h"

#include "ggml.h"
#include "runners/shared/layer_call.h"

namespace vxg::q4e {

bool q4e_weight_ok(const void* data, int type, uint64_t bytes, int64_t ne0, int64_t rows, int64_t experts) {
    if (ne0 < 1 || rows < 1 || experts < 1 || rows > (int64_t(1) << 40) / experts) return false;
    if (!layer_weight_fits(LayerWeight{data, type, ne0, rows * experts, static_cast<int64_t>(bytes)}, ne0,
                           rows * experts))
        return false;
    return bytes == ggml_row_size(ggml_type(type), ne0) * static_cast<uint64_t>(rows * experts);
}

}  // namespace vxg::q4e
