/*
 * Each factory builds one node of a schema tree, fills in the fields its kind uses and leaves the
 * rest at their defaults. Trees grow from the leaves up: a finished node is passed by value and
 * moved into the array or property that holds it.
 */
#include "platform/generation_schema.hpp"

namespace fm {

DynamicGenerationSchema DynamicGenerationSchema::object(std::string name, std::optional<std::string> description,
                                                        std::vector<Property> properties) {
  DynamicGenerationSchema schema;
  schema.kind = Kind::object;
  schema.name = std::move(name);
  schema.description = std::move(description);
  schema.properties = std::move(properties);
  return schema;
}

DynamicGenerationSchema DynamicGenerationSchema::array(DynamicGenerationSchema element,
                                                       std::optional<std::int64_t> minimumElements,
                                                       std::optional<std::int64_t> maximumElements) {
  DynamicGenerationSchema schema;
  schema.kind = Kind::array;
  // A struct cannot contain itself by value, so the element sits behind a shared pointer. Copies
  // of the array node then share this one immutable element.
  schema.arrayOf = std::make_shared<const DynamicGenerationSchema>(std::move(element));
  schema.minimumElements = minimumElements;
  schema.maximumElements = maximumElements;
  return schema;
}

DynamicGenerationSchema DynamicGenerationSchema::typed(Kind kind, std::vector<GenerationGuide> guides) {
  DynamicGenerationSchema schema;
  schema.kind = kind;
  schema.guides = std::move(guides);
  return schema;
}

}  // namespace fm
