#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Every record that crosses the host's standard streams. Field names are the JSON keys.
namespace applefm {

// A record that does not match its table (missing key, wrong JSON type).
struct WireDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SchemaProperty;

struct SchemaNode {
  std::string kind;
  std::optional<std::string> description;
  std::optional<std::vector<SchemaProperty>> properties;
  std::shared_ptr<const SchemaNode> items;  // empty when absent; trees are immutable once read
  std::optional<std::vector<std::string>> choices;
  std::optional<std::string> minimum;
  std::optional<std::string> maximum;
  std::optional<std::int64_t> minItems;
  std::optional<std::int64_t> maxItems;
};

struct SchemaProperty {
  std::string name;
  bool required = false;
  SchemaNode schema;
};

struct WireCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const WireCall&) const = default;
};

struct WireResult {
  std::string id;
  std::string name;
  std::string text;
};

struct WireMessage {
  std::string role;
  std::string content;
  std::vector<WireCall> calls;
  std::vector<WireResult> results;
};

struct WireTool {
  std::string name;
  std::optional<std::string> description;
  SchemaNode schema;
};

struct GenerationRequest {
  std::optional<std::string> instructions;
  std::vector<WireMessage> messages;
  std::vector<WireTool> tools;
  std::optional<SchemaNode> schema;
  std::optional<double> temperature;
  std::optional<std::int64_t> maximumResponseTokens;
  std::optional<double> topP;
  std::optional<std::int64_t> topK;
  std::optional<std::uint64_t> seed;
  std::optional<bool> stream;
};

struct Command {
  std::string command;
  std::string id;
  std::optional<GenerationRequest> request;
};

struct Hello {
  std::string type = "hello";
  std::string protocol = "quillmoor.apple-fm";
  std::int64_t major = 1;
  bool supportsSamplingControls = true;
  std::string helperVersion = "1.0.0-dev";
  std::string osVersion;
  std::string availability;
  std::int64_t contextSize = 0;
};

struct Event {
  std::string type;
  std::string id;
  std::int64_t sequence = 0;
  std::optional<std::string> content;
  std::optional<std::string> status;
  std::optional<std::string> code;
  std::optional<std::vector<WireCall>> calls;
};

// Reading: a record from one JSON object. Throws WireDecodeError, or the JSON
// parser's error for text that is not JSON; decodeCommand throws HostFailure
// "invalid_request" for text nested deeper than fm::kMaximumJsonDepth.
Command decodeCommand(std::string_view text);
template <class Record>
Record readRecord(const nlohmann::json& value);

// Writing, keys in the record's fixed order, empty optional fields left out.
template <class Record>
nlohmann::ordered_json toJson(const Record& record);

}  // namespace applefm
