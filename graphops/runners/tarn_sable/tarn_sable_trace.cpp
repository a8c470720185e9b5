/*
 * Sums up layer values on standard error and can dump them to files, steered by environment
 * variables. tqs_trace_wanted() tests a call against settings cached on first use and against a
 * process-wide counter. tqs_trace_report() advances that counter, so asking without reporting uses
 * up none of the allowed calls.
 */
#include "runners/tarn_sable/tarn_sable_trace.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "ggml-backend.h"
#include "runtime/core/env_settings.h"

namespace vxg_tarn_sable {

namespace {

struct TraceSettings {
    bool on = false;
    int min_pos = 0;
    int calls = 1;
};

const TraceSettings& settings() {
    static const TraceSettings s = [] {
        TraceSettings t;
        const auto on = vxg::env_value("VX_TARN_SABLE_LAYER_TRACE");
        // The first character decides: "0" and "01" leave tracing off, while "false" turns it on.
        t.on = on && !on->empty() && (*on)[0] != '0';
        const auto pos = vxg::env_value("VX_TARN_SABLE_LAYER_TRACE_POS");
        t.min_pos = pos ? std::atoi(pos->c_str()) : 0;
        const auto n = vxg::env_value("VX_TARN_SABLE_LAYER_TRACE_N");
        const int calls = n ? std::atoi(n->c_str()) : 1;
        // atoi gives 0 for text that is not a number, so such values, zero and negatives all mean
        // one call.
        t.calls = calls < 2 ? 1 : calls;
        return t;
    }();
    return s;
}

// Calls traced in this process; tracing is used from one thread at a time.
int g_traced_calls = 0;

}  // namespace

bool tqs_trace_wanted(int n_past, bool plan_mode) {
    const TraceSettings& s = settings();
    return s.on && g_traced_calls < s.calls && n_past >= s.min_pos && !plan_mode;
}

void tqs_trace_report(const std::vector<ggml_tensor*>& copies, int n_past, int rows, int width) {
    const int call = g_traced_calls++;
    std::vector<float> values(size_t(rows) * size_t(width));
    for (size_t k = 0; k < copies.size(); ++k) {
        ggml_backend_tensor_get(copies[k], values.data(), 0, values.size() * sizeof(float));
        double sum = 0.0, abs = 0.0;
        // A NaN fails the comparison below, so a layer of nothing but NaN reports minus infinity
        // here.
        float max = -std::numeric_limits<float>::infinity();
        int nonfinite = 0;
        for (float v : values) {
            sum += v;
            abs += std::fabs(double(v));
            if (v > max) max = v;
            if (!std::isfinite(v)) ++nonfinite;
        }
        std::fprintf(stderr, "[TQSTRACE-fused] pos=%d rows=%d layer=%d n=%zu sum=%.4f abs=%.4f max=%.6f nonfinite=%d\n",
                     n_past, rows, int(k), values.size(), sum, abs, double(max), nonfinite);
        // Read again for each layer, unlike the cached settings. If the file cannot be opened, the
        // dump is skipped and the printed line remains.
        const auto dir = vxg::env_value("VX_TARN_SABLE_LAYER_TRACE_DIR");
        if (!dir || dir->empty()) continue;
        char path[1024];
        std::snprintf(path, sizeof(path), "%s/fused_S%02d_L%02d.bin", dir->c_str(), call, int(k));
        if (FILE* f = std::fopen(path, "wb")) {
            std::fwrite(values.data(), sizeof(float), values.size(), f);
            std::fclose(f);
        }
    }
    std::fflush(stderr);
}

}  // namespace vxg_tarn_sable
