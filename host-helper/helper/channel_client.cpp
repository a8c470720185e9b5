/*
 * Opens a Unix-domain stream socket, checks who listens on it, and then exchanges JSON objects
 * that each end in a line feed. Connect hands out a client only after the path, the connection and
 * the peer's user have passed, so Send and Receive work on a connected descriptor. The client owns
 * that descriptor and its destructor closes it. System call failures become ConnectionError while
 * connecting and IoError afterwards, both with the system's error text.
 */
#include "helper/channel_client.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/helper_errors.h"
#include "platform/posix_interop.h"

namespace Quillmoor::Agent::Host::Helper {

namespace {

std::string ErrorText(int error) { return std::strerror(error); }

int NewStreamSocket() {
#if defined(__APPLE__)
    // macOS has no SOCK_CLOEXEC socket type flag, so close-on-exec is set in a second call.
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (descriptor >= 0) ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    return descriptor;
#else
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

}  // namespace

std::unique_ptr<ChannelClient> ChannelClient::Connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty()) throw ConnectionError("The socket path is empty.");
    if (path.find('\0') != std::string::npos)
        throw ConnectionError("The socket path holds a NUL character.");
    // A path as long as sun_path is refused too, because the zeroed address must keep one byte for
    // the terminating NUL.
    if (path.size() >= sizeof address.sun_path)
        throw ConnectionError("The socket path is longer than a Unix-domain address holds (" +
                              std::to_string(sizeof address.sun_path - 1) + " bytes).");
    std::memcpy(address.sun_path, path.data(), path.size());

    const int descriptor = NewStreamSocket();
    if (descriptor < 0) throw ConnectionError(ErrorText(errno));
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, so the reason is saved first.
        const int error = errno;
        ::close(descriptor);
        throw ConnectionError(ErrorText(error));
    }
    // Nothing is sent to, or believed from, a peer that runs as another user.
    if (!Infrastructure::PosixInterop::PeerIsSameUser(descriptor)) {
        ::close(descriptor);
        throw ConnectionError("The process listening on the socket runs as another user.");
    }
    // From here the client owns the descriptor; the error paths above close it themselves.
    return std::unique_ptr<ChannelClient>(new ChannelClient(descriptor));
}

ChannelClient::~ChannelClient() { ::close(socket_); }

void ChannelClient::WriteAll(const char* bytes, std::size_t count) {
    while (count > 0) {
        // A stream socket may take fewer bytes than offered, so the loop moves on by what was
        // accepted and repeats a call that a signal interrupted.
        const ssize_t n = ::write(socket_, bytes, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(ErrorText(errno));
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
}

void ChannelClient::Send(const std::function<void(JsonObjectWriter&)>& members) {
    std::string buffer;
    buffer.reserve(256);
    JsonObjectWriter writer(buffer);
    writer.WriteStartObject();
    members(writer);
    writer.WriteEndObject();
    WriteAll(buffer.data(), buffer.size());
    WriteAll("\n", 1);
}

std::ptrdiff_t ChannelClient::Receive(std::span<unsigned char> buffer) {
    const std::size_t limit = buffer.size() < ReceiveLimit ? buffer.size() : ReceiveLimit;
    std::size_t count = 0;
    for (;;) {
        // The limit is tested before the read, so a 4096-byte buffer takes lines of at most 4095
        // bytes. An empty buffer gives -1 without reading.
        if (count >= limit) return -1;
        unsigned char byte = 0;
        const ssize_t n = ::read(socket_, &byte, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(ErrorText(errno));
        }
        if (n == 0) return -1;
        // An empty line returns 0, which callers must keep apart from the -1 of a closed channel.
        if (byte == 0x0A) return static_cast<std::ptrdiff_t>(count);
        buffer[count++] = byte;
    }
}

}  // namespace Quillmoor::Agent::Host::Helper
