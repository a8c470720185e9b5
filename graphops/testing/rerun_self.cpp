/*
 * Forks, sends the child's output to a log in a temporary directory, executes the same binary
 * through /proc/self/exe with a gtest filter, then reads the log back and folds the wait status
 * into one integer.
 */
#include "testing/rerun_self.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace vxg_test {

int rerun_self(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env,
               std::string* output) {
    TempDir dir;
    const std::string log = dir.file("rerun.log");
    const std::string arg = "--gtest_filter=" + filter;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
        // Set after the fork, so the parent's environment stays as it was.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        setenv("VXG_TEST_RERUN", "1", 1);
        char* argv[] = {const_cast<char*>("rerun"), const_cast<char*>(arg.c_str()), nullptr};
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (output != nullptr) {
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        *output = ss.str();
    }
    // A child killed by signal 6 gives 134; a child that could not open the log or execute gives
    // 127.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool is_rerun() { return std::getenv("VXG_TEST_RERUN") != nullptr; }

}  // namespace vxg_test
