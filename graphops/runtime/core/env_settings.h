#pragma once
// Parsing of the library's VX_ settings. Callers cache the answer (read once per process).

#include <cstdint>
#include <optional>
#include <string>

namespace vxg {

// The raw value, or nothing when the variable is unset.
std::optional<std::string> env_value(const char* name);
// A switch that is off by default: on when the value begins with "1".
bool env_switch_default_off(const char* name);
// A switch that is on by default: off when the value begins with "0".
bool env_switch_default_on(const char* name);
// A decimal integer; nothing when unset or not a whole decimal number.
std::optional<int64_t> env_int(const char* name);

}  // namespace vxg
