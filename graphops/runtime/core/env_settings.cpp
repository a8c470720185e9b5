#include "runtime/core/env_settings.h"

#include <cerrno>
#include <cstdlib>

namespace vxg {

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool env_switch_default_off(const char* name) {
    auto v = env_value(name);
    return v && !v->empty() && (*v)[0] == '1';
}

bool env_switch_default_on(const char* name) {
    auto v = env_value(name);
    return !(v && !v->empty() && (*v)[0] == '0');
}

std::optional<int64_t> env_int(const char* name) {
    auto v = env_value(name);
    if (!v || v->empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long x = std::strtoll(v->c_str(), &end, 10);
    if (errno != 0 || end == v->c_str() || *end != '\0') return std::nullopt;
    return static_cast<int64_t>(x);
}

}  // namespace vxg
