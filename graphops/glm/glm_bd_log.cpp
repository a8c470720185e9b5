/*
 * Prints stage lines through a gate that parses its setting once into a function static, and
 * flushes each line so the last stage reached stays visible after a crash.
 */
#include "glm/glm_bd_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vxg_glm {

bool bd_debug_value(const char* value) { return value != nullptr && std::atoi(value) != 0; }

bool bd_debug() {
    static const bool on = bd_debug_value(std::getenv("VX_GLM_BD_DEBUG"));
    return on;
}

void bd_log(const char* format, ...) {
    if (!bd_debug()) return;
    std::fputs("[glm-bd] ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

}  // namespace vxg_glm
