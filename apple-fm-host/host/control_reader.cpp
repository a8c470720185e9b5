/*
 * Turns commands read during a generation into changes on its Operation, from a background thread
 * that shares ownership of the reader and the operation.
 */
#include "host/control_reader.hpp"

#include <thread>

#include "framing/host_failure.hpp"

namespace applefm {
namespace {

void listen(CommandReader& reader, Operation& operation, const std::string& generation_id,
            const std::atomic<bool>& stopped) {
  // The flag is checked only between reads: a command that next() was waiting for is still handled
  // after cancel().
  while (!stopped.load()) {
    std::optional<Command> command;
    try {
      command = reader.next();
    } catch (...) {
      operation.failAndCancel(codes::protocolFailure);
      return;
    }
    if (!command) {
      operation.hostCancel();
      return;
    }
    // The loop goes on after a cancel or a violation, so later input is still read.
    if (command->command == "cancel" && command->id == generation_id) {
      operation.hostCancel();
    } else {
      operation.failAndCancel(codes::protocolFailure);
    }
  }
}

}  // namespace

ControlReader::ControlReader(std::shared_ptr<CommandReader> reader, std::shared_ptr<Operation> operation,
                             std::string generationId) {
  // The thread holds its own pointers, the flag's included, so it can outlive the ControlReader.
  std::thread([reader = std::move(reader), operation = std::move(operation), id = std::move(generationId),
               stopped = stopped_] {
    try {
      listen(*reader, *operation, id, *stopped);
    } catch (...) {
      // Nothing may escape a detached thread; the generation decides its own ending.
    }
  }).detach();
}

}  // namespace applefm
