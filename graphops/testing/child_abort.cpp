#include "testing/child_abort.h"

#include <fcntl.h>
#include <unistd.h>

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
        std::rewind(f);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) end.stderr_text.append(buf, n);
        std::fclose(f);
    } else {
        close(fd);
    }
    unlink(path);
    return end;
}

}  // namespace vxg_test
