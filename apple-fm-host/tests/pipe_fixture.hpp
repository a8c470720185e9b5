#pragma once

#include <string>
#include <vector>

namespace applefm::testing {

// One pipe whose ends close on destruction.
struct Pipe {
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void closeRead();
  void closeWrite();
  void writeAll(const std::string& bytes) const;
  int read = -1;
  int write = -1;
};

// A file for a writer to fill and a test to read back.
struct CapturedOutput {
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  std::vector<std::string> lines() const;  // without their line feeds
  std::string text() const;
  int fd = -1;
};

}  // namespace applefm::testing
