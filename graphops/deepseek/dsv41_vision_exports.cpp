// C entries of the V4.1 vision companion. The handle is a heap-held shared owner.

#include <memory>

#include "deepseek/dsv41_vision_encoder.h"
#include "deepseek/dsv41_vision_impl.h"
#include "graphops/dsv4.h"
#include "runtime/core/entry.h"

namespace {

using vxg_dsv41_vision::encoder;
using vxg_dsv41_vision::require;

// The fallback text repeats the prefix that require puts before its messages, so both kinds of
// failure read alike.
const vxg::EntryName kVisionEntry{vxg::UnknownErrorForm::kSentence, "DeepSeek V4.1 vision: unknown error"};

}  // namespace

void* VXGgml_Dsv41VisionLoad(const char* path, const char* backend, int device, int cpu_threads) {
    return vxg::guarded_entry(kVisionEntry, static_cast<void*>(nullptr), [&]() -> void* {
        require(path != nullptr, "null companion path");
        auto owner = encoder::load(path, backend ? backend : "CUDA", device, cpu_threads);
        // The handle points to a shared_ptr, not to the encoder itself, and from_handle casts back
        // to exactly this type, so the two must change together.
        return new std::shared_ptr<encoder>(std::move(owner));
    });
}

// Drops only the handle's own share, and a null handle does nothing. An encode that has already
// copied the owner keeps the encoder alive until it returns.
void VXGgml_Dsv41VisionFree(void* handle) { delete static_cast<std::shared_ptr<encoder>*>(handle); }

int VXGgml_Dsv41VisionInfo(void* handle, int32_t* out, int n) {
    return vxg::guarded_entry(kVisionEntry, -1, [&] {
        require(out != nullptr && n >= 8, "info requires eight integers");
        const auto& p = vxg_dsv41_vision::from_handle(handle)->params();
        // Callers read these values by position, so the order is part of the C interface. A larger
        // n is accepted, but only eight integers are written.
        const int32_t info[8] = {p.patch_size,   p.downsample_ratio, p.text_width,     p.max_image_tokens,
                                 p.min_pixels,   p.max_wh_ratio,     p.image_token_id, p.vision_width};
        for (int i = 0; i < 8; ++i) out[i] = info[i];
        return 0;
    });
}

int VXGgml_Dsv41VisionEncode(void* handle, const float* patches, int grid_rows, int grid_cols, float* out,
                             int out_capacity) {
    return vxg::guarded_entry(kVisionEntry, -1, [&] {
        // A copy rather than a reference, so the encoder outlives the call even if the handle is
        // freed meanwhile.
        const std::shared_ptr<encoder> owner = vxg_dsv41_vision::from_handle(handle);
        return owner->encode(patches, grid_rows, grid_cols, out, out_capacity);
    });
}
