/*
 * Collects bytes until a line feed shows up, then decodes that line and keeps the rest for the
 * next call.
 */
#include "framing/command_reader.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "framing/host_failure.hpp"

namespace applefm {

std::optional<Command> CommandReader::next() {
  constexpr std::size_t kChunk = 4096;
  std::size_t newline = buffer_.find('\n', scanned_);
  while (newline == std::string::npos) {
    // Later searches start at the newly read bytes.
    scanned_ = buffer_.size();
    if (static_cast<std::int64_t>(buffer_.size()) > maximumBytes_) throw HostFailure(codes::protocolFailure);
    std::array<char, kChunk> chunk{};
    const ssize_t got = ::read(input_, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw HostFailure(codes::protocolFailure);
    }
    if (got == 0) {
      if (buffer_.empty()) return std::nullopt;
      throw HostFailure(codes::protocolFailure);
    }
    buffer_.append(chunk.data(), static_cast<std::size_t>(got));
    newline = buffer_.find('\n', scanned_);
  }
  // One read can bring both the excess and the line feed, past the check in the loop. With a limit
  // of 100, a line feed at index 100 passes and one at 101 fails.
  if (static_cast<std::int64_t>(newline) > maximumBytes_) throw HostFailure(codes::protocolFailure);
  Command command = decodeCommand(std::string_view(buffer_).substr(0, newline));
  buffer_.erase(0, newline + 1);
  scanned_ = 0;
  return command;
}

}  // namespace applefm
