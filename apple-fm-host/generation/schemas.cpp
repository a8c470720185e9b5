/*
 * Translates a request's schema tree into the framework's dynamic schema. A recursive walk checks
 * each node and builds its children before the node itself, sharing one counter so that object
 * names are unique within the schema. Numeric bounds arrive as text and become guides through the
 * parser that fits the node's kind. The finished root then goes to the framework.
 */
#include "generation/schemas.hpp"

#include <set>
#include <string>

#include "framing/host_failure.hpp"
#include "generation/decimal_text.hpp"

namespace applefm {
namespace {

using Kind = fm::DynamicGenerationSchema::Kind;

[[noreturn]] void invalid() { throw HostFailure(codes::invalidRequest); }

// T sets how the bounds are compared and parse must return an optional of it. Integers are thus
// compared exactly, without passing through a double.
template <class T, class Parse>
std::vector<fm::GenerationGuide> boundGuides(const SchemaNode& node, Parse parse) {
  std::optional<T> minimum;
  std::optional<T> maximum;
  // Parses and tests in one step; a bound that is given but unreadable fails the request instead
  // of being dropped.
  if (node.minimum && !(minimum = parse(*node.minimum))) invalid();
  if (node.maximum && !(maximum = parse(*node.maximum))) invalid();
  // Equal bounds are allowed and permit a single value.
  if (minimum && maximum && *maximum < *minimum) invalid();
  std::vector<fm::GenerationGuide> guides;
  if (minimum) guides.push_back(fm::GenerationGuide::minimum(*minimum));
  if (maximum) guides.push_back(fm::GenerationGuide::maximum(*maximum));
  return guides;
}

// The set drops repeats, so a smaller size than the list means a duplicate.
bool pairwiseDistinct(const std::vector<std::string>& texts) {
  return std::set<std::string>(texts.begin(), texts.end()).size() == texts.size();
}

}  // namespace

fm::DynamicGenerationSchema Schemas::buildNode(const SchemaNode& node, std::int64_t& counter, std::int64_t depth) {
  // The root has depth 0, so a node at exactly kMaximumDepth is still accepted. The check also
  // bounds the recursion.
  if (depth > kMaximumDepth) invalid();
  // Each node takes a number before its children, though only objects use the name. An object with
  // a string and then an object inside gives Node_1 and Node_3.
  ++counter;
  const std::string name = "Node_" + std::to_string(counter);

  if (node.kind == "object") {
    if (!node.properties) invalid();
    std::vector<std::string> names;
    for (const auto& member : *node.properties) names.push_back(member.name);
    if (!pairwiseDistinct(names)) invalid();
    std::vector<fm::DynamicGenerationSchema::Property> properties;
    for (const auto& member : *node.properties) {
      // The description goes on the property because array and scalar nodes are built without one.
      // The framework's flag means optional, hence the negation.
      properties.push_back({member.name, member.schema.description, buildNode(member.schema, counter, depth + 1),
                            !member.required});
    }
    return fm::DynamicGenerationSchema::object(name, node.description, std::move(properties));
  }
  if (node.kind == "array") {
    if (!node.items) invalid();
    if (node.minItems && *node.minItems < 0) invalid();
    // A missing minimum counts as 0; minItems 3 with maxItems 2 is refused, while equal values
    // pass.
    if (node.maxItems && (*node.maxItems < 0 || *node.maxItems < node.minItems.value_or(0))) invalid();
    return fm::DynamicGenerationSchema::array(buildNode(*node.items, counter, depth + 1), node.minItems,
                                              node.maxItems);
  }
  if (node.kind == "string") {
    if (!node.choices) return fm::DynamicGenerationSchema::typed(Kind::text);
    // An empty list of choices is refused, unlike a missing one, which leaves the text free.
    if (node.choices->empty() || !pairwiseDistinct(*node.choices)) invalid();
    return fm::DynamicGenerationSchema::typed(Kind::text, {fm::GenerationGuide::anyOf(*node.choices)});
  }
  if (node.kind == "boolean") return fm::DynamicGenerationSchema::typed(Kind::boolean);
  if (node.kind == "integer") {
    return fm::DynamicGenerationSchema::typed(Kind::integer, boundGuides<std::int64_t>(node, parseIntegerText));
  }
  if (node.kind == "number") {
    return fm::DynamicGenerationSchema::typed(Kind::number, boundGuides<double>(node, parseFiniteNumberText));
  }
  throw HostFailure(codes::unsupportedFeature);
}

fm::GenerationSchema Schemas::buildSchema(const SchemaNode& root, const fm::Framework& framework) {
  // Starts anew for each schema, so the same tree yields the same names each time.
  std::int64_t counter = 0;
  return framework.makeGenerationSchema(buildNode(root, counter, 0), {});
}

}  // namespace applefm
