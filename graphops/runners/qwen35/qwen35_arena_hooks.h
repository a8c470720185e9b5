#pragma once
// What the single-token decode tells the batched arena before it touches a sequence's
// buffers: the arena writes back and releases any slot holding one of them.

namespace vxg_q35arena {

void on_external_touch(const void* host);

}  // namespace vxg_q35arena
