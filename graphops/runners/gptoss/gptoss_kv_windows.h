#pragma once
// Device mirrors of the front-end's host key/value cache buffers, one per buffer, in one
// process-wide registry keyed by the buffer's address. Everything here except kv_mutex()
// runs with kv_mutex() held.

#include <cstdint>
#include <map>
#include <mutex>

#include "ggml-backend.h"
#include "ggml.h"
#include "runners/gptoss/gptoss_layer_desc.h"

namespace vxg_gptoss {

struct KvWindow {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* tensor = nullptr;  // [head_dim, capacity, n_kv_heads]
    ggml_backend_t backend = nullptr;
    int64_t capacity = 0;
    int64_t valid_rows = 0;  // leading rows per head whose device content is current
    int32_t head_dim = 0;
    int32_t n_kv_heads = 0;
    int32_t type = -1;
    int64_t host_rows = 0;  // rows per head of the host buffer it mirrors
};

extern std::mutex g_gptoss_kv_mutex;
extern std::map<const void*, KvWindow> g_kv_windows;

std::mutex& kv_mutex();

KvWindow* kv_find(const void* host);
// A window of at least rows_needed rows on the calling thread's rank, or null. A window
// that does not fit is written back to its host buffer before it is dropped.
KvWindow* kv_acquire(const void* host, int head_dim, int n_kv_heads, ggml_type type, int64_t rows_needed,
                     int64_t max_rows);
bool kv_acquire_pair(const VXGgmlGptOssLayerDesc& layer, int64_t rows_needed, KvWindow*& k, KvWindow*& v);

// Forget windows without writing them back (the host holds newer rows).
void kv_drop_locked(const void* host);
void kv_drop_pair_locked(const void* k, const void* v);
void kv_drop_all_locked();

// The first min(capacity, host_rows, n) rows of every head, device to host.
void kv_download(KvWindow* w, void* host, int host_rows, int64_t n);
// Rows [from, to) of every head, host to device.
void kv_upload(KvWindow* w, const void* host, int host_rows, int64_t from, int64_t to);

// Window capacity for rows_needed rows of a host buffer of max_rows rows.
int64_t kv_window_capacity(int64_t rows_needed, int64_t max_rows);

}  // namespace vxg_gptoss
