/*
 * Tries the frame limit parser at both ends of its range and on malformed command lines.
 */
#include "host/arguments.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace applefm {
namespace {

std::optional<std::int64_t> parse(std::vector<const char*> args) {
  // parseFrameLimit counts the program name, so two arguments here become argc 3.
  args.insert(args.begin(), "quillmoor-apple-fm");
  return parseFrameLimit(static_cast<int>(args.size()), args.data());
}

TEST(Arguments, FrameLimit) {
  EXPECT_EQ(parse({"--max-frame-bytes", "16777216"}), 16777216);
  EXPECT_EQ(parse({"--max-frame-bytes", "+5"}), 5);
  EXPECT_EQ(parse({"--max-frame-bytes", "1"}), 1);
  // 0 and 16777217 lie just outside the range; the cases with spaces show that nothing is trimmed.
  for (const char* bad : {"0", "16777217", "-1", "12a", " 5", "5 ", "", "0x10", "1e3"}) {
    EXPECT_FALSE(parse({"--max-frame-bytes", bad})) << "'" << bad << "'";
  }
  EXPECT_FALSE(parse({"--max-frame-bytes"}));
  EXPECT_FALSE(parse({}));
  EXPECT_FALSE(parse({"--max-frame-bytes", "5", "extra"}));
  EXPECT_FALSE(parse({"--max-frame-byte", "5"}));
}

}  // namespace
}  // namespace applefm
