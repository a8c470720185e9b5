/*
 * Replays a request's messages into transcript entries while tracking which tool calls still wait
 * for a result. Instructions and tool definitions form the first entry, and each message then adds
 * entries according to its role, calls and results. A plain user message in last place is held
 * back as the prompt. One pass does both the checking and the building, so a refused request
 * throws and yields no partial transcript.
 */
#include "generation/history.hpp"

#include <map>
#include <set>

#include "framing/host_failure.hpp"
#include "generation/uuid_text.hpp"

namespace applefm {
namespace {

using fm::Transcript;

std::vector<Transcript::TextSegment> oneSegment(const std::string& text) { return {{randomUuidText(), text}}; }

Transcript::Prompt promptEntry(const std::string& text) { return {randomUuidText(), oneSegment(text), {}}; }

Transcript::Response responseEntry(const std::string& text) { return {randomUuidText(), {}, oneSegment(text)}; }

[[noreturn]] void invalid() { throw HostFailure(codes::invalidRequest); }

}  // namespace

std::pair<fm::Transcript, fm::Prompt> History::build(const GenerationRequest& request,
                                                     const std::vector<std::shared_ptr<fm::Tool>>& tools) {
  // This entry is present even without instructions or tools; it then has no segments. Empty but
  // given instructions still add one empty segment.
  Transcript::Instructions instructions{randomUuidText(), {}, {}};
  if (request.instructions) instructions.segments = oneSegment(*request.instructions);
  for (const auto& tool : tools) instructions.toolDefinitions.push_back(fm::toolDefinition(*tool));

  std::vector<Transcript::Entry> entries{std::move(instructions)};
  std::map<std::string, std::string> call_names;  // every call id seen, answered or not
  std::set<std::string> open_calls;
  std::string prompt_text;

  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const WireMessage& message = request.messages[i];
    const bool is_last = i + 1 == request.messages.size();
    // Tested before the pairing rules, so an unknown role is reported as unsupported even while
    // calls are open.
    if (message.role != "user" && message.role != "assistant") throw HostFailure(codes::unsupportedFeature);
    // While calls are open, each message must bring results. Answers may be spread over several
    // messages, but nothing else may come between.
    if (!open_calls.empty() && message.results.empty()) invalid();

    if (!message.calls.empty()) {
      if (message.role != "assistant" || !message.results.empty()) invalid();
      if (!message.content.empty()) entries.emplace_back(responseEntry(message.content));
      Transcript::ToolCalls tool_calls{randomUuidText(), {}};
      for (const WireCall& call : message.calls) {
        // Ids stay in call_names after their answer, so an id cannot be reused later in the
        // conversation.
        if (call.id.empty() || call_names.count(call.id) != 0) invalid();
        call_names[call.id] = call.name;
        open_calls.insert(call.id);
        tool_calls.calls.push_back({call.id, call.name, fm::GeneratedContent::fromJson(call.arguments)});
      }
      entries.emplace_back(std::move(tool_calls));
    } else if (!message.results.empty()) {
      if (message.role != "user") invalid();
      for (const WireResult& result : message.results) {
        // Erasing nothing means the id was never called or is already answered. Once past this
        // line, the lookup below finds the name.
        if (open_calls.erase(result.id) == 0) invalid();
        if (call_names.at(result.id) != result.name) invalid();
        entries.emplace_back(Transcript::ToolOutput{result.id, result.name, oneSegment(result.text)});
      }
      // A result turn never becomes the prompt, even as the last message.
      if (!message.content.empty()) entries.emplace_back(promptEntry(message.content));
    } else if (message.role == "assistant") {
      entries.emplace_back(responseEntry(message.content));
    } else if (!is_last) {
      entries.emplace_back(promptEntry(message.content));
    } else {
      prompt_text = message.content;
    }
  }
  // The last message may itself have made calls, which no later message could answer.
  if (!open_calls.empty()) invalid();
  return {Transcript{std::move(entries)}, fm::Prompt{std::move(prompt_text)}};
}

}  // namespace applefm
