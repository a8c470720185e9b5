// The host's command framing: the first two bytes choose the frame limit, the rest is the
// standard input. Every line ends as a command, the framing failure or the decoder's error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "framing/command_reader.hpp"
#include "framing/host_failure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::int64_t limit = 1 + (std::int64_t(data[0]) << 8 | data[1]);
    const int fd = memfd_create("commands", 0);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size - 2) {
        const ssize_t n = write(fd, data + 2 + written, size - 2 - written);
        if (n <= 0) break;
        written += size_t(n);
    }
    lseek(fd, 0, SEEK_SET);
    applefm::CommandReader reader(fd, limit);
    try {
        for (int i = 0; i < 1000; ++i) {
            const std::optional<applefm::Command> c = reader.next();
            if (!c) break;
        }
    } catch (const applefm::HostFailure&) {
    } catch (const std::exception&) {
    }
    close(fd);
    return 0;
}
