#pragma once
// What the key/value window registry tells the batched decode arena, so that a host
// buffer is never mirrored by both at once. Called with kv_mutex() held.

namespace vxg_gptoss {

// The arena slot holding host writes its rows back and is released.
void batched_on_external_acquire(const void* host);
// The arena slot holding host is released without write-back.
void batched_on_drop(const void* host);
// Every arena slot of every rank is released without write-back.
void batched_on_drop_all();

}  // namespace vxg_gptoss
