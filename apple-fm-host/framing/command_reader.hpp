#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wire/wire_records.hpp"

namespace applefm {

// Reads one Command per line from a descriptor, with the frame limit. Bytes
// after a line stay buffered for the next call. Not thread-safe: one reader at a time.
class CommandReader {
 public:
  CommandReader(int inputFd, std::int64_t maximumBytes) : input_(inputFd), maximumBytes_(maximumBytes) {}

  // The next command, or nothing when input ended cleanly between lines.
  // Throws HostFailure "protocol_failure" for framing faults and the decoder's
  // error for a line that is not a Command.
  std::optional<Command> next();

 private:
  int input_;
  std::int64_t maximumBytes_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no line feed
};

}  // namespace applefm
