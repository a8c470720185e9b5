/*
 * Keeps one log file open, locked and appended to for the lifetime of an object, and offers it as
 * an output stream. Text put into the stream goes through an unbuffered stream buffer straight to
 * write() on the same descriptor, so nothing waits to be flushed at destruction.
 */
#include "install/helper_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/helper_errors.h"

namespace Quillmoor::Agent::Host::Hosting {
namespace {

int OpenLog(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw IoError("Cannot open the helper log " + path + ": " + std::strerror(errno) + ".");
    // Readers are welcome; a second writer is not.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        throw IoError("Cannot lock the helper log " + path + ": " + std::strerror(error) + ".");
    }
    return fd;
}

}  // namespace

HelperLog::HelperLog(const std::string& path) : fd_(OpenLog(path)), buffer_(fd_), stream_(&buffer_) {
    // When xsputn comes back short, the stream sets badbit, and this mask turns that into
    // std::ios_base::failure, a system_error that IsIoError accepts.
    stream_.exceptions(std::ios::badbit);
}

HelperLog::~HelperLog() { close(fd_); }

HelperLog::WriteThrough::int_type HelperLog::WriteThrough::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize HelperLog::WriteThrough::xsputn(const char* data, std::streamsize count) {
    std::streamsize written = 0;
    while (written < count) {
        const ssize_t n = write(fd_, data + written, static_cast<size_t>(count - written));
        // A signal may interrupt the call before any byte is written.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += n;
    }
    return written;
}

}  // namespace Quillmoor::Agent::Host::Hosting
