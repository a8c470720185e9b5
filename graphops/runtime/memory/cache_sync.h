#pragma once
// Copies between a device copy and the host memory it mirrors. A wrap (or no entry)
// has nothing to copy and succeeds; a request that does not fit the cached copy fails
// and copies nothing.

#include <cstddef>
#include <cstdint>

namespace vxg {

// Downloads the first bytes of host's device copy into host. Fails when bytes exceed
// the host buffer the copy was made for or the copy itself.
bool sync_cached_buffer_to_host(const void* host, size_t bytes);

// Copies each [offset, offset + length) between host and its device copy (download:
// device to host). Fails, copying nothing, when any range leaves the cached bytes.
bool cached_buffer_ranges(const void* host, const int64_t* offsets, const int64_t* lengths, int count, bool download);

}  // namespace vxg
