#pragma once

#include <memory>
#include <string>

#include "capture/operation.hpp"
#include "framing/event_writer.hpp"
#include "platform/framework.hpp"
#include "wire/wire_records.hpp"

namespace applefm {

class HostMain {
 public:
  // The whole process on standard input and output: arguments, hello, one
  // command and its answer. Returns the exit status, 0 or 2.
  static int main(int argc, const char* const* argv, fm::Framework& framework);

  // Ends the process with `status` without running destructors: the control
  // reader's thread may still be blocked in read() on objects they would free.
  [[noreturn]] static void endProcess(int status);

  // Runs one generation and writes its events, ending with exactly one
  // terminal event. False when that event could not be written (or the run
  // was already decided), in which case the process must exit with status 2.
  [[nodiscard]] static bool generate(const GenerationRequest& request, const std::string& id,
                                     const std::shared_ptr<Operation>& operation, EventWriter& writer,
                                     fm::Framework& framework, fm::Task& task);
};

}  // namespace applefm
