/*
 * Converts between JSON text and the wire records by walking one table per record, so reading and
 * writing share the same keys and order. Reading goes from decodeCommand to readRecord, whose
 * table walk calls readField for presence and readValue for type, and readValue returns to
 * readRecord for nested records. Writing mirrors it through toJson, writeField and toJsonValue.
 * The C++ type of a field alone selects the overloads, and with them whether a key is required. A
 * new field therefore needs a struct member and a table entry, and a new field type needs a
 * matching reader.
 */
#include "wire/wire_records.hpp"

#include "framing/host_failure.hpp"
#include "platform/json_depth.hpp"

#include <limits>
#include <tuple>
#include <type_traits>

namespace applefm {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One table per record: its keys in written order and the fields they fill.
// A field held in std::optional or std::shared_ptr is an optional key; any other is required.
template <class Record, class T>
struct Field {
  const char* key;
  T Record::*member;
};
template <class Record, class T>
constexpr Field<Record, T> field(const char* key, T Record::*member) {
  return {key, member};
}
// An empty tag that lets fieldsOf be overloaded by record type without having a record at hand.
template <class T>
using Of = std::type_identity<T>;

// Only "kind" is required. "items" and "properties" lead back to SchemaNode, which makes both
// reading and writing recursive.
constexpr auto fieldsOf(Of<SchemaNode>) {
  return std::tuple{field("kind", &SchemaNode::kind),         field("description", &SchemaNode::description),
                    field("properties", &SchemaNode::properties), field("items", &SchemaNode::items),
                    field("choices", &SchemaNode::choices),   field("minimum", &SchemaNode::minimum),
                    field("maximum", &SchemaNode::maximum),   field("minItems", &SchemaNode::minItems),
                    field("maxItems", &SchemaNode::maxItems)};
}
constexpr auto fieldsOf(Of<SchemaProperty>) {
  return std::tuple{field("name", &SchemaProperty::name), field("required", &SchemaProperty::required),
                    field("schema", &SchemaProperty::schema)};
}
constexpr auto fieldsOf(Of<WireCall>) {
  return std::tuple{field("id", &WireCall::id), field("name", &WireCall::name),
                    field("arguments", &WireCall::arguments)};
}
constexpr auto fieldsOf(Of<WireResult>) {
  return std::tuple{field("id", &WireResult::id), field("name", &WireResult::name), field("text", &WireResult::text)};
}
constexpr auto fieldsOf(Of<WireMessage>) {
  return std::tuple{field("role", &WireMessage::role), field("content", &WireMessage::content),
                    field("calls", &WireMessage::calls), field("results", &WireMessage::results)};
}
constexpr auto fieldsOf(Of<WireTool>) {
  return std::tuple{field("name", &WireTool::name), field("description", &WireTool::description),
                    field("schema", &WireTool::schema)};
}
// "messages" and "tools" must be present even when they are empty arrays; the other keys may be
// left out.
constexpr auto fieldsOf(Of<GenerationRequest>) {
  using R = GenerationRequest;
  return std::tuple{field("instructions", &R::instructions),
                    field("messages", &R::messages),
                    field("tools", &R::tools),
                    field("schema", &R::schema),
                    field("temperature", &R::temperature),
                    field("maximumResponseTokens", &R::maximumResponseTokens),
                    field("topP", &R::topP),
                    field("topK", &R::topK),
                    field("seed", &R::seed),
                    field("stream", &R::stream)};
}
constexpr auto fieldsOf(Of<Command>) {
  return std::tuple{field("command", &Command::command), field("id", &Command::id),
                    field("request", &Command::request)};
}
constexpr auto fieldsOf(Of<Hello>) {
  return std::tuple{field("type", &Hello::type),
                    field("protocol", &Hello::protocol),
                    field("major", &Hello::major),
                    field("supportsSamplingControls", &Hello::supportsSamplingControls),
                    field("helperVersion", &Hello::helperVersion),
                    field("osVersion", &Hello::osVersion),
                    field("availability", &Hello::availability),
                    field("contextSize", &Hello::contextSize)};
}
constexpr auto fieldsOf(Of<Event>) {
  return std::tuple{field("type", &Event::type),     field("id", &Event::id),     field("sequence", &Event::sequence),
                    field("content", &Event::content), field("status", &Event::status), field("code", &Event::code),
                    field("calls", &Event::calls)};
}

// Names only the innermost key, not the path to it: a bad seed inside a command reports key
// "seed": expected unsigned integer.
[[noreturn]] void fail(std::string_view key, std::string_view expected) {
  throw WireDecodeError("key \"" + std::string(key) + "\": expected " + std::string(expected));
}

// Value readers, strict on JSON types.
void readValue(const json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) fail(key, "string");
  out = v.get<std::string>();
}

void readValue(const json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) fail(key, "boolean");
  out = v.get<bool>();
}

// The parser stores non-negative integers as unsigned and negative ones as signed, so both forms
// are handled. 3 takes the first branch, -1 the second, and 2.5 is a float that fails.
void readValue(const json& v, std::string_view key, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    // Compared as unsigned before the cast: 9223372036854775808 is one above the limit and would
    // otherwise turn negative.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      fail(key, "signed 64-bit integer");
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return;
  }
  if (!v.is_number_integer()) fail(key, "integer");
  out = v.get<std::int64_t>();
}

// Relies on the parser's unsigned storage of non-negative integers. A json value built from a
// plain C++ int is signed and is refused here, even when it is positive.
void readValue(const json& v, std::string_view key, std::uint64_t& out) {
  if (!v.is_number_unsigned()) fail(key, "unsigned integer");
  out = v.get<std::uint64_t>();
}

// Integers are accepted too, so 1 reads as 1.0.
void readValue(const json& v, std::string_view key, double& out) {
  if (!v.is_number()) fail(key, "number");
  out = v.get<double>();
}

// Fallback for nested records; the key is dropped because the nested read reports its own keys.
template <class Record>
void readValue(const json& v, std::string_view, Record& out) {
  out = readRecord<Record>(v);
}

// One bad element fails the whole array, and the error for a scalar element carries the array's
// key, not an index.
template <class T>
void readValue(const json& v, std::string_view key, std::vector<T>& out) {
  if (!v.is_array()) fail(key, "array");
  out.clear();
  for (const auto& element : v) {
    T item{};
    readValue(element, key, item);
    out.push_back(std::move(item));
  }
}

// Absent and null both leave an optional field empty.
template <class T>
void readField(const json& object, const char* key, T& out) {
  const auto it = object.find(key);
  // This overload serves required fields, where null counts as missing. Empty strings and empty
  // arrays still pass.
  if (it == object.end() || it->is_null()) fail(key, "a value");
  readValue(*it, key, out);
}

// Leaves out untouched when there is no value, which means empty because readRecord starts from a
// fresh record. A value of the wrong type still throws instead of being treated as absent.
template <class T>
void readField(const json& object, const char* key, std::optional<T>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  T value{};
  readValue(*it, key, value);
  out = std::move(value);
}

// Reads through the optional overload so that absent and null behave the same. The pointer is what
// allows a SchemaNode to hold another SchemaNode.
template <class T>
void readField(const json& object, const char* key, std::shared_ptr<const T>& out) {
  std::optional<T> value;
  readField(object, key, value);
  if (value) out = std::make_shared<const T>(std::move(*value));
}

template <class T>
ordered_json toJsonValue(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return v;
  } else {
    return toJson(v);
  }
}

template <class T>
ordered_json toJsonValue(const std::vector<T>& v) {
  // Starts as an explicit array so that an empty vector is written as [] and not as null.
  ordered_json array = ordered_json::array();
  for (const auto& element : v) array.push_back(toJsonValue(element));
  return array;
}

// Required fields are written whatever they hold, including "" and 0, because the reader insists
// on their keys.
template <class T>
void writeField(ordered_json& object, const char* key, const T& v) {
  object[key] = toJsonValue(v);
}
template <class T>
void writeField(ordered_json& object, const char* key, const std::optional<T>& v) {
  // The test is for presence, not content: an optional holding an empty vector still writes [].
  if (v) object[key] = toJsonValue(*v);
}
template <class T>
void writeField(ordered_json& object, const char* key, const std::shared_ptr<const T>& v) {
  if (v) object[key] = toJsonValue(*v);
}

}  // namespace

// Looks up only the keys in the table, so unknown keys are ignored.
template <class Record>
Record readRecord(const json& value) {
  if (!value.is_object()) throw WireDecodeError("expected an object");
  Record record{};
  // The comma fold runs left to right, so with several bad fields the first one in the table
  // decides the error.
  std::apply([&](const auto&... f) { (readField(value, f.key, record.*(f.member)), ...); },
             fieldsOf(Of<Record>{}));
  return record;
}

// ordered_json keeps insertion order, so the order of the table entries is the order of the output
// keys.
template <class Record>
ordered_json toJson(const Record& record) {
  ordered_json object = ordered_json::object();
  std::apply([&](const auto&... f) { (writeField(object, f.key, record.*(f.member)), ...); },
             fieldsOf(Of<Record>{}));
  return object;
}

Command decodeCommand(std::string_view text) {
  // Refused before parsing: reading the records recurses once per level.
  if (!fm::jsonDepthWithin(text)) throw HostFailure(codes::invalidRequest);
  // The text must be exactly one JSON value; anything left over after it is a parser error, not a
  // WireDecodeError.
  return readRecord<Command>(json::parse(text));
}

// The template bodies live in this source file, so other sources can link only against the
// instantiations listed here. A new record needs its own lines.
template SchemaNode readRecord<SchemaNode>(const json&);
template SchemaProperty readRecord<SchemaProperty>(const json&);
template WireCall readRecord<WireCall>(const json&);
template WireResult readRecord<WireResult>(const json&);
template WireMessage readRecord<WireMessage>(const json&);
template WireTool readRecord<WireTool>(const json&);
template GenerationRequest readRecord<GenerationRequest>(const json&);
template Command readRecord<Command>(const json&);

template ordered_json toJson<SchemaNode>(const SchemaNode&);
template ordered_json toJson<SchemaProperty>(const SchemaProperty&);
template ordered_json toJson<WireCall>(const WireCall&);
template ordered_json toJson<WireResult>(const WireResult&);
template ordered_json toJson<WireMessage>(const WireMessage&);
template ordered_json toJson<WireTool>(const WireTool&);
template ordered_json toJson<GenerationRequest>(const GenerationRequest&);
template ordered_json toJson<Command>(const Command&);
// Hello and Event are instantiated for writing only; there is no matching readRecord for them.
template ordered_json toJson<Hello>(const Hello&);
template ordered_json toJson<Event>(const Event&);

}  // namespace applefm
