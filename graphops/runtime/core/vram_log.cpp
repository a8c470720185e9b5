/*
 * Reports memory use on standard error at a level taken from the environment and fixed at the
 * first query. Level 1 enables the one-line entry with the device's free and total memory. Level 2
 * adds the breakdown of a context's tensors that have no memory yet, grouped by name and ordered
 * by size. Figures labelled MB are bytes divided by 1024 * 1024.
 */
#include "runtime/core/vram_log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/backend.h"
#include "runtime/core/env_settings.h"

namespace vxg {

namespace {
char vram_level() {
    static const char level = [] {
        auto v = env_value("VX_GGML_LOG_VRAM");
        // The first character alone decides: "12" reads as level 1, and a value starting with
        // anything but 1 or 2 leaves logging off.
        if (v && !v->empty() && ((*v)[0] == '1' || (*v)[0] == '2')) return (*v)[0];
        return '0';
    }();
    return level;
}

constexpr double kMiB = 1024.0 * 1024.0;

// blk_12 counts under blk: a trailing run of digits after "-", "." or "_" is cut.
std::string group_name(const char* name) {
    if (!name || !*name) return "(unnamed)";
    std::string s(name);
    size_t i = s.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
    // For "blk_12" i is 4 and the separator sits at 3, which leaves "blk". Requiring at least 2
    // keeps a character before the separator, so "_7" stays whole; so does "blk12", which has no
    // separator before its digits.
    if (i < s.size() && i >= 2) {
        const char sep = s[i - 1];
        if (sep == '-' || sep == '.' || sep == '_') return s.substr(0, i - 1);
    }
    return s;
}
}  // namespace

bool vram_log_enabled() { return vram_level() != '0'; }
bool vram_log_verbose() { return vram_level() == '2'; }

void vram_log(const char* label, int64_t bytes) {
    if (!vram_log_enabled()) return;
    size_t free_b = 0, total_b = 0;
    // Without an active device both figures stay 0 and the line is still printed.
    if (ggml_backend_dev_t dev = active_device()) ggml_backend_dev_memory(dev, &free_b, &total_b);
    std::fprintf(stderr, "[VXVRAM] %-32s %9.1f MB | dev free %9.1f / %9.1f MB\n", label ? label : "",
                 static_cast<double>(bytes) / kMiB, static_cast<double>(free_b) / kMiB,
                 static_cast<double>(total_b) / kMiB);
    std::fflush(stderr);
}

void vram_log_ctx_breakdown(const char* label, ggml_context* ctx, int limit) {
    if (!vram_log_verbose() || !ctx) return;
    struct Group {
        int count = 0;
        size_t bytes = 0;
    };
    std::map<std::string, Group> groups;
    int total_count = 0;
    size_t total_bytes = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        // A tensor with data already has its memory and a view uses that of its source, so
        // counting either would overstate what is still to be allocated.
        if (t->data != nullptr || t->view_src != nullptr) continue;
        Group& g = groups[group_name(t->name)];
        const size_t b = ggml_nbytes(t);
        g.count++;
        g.bytes += b;
        total_count++;
        total_bytes += b;
    }
    std::fprintf(stderr, "[VXVRAM] %s breakdown: %d unbound tensors, %.1f MB\n", label ? label : "", total_count,
                 static_cast<double>(total_bytes) / kMiB);
    std::vector<std::pair<std::string, Group>> order(groups.begin(), groups.end());
    // The map yields groups in name order and the stable sort keeps that order for equal sizes, so
    // the same tensors print the same list.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second.bytes > b.second.bytes; });
    size_t n = order.size();
    // A limit of 0 or less prints every group. The header line already counted them all, so a
    // shortened list can add up to less than its total.
    if (limit >= 1 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
    for (size_t i = 0; i < n; ++i)
        std::fprintf(stderr, "[VXVRAM]     %-40s x%-5d %9.1f MB\n", order[i].first.c_str(), order[i].second.count,
                     static_cast<double>(order[i].second.bytes) / kMiB);
    std::fflush(stderr);
}

}  // namespace vxg
