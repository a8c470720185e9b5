/*
 * Builds the error text that a failed call leaves for its own thread. That string is thread-local,
 * while the ggml log is shared and read under its mutex; the dirty flag lets calls skip the lock
 * when nothing was logged. A load refusal is formatted, printed and then stored through
 * set_last_error.
 */
#include "runtime/core/last_error.h"

#include <cstdarg>
#include <cstdio>

#include "runtime/core/runtime_state.h"

namespace vxg {

void set_last_error(const std::string& message) {
    g_last_error = message;
    if (g_ggml_error_log_dirty.load()) {
        std::lock_guard<std::mutex> lock(g_ggml_error_log_mutex);
        if (!g_ggml_error_log.empty()) {
            g_last_error += " ggml: ";
            g_last_error += g_ggml_error_log;
        }
    }
}

void clear_last_error() {
    g_last_error.clear();
    if (g_ggml_error_log_dirty.load()) {
        std::lock_guard<std::mutex> lock(g_ggml_error_log_mutex);
        g_ggml_error_log.clear();
        g_ggml_error_log_dirty.store(false);
    }
}

void report_load_refusal(const char* format, ...) {
    if (!format) format = "";
    char small[1024];
    std::string message;
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a copy is kept for a second pass over a message that
    // did not fit.
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        message = format;
    } else if (n > 1023) {
        // small holds 1023 characters and a terminator. A message of 1500 is resized to 1500 and
        // formatted again with room for 1501, the last byte landing on the string's own
        // terminator.
        message.resize(static_cast<size_t>(n));
        std::vsnprintf(message.data(), static_cast<size_t>(n) + 1, format, again);
    } else {
        message.assign(small, static_cast<size_t>(n));
    }
    va_end(again);

    std::fputs(message.c_str(), stderr);
    if (message.empty() || message.back() != '\n') std::fputc('\n', stderr);
    std::fflush(stderr);

    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    // Trailing line breaks are gone by now, so an appended ggml text continues on the same line.
    set_last_error(message);
}

}  // namespace vxg
