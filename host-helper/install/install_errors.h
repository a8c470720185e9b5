#pragma once

#include <exception>
#include <system_error>

#include "core/helper_errors.h"

// The installer catches invalid data and I/O errors of the bundle checks and of the status
// files and turns them into messages; everything else goes through.
namespace Quillmoor::Agent::Host {

// I/O errors come as the helper's own or as the standard library's system errors (file
// system, streams), which stand for the same kind of failure, access denied included.
inline bool IsIoError(const std::exception& error) {
    return dynamic_cast<const IoError*>(&error) != nullptr ||
           dynamic_cast<const std::system_error*>(&error) != nullptr;
}

inline bool IsInvalidDataError(const std::exception& error) {
    return dynamic_cast<const InvalidDataError*>(&error) != nullptr;
}

}  // namespace Quillmoor::Agent::Host
