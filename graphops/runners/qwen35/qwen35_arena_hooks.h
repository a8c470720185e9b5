#pragma once
// What the other Qwen 3.5 entry points and the runtime tell the batched arena about a
// sequence's host buffers: before a read the slot holding one is written back and freed;
// on a drop it is freed without write-back.

namespace vxg_q35arena {

void on_external_touch(const void* host);
void on_drop(const void* host);

}  // namespace vxg_q35arena
