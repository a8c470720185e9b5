#include "wire/wire_records.hpp"

#include <limits>

namespace applefm {

// Declared before any use: record readers call each other through the value readers.
template <> SchemaNode readRecord<SchemaNode>(const nlohmann::json& v);
template <> SchemaProperty readRecord<SchemaProperty>(const nlohmann::json& v);
template <> WireCall readRecord<WireCall>(const nlohmann::json& v);
template <> WireResult readRecord<WireResult>(const nlohmann::json& v);
template <> WireMessage readRecord<WireMessage>(const nlohmann::json& v);
template <> WireTool readRecord<WireTool>(const nlohmann::json& v);
template <> GenerationRequest readRecord<GenerationRequest>(const nlohmann::json& v);
template <> Command readRecord<Command>(const nlohmann::json& v);

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

[[noreturn]] void fail(std::string_view key, std::string_view expected) {
  throw WireDecodeError("key \"" + std::string(key) + "\": expected " + std::string(expected));
}

// Value readers: one per in-memory type, strict on JSON types.
void readValue(const json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) fail(key, "string");
  out = v.get<std::string>();
}

void readValue(const json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) fail(key, "boolean");
  out = v.get<bool>();
}

void readValue(const json& v, std::string_view key, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      fail(key, "signed 64-bit integer");
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return;
  }
  if (!v.is_number_integer()) fail(key, "integer");
  out = v.get<std::int64_t>();
}

void readValue(const json& v, std::string_view key, std::uint64_t& out) {
  if (!v.is_number_unsigned()) fail(key, "unsigned integer");
  out = v.get<std::uint64_t>();
}

void readValue(const json& v, std::string_view key, double& out) {
  if (!v.is_number()) fail(key, "number");
  out = v.get<double>();
}

template <class Record>
void readValue(const json& v, std::string_view key, Record& out) {
  if (!v.is_object()) fail(key, "object");
  out = readRecord<Record>(v);
}

template <class T>
void readValue(const json& v, std::string_view key, std::vector<T>& out) {
  if (!v.is_array()) fail(key, "array");
  out.clear();
  out.reserve(v.size());
  for (const auto& element : v) {
    T item{};
    readValue(element, key, item);
    out.push_back(std::move(item));
  }
}

template <class T>
void readValue(const json& v, std::string_view key, std::shared_ptr<const T>& out) {
  T item{};
  readValue(v, key, item);
  out = std::make_shared<const T>(std::move(item));
}

template <class T>
void required(const json& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) fail(key, "a value");
  readValue(*it, key, out);
}

// Absent and null both leave the field empty.
template <class T>
void optional(const json& object, const char* key, std::optional<T>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  T value{};
  readValue(*it, key, value);
  out = std::move(value);
}

template <class T>
void optional(const json& object, const char* key, std::shared_ptr<const T>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  readValue(*it, key, out);
}

// Writers: an empty optional field is left out, never written as null.
ordered_json toJsonValue(const std::string& v) { return v; }
ordered_json toJsonValue(bool v) { return v; }
ordered_json toJsonValue(std::int64_t v) { return v; }
ordered_json toJsonValue(std::uint64_t v) { return v; }
ordered_json toJsonValue(double v) { return v; }
template <class Record>
ordered_json toJsonValue(const Record& v) {
  return toJson(v);
}
template <class T>
ordered_json toJsonValue(const std::vector<T>& v) {
  ordered_json array = ordered_json::array();
  for (const auto& element : v) array.push_back(toJsonValue(element));
  return array;
}

template <class T>
void put(ordered_json& object, const char* key, const T& v) {
  object[key] = toJsonValue(v);
}
template <class T>
void put(ordered_json& object, const char* key, const std::optional<T>& v) {
  if (v) object[key] = toJsonValue(*v);
}
template <class T>
void put(ordered_json& object, const char* key, const std::shared_ptr<const T>& v) {
  if (v) object[key] = toJsonValue(*v);
}

}  // namespace

template <>
SchemaNode readRecord<SchemaNode>(const json& v) {
  SchemaNode r;
  required(v, "kind", r.kind);
  optional(v, "description", r.description);
  optional(v, "properties", r.properties);
  optional(v, "items", r.items);
  optional(v, "choices", r.choices);
  optional(v, "minimum", r.minimum);
  optional(v, "maximum", r.maximum);
  optional(v, "minItems", r.minItems);
  optional(v, "maxItems", r.maxItems);
  return r;
}

template <>
SchemaProperty readRecord<SchemaProperty>(const json& v) {
  SchemaProperty r;
  required(v, "name", r.name);
  required(v, "required", r.required);
  required(v, "schema", r.schema);
  return r;
}

template <>
WireCall readRecord<WireCall>(const json& v) {
  WireCall r;
  required(v, "id", r.id);
  required(v, "name", r.name);
  required(v, "arguments", r.arguments);
  return r;
}

template <>
WireResult readRecord<WireResult>(const json& v) {
  WireResult r;
  required(v, "id", r.id);
  required(v, "name", r.name);
  required(v, "text", r.text);
  return r;
}

template <>
WireMessage readRecord<WireMessage>(const json& v) {
  WireMessage r;
  required(v, "role", r.role);
  required(v, "content", r.content);
  required(v, "calls", r.calls);
  required(v, "results", r.results);
  return r;
}

template <>
WireTool readRecord<WireTool>(const json& v) {
  WireTool r;
  required(v, "name", r.name);
  optional(v, "description", r.description);
  required(v, "schema", r.schema);
  return r;
}

template <>
GenerationRequest readRecord<GenerationRequest>(const json& v) {
  GenerationRequest r;
  optional(v, "instructions", r.instructions);
  required(v, "messages", r.messages);
  required(v, "tools", r.tools);
  optional(v, "schema", r.schema);
  optional(v, "temperature", r.temperature);
  optional(v, "maximumResponseTokens", r.maximumResponseTokens);
  optional(v, "topP", r.topP);
  optional(v, "topK", r.topK);
  optional(v, "seed", r.seed);
  optional(v, "stream", r.stream);
  return r;
}

template <>
Command readRecord<Command>(const json& v) {
  if (!v.is_object()) throw WireDecodeError("command: expected object");
  Command r;
  required(v, "command", r.command);
  required(v, "id", r.id);
  optional(v, "request", r.request);
  return r;
}

Command decodeCommand(std::string_view text) { return readRecord<Command>(json::parse(text)); }

ordered_json toJson(const SchemaNode& r) {
  ordered_json o = ordered_json::object();
  put(o, "kind", r.kind);
  put(o, "description", r.description);
  put(o, "properties", r.properties);
  put(o, "items", r.items);
  put(o, "choices", r.choices);
  put(o, "minimum", r.minimum);
  put(o, "maximum", r.maximum);
  put(o, "minItems", r.minItems);
  put(o, "maxItems", r.maxItems);
  return o;
}

ordered_json toJson(const SchemaProperty& r) {
  ordered_json o = ordered_json::object();
  put(o, "name", r.name);
  put(o, "required", r.required);
  put(o, "schema", r.schema);
  return o;
}

ordered_json toJson(const WireCall& r) {
  ordered_json o = ordered_json::object();
  put(o, "id", r.id);
  put(o, "name", r.name);
  put(o, "arguments", r.arguments);
  return o;
}

ordered_json toJson(const WireResult& r) {
  ordered_json o = ordered_json::object();
  put(o, "id", r.id);
  put(o, "name", r.name);
  put(o, "text", r.text);
  return o;
}

ordered_json toJson(const WireMessage& r) {
  ordered_json o = ordered_json::object();
  put(o, "role", r.role);
  put(o, "content", r.content);
  put(o, "calls", r.calls);
  put(o, "results", r.results);
  return o;
}

ordered_json toJson(const WireTool& r) {
  ordered_json o = ordered_json::object();
  put(o, "name", r.name);
  put(o, "description", r.description);
  put(o, "schema", r.schema);
  return o;
}

ordered_json toJson(const GenerationRequest& r) {
  ordered_json o = ordered_json::object();
  put(o, "instructions", r.instructions);
  put(o, "messages", r.messages);
  put(o, "tools", r.tools);
  put(o, "schema", r.schema);
  put(o, "temperature", r.temperature);
  put(o, "maximumResponseTokens", r.maximumResponseTokens);
  put(o, "topP", r.topP);
  put(o, "topK", r.topK);
  put(o, "seed", r.seed);
  put(o, "stream", r.stream);
  return o;
}

ordered_json toJson(const Command& r) {
  ordered_json o = ordered_json::object();
  put(o, "command", r.command);
  put(o, "id", r.id);
  put(o, "request", r.request);
  return o;
}

ordered_json toJson(const Hello& r) {
  ordered_json o = ordered_json::object();
  put(o, "type", r.type);
  put(o, "protocol", r.protocol);
  put(o, "major", r.major);
  put(o, "supportsSamplingControls", r.supportsSamplingControls);
  put(o, "helperVersion", r.helperVersion);
  put(o, "osVersion", r.osVersion);
  put(o, "availability", r.availability);
  put(o, "contextSize", r.contextSize);
  return o;
}

ordered_json toJson(const Event& r) {
  ordered_json o = ordered_json::object();
  put(o, "type", r.type);
  put(o, "id", r.id);
  put(o, "sequence", r.sequence);
  put(o, "content", r.content);
  put(o, "status", r.status);
  put(o, "code", r.code);
  put(o, "calls", r.calls);
  return o;
}

}  // namespace applefm
