#pragma once

#include <cstddef>
#include <string_view>

namespace fm {

// Deepest nesting of arrays and objects accepted in JSON text. Readers of the
// parsed value recurse once per level, so deeper text would exhaust the stack;
// schema trees the host builds (65 levels, three JSON levels each) stay below it.
inline constexpr std::size_t kMaximumJsonDepth = 256;

// Whether the brackets of `text` (outside strings) never nest deeper than `limit`.
// Says nothing about whether the text is valid JSON.
inline bool jsonDepthWithin(std::string_view text, std::size_t limit = kMaximumJsonDepth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace fm
