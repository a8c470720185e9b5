#pragma once

#include <ostream>
#include <streambuf>
#include <string>

// The helper log of one install: appended to, every write going straight to the file.
namespace Quillmoor::Agent::Host::Hosting {

class HelperLog {
public:
    // Opens the file for appending, creating it when missing. Raises an I/O error when it
    // cannot be opened or another helper is writing it.
    explicit HelperLog(const std::string& path);
    ~HelperLog();
    HelperLog(const HelperLog&) = delete;
    HelperLog& operator=(const HelperLog&) = delete;

    // A failed write raises an I/O error.
    std::ostream& Stream() { return stream_; }

private:
    class WriteThrough : public std::streambuf {
    public:
        explicit WriteThrough(int fd) : fd_(fd) {}

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* data, std::streamsize count) override;

    private:
        int fd_;
    };

    int fd_;
    WriteThrough buffer_;
    std::ostream stream_;
};

}  // namespace Quillmoor::Agent::Host::Hosting
