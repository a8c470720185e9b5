#pragma once
// A counter that changes whenever the library frees its backends, so that state kept
// per thread for a backend (cached graphs, wrapped host memory) can tell that the
// backend it was made on is gone, even when a new backend reuses its address.

#include <cstdint>

namespace vxg {

uint64_t backend_generation();

// Called when backends are freed (shutdown, recreation).
void advance_backend_generation();

}  // namespace vxg
