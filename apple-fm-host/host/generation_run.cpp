/*
 * Runs one generation from a request to its terminal event. HostMain::generate builds options,
 * tools, history and schema, opens a session, and reports each output it gets; an exception on the
 * way becomes a candidate outcome through mapError. decideTerminal then weighs that candidate
 * against what the shared Operation has recorded and writes the ending. Host commands can change
 * the Operation from another thread during the run, so its state is read and written under its
 * lock.
 */
#include <set>

#include "capture/capture_tool.hpp"
#include "framing/host_failure.hpp"
#include "generation/generation_options.hpp"
#include "generation/history.hpp"
#include "generation/schemas.hpp"
#include "host/error_map.hpp"
#include "host/host_main.hpp"

namespace applefm {
namespace {

Event terminalEvent(const std::string& id, std::string status, std::optional<std::string> code,
                    std::optional<std::string> content) {
  // The sequence is left at 0 here and in the other events; the written lines count 1, 2, 3, so
  // the writer numbers them.
  return Event{"terminal", id, 0, std::move(content), std::move(status), std::move(code), std::nullopt};
}

// One decision for every ending, under the operation's lock (and the writer's inside it):
// a host cancel beats a recorded failure, both beat a batch, and a batch beats the model's outcome.
bool decideTerminal(Operation& operation, EventWriter& writer, const std::string& id,
                    const TerminalOutcome& candidate, const std::string& content) {
  return operation.withLock([&](Operation::State& state) {
    // An operation gets one ending: a later decision writes nothing and returns false.
    if (state.terminal) return false;
    try {
      if (state.hostCancelled) {
        writer.emit(terminalEvent(id, "error", codes::cancelled, std::nullopt));
      } else if (state.failure) {
        writer.emit(terminalEvent(id, "error", *state.failure, std::nullopt));
      } else if (state.batch) {
        // Both events go out under one hold of the lock, so no other decision can come between the
        // batch and its requiresAction.
        writer.emit(Event{"batch", id, 0, std::nullopt, std::nullopt, std::nullopt, *state.batch});
        writer.emit(terminalEvent(id, "requiresAction", std::nullopt, content));
      } else {
        writer.emit(terminalEvent(id, candidate.status, candidate.code, content));
      }
    } catch (...) {
      // An ending that could not be written leaves `terminal` unset, and false tells the caller
      // so.
      return false;
    }
    state.terminal = true;
    state.session.reset();
    state.task.reset();
    return true;
  });
}

}  // namespace

bool HostMain::generate(const GenerationRequest& request, const std::string& id,
                        const std::shared_ptr<Operation>& operation, EventWriter& writer, fm::Framework& framework,
                        fm::Task& task) {
  const bool structured = request.schema.has_value();
  const bool streaming = request.stream.value_or(true);
  std::string content_so_far;
  // Stands if no exception is caught, so a normal ending is reported as "unknown".
  TerminalOutcome candidate{"unknown", std::nullopt};

  // Replaces the content so far before emitting, so a failed emit still leaves it set.
  const auto report = [&](const fm::Response& output) {
    // Each snapshot is the whole text so far, not a piece: "He" is followed by "Hello".
    content_so_far = structured ? output.rawContent.jsonString() : output.content;
    writer.emit(Event{structured ? "structured" : "text", id, 0, content_so_far, std::nullopt, std::nullopt,
                      std::nullopt});
  };

  try {
    const fm::GenerationOptions options = generationOptions(request);
    // Filled completely before the first CaptureTool is made, since each tool is given the full
    // set of names.
    std::set<std::string> names;
    for (const auto& tool : request.tools) {
      if (!names.insert(tool.name).second) throw HostFailure(codes::invalidRequest);
    }
    std::vector<std::shared_ptr<fm::Tool>> tools;
    for (const auto& tool : request.tools) {
      tools.push_back(std::make_shared<CaptureTool>(tool.name, tool.description.value_or(""),
                                                    Schemas::buildSchema(tool.schema, framework), operation, names));
    }
    auto [transcript, prompt] = History::build(request, tools);
    std::optional<fm::GenerationSchema> output_schema;
    if (structured) output_schema = Schemas::buildSchema(*request.schema, framework);
    const std::shared_ptr<fm::LanguageModelSession> session = framework.makeSession(tools, std::move(transcript));
    operation->withLock([&](Operation::State& state) { state.session = session; });
    // A cancellation during the setup is noticed before the model is asked.
    task.checkCancellation();

    if (streaming) {
      const auto stream = structured ? session->streamResponse(prompt, *output_schema, true, options, task)
                                     : session->streamResponse(prompt, options, task);
      while (const std::optional<fm::Response> snapshot = stream->next()) {
        task.checkCancellation();
        report(*snapshot);
      }
      task.checkCancellation();
    } else {
      const fm::Response response = structured ? session->respond(prompt, *output_schema, true, options, task)
                                               : session->respond(prompt, options, task);
      task.checkCancellation();
      report(response);
      task.checkCancellation();
    }
  } catch (...) {
    candidate = mapError(std::current_exception());
  }
  // Content gathered before an error is still passed on, so a failed run can end with partial
  // output.
  return decideTerminal(*operation, writer, id, candidate, content_so_far);
}

}  // namespace applefm
