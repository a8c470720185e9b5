#pragma once
// The batched arena's hooks that every other entry of the family calls with a caller
// buffer before reading it: an arena slot holding it is written back first.

namespace vxg_q4earena {

// Nothing while no arena slot holds buffer.
void on_external_touch(const void* buffer);
// A sequence ends: the slot holding buffer is dropped without write-back.
void on_drop(const void* buffer);
// Every slot of every arena is dropped without write-back.
void on_drop_all();

}  // namespace vxg_q4earena
