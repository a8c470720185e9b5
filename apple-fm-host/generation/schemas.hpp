#pragma once

#include <cstdint>

#include "platform/framework.hpp"
#include "wire/wire_records.hpp"

namespace applefm {

class Schemas {
 public:
  static constexpr std::int64_t kMaximumDepth = 64;

  // Converts one node and its subtree; `counter` counts the nodes built so far
  // and names object nodes "Node_<n>". Throws HostFailure "invalid_request" or
  // "unsupported_feature".
  static fm::DynamicGenerationSchema buildNode(const SchemaNode& node, std::int64_t& counter, std::int64_t depth);

  // A whole tree with its own counter, accepted by the framework (whose
  // schema error passes through).
  static fm::GenerationSchema buildSchema(const SchemaNode& root, const fm::Framework& framework);
};

}  // namespace applefm
