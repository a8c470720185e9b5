#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

// Error kinds the install steps tell apart: the installer catches invalid data and
// I/O errors of the bundle checks and turns them into messages, and lets the rest through.
namespace quillmoor::hosting {

// A bundle's information property list could not be read or has the wrong shape.
class InvalidDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file-system or device failure; also the base of the not-found error.
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A tool or file that had to exist does not.
class NotFoundError : public IoError {
public:
    using IoError::IoError;
};

// A tool exists but did not start.
class StartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A caller passed nothing where something was required; names the argument.
class ArgumentError : public std::invalid_argument {
public:
    explicit ArgumentError(const std::string& name) : std::invalid_argument(name), name_(name) {}
    const std::string& Name() const { return name_; }

private:
    std::string name_;
};

// I/O errors come as ours or as the standard library's system errors (file system,
// streams, system calls), which stand for the same kind of failure.
inline bool IsIoError(const std::exception& error) {
    return dynamic_cast<const IoError*>(&error) != nullptr ||
           dynamic_cast<const std::system_error*>(&error) != nullptr;
}

inline bool IsInvalidDataError(const std::exception& error) {
    return dynamic_cast<const InvalidDataError*>(&error) != nullptr;
}

}  // namespace quillmoor::hosting
