/*
 * Ends an unsupported operation with a fixed message on standard error and the status 3.
 */
#include <cstdio>

#include "core/helper_interfaces.h"

namespace Quillmoor::Agent::Host::Hosting {

int UnsupportedHelperMode::Report() {
    std::fputs("This operation is not available on this operating system.\n", stderr);
    std::fflush(stderr);
    return 3;
}

}  // namespace Quillmoor::Agent::Host::Hosting
