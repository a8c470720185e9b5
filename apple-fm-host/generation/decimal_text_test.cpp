/*
 * Runs tables of texts through both parsers and compares each result with the expected value, or
 * with nothing where the text must be refused.
 */
#include "generation/decimal_text.hpp"

#include <gtest/gtest.h>

namespace applefm {
namespace {

TEST(DecimalText, IntegerTexts) {
  // Covers both ends of the 64-bit range and the first value beyond it. The explicit length in the
  // last case keeps the NUL in the string, which a plain literal would lose.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0}, {"+5", 5}, {"-0", 0}, {"007", 7}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt}, {"++1", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.5", std::nullopt}, {"1e3", std::nullopt},
      {"0x10", std::nullopt}, {std::string("1\0", 2), std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseIntegerText(text), expected) << "'" << text << "'";
}

TEST(DecimalText, NumberTexts) {
  // "0x10" gives 16 here although the integer parser refuses it, because strtod also reads
  // hexadecimal. "1,5" fails since conversion stops at the comma.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"1.5", 1.5}, {"-0.25", -0.25}, {"1e3", 1000.0}, {"+2E-1", 0.2}, {".5", 0.5}, {"0x10", 16.0},
      {"inf", std::nullopt}, {"-Infinity", std::nullopt}, {"nan", std::nullopt}, {"1e400", std::nullopt},
      {" 1", std::nullopt}, {"\t1", std::nullopt}, {"1 ", std::nullopt}, {"", std::nullopt},
      {"abc", std::nullopt}, {"1,5", std::nullopt}, {std::string("1\0", 2), std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseFiniteNumberText(text), expected) << "'" << text << "'";
}

}  // namespace
}  // namespace applefm
