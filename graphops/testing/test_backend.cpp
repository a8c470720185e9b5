/*
 * Chooses the backend for a test process from an environment variable and brings it up before each
 * fixture test. Cases that need untouched process state run in a forked child, whose exit code
 * becomes the result. Order matters: the fork has to happen while the parent has no backend yet.
 */
#include "testing/test_backend.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "graphops.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"

namespace vxg_test {

int backend_type() {
    const char* v = std::getenv("VXG_TEST_BACKEND");
    if (v && std::strcmp(v, "1") == 0) return vxg::kBackendMetal;
    return vxg::kBackendCpu;
}

const char* backend_label() { return backend_type() == vxg::kBackendMetal ? "metal" : "cpu"; }

bool ensure_test_backend() { return vxg::ensure_backend(backend_type()); }

int run_in_child(const std::function<int()>& fn) {
    // A forked child has only the forking thread: a backend made before the fork would
    // wait forever for thread-pool workers that do not exist there.
    for (const vxg::DeviceState& st : vxg::g_device_states) {
        if (st.backend) {
            ADD_FAILURE() << "run_in_child needs a process without a backend; fork before the first backend call";
            return -2;
        }
    }
    // Output still buffered here would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int code = 99;
        try {
            code = fn();
        } catch (...) {
            code = 98;
        }
        // _exit skips the stdio cleanup, so the child's own output has to be flushed first.
        std::fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGABRT, signal 6, gives 134.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void BackendTest::SetUp() {
    ASSERT_TRUE(ensure_test_backend()) << "no " << backend_label() << " backend: " << vxg::g_last_error;
}

void BackendTest::TearDown() { VXGgml_ClearHostBufferCache(); }

}  // namespace vxg_test
