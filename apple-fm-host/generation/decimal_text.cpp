/*
 * Converts text to numbers strictly, giving nothing unless the entire text is a usable value.
 * Integers go through from_chars after a check of sign and digits, other numbers through strtod in
 * a fixed locale.
 */
#include "generation/decimal_text.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace applefm {

std::optional<std::int64_t> parseIntegerText(std::string_view text) {
  std::size_t digits_at = 0;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);  // from_chars takes no plus sign
  } else if (!text.empty() && text.front() == '-') {
    digits_at = 1;
  }
  // Catches the empty text and a lone sign: "+" is empty by now, and "-" has size 1 with digits_at
  // 1.
  if (text.size() == digits_at) return std::nullopt;
  for (std::size_t i = digits_at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Digits alone can still overflow: 9223372036854775808 is one past the maximum and is refused
  // here.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseFiniteNumberText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod would skip leading whitespace, so it is refused beforehand.
  switch (text.front()) {
    case '\0': case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return std::nullopt;
    default:
      break;
  }
  // Made once and kept for the life of the process; it fixes the decimal point as a dot whatever
  // locale is set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string owned(text);  // strtod needs a terminated string
  char* end = nullptr;
  const double value = strtod_l(owned.c_str(), &end, c_locale);
  // An embedded NUL stops the conversion early and is refused here too.
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  // Refuses "inf" and "nan", which strtod accepts, and 1e400, which overflows to infinity.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace applefm
