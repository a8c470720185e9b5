/*
 * Runs a program with pipes on its three standard streams and collects what it writes. The
 * constructor spawns the child, after which send() and readLine() talk to it. finish() closes its
 * input, drains both outputs, reaps it and caches the status; remainingLines() and errorText()
 * have content only after that. The destructor kills and reaps a child that was not finished.
 */
#include "tests/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace applefm::testing {
namespace {

std::string drain(int fd) {
  std::string all;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
  }
  return all;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& extraEnvironment, bool outputClosed) {
  // A write to a child that has exited must fail in send() instead of killing the test process.
  // The child inherits the ignored signal.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; a leaked copy of in[1] would keep
  // it from seeing the end of its input. The copies dup2 makes on 0, 1 and 2 lack the flag and
  // survive.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  if (outputClosed) {
    ::close(out[0]);
    out[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // The strings are complete before pointers into them are taken, since growing the vector could
  // move them.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The extra variables go first, so a lookup that scans from the front finds them before
  // inherited ones of the same name.
  std::vector<std::string> env_text(extraEnvironment);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  input_ = in[1];
  output_ = out[0];
  error_ = err[0];
  if (rc != 0) throw std::runtime_error("spawn " + program);
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    finish();
  }
  closeOutput();
  ::close(error_);
}

void ChildProcess::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;  // the child may already have exited
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void ChildProcess::closeOutput() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

std::optional<std::string> ChildProcess::readLine() {
  for (;;) {
    const std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    // A last line without a line feed stays in buffered_, where finish() picks it up.
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

int ChildProcess::finish() {
  if (status_) return *status_;
  closeInput();
  while (auto line = readLine()) rest_.push_back(*line);
  if (!buffered_.empty()) rest_.push_back(buffered_);
  error_text_ = drain(error_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Death by a signal is reported as 128 plus its number, so SIGKILL gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *status_;
}

std::vector<std::string> ChildProcess::remainingLines() { return rest_; }

}  // namespace applefm::testing
