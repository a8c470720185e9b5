/*
 * Starts programs as children and plays a scripted peer on a Unix-domain socket. The FakeFrontEnd
 * constructor binds and listens before it starts its thread, so a client can connect as soon as
 * the constructor returns. The thread waits for a connection or a wake byte, serves one connection
 * from the script and fills the transcript. Finish joins the thread before it copies the
 * transcript, which is why that shared record needs no lock.
 */
#include "test_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/child_process.h"

namespace hosthelper_test {

RunResult RunHelper(const std::vector<std::string>& args) {
    const auto output = Quillmoor::Agent::Host::Infrastructure::RunChild(HELPER_PATH, args);
    return {output.ExitCode, output.Output, output.Errors};
}

RunResult RunShell(const std::string& command) {
    const auto output = Quillmoor::Agent::Host::Infrastructure::RunChild("/bin/sh", {"-c", command});
    return {output.ExitCode, output.Output, output.Errors};
}

TempDir::TempDir() {
    std::string pattern = "/tmp/hosthelper-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> ReadLine(int descriptor) {
    std::string line;
    for (;;) {
        char c = 0;
        // Reading single bytes leaves everything after the line feed in the socket for the next
        // step or for Rest.
        const ssize_t n = ::read(descriptor, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

namespace {

void WriteAll(int descriptor, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so done marks where the next one starts.
        const ssize_t n = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

FakeFrontEnd::FakeFrontEnd(std::vector<Step> script) : socket_path_(dir_.File("frontend.sock")) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot listen on the test socket");
    thread_ = std::thread([this, script = std::move(script)] {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        // A waiting connection wins over the wake byte, so a client that connected just before
        // Finish is still served.
        if (!(fds[0].revents & POLLIN)) return;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        transcript_.Accepted = true;
        bool closed = false;
        for (const Step& step : script) {
            if (step.What == Step::ReadLine) {
                auto line = ReadLine(connection);
                if (!line) break;
                transcript_.Lines.push_back(*line);
            } else if (step.What == Step::Write) {
                WriteAll(connection, step.Bytes);
            } else {
                closed = true;
                break;
            }
        }
        if (!closed) {
            char chunk[256];
            ssize_t n;
            while ((n = ::read(connection, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0) transcript_.Rest.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(connection);
    });
}

Transcript FakeFrontEnd::Finish() {
    // The destructor calls Finish again; after the first join this test skips the wake and the
    // join.
    if (thread_.joinable()) {
        const char wake = 1;
        (void)!::write(wake_[1], &wake, 1);
        thread_.join();
    }
    return transcript_;
}

FakeFrontEnd::~FakeFrontEnd() {
    // The thread must end before the descriptors it uses are closed.
    Finish();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

}  // namespace hosthelper_test
