// Shared pieces of the helper's process-level tests: running the built helper as a child, and a
// scripted front-end listening on a real Unix-domain socket.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace hosthelper_test {

struct RunResult {
    int Status = -1;  // exit code, or 128 + signal
    std::string Out;
    std::string Err;
};

// Runs the helper with the arguments (standard input /dev/null) and collects both streams.
RunResult RunHelper(const std::vector<std::string>& args);
// Runs /bin/sh -c with the command and collects both streams.
RunResult RunShell(const std::string& command);

// A temporary directory removed (with its contents) at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One step of the front-end's script on the accepted connection.
struct Step {
    enum Kind { ReadLine, Write, Close } What;
    std::string Bytes;
    static Step Read() { return {ReadLine, {}}; }
    static Step Send(std::string bytes) { return {Write, std::move(bytes)}; }
    static Step Reply(const std::string& line) { return {Write, line + "\n"}; }
    static Step Hangup() { return {Close, {}}; }
};

struct Transcript {
    bool Accepted = false;
    std::vector<std::string> Lines;  // each line read by a ReadLine step (without its line feed)
    std::string Rest;                // what arrived after the script, until the helper closed
};

// Listens on <dir>/frontend.sock and, in a thread, serves one connection with the script; after
// the script it reads until the peer closes (unless the script closed first).
class FakeFrontEnd {
public:
    explicit FakeFrontEnd(std::vector<Step> script);
    ~FakeFrontEnd();
    const std::string& SocketPath() const { return socket_path_; }
    Transcript Finish();  // stops listening and returns what happened

private:
    TempDir dir_;
    std::string socket_path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    Transcript transcript_;
};

// Reads a whole line (through the line feed) from a descriptor; nothing at end of stream.
std::optional<std::string> ReadLine(int descriptor);

}  // namespace hosthelper_test
