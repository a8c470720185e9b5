/*
 * Exercises the conversion of a JSON schema node into the framework's dynamic schema, with no
 * framework object involved. A table of small documents runs through failureCode, which reduces a
 * build to one string: the failure code, or "built". The tests after the table keep the built
 * value and look at its numbering, member properties, guides and element counts.
 */
#include "generation/schemas.hpp"

#include <gtest/gtest.h>

#include "framing/host_failure.hpp"

namespace applefm {
namespace {

using Kind = fm::DynamicGenerationSchema::Kind;

SchemaNode node(const std::string& json) { return readRecord<SchemaNode>(nlohmann::json::parse(json)); }

// Gives the code of the HostFailure that buildNode throws, or "built" if it returns. An exception
// of another type is not caught here and fails the test.
std::string failureCode(const SchemaNode& root) {
  std::int64_t counter = 0;
  try {
    // The built value is dropped, since only the outcome counts. Starting at depth 0 makes the
    // nesting in the table equal to the node's depth.
    Schemas::buildNode(root, counter, 0);
  } catch (const HostFailure& failure) {
    return failure.code;
  }
  return "built";
}

// Arrays nested `levels` deep around `innermost`.
std::string nestedArrays(int levels, const std::string& innermost) {
  std::string json = innermost;
  // Each pass wraps the text made so far, so with the root at depth 0 the innermost node sits at
  // depth `levels`: 2 levels around X give an array of arrays whose inner items are X, at depth 2.
  for (int i = 0; i < levels; ++i) json = R"({"kind":"array","items":)" + json + "}";
  return json;
}

// One row. The name becomes the test's suffix, so it must be unique and hold only letters, digits
// and underscores.
struct Case {
  const char* name;
  std::string schema;
  const char* expected;
};

class SchemaCheck : public ::testing::TestWithParam<Case> {};

// The document is parsed outside failureCode's try block, so one that readRecord rejects fails the
// test instead of passing as a refusal.
TEST_P(SchemaCheck, BuildsOrRefusesWithItsCode) { EXPECT_EQ(failureCode(node(GetParam().schema)), GetParam().expected); }

// Rows with two faults pin which is found first: the repeated member name wins over the second
// member's bad kind, and minItems -1 wins over the bad items. Depth 64 is the last one allowed. A
// leaf or an empty object under 64 arrays builds, while an array or an object with a member there
// needs a child at depth 65 and is refused. Bounds are text: "+007" and "-0" are accepted, but
// 9223372036854775808 is one above the largest std::int64_t.
INSTANTIATE_TEST_SUITE_P(
    Table, SchemaCheck,
    ::testing::Values(
        Case{"unknown_kind", R"({"kind":"null"})", "unsupported_feature"},
        Case{"kind_is_case_sensitive", R"({"kind":"String"})", "unsupported_feature"},
        Case{"object_without_properties", R"({"kind":"object"})", "invalid_request"},
        Case{"object_empty", R"({"kind":"object","properties":[]})", "built"},
        Case{"object_duplicate_member",
             R"({"kind":"object","properties":[{"name":"a","required":true,"schema":{"kind":"string"}},{"name":"a","required":true,"schema":{"kind":"null"}}]})",
             "invalid_request"},
        Case{"object_member_bad_kind",
             R"({"kind":"object","properties":[{"name":"a","required":true,"schema":{"kind":"null"}}]})",
             "unsupported_feature"},
        Case{"array_without_items", R"({"kind":"array"})", "invalid_request"},
        Case{"array_checks_counts_before_items", R"({"kind":"array","items":{"kind":"null"},"minItems":-1})",
             "invalid_request"},
        Case{"array_min_only", R"({"kind":"array","items":{"kind":"string"},"minItems":2})", "built"},
        Case{"array_max_zero", R"({"kind":"array","items":{"kind":"string"},"maxItems":0})", "built"},
        Case{"array_max_negative", R"({"kind":"array","items":{"kind":"string"},"maxItems":-1})", "invalid_request"},
        Case{"array_max_below_min", R"({"kind":"array","items":{"kind":"string"},"minItems":3,"maxItems":2})",
             "invalid_request"},
        Case{"string_empty_choices", R"({"kind":"string","choices":[]})", "invalid_request"},
        Case{"string_repeated_choices", R"({"kind":"string","choices":["a","a"]})", "invalid_request"},
        Case{"integer_signed_bounds", R"({"kind":"integer","minimum":"-0","maximum":"+007"})", "built"},
        Case{"integer_equal_bounds", R"({"kind":"integer","minimum":"5","maximum":"5"})", "built"},
        Case{"integer_fraction", R"({"kind":"integer","minimum":"1.5"})", "invalid_request"},
        Case{"integer_leading_space", R"({"kind":"integer","maximum":" 1"})", "invalid_request"},
        Case{"integer_empty", R"({"kind":"integer","minimum":""})", "invalid_request"},
        Case{"integer_two_to_63", R"({"kind":"integer","maximum":"9223372036854775808"})", "invalid_request"},
        Case{"integer_inverted", R"({"kind":"integer","minimum":"2","maximum":"1"})", "invalid_request"},
        Case{"number_exponent", R"({"kind":"number","minimum":"-1.5","maximum":"2e3"})", "built"},
        Case{"number_equal_bounds", R"({"kind":"number","minimum":"0.5","maximum":"0.5"})", "built"},
        Case{"number_infinity", R"({"kind":"number","maximum":"inf"})", "invalid_request"},
        Case{"number_nan", R"({"kind":"number","minimum":"NaN"})", "invalid_request"},
        Case{"number_trailing_space", R"({"kind":"number","minimum":"1 "})", "invalid_request"},
        Case{"number_inverted", R"({"kind":"number","minimum":"1.5","maximum":"1.25"})", "invalid_request"},
        Case{"inapplicable_keys_ignored", R"({"kind":"boolean","choices":[],"minimum":"x","items":{"kind":"null"}})",
             "built"},
        Case{"depth_64_leaf", nestedArrays(64, R"({"kind":"string"})"), "built"},
        Case{"depth_65_leaf", nestedArrays(65, R"({"kind":"string"})"), "invalid_request"},
        Case{"array_at_depth_64", nestedArrays(64, R"({"kind":"array","items":{"kind":"string"}})"),
             "invalid_request"},
        Case{"empty_object_at_depth_64", nestedArrays(64, R"({"kind":"object","properties":[]})"), "built"},
        Case{"object_at_depth_64_with_member",
             nestedArrays(64, R"({"kind":"object","properties":[{"name":"a","required":true,"schema":{"kind":"string"}}]})"),
             "invalid_request"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Schemas, NodesAreNumberedInPreOrderAndOnlyObjectsUseTheirName) {
  const SchemaNode root = node(R"({"kind":"object","description":"root","properties":[
      {"name":"a","required":true,"schema":{"kind":"string","description":"member a"}},
      {"name":"b","required":false,"schema":{"kind":"object","properties":[
         {"name":"c","required":true,"schema":{"kind":"integer"}}]}}]})");
  std::int64_t counter = 0;
  const fm::DynamicGenerationSchema built = Schemas::buildNode(root, counter, 0);
  // Root 1, a 2, b 3, c 4: scalars take a number too, and a node takes its own before its
  // children.
  EXPECT_EQ(counter, 4);
  EXPECT_EQ(built.name, "Node_1");
  EXPECT_EQ(built.description, "root");
  ASSERT_EQ(built.properties.size(), 2u);
  EXPECT_EQ(built.properties[0].name, "a");
  // A member's description is given on its schema node but appears on the property.
  EXPECT_EQ(built.properties[0].description, "member a");
  EXPECT_FALSE(built.properties[0].isOptional);
  EXPECT_EQ(built.properties[0].schema.kind, Kind::text);
  EXPECT_TRUE(built.properties[1].isOptional);
  // b is the third node visited; the string a used up 2 without showing it as a name.
  EXPECT_EQ(built.properties[1].schema.name, "Node_3");
  EXPECT_EQ(built.properties[1].schema.properties[0].schema.kind, Kind::integer);
}

TEST(Schemas, StringRootBuildsWithoutGuides) {
  std::int64_t counter = 0;
  const auto built = Schemas::buildNode(node(R"({"kind":"string","description":"unused"})"), counter, 0);
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(built.kind, Kind::text);
  EXPECT_TRUE(built.guides.empty());
}

TEST(Schemas, GuidesAndCountsCarryOver) {
  std::int64_t counter = 0;
  const auto choices = Schemas::buildNode(node(R"({"kind":"string","choices":["b","a"]})"), counter, 0);
  // The choices keep the request's order and are not sorted.
  EXPECT_EQ(choices.guides, (std::vector{fm::GenerationGuide::anyOf({"b", "a"})}));
  const auto integer = Schemas::buildNode(node(R"({"kind":"integer","maximum":"9","minimum":"-3"})"), counter, 0);
  // The minimum guide comes first although the JSON gives the maximum first.
  EXPECT_EQ(integer.guides, (std::vector{fm::GenerationGuide::minimum(std::int64_t{-3}),
                                         fm::GenerationGuide::maximum(std::int64_t{9})}));
  const auto number = Schemas::buildNode(node(R"({"kind":"number","maximum":"2.5"})"), counter, 0);
  EXPECT_EQ(number.guides, (std::vector{fm::GenerationGuide::maximum(2.5)}));
  const auto array = Schemas::buildNode(node(R"({"kind":"array","items":{"kind":"boolean"},"maxItems":4})"), counter, 0);
  EXPECT_EQ(array.arrayOf->kind, Kind::boolean);
  // An absent minItems stays empty instead of turning into 0.
  EXPECT_FALSE(array.minimumElements);
  EXPECT_EQ(array.maximumElements, 4);
}

}  // namespace
}  // namespace applefm
