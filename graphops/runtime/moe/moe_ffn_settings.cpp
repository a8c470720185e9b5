/*
 * Turns environment variables into settings, each held in a function-local static: the first call
 * reads the variable and later changes to the environment go unnoticed. Parsing the threshold is
 * kept apart as a function of its text alone.
 */
#include "runtime/moe/moe_ffn_settings.h"

#include <cctype>
#include <climits>

#include "runtime/core/env_settings.h"

namespace vxg {

namespace {
constexpr int kDefaultStreamThreshold = 128;
}  // namespace

// Skips blanks, takes one sign, then reads digits up to the first other character: "64x" gives 64,
// "abc" gives 0 and so turns streaming off.
int moe_stream_threshold_from(const char* value) {
    if (!value) return kDefaultStreamThreshold;
    const char* p = value;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) v = INT_MAX;  // saturate instead of overflowing
    }
    // "-5" falls back to 128, while "-0" stays 0.
    if (negative && v > 0) return kDefaultStreamThreshold;
    return static_cast<int>(v);
}

int moe_offload_stream_batch_threshold() {
    static const int threshold = [] {
        auto v = env_value("VX_HOST_MOE_DEVICE_MIN_BATCH");
        return moe_stream_threshold_from(v ? v->c_str() : nullptr);
    }();
    return threshold;
}

char host_moe_timing_mode() {
    static const char mode = [] {
        auto v = env_value("VX_HOST_MOE_TIMING");
        return v && !v->empty() ? (*v)[0] : '\0';
    }();
    return mode;
}

bool host_moe_expert_filter_enabled() {
    static const bool on = env_switch_default_on("VX_HOST_MOE_EXPERT_FILTER");
    return on;
}

}  // namespace vxg
