#pragma once
// The redirect table: a weight identified by a key pointer whose bytes live elsewhere
// (registered by the quantized-weight preload) is uploaded from those bytes.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace vxg {

extern std::unordered_map<const void*, const void*> g_cache_key_host_data;
extern std::mutex g_cache_key_mutex;
extern std::atomic<int64_t> g_cache_key_redirects;

// The registered bytes for pointer (counting the redirect), or pointer itself.
const void* resolve_upload_source(const void* pointer);
// key -> data when both are non-null and differ (insert or overwrite).
void register_cache_key(const void* key, const void* data);
// Drops one key's redirect.
void forget_cache_key(const void* key);
// Empties the table.
void forget_cache_keys();

}  // namespace vxg
