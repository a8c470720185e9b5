/*
 * Descriptor fixtures for tests: a pipe whose ends can be closed one at a time, and a temporary
 * file, unlinked at once, that a writer fills through its descriptor and a test reads back.
 */
#include "tests/pipe_fixture.hpp"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace applefm::testing {

Pipe::Pipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  read = fds[0];
  write = fds[1];
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}

void Pipe::closeRead() {
  if (read >= 0) ::close(read);
  // Makes a second close do nothing; by then the number could belong to another descriptor.
  read = -1;
}

void Pipe::closeWrite() {
  if (write >= 0) ::close(write);
  write = -1;
}

void Pipe::writeAll(const std::string& bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(write, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("write");
    done += static_cast<std::size_t>(n);
  }
}

CapturedOutput::CapturedOutput() {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char name[] = "/tmp/applefm-output-XXXXXX";
  fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::unlink(name);
}

CapturedOutput::~CapturedOutput() { ::close(fd); }

std::string CapturedOutput::text() const {
  std::string all;
  char chunk[4096];
  off_t at = 0;
  for (;;) {
    // Reading at an explicit offset leaves the writer's file position alone and lets text() be
    // called repeatedly.
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  return all;
}

std::vector<std::string> CapturedOutput::lines() const {
  std::vector<std::string> out;
  const std::string all = text();
  std::size_t start = 0;
  // "a\nb" gives "a" and "b", while "a\n" gives just "a".
  for (std::size_t nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', start)) {
    out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < all.size()) out.push_back(all.substr(start));
  return out;
}

}  // namespace applefm::testing
