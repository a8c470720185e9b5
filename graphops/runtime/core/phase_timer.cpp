/*
 * Times consecutive phases and prints them as one line. Each mark stores the time since the
 * previous one, and the destructor hands the collected names and values to the report. The setting
 * is read once per process; with timing off, a timer does not read the clock or print. Label and
 * names are kept as pointers and must outlive the timer.
 */
#include "runtime/core/phase_timer.h"

#include <chrono>
#include <cstdlib>
#include <string>

namespace vxg {

bool phase_timing_enabled() {
    static const bool on = [] {
        // Unset means off, and so does a value whose first character is 0.
        const char* v = std::getenv("VX_GGML_PHASE_TIMING");
        return v && v[0] != '0';
    }();
    return on;
}

void write_phase_report(std::FILE* out, const char* label, const char* const* names, const double* values,
                        int count) {
    // Summed first because the total precedes the phases: 1.5 and 2.25 give total=3.75ms. Time
    // after the last mark belongs to no phase and is not counted.
    double total = 0.0;
    for (int i = 0; i < count; ++i) total += values[i];
    std::string line = "[phase] ";
    line += label ? label : "kernel";
    char piece[64];
    std::snprintf(piece, sizeof piece, " total=%.2fms", total);
    line += piece;
    for (int i = 0; i < count; ++i) {
        // A piece holds 63 characters, so an overlong name is cut and pushes its value out. The
        // label is appended whole and has no such limit.
        std::snprintf(piece, sizeof piece, " %s=%.2f", names[i] ? names[i] : "", values[i]);
        line += piece;
    }
    line += '\n';
    std::fputs(line.c_str(), out);
    std::fflush(out);
}

void phase_timing_report(const char* label, const char* const* names, const double* values, int count) {
    write_phase_report(stdout, label, names, values, count);
}

double PhaseTimer::now() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

PhaseTimer::PhaseTimer(const char* label) : label_(label), enabled_(phase_timing_enabled()) {
    if (enabled_) last_ = now();
}

PhaseTimer::~PhaseTimer() {
    if (enabled_ && count_ > 0) phase_timing_report(label_, names_, values_, count_);
}

void PhaseTimer::mark(const char* name) {
    // Once twelve phases are held further marks are dropped, which keeps the writes inside the
    // arrays.
    if (!enabled_ || count_ >= kMaxPhases) return;
    const double t = now();
    names_[count_] = name;
    values_[count_] = t - last_;
    last_ = t;
    ++count_;
}

}  // namespace vxg
