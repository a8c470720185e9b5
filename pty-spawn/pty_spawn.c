/* tessaly-pty-spawn FILE ARGV0 [ARGS...]
 *
 * Runs as the first program on a pseudo-terminal: makes the terminal on descriptor 0 the
 * controlling terminal and executes FILE (searched in PATH when it has no slash) with the
 * argument vector ARGV0 ARGS... Descriptor 3 is the write end of a status pipe: a successful exec
 * closes it empty; on any failure the error number goes down it as 4 bytes in machine order and
 * the process exits with 127. Nothing is ever written to standard output or standard error. */
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define STATUS_FD 3

int main(int argc, char **argv) {
    int error;
    if (argc < 3) {
        error = EINVAL;
    } else if (fcntl(STATUS_FD, F_SETFD, FD_CLOEXEC) == -1) {
        error = errno;
    } else if (ioctl(0, TIOCSCTTY, 0) == -1) {
        error = errno;
    } else {
        execvp(argv[1], argv + 2);
        error = errno;
    }
    while (write(STATUS_FD, &error, sizeof error) == -1 && errno == EINTR) {
    }
    _exit(127);
}
