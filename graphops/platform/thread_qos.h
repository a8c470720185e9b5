#pragma once
// Scheduling class of the library's latency-critical worker threads.

namespace vxg::platform {

// Raises the calling thread to the user-interactive class (macOS); nothing elsewhere.
void set_current_thread_user_interactive();

}  // namespace vxg::platform
