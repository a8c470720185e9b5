// A fixed-size byte buffer for reply lines and passwords, overwritten with zeros when it is
// cleared and when it is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "platform/posix_interop.h"

namespace Quillmoor::Agent::Host::Helper {

class SecretBuffer {
public:
    explicit SecretBuffer(std::size_t size) : bytes_(new unsigned char[size]()), size_(size) {}
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { Wipe(); }

    unsigned char* data() noexcept { return bytes_.get(); }
    const unsigned char* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::span<unsigned char> span() noexcept { return {bytes_.get(), size_}; }

    void Wipe() noexcept { Infrastructure::PosixInterop::SecureZero(bytes_.get(), size_); }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_;
};

}  // namespace Quillmoor::Agent::Host::Helper
