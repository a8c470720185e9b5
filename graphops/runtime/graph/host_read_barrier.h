#pragma once
// Waits for asynchronous work before the host touches memory it may still use.

namespace vxg {

// Consumes the pending-work flag; when it was set, synchronises the active rank's
// backend under the error-count check. Returns whether it waited.
bool host_read_barrier();

}  // namespace vxg
