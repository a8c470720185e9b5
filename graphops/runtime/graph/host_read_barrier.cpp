/*
 * Turns the pending-work flag into a wait; the flag is read and cleared in one atomic step, so one
 * caller consumes it.
 */
#include "runtime/graph/host_read_barrier.h"

#include "graphops/bindings.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

bool host_read_barrier() {
    if (!g_pending_gpu_work.exchange(false)) return false;
    synchronize_checked(active_backend());
    return true;
}

}  // namespace vxg

extern "C" int VXGgml_HostReadBarrier(void) { return vxg::host_read_barrier() ? 1 : 0; }
