#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>

#include "wire/wire_records.hpp"

namespace applefm {

// Writes the hello record and the numbered events, one compact JSON line each,
// and refuses events once a terminal event is out.
class EventWriter {
 public:
  EventWriter(int outputFd, std::int64_t maximumBytes) : output_(outputFd), maximumBytes_(maximumBytes) {}

  // Stamps the next sequence number into `event` and writes it. Throws
  // HostFailure "protocol_failure", or the encoder's or the descriptor's error.
  void emit(Event event);

  // The hello record: written once before any event, without a sequence number.
  void writeHello(const Hello& hello) { write(toJson(hello)); }

 private:
  void write(const nlohmann::ordered_json& record);

  std::mutex mutex_;
  std::int64_t sequence_ = 0;
  bool terminal_ = false;
  int output_;
  std::int64_t maximumBytes_;
};

}  // namespace applefm
