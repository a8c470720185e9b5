/*
 * Runs the loop as one dispatch_apply_f call, which returns after the last index finishes.
 */
#include "platform/parallel_apply.h"

#include <dispatch/dispatch.h>

namespace vxg::platform {

void parallel_apply(size_t n, void* context, ApplyBody body) {
    if (n == 0) return;
    dispatch_apply_f(n, dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), context, body);
}

}  // namespace vxg::platform
