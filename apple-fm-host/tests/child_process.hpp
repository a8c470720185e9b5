#pragma once

#include <optional>
#include <string>
#include <vector>

namespace applefm::testing {

// A program run with pipes on its standard streams.
class ChildProcess {
 public:
  // With `outputClosed`, the child starts with nobody reading its standard output.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& extraEnvironment = {}, bool outputClosed = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void send(const std::string& bytes);
  void closeInput();
  // Stops reading standard output: the child's later writes fail.
  void closeOutput();
  // Blocks for the next line of standard output; nothing at its end.
  std::optional<std::string> readLine();
  // Closes input, reads the rest of standard output and returns the exit status.
  int finish();
  // What is left on standard output and standard error (after finish()).
  std::vector<std::string> remainingLines();
  const std::string& errorText() const { return error_text_; }

 private:
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::string buffered_;
  std::vector<std::string> rest_;
  std::string error_text_;
  std::optional<int> status_;
};

}  // namespace applefm::testing
