/*
 * Turns tensors of a computed graph into text lines on standard error. Each report copies the
 * tensor back to the host, reduces it to an L2 norm and, depending on the report, adds a hash, the
 * largest magnitude or a few values. The reports do not look at the two environment switches
 * themselves, so the caller decides when to call them. They need tensors whose buffers still hold
 * the results; a float tensor that cannot be read is reported with norm 0.
 */
#include "runners/qwen4exp/q4e_span_trace.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ggml-backend.h"

namespace vxg::q4e {

namespace {

bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] == '1';
}

// Gives an empty vector for a tensor that is null, has no buffer, is not F32 or is not contiguous.
// The raw byte copy relies on a dense layout of 4 bytes per value.
std::vector<float> read_floats(ggml_tensor* t) {
    std::vector<float> v;
    if (!t || !t->buffer || t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t)) return v;
    v.resize(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * 4);
    return v;
}

// finite is only ever cleared, so the caller sets it to true first. The sum is kept in double:
// 1e30 squared would overflow a float.
double l2(const std::vector<float>& v, bool* finite) {
    double s = 0;
    for (float x : v) {
        if (!std::isfinite(x)) *finite = false;
        s += double(x) * double(x);
    }
    return std::sqrt(s);
}

}  // namespace

bool q4e_span_phase_on() {
    static const bool on = env_on("VX_Q4E_PHASE");
    return on;
}

bool q4e_span_trace_on() {
    static const bool on = env_on("VX_Q4E_SPAN_TRACE");
    return on;
}

// Works on the bit patterns, so 0.0 and -0.0 hash differently although their norms agree. With
// count 0 the starting value comes back.
uint64_t q4e_trace_hash(const float* values, size_t count) {
    uint64_t h = 0x14650FB0739D0383ull;
    for (size_t i = 0; i < count; ++i) {
        uint32_t w;
        std::memcpy(&w, values + i, 4);
        h = (h ^ w) * 0x100000001B3ull;
    }
    return h;
}

// Names go by position, so the caller must list the probes in the order of kNames; entries past
// the fifth are dropped.
void q4e_span_report_gdn_probes(const std::vector<ggml_tensor*>& probes, const char* when, int start) {
    if (probes.empty()) return;
    static const char* kNames[] = {"mixed", "qkv", "convout", "gdnout", "proj"};
    std::fprintf(stderr, "[q4e-gdn0] %s pos=%d:", when, start);
    for (size_t i = 0; i < probes.size() && i < 5; ++i) {
        bool finite = true;
        std::fprintf(stderr, " %s=%.9e", kNames[i], l2(read_floats(probes[i]), &finite));
    }
    std::fprintf(stderr, "\n");
}

void q4e_span_report_trace(const std::vector<ggml_tensor*>& outputs, int first, int end, int T, int start) {
    std::fprintf(stderr, "[q4e-trace] span %d..%d T=%d pos=%d:", first, end, T, start);
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::vector<float> v = read_floats(outputs[i]);
        bool finite = true;
        const double norm = l2(v, &finite);
        std::fprintf(stderr, " %zu:%.9e%s@%016llx", i, norm, finite ? "" : "!NAN",
                     static_cast<unsigned long long>(q4e_trace_hash(v.data(), v.size())));
    }
    std::fprintf(stderr, "\n");
}

// Entries must not be null, since the shape is printed from the tensor itself.
void q4e_span_report_attn_probes(const std::vector<ggml_tensor*>& probes) {
    static const char* kNames[] = {"scores", "probs", "attn"};
    for (size_t i = 0; i < probes.size() && i < 3; ++i) {
        ggml_tensor* t = probes[i];
        const std::vector<float> v = read_floats(t);
        bool finite = true;
        const double norm = l2(v, &finite);
        size_t at = 0;
        // The first of equal peaks wins: 1, -3, 3 gives index 1.
        for (size_t j = 1; j < v.size(); ++j)
            if (std::fabs(v[j]) > std::fabs(v[at])) at = j;
        // Small tensors have no element 52, so indices past the end print as 0.
        auto value = [&](size_t j) { return j < v.size() ? double(v[j]) : 0.0; };
        std::fprintf(stderr, "[q4e-probe] %s ne=[%d,%d,%d] l2=%.9e amax=%.6e@%zu head=%.6e %.6e %.6e%s\n", kNames[i],
                     int(t->ne[0]), int(t->ne[1]), int(t->ne[2]), norm, v.empty() ? 0.0 : std::fabs(v[at]), at,
                     value(0), value(1), value(52), finite ? "" : " NAN");
    }
}

void q4e_span_scan_kv_padding(const std::vector<ggml_tensor*>& caches, int visible, int L) {
    if (visible >= L) return;
    for (size_t i = 0; i < caches.size(); ++i) {
        ggml_tensor* t = caches[i];
        if (!t->buffer || t->type != GGML_TYPE_F16) continue;
        std::vector<uint16_t> bits(size_t(ggml_nelements(t)));
        ggml_backend_tensor_get(t, bits.data(), 0, bits.size() * 2);
        long nonzero = 0;
        unsigned max_bits = 0;
        const int64_t D = t->ne[0], R = t->ne[1];
        // Also bounded by R, as L may exceed the rows the tensor has.
        for (int64_t h = 0; h < t->ne[2]; ++h)
            for (int64_t r = visible; r < L && r < R; ++r)
                for (int64_t d = 0; d < D; ++d) {
                    // Dropping the sign bit makes -0 count as zero and lets the remaining bits
                    // compare as magnitudes. With D = 4 and R = 8, head 1, row 5, value 2 is
                    // element (8 + 5) * 4 + 2 = 54.
                    const unsigned mag = bits[size_t((h * R + r) * D + d)] & 0x7fffu;
                    if (mag) ++nonzero;
                    if (mag > max_bits) max_bits = mag;
                }
        if (nonzero)
            std::fprintf(stderr, "[q4e-kvpad] tensor %zu: %ld nonzero pad values, max f16 bits 0x%04x (rows %d..%d)\n", i,
                         nonzero, max_bits, visible, L);
    }
    std::fprintf(stderr, "[q4e-kvpad] scan done (%zu tensors)\n", caches.size());
}

}  // namespace vxg::q4e
