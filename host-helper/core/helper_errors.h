// Error kinds shared by the helper's modules.
//
// IoError            a file, socket or stream operation failed (FileNotFoundError is one kind of it).
// InvalidDataError   data that was read does not have the expected form.
// ConnectionError    a socket could not be created, addressed or connected.
// StartError         a child process could not be started; carries the error number.
#pragma once

#include <stdexcept>
#include <string>

namespace Quillmoor::Agent::Host {

class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileNotFoundError : public IoError {
public:
    using IoError::IoError;
};

class InvalidDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StartError : public std::runtime_error {
public:
    StartError(const std::string& message, int error_number)
        : std::runtime_error(message), error_number_(error_number) {}
    int ErrorNumber() const noexcept { return error_number_; }

private:
    int error_number_;
};

}  // namespace Quillmoor::Agent::Host
