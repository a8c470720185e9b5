/*
 * Plain value types that describe what a generation may produce and how it is sampled. A
 * DynamicGenerationSchema tree is put together through its static factories, with GenerationGuide
 * constraints on its leaves, and a GenerationSchema pairs a root with the further trees it depends
 * on. Sampling settings travel separately in GenerationOptions, where an unset optional means that
 * no value was given.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fm {

// A constraint on generated values of one type.
struct GenerationGuide {
  enum class Kind { anyOf, minimum, maximum };
  Kind kind = Kind::anyOf;
  std::vector<std::string> choices;                      // anyOf
  // Stays monostate for anyOf. Otherwise the alternative follows the argument's type: a
  // std::int64_t of 3 is stored as an integer and 0.5 as a double, so large integer bounds are not
  // rounded through a double.
  std::variant<std::monostate, std::int64_t, double> bound;  // minimum / maximum

  static GenerationGuide anyOf(std::vector<std::string> choices) { return {Kind::anyOf, std::move(choices), {}}; }
  template <class T>
  static GenerationGuide minimum(T value) { return {Kind::minimum, {}, value}; }
  template <class T>
  static GenerationGuide maximum(T value) { return {Kind::maximum, {}, value}; }

  bool operator==(const GenerationGuide&) const = default;
};

// A schema tree built at run time.
struct DynamicGenerationSchema {
  enum class Kind { object, array, text, boolean, integer, number };
  // Only declared here, because a Property holds a DynamicGenerationSchema by value and so needs
  // the complete type. std::vector accepts the incomplete element type until then.
  struct Property;

  Kind kind = Kind::text;
  // object
  std::string name;
  std::optional<std::string> description;
  std::vector<Property> properties;
  // array
  std::shared_ptr<const DynamicGenerationSchema> arrayOf;
  std::optional<std::int64_t> minimumElements;
  std::optional<std::int64_t> maximumElements;
  // text, integer, number
  std::vector<GenerationGuide> guides;

  static DynamicGenerationSchema object(std::string name, std::optional<std::string> description,
                                        std::vector<Property> properties);
  static DynamicGenerationSchema array(DynamicGenerationSchema element, std::optional<std::int64_t> minimumElements,
                                       std::optional<std::int64_t> maximumElements);
  static DynamicGenerationSchema typed(Kind kind, std::vector<GenerationGuide> guides = {});
};

struct DynamicGenerationSchema::Property {
  std::string name;
  std::optional<std::string> description;
  DynamicGenerationSchema schema;
  bool isOptional = false;
};

// A schema the framework has accepted for generation.
struct GenerationSchema {
  DynamicGenerationSchema root;
  std::vector<DynamicGenerationSchema> dependencies;
};

struct SamplingMode {
  enum class Kind { top, probabilityThreshold };
  Kind kind = Kind::top;
  // Meaningful only with Kind::top, as probabilityThreshold is only with its own kind; each
  // factory sets the other one to zero.
  std::int64_t top = 0;
  double probabilityThreshold = 0;
  std::optional<std::uint64_t> seed;

  static SamplingMode random(std::int64_t top, std::optional<std::uint64_t> seed) {
    return {Kind::top, top, 0, seed};
  }
  static SamplingMode randomProbabilityThreshold(double threshold, std::optional<std::uint64_t> seed) {
    return {Kind::probabilityThreshold, 0, threshold, seed};
  }
  bool operator==(const SamplingMode&) const = default;
};

struct GenerationOptions {
  std::optional<SamplingMode> sampling;
  std::optional<double> temperature;
  std::optional<std::int64_t> maximumResponseTokens;
  bool operator==(const GenerationOptions&) const = default;
};

}  // namespace fm
