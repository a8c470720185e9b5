/*
 * Runs the process as one fixed sequence: parse the frame limit, write the hello, read one
 * command, then answer a probe or run one generation. Failures before a command with an id has
 * arrived return 2 without a terminal event. Later refusals are sent as a terminal error event and
 * still return 0 once that event is written.
 */
#include "host/host_main.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "framing/command_reader.hpp"
#include "framing/host_failure.hpp"
#include "host/arguments.hpp"
#include "host/control_reader.hpp"
#include "host/hello.hpp"

namespace applefm {

void HostMain::endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

int HostMain::main(int argc, const char* const* argv, fm::Framework& framework) {
  // Writes to a closed pipe must fail with an error rather than end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::optional<std::int64_t> limit = parseFrameLimit(argc, argv);
  if (!limit) return 2;
  auto writer = std::make_shared<EventWriter>(STDOUT_FILENO, *limit);
  auto reader = std::make_shared<CommandReader>(STDIN_FILENO, *limit);

  const Hello hello = makeHello(framework);
  try {
    writer->writeHello(hello);
  } catch (...) {
    return 2;
  }

  // The blocking read runs off the main thread, which only waits for it.
  std::optional<Command> command;
  try {
    // get() rethrows what next() threw on the other thread, so the catch below covers the read as
    // well.
    command = std::async(std::launch::async, [reader] { return reader->next(); }).get();
  } catch (...) {
    return 2;
  }
  if (!command || command->id.empty()) return 2;

  const auto answer = [&](const char* status, std::optional<std::string> code) {
    try {
      writer->emit(Event{"terminal", command->id, 0, std::nullopt, status, std::move(code), std::nullopt});
      return 0;
    } catch (...) {
      return 2;
    }
  };
  if (command->command == "probe") return answer("ready", std::nullopt);
  if (command->command != "generate" || !command->request) return answer("error", codes::invalidRequest);
  // Comes after the probe, which is answered "ready" even without a usable model.
  if (hello.availability != "available") return answer("error", codes::modelUnavailable);

  auto operation = std::make_shared<Operation>();
  auto task = std::make_shared<fm::Task>();
  // Installed before the control reader receives the operation, so the reader never meets one
  // without a task.
  operation->install(task);
  ControlReader control(reader, operation, command->id);
  const bool answered = generate(*command->request, command->id, operation, *writer, framework, *task);
  control.cancel();
  return answered ? 0 : 2;
}

}  // namespace applefm
