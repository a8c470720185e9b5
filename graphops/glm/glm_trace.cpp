/*
 * Keeps chosen intermediate tensors readable after a graph has run and prints a summary of each to
 * stderr. While a graph is built, trace() checks the layer against the process-wide setting and
 * records the tensor in the build result. Once the graph has been computed, print_traces() walks
 * that list, copies each tensor to the host and reduces it to one line.
 */
#include "glm/glm_trace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "ggml-backend.h"
#include "glm/glm_graph_builder.h"
#include "glm/glm_graph_cache.h"

namespace vxg_glm {

const std::string& trace_setting() {
    // Chosen once per process: graphs already built keep what they traced.
    static const std::string setting = [] {
        const char* v = std::getenv("VX_GLM_TRACE");
        return std::string(v != nullptr ? v : "");
    }();
    return setting;
}

// A hit on the digits counts only when a comma or an end of the string bounds it on both sides.
// With "13,3" and layer 3, the hit at index 1 follows a '1' and is passed over; the one at index 3
// follows a comma and ends the string, so it selects.
bool trace_selects(const std::string& setting, int layer) {
    if (setting.empty()) return false;
    if (setting == "all") return true;
    const std::string num = std::to_string(layer);
    for (size_t at = setting.find(num); at != std::string::npos; at = setting.find(num, at + 1)) {
        const size_t end = at + num.size();
        if ((at == 0 || setting[at - 1] == ',') && (end == setting.size() || setting[end] == ',')) return true;
    }
    return false;
}

std::string trace_name(const char* point, int layer, int part) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s-%d.r%d", point, layer, part);
    return buf;
}

bool graph_builder::trace_layer(int layer) const { return trace_selects(trace_setting(), layer); }

void graph_builder::trace(const char* name, int layer, int part, ggml_tensor* t) {
    if (t == nullptr || !trace_layer(layer)) return;
    // Marked as an output so that the graph allocator does not reuse its memory for later nodes;
    // this has to happen before the graph is allocated.
    ggml_set_output(t);
    result->traces.push_back({trace_name(name, layer, part), t});
    // Puts the tensor and its inputs in the graph even if no later node uses it.
    ggml_build_forward_expand(graph, t);
}

namespace {

// The elements of a 4-byte tensor in logical order, read through its strides: a traced
// tensor may be a view (the selected experts are the head of each token's ranking).
void read_elements(const ggml_tensor* t, std::vector<uint8_t>& span, std::vector<uint8_t>& out) {
    const int64_t n = ggml_nelements(t);
    out.resize(size_t(n) * 4);
    if (n <= 0) return;
    // For a view, ggml_nbytes covers the stretch from first to last element, gaps included. One
    // backend read fetches it all, and the loops then pick out the elements.
    span.resize(ggml_nbytes(t));
    ggml_backend_tensor_get(t, span.data(), 0, span.size());
    uint8_t* dst = out.data();
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0, dst += 4)
                    std::memcpy(dst, span.data() + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3], 4);
}

}  // namespace

void print_traces(const graph_build_result& result) {
    std::vector<uint8_t> span, host;
    for (const trace_entry& e : result.traces) {
        ggml_tensor* t = e.tensor;
        const int64_t n = ggml_nelements(t);
        read_elements(t, span, host);
        const long long ne0 = t->ne[0], ne1 = t->ne[1], ne2 = t->ne[2];
        if (t->type == GGML_TYPE_I32) {
            const int32_t* v = reinterpret_cast<const int32_t*>(host.data());
            // An empty tensor has no first element, so its bounds print as 0.
            int32_t lo = n > 0 ? v[0] : 0, hi = n > 0 ? v[0] : 0;
            // Summed in 64 bits, since a few large int32 values would already overflow 32.
            long long sum = 0;
            for (int64_t i = 0; i < n; ++i) {
                lo = std::min(lo, v[i]);
                hi = std::max(hi, v[i]);
                sum += v[i];
            }
            std::fprintf(stderr, "[glm-trace] %-20s ne=[%lld,%lld,%lld] i32 min=%d max=%d sum=%lld\n", e.name.c_str(),
                         ne0, ne1, ne2, lo, hi, sum);
            continue;
        }
        // Anything that is not I32 is read as 32-bit float, so only these two types may be traced.
        const float* v = reinterpret_cast<const float*>(host.data());
        double asum = 0.0, sum = 0.0;
        bool nan = false;
        for (int64_t i = 0; i < n; ++i) {
            // The sum of magnitudes shows changes that cancel out in the plain sum.
            asum += std::fabs(double(v[i]));
            sum += double(v[i]);
            nan |= std::isnan(v[i]);
        }
        std::fprintf(stderr, "[glm-trace] %-20s ne=[%lld,%lld,%lld] asum=%.6f sum=%.6f%s\n", e.name.c_str(), ne0, ne1,
                     ne2, asum, sum, nan ? "  <-- NaN" : "");
    }
}

}  // namespace vxg_glm
