/*
 * Keeps a process-wide map from key pointers to host bytes, with one mutex guarding lookups and
 * changes. It stores bare pointers and owns nothing, so registered bytes must outlive any upload
 * that resolves to them, including the copy made after the lock is released.
 */
#include "runtime/memory/upload_redirect.h"

#include <cstdio>

#include "runtime/core/vram_log.h"

namespace vxg {

std::unordered_map<const void*, const void*> g_cache_key_host_data;
std::mutex g_cache_key_mutex;
std::atomic<int64_t> g_cache_key_redirects{0};

const void* resolve_upload_source(const void* pointer) {
    std::lock_guard<std::mutex> lock(g_cache_key_mutex);
    if (g_cache_key_host_data.empty()) return pointer;
    auto it = g_cache_key_host_data.find(pointer);
    if (it == g_cache_key_host_data.end()) return pointer;
    const long long n = ++g_cache_key_redirects;
    // Logs the 1st, 1000th, 2000th and so on, to keep repeated fallbacks from flooding stderr.
    if (vram_log_enabled() && (n == 1 || n % 1000 == 0)) {
        std::fprintf(stderr,
                     "[VXVRAM] quantized weight upload fell back to host bytes (%lld so far) \xE2\x80\x94 its preloaded "
                     "device copy was not found\n",
                     n);
        std::fflush(stderr);
    }
    return it->second;
}

void register_cache_key(const void* key, const void* data) {
    if (!key || !data || key == data) return;
    std::lock_guard<std::mutex> lock(g_cache_key_mutex);
    g_cache_key_host_data[key] = data;
}

// An entry left behind would redirect any later upload whose host pointer equals the key.
void forget_cache_key(const void* key) {
    if (!key) return;
    std::lock_guard<std::mutex> lock(g_cache_key_mutex);
    g_cache_key_host_data.erase(key);
}

void forget_cache_keys() {
    std::lock_guard<std::mutex> lock(g_cache_key_mutex);
    g_cache_key_host_data.clear();
}

}  // namespace vxg
