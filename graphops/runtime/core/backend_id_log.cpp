/*
 * Appends short diagnostic lines to a log file until the process has used up its limit.
 * log_backend_id claims a line from an atomic counter, formats it, copies the path under its mutex
 * and passes both to append_backend_id_line, which opens and closes the file for each line.
 */
#include "runtime/core/backend_id_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "ggml.h"

namespace vxg {

namespace {
std::atomic<int> g_lines_logged{0};
std::mutex g_path_mutex;
std::string g_path = "/tmp/vxg_backend_id.log";
}  // namespace

bool append_backend_id_line(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const size_t len = std::strlen(text);
    size_t done = 0;
    // A write may take only part of the text: if 4 of 10 bytes go out, the next pass sends the
    // other 6. An interrupted call is repeated, and any other failure ends the loop short of len.
    while (done < len) {
        const ssize_t n = ::write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == len;
}

void log_backend_id(ggml_backend_t backend, const char* tag, const ggml_cgraph* graph) {
    if (g_lines_logged.load() >= kBackendIdLogLines) return;
    // The increment decides between racing threads: if two both read 3 above, one gets 3 and logs,
    // the other gets 4 and returns. The plain load above keeps later calls from raising the
    // counter further.
    if (g_lines_logged.fetch_add(1) >= kBackendIdLogLines) return;
    char line[512];
    std::snprintf(line, sizeof line, "backend=%p name=%s compute=%p tag=%s n=%d\n", static_cast<void*>(backend),
                  backend ? ggml_backend_name(backend) : "(null)", static_cast<void*>(nullptr), tag ? tag : "?",
                  graph ? ggml_graph_n_nodes(const_cast<ggml_cgraph*>(graph)) : -1);
    std::string path;
    {
        // Held only for the copy, so that the file is written without the lock.
        std::lock_guard<std::mutex> lock(g_path_mutex);
        path = g_path;
    }
    append_backend_id_line(path.c_str(), line);
}

void backend_id_log_reset_for_tests(const char* path) {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_path = path;
    g_lines_logged.store(0);
}

}  // namespace vxg
