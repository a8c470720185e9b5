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

std::vector<float> read_floats(ggml_tensor* t) {
    std::vector<float> v;
    if (!t || !t->buffer || t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t)) return v;
    v.resize(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * 4);
    return v;
}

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

uint64_t q4e_trace_hash(const float* values, size_t count) {
    uint64_t h = 0x14650FB0739D0383ull;
    for (size_t i = 0; i < count; ++i) {
        uint32_t w;
        std::memcpy(&w, values + i, 4);
        h = (h ^ w) * 0x100000001B3ull;
    }
    return h;
}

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

}  // namespace vxg::q4e
