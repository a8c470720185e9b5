#pragma once
// The one place where dropping a cached device copy reaches the model families.
//
// invalidate_cached_buffer calls notify_weight_invalidated(host) before it drops
// anything, so a family that retains graphs or caches built over that weight can drop
// them first. Each family that needs this adds its call to the body of
// notify_weight_invalidated (invalidation_hooks.cpp), in the order the calls must run;
// the image-model weight hook goes first. A hook must not take a rank's cache or
// preload mutex while it is called (none is held at that point) in a way that waits on
// another thread holding them.

namespace vxg {

void notify_weight_invalidated(const void* host);

}  // namespace vxg
