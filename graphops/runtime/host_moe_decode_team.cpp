#include "runtime/host_moe_decode_team.h"

namespace vxg {

// No team is running until the decode-team executor starts one.
void host_moe_decode_release() {}

}  // namespace vxg
