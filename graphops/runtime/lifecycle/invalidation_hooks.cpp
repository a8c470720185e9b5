#include "runtime/lifecycle/invalidation_hooks.h"

namespace vxg {

void notify_weight_invalidated(const void* host) {
    if (!host) return;
    // No family retains graphs over cached weights yet.
}

}  // namespace vxg
