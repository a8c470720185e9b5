/*
 * Reads the im2col budget from an environment variable once and keeps it for the process; unset,
 * zero, negative or non-numeric text gives the default of 2^31.
 */
#include "media/qwen_image/qwen_vae_budget.h"

#include <cstdlib>

#include "runtime/core/env_settings.h"

namespace vxg {

int64_t parse_im2col_budget(const char* value) {
    constexpr int64_t kDefault = int64_t(2) << 30;
    if (!value) return kDefault;
    const long long v = std::atoll(value);
    return v > 0 ? int64_t(v) : kDefault;
}

int64_t vae_im2col_budget() {
    static const int64_t budget = [] {
        const auto value = env_value("VX_QWEN_VAE_FUSED_IM2COL_BUDGET");
        return parse_im2col_budget(value ? value->c_str() : nullptr);
    }();
    return budget;
}

}  // namespace vxg
