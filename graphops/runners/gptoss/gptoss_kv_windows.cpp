/*
 * Keeps device copies of host key/value buffers in one map keyed by host address. An acquire
 * returns the stored window if it still fits. Otherwise it saves that window's rows to the host,
 * frees it and allocates a zeroed one of suitable capacity. Callers then move rows with the upload
 * and download functions and maintain valid_rows themselves, because a new window starts at 0 and
 * nothing here raises it. Drops free a window without saving it, so a path that must keep device
 * rows writes them back first.
 */
#include "runners/gptoss/gptoss_kv_windows.h"

#include <algorithm>

#include "runners/gptoss/gptoss_batched_hooks.h"
#include "runtime/graph/compute.h"
#include "runtime/core/runtime_state.h"
#include "runtime/core/vram_log.h"

namespace vxg_gptoss {

std::mutex g_gptoss_kv_mutex;
std::map<const void*, KvWindow> g_kv_windows;

namespace {

constexpr int64_t kMinCapacity = 1024;

size_t row_bytes(const KvWindow& w) { return ggml_row_size(ggml_type(w.type), w.head_dim); }

// Resetting the struct clears the freed pointers, so a second call on it does nothing. Erasing the
// map entry is left to the caller.
void free_window(KvWindow& w) {
    if (w.buffer) ggml_backend_buffer_free(w.buffer);
    if (w.ctx) ggml_free(w.ctx);
    w = KvWindow{};
}

// Device rows the host does not have yet go back to the host buffer, in the layout the
// window was made for, before the window is given up.
void write_back(KvWindow& w, const void* host) {
    if (!w.tensor || w.valid_rows < 1 || w.host_rows < 1) return;
    vxg::synchronize_checked(w.backend);
    // The stride is the host_rows stored when the window was made, since the request that
    // displaces it may describe another layout.
    kv_download(&w, const_cast<void*>(host), int(w.host_rows), w.valid_rows);
}

// A larger capacity than needed still fits, but a window on another rank's backend does not.
bool fits(const KvWindow& w, int head_dim, int n_kv_heads, ggml_type type, int64_t rows_needed) {
    return w.tensor && w.backend == vxg::g_device_states[vxg::g_active_rank].backend && w.head_dim == head_dim &&
           w.n_kv_heads == n_kv_heads && w.type == int32_t(type) && w.capacity >= rows_needed;
}

void write_back(const void* host) {
    auto it = g_kv_windows.find(host);
    if (it != g_kv_windows.end()) write_back(it->second, host);
}

// Unlike kv_drop_locked, this saves the valid rows before freeing the window.
void save_and_drop(const void* host) {
    auto it = g_kv_windows.find(host);
    if (it == g_kv_windows.end()) return;
    write_back(it->second, host);
    free_window(it->second);
    g_kv_windows.erase(it);
}

}  // namespace

std::mutex& kv_mutex() { return g_gptoss_kv_mutex; }

KvWindow* kv_find(const void* host) {
    if (!host) return nullptr;
    auto it = g_kv_windows.find(host);
    return it == g_kv_windows.end() ? nullptr : &it->second;
}

// Doubles from 1024 until the rows fit, then caps at the host's rows: 1200 rows of a 1500-row
// buffer give 2048, cut to 1500. The cap can fall below rows_needed, so kv_acquire refuses such
// requests before calling this.
int64_t kv_window_capacity(int64_t rows_needed, int64_t max_rows) {
    int64_t capacity = kMinCapacity;
    while (capacity < rows_needed) capacity *= 2;
    return std::min(capacity, max_rows);
}

KvWindow* kv_acquire(const void* host, int head_dim, int n_kv_heads, ggml_type type, int64_t rows_needed,
                     int64_t max_rows) {
    if (!host) return nullptr;
    batched_on_external_acquire(host);
    if (KvWindow* w = kv_find(host)) {
        if (fits(*w, head_dim, n_kv_heads, type, rows_needed)) return w;
        save_and_drop(host);
    }
    // This comes after the old window was given up, so a refused request still leaves its rows in
    // the host buffer.
    if (max_rows < rows_needed || head_dim < 1 || n_kv_heads < 1) return nullptr;
    const int64_t capacity = kv_window_capacity(rows_needed, max_rows);

    // With no_alloc set, the context holds only tensor metadata; the rows live in the backend
    // buffer allocated below.
    ggml_init_params params{2 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    if (!ctx) return nullptr;
    ggml_tensor* t = ggml_new_tensor_3d(ctx, type, head_dim, capacity, n_kv_heads);
    ggml_backend_t backend = vxg::g_device_states[vxg::g_active_rank].backend;
    ggml_backend_buffer_t buffer = t && backend ? ggml_backend_alloc_ctx_tensors(ctx, backend) : nullptr;
    if (!buffer) {
        ggml_free(ctx);
        return nullptr;
    }
    // Rows that are never uploaded then read as zeros.
    ggml_backend_buffer_clear(buffer, 0);
    if (vxg::vram_log_enabled()) vxg::vram_log("gptoss-kv-window", int64_t(ggml_nbytes(t)));
    // std::map keeps element addresses stable when other keys are inserted or erased, so the key
    // window's pointer survives acquiring the value window.
    KvWindow& w = g_kv_windows[host];
    w = KvWindow{ctx, buffer, t, backend, capacity, 0, head_dim, n_kv_heads, int32_t(type), max_rows};
    return &w;
}

// Yields both windows or neither.
bool kv_acquire_pair(const VXGgmlGptOssLayerDesc& layer, int64_t rows_needed, KvWindow*& k, KvWindow*& v) {
    const auto type = ggml_type(layer.kv_type);
    k = kv_acquire(layer.k_cache, layer.head_dim, layer.n_kv_heads, type, rows_needed, layer.cache_rows);
    v = k ? kv_acquire(layer.v_cache, layer.head_dim, layer.n_kv_heads, type, rows_needed, layer.cache_rows) : nullptr;
    if (k && v) return true;
    // The window that was acquired may hold rows the host lacks, and the drop below discards them,
    // so both are saved first.
    write_back(layer.k_cache);
    write_back(layer.v_cache);
    kv_drop_pair_locked(layer.k_cache, layer.v_cache);
    k = v = nullptr;
    return false;
}

void kv_drop_locked(const void* host) {
    if (!host) return;
    batched_on_drop(host);
    auto it = g_kv_windows.find(host);
    if (it == g_kv_windows.end()) return;
    free_window(it->second);
    g_kv_windows.erase(it);
}

void kv_drop_pair_locked(const void* k, const void* v) {
    kv_drop_locked(k);
    kv_drop_locked(v);
}

void kv_drop_all_locked() {
    batched_on_drop_all();
    for (auto& [host, w] : g_kv_windows) free_window(w);
    g_kv_windows.clear();
}

void kv_download(KvWindow* w, void* host, int host_rows, int64_t n) {
    if (!w || !host || !w->tensor || n < 1) return;
    // valid_rows is not consulted here; the caller limits n to the rows that are current.
    const int64_t rows = std::min({w->capacity, int64_t(host_rows), n});
    if (rows < 1) return;
    const size_t r = row_bytes(*w);
    // Heads are copied one by one because the strides can differ: with capacity 1024 and 1500 host
    // rows, head 1 starts at device row 1024 but host row 1500.
    for (int64_t h = 0; h < w->n_kv_heads; ++h)
        ggml_backend_tensor_get(w->tensor, static_cast<uint8_t*>(host) + size_t(h * host_rows) * r,
                                size_t(h * w->capacity) * r, size_t(rows) * r);
}

// The caller keeps the end row within both the capacity and host_rows, as rows beyond a head's
// stride belong to the next head. valid_rows stays unchanged.
void kv_upload(KvWindow* w, const void* host, int host_rows, int64_t from, int64_t to) {
    if (!w || !host || !w->tensor || from >= to || from < 0) return;
    const size_t r = row_bytes(*w);
    for (int64_t h = 0; h < w->n_kv_heads; ++h)
        ggml_backend_tensor_set(w->tensor, static_cast<const uint8_t*>(host) + size_t(h * host_rows + from) * r,
                                size_t(h * w->capacity + from) * r, size_t(to - from) * r);
}

}  // namespace vxg_gptoss

extern "C" void VXGgml_GptOssInvalidateKvCache(const void* k_cache, const void* v_cache) {
    std::lock_guard<std::mutex> lock(vxg_gptoss::kv_mutex());
    // One null pointer drops just the other buffer's window; two nulls drop every window.
    if (k_cache || v_cache)
        vxg_gptoss::kv_drop_pair_locked(k_cache, v_cache);
    else
        vxg_gptoss::kv_drop_all_locked();
}
