#pragma once
// Reading a caller buffer that a batched arena joins from: the runtime may hold a newer
// device copy of it (kept graphs write caches there), which is read in place of the host.

#include <cstddef>

namespace vxg {

// bytes at host + offset into staging: from the runtime's device copy of the whole
// buffer when there is one (the host buffer catches up with it), else from host.
bool arena_read_host_source(const void* host, size_t offset, size_t bytes, size_t whole, void* staging,
                            bool host_only);

}  // namespace vxg
