/*
 * Points the stream's descriptor at a temporary file while body runs, then restores it and reads
 * the file back.
 */
#include "testing/capture_output.h"

#include <unistd.h>

namespace vxg_test {

std::string capture_output(std::FILE* stream, const std::function<void()>& body) {
    const int fd = fileno(stream);
    std::fflush(stream);
    std::FILE* file = std::tmpfile();
    if (!file) return {};
    const int saved = dup(fd);
    dup2(fileno(file), fd);
    body();
    // Text still buffered must reach the file before the descriptor is switched back.
    std::fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string text;
    std::rewind(file);
    for (int ch; (ch = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(ch));
    std::fclose(file);
    return text;
}

}  // namespace vxg_test
