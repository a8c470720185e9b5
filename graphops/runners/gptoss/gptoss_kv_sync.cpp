// Writing the device rows of two host key/value cache buffers back to them.
#include <algorithm>
#include <mutex>

#include "graphops/gptoss.h"
#include "runners/gptoss/gptoss_batched_hooks.h"
#include "runners/gptoss/gptoss_kv_windows.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/entry.h"

namespace vxg_gptoss {

namespace {

// Copies device rows of either buffer that has a window back to the host. A buffer without a
// window is skipped.
int sync_to_host(const void* k_cache, const void* v_cache, int host_rows, int n_rows) {
    if (!vxg::ensure_backend()) return 0;
    std::lock_guard<std::mutex> lock(kv_mutex());
    batched_on_external_acquire(k_cache);
    batched_on_external_acquire(v_cache);
    KvWindow* k = kv_find(k_cache);
    KvWindow* v = kv_find(v_cache);
    // With no window for either buffer it returns 0 and records no error, so this 0 leaves an
    // earlier message in place.
    if (!k && !v) return 0;
    // Rows of another stride than the buffer's would land past its end.
    for (const KvWindow* w : {k, v})
        if (w && host_rows > w->host_rows)
            return vxg::fail("GPT-OSS KV host sync: host row count exceeds the KV cache.");
    // Queued device work may still be writing these windows, so it has to finish before their rows
    // are read.
    vxg::synchronize_checked(vxg::active_backend());
    // Rows past valid_rows are not current on the device and would overwrite good host rows: with
    // 7 valid rows and n_rows 32, 7 rows per head are copied.
    if (k) kv_download(k, const_cast<void*>(k_cache), host_rows, std::min<int64_t>(k->valid_rows, n_rows));
    if (v) kv_download(v, const_cast<void*>(v_cache), host_rows, std::min<int64_t>(v->valid_rows, n_rows));
    return vxg::succeed();
}

}  // namespace

}  // namespace vxg_gptoss

extern "C" int VXGgml_GptOssSyncKvCacheToHost(const void* k_cache, const void* v_cache, int host_rows, int n_rows) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in GPT-OSS KV host sync."},
                              0, [&] { return vxg_gptoss::sync_to_host(k_cache, v_cache, host_rows, n_rows); });
}
