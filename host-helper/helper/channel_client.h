// The helper's side of the channel to the desktop front-end: a Unix-domain stream socket
// carrying one compact JSON object per line in each direction.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "helper/json_line.h"

namespace Quillmoor::Agent::Host::Helper {

class ChannelClient final {
public:
    static constexpr std::size_t ReceiveLimit = 4096;

    // Connects to the socket at path. Throws ConnectionError when the path cannot form a
    // Unix-domain address (empty, holding a NUL byte, or longer than the address holds — it is
    // never cut), when the socket cannot be reached, and when the process listening there runs
    // as another user; nothing is left open then. The socket is close-on-exec.
    static std::unique_ptr<ChannelClient> Connect(const std::string& path);

    ChannelClient(const ChannelClient&) = delete;
    ChannelClient& operator=(const ChannelClient&) = delete;
    // Closes the socket.
    ~ChannelClient();

    // Writes one object whose members the callback writes, then a line feed in a second write.
    // Throws IoError when the socket fails.
    void Send(const std::function<void(JsonObjectWriter&)>& members);

    // Reads one line into buffer, one byte per read so that nothing after the line feed is
    // consumed. Returns the number of bytes before the line feed (which is not stored), or -1 at
    // the end of the stream or when min(buffer size, 4096) bytes arrived without a line feed.
    // Throws IoError when the socket fails.
    std::ptrdiff_t Receive(std::span<unsigned char> buffer);

    int Descriptor() const noexcept { return socket_; }

private:
    explicit ChannelClient(int socket) noexcept : socket_(socket) {}
    void WriteAll(const char* bytes, std::size_t count);

    int socket_;
};

}  // namespace Quillmoor::Agent::Host::Helper
