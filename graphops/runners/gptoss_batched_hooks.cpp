// The batched decode arena does not exist yet: no slot ever holds a host buffer, so the
// hooks have nothing to write back or release.
#include <mutex>

#include "graphops/gptoss.h"
#include "runners/gptoss_batched_hooks.h"
#include "runners/gptoss_kv_windows.h"

namespace vxg_gptoss {

void batched_on_external_acquire(const void*) {}
void batched_on_drop(const void*) {}
void batched_on_drop_all() {}

}  // namespace vxg_gptoss

extern "C" void VXGgml_GptOssResetBatchedDecodeCache(void) {
    std::lock_guard<std::mutex> lock(vxg_gptoss::kv_mutex());
}
