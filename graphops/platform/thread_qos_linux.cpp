#include "platform/thread_qos.h"

namespace vxg::platform {

// Linux has no quality-of-service classes; the workers keep the default policy.
void set_current_thread_user_interactive() {}

}  // namespace vxg::platform
