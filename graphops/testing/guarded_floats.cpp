/*
 * Copies floats into a private mapping whose last value ends exactly at a PROT_NONE page, and on
 * destruction has the library drop its copy before the address is unmapped and can be reused.
 */
#include "testing/guarded_floats.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "graphops.h"

namespace vxg_test {

GuardedFloats::GuardedFloats(const std::vector<float>& values) {
    if (values.empty()) return;
    const size_t page = size_t(sysconf(_SC_PAGESIZE)), n = values.size() * sizeof(float);
    const size_t readable = (n + page - 1) / page * page;
    bytes_ = readable + page;
    base_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED || mprotect(static_cast<char*>(base_) + readable, page, PROT_NONE) != 0) std::abort();
    // With 4096-byte pages, three floats start at offset 4096 - 12 = 4084.
    data_ = reinterpret_cast<float*>(static_cast<char*>(base_) + readable - n);
    std::memcpy(data_, values.data(), n);
}

GuardedFloats::~GuardedFloats() {
    if (!base_) return;
    // The library may hold a copy keyed by this address.
    VXGgml_InvalidateHostBuffer(data_);
    munmap(base_, bytes_);
}

}  // namespace vxg_test
