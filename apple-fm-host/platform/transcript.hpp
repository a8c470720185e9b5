/*
 * Value types for a session's history and for the prompt to answer next. A transcript is one flat
 * list of variants, so a reader dispatches on the alternative each entry holds. Tool calls and
 * tool outputs are separate entries.
 */
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "platform/generated_content.hpp"
#include "platform/generation_schema.hpp"

namespace fm {

// The record of a session's conversation, oldest entry first.
struct Transcript {
  struct TextSegment {
    std::string id;
    std::string content;
  };
  struct ToolDefinition {
    std::string name;
    std::string description;
    GenerationSchema parameters;
  };
  struct Instructions {
    std::string id;
    std::vector<TextSegment> segments;
    std::vector<ToolDefinition> toolDefinitions;
  };
  // A past prompt, recorded with its id and options. Inside Transcript this name hides fm::Prompt,
  // which holds just the text being asked now.
  struct Prompt {
    std::string id;
    std::vector<TextSegment> segments;
    GenerationOptions options;
  };
  struct Response {
    std::string id;
    std::vector<std::string> assetIDs;
    std::vector<TextSegment> segments;
  };
  struct ToolCall {
    std::string id;
    std::string toolName;
    GeneratedContent arguments;
  };
  struct ToolCalls {
    std::string id;
    std::vector<ToolCall> calls;
  };
  struct ToolOutput {
    std::string id;
    std::string toolName;
    std::vector<TextSegment> segments;
  };
  using Entry = std::variant<Instructions, Prompt, Response, ToolCalls, ToolOutput>;

  std::vector<Entry> entries;
};

// What the model is asked to answer now.
struct Prompt {
  std::string text;
};

}  // namespace fm
