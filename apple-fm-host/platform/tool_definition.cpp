/*
 * Copies a tool's name, description and parameter schema into a transcript definition.
 */
#include "platform/framework.hpp"

namespace fm {

Transcript::ToolDefinition toolDefinition(const Tool& tool) {
  return {tool.name(), tool.description(), tool.parameters()};
}

}  // namespace fm
