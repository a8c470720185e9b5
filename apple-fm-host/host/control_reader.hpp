#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "capture/operation.hpp"
#include "framing/command_reader.hpp"

namespace applefm {

// Listens on standard input while a generation runs: a "cancel" of the
// generation's id, or the end of input, cancels it; anything else (and a read
// failure) is a protocol violation. Runs on a detached thread that keeps
// reading until input ends; a read blocked in the system call is not interrupted.
class ControlReader {
 public:
  ControlReader(std::shared_ptr<CommandReader> reader, std::shared_ptr<Operation> operation,
                std::string generationId);
  void cancel() { stopped_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace applefm
