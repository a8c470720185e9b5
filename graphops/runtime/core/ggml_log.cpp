#include "runtime/core/ggml_log.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/env_settings.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

namespace {
constexpr size_t kLogLimit = 1024;

bool debug_logging_enabled() {
    static const bool on = [] {
        auto v = env_value("VX_GGML_LOG_DEBUG");
        if (!v) return false;
        for (const char* w : {"1", "true", "TRUE", "True", "yes", "YES", "on", "ON"})
            if (*v == w) return true;
        return false;
    }();
    return on;
}

void append_line(std::string& log, const std::string& line) {
    if (log.size() >= kLogLimit) return;
    if (!log.empty()) log += " | ";
    log += line;
}
}  // namespace

void filtered_ggml_log(ggml_log_level level, const char* text, void* /*user_data*/) {
    if (level == GGML_LOG_LEVEL_DEBUG && !debug_logging_enabled()) return;
    if (!text) return;
    if (level == GGML_LOG_LEVEL_ERROR) {
        std::string line(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) {
            {
                std::lock_guard<std::mutex> lock(g_ggml_error_log_mutex);
                append_line(g_ggml_error_log, line);
                append_line(g_ggml_failure_log, line);
            }
            g_ggml_error_log_dirty.store(true);
            g_ggml_error_count.fetch_add(1);
        }
    }
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void install_ggml_log_filter() { ggml_log_set(filtered_ggml_log, nullptr); }

}  // namespace vxg
