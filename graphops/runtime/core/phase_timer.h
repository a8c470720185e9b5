#pragma once
// Where the time of a long entry point went: up to twelve named phases, reported as one
// line on standard output when VX_GGML_PHASE_TIMING is on.

#include <cstdint>
#include <cstdio>

namespace vxg {

bool phase_timing_enabled();

// "[phase] <label> total=...ms <name>=<ms> ..." on standard output, then a flush.
void phase_timing_report(const char* label, const char* const* names, const double* values, int count);
// The same line on any stream.
void write_phase_report(std::FILE* out, const char* label, const char* const* names, const double* values,
                        int count);

class PhaseTimer {
public:
    static constexpr int kMaxPhases = 12;

    explicit PhaseTimer(const char* label);
    ~PhaseTimer();
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;

    static double now();
    // Closes the phase that began at the previous mark (or at construction).
    void mark(const char* name);

private:
    const char* label_;
    bool enabled_;
    double last_ = 0.0;
    int32_t count_ = 0;
    const char* names_[kMaxPhases] = {};
    double values_[kMaxPhases] = {};
};

}  // namespace vxg
