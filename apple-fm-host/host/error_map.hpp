#pragma once

#include <exception>
#include <optional>
#include <string>

namespace applefm {

// A terminal status and code the run's error would give, unless the terminal
// decision finds a cancellation, a recorded failure or a batch first.
struct TerminalOutcome {
  std::string status;
  std::optional<std::string> code;
  bool operator==(const TerminalOutcome&) const = default;
};

TerminalOutcome mapError(std::exception_ptr error);

}  // namespace applefm
