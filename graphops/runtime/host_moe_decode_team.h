#pragma once
// The persistent team of CPU workers that runs offloaded expert layers during decode.

namespace vxg {

// Stops and frees the team; its next job starts it again with the current thread count.
void host_moe_decode_release();

}  // namespace vxg
