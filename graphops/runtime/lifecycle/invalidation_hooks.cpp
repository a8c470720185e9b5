/*
 * Passes a changed weight's address on to the image model, ignoring null.
 */
#include "runtime/lifecycle/invalidation_hooks.h"

#include "media/qwen_image/qwen_image21_forward.h"

namespace vxg {

void notify_weight_invalidated(const void* host) {
    if (!host) return;
    qwen_image21_invalidate_weight(host);
}

}  // namespace vxg
