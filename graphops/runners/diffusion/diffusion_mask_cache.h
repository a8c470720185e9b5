#pragma once
// The attention masks of the diffusion block steps: one F16 [cols, rows] mask per
// (rows, visible end, visible start, cols), kept process-wide for the last eight masks
// made, so that consecutive steps bind the same host memory and its device copy.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ggml.h"

namespace vxg_diffusion {

// rows x cols F16 values: every row holds 0 in columns lo .. hi - 1 and -infinity
// elsewhere. Aligned so that a device that reads host memory in place can wrap it.
class MaskData {
public:
    explicit MaskData(size_t count);
    ~MaskData();
    MaskData(const MaskData&) = delete;
    MaskData& operator=(const MaskData&) = delete;

    ggml_fp16_t* data() { return values_; }
    const ggml_fp16_t* data() const { return values_; }
    size_t size() const { return count_; }
    ggml_fp16_t operator[](size_t i) const { return values_[i]; }

private:
    ggml_fp16_t* values_;
    size_t count_;
};

using DecodeMask = std::shared_ptr<const MaskData>;

// The cached mask, or a new one inserted in front (evicting the oldest beyond eight).
// A caller keeps what it holds alive past an eviction; the mask's device copies on every
// rank go with its memory, when the cache and the last holder have let it go.
DecodeMask get_decode_mask_cached(int rows, int hi, int lo, int cols);

// Masks the cache holds now.
size_t decode_mask_cache_entries();

}  // namespace vxg_diffusion
