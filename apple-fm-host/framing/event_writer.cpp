/*
 * Turns records into JSON lines on a descriptor and numbers events under one lock, so their order
 * on the wire matches their numbers.
 */
#include "framing/event_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "framing/host_failure.hpp"

namespace applefm {

void EventWriter::write(const nlohmann::ordered_json& record) {
  std::string frame = record.dump();
  // The newline is not counted: a record of exactly maximumBytes_ bytes passes.
  if (static_cast<std::int64_t>(frame.size()) > maximumBytes_) throw HostFailure(codes::protocolFailure);
  frame.push_back('\n');
  // The whole frame goes in one call; only an interrupted or partial write continues it.
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::write(output_, frame.data() + done, frame.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    done += static_cast<std::size_t>(n);
  }
}

void EventWriter::emit(Event event) {
  std::lock_guard lock(mutex_);
  if (terminal_) throw HostFailure(codes::protocolFailure);
  // The number is used up even if the write throws, which leaves a gap.
  event.sequence = ++sequence_;
  write(toJson(event));
  // Set only after write returns, so a terminal event that failed to go out does not close the
  // stream.
  if (event.type == "terminal") terminal_ = true;
}

}  // namespace applefm
