#pragma once
// The batched arena's hook that every other entry of the family calls with a caller
// buffer before reading it: an arena slot holding it is written back first.

namespace vxg_q4earena {

// Nothing while no arena slot holds buffer.
void on_external_touch(const void* buffer);

}  // namespace vxg_q4earena
