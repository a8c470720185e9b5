/*
 * Requests the user-interactive class at relative priority 0, the highest within it.
 */
#include "platform/thread_qos.h"

#include <pthread.h>
#include <pthread/qos.h>

namespace vxg::platform {

void set_current_thread_user_interactive() { pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0); }

}  // namespace vxg::platform
