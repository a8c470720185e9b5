/*
 * Runs code that should abort in a child process, with its standard error going to a temporary
 * file that the parent reads afterwards.
 */
#include "testing/child_abort.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "testing/test_backend.h"

namespace vxg_test {

ChildEnd run_expecting_abort(const std::function<void()>& body) {
    char path[] = "/tmp/vxg_child_stderr_XXXXXX";
    const int fd = mkstemp(path);
    ChildEnd end;
    if (fd < 0) return end;
    end.status = run_in_child([&] {
        dup2(fd, STDERR_FILENO);
        setenv("GGML_NO_BACKTRACE", "1", 1);  // no debugger attach on abort
        body();
        return 0;
    });
    std::FILE* f = fdopen(fd, "r");
    if (f != nullptr) {
        // The child wrote through a duplicate of fd, which shares its file offset, so reading has
        // to start over from the beginning.
        std::rewind(f);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) end.stderr_text.append(buf, n);
        // This closes fd too, since fdopen took it over.
        std::fclose(f);
    } else {
        close(fd);
    }
    unlink(path);
    return end;
}

void expect_abort_with(const std::function<void()>& body, const std::string& text) {
    const ChildEnd end = run_expecting_abort(body);
    EXPECT_EQ(end.status, 128 + SIGABRT);
    EXPECT_NE(end.stderr_text.find(text), std::string::npos) << end.stderr_text;
}

}  // namespace vxg_test
