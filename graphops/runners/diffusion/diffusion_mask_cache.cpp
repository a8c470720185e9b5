#include "runners/diffusion/diffusion_mask_cache.h"

#include <cmath>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/core/runtime_state.h"
#include "runtime/memory/host_buffer_cache.h"

namespace vxg_diffusion {

namespace {

constexpr size_t kMaxMasks = 8;
// The largest host-pointer alignment a backend asks of a wrap.
constexpr size_t kAlignment = 16384;

// Full values: masks past 65,535 columns (or rows) must not share an entry.
struct MaskKey {
    int rows, hi, lo, cols;
    bool operator==(const MaskKey&) const = default;
};

struct MaskEntry {
    MaskKey key;
    DecodeMask data;
};

std::mutex g_mask_mutex;
std::deque<MaskEntry> g_masks;  // newest first

// A freed address may come back as another mask of the same size: no rank may keep a
// device copy keyed by it.
void free_mask(const MaskData* m) {
    vxg::for_each_rank([&](int32_t) { vxg::invalidate_cached_buffer(m->data()); });
    delete m;
}

DecodeMask make_mask(const MaskKey& k) {
    auto* m = new MaskData(size_t(k.rows) * size_t(k.cols));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
    ggml_fp16_t* v = m->data();
    for (size_t r = 0; r < size_t(k.rows); ++r)
        for (int c = 0; c < k.cols; ++c) v[r * size_t(k.cols) + size_t(c)] = c >= k.lo && c < k.hi ? zero : hidden;
    return DecodeMask(m, free_mask);
}

}  // namespace

MaskData::MaskData(size_t count)
    : values_(static_cast<ggml_fp16_t*>(
          ::operator new[]((count * sizeof(ggml_fp16_t) + kAlignment - 1) / kAlignment * kAlignment,
                           std::align_val_t(kAlignment)))),
      count_(count) {}

MaskData::~MaskData() { ::operator delete[](values_, std::align_val_t(kAlignment)); }

DecodeMask get_decode_mask_cached(int rows, int hi, int lo, int cols) {
    const MaskKey key{rows, hi, lo, cols};
    std::vector<DecodeMask> evicted;  // let go after the lock
    std::lock_guard<std::mutex> lock(g_mask_mutex);
    for (const MaskEntry& e : g_masks)
        if (e.key == key) return e.data;
    g_masks.push_front({key, make_mask(key)});
    while (g_masks.size() > kMaxMasks) {
        evicted.push_back(std::move(g_masks.back().data));
        g_masks.pop_back();
    }
    DecodeMask front = g_masks.front().data;
    return front;
}

size_t decode_mask_cache_entries() {
    std::lock_guard<std::mutex> lock(g_mask_mutex);
    return g_masks.size();
}

}  // namespace vxg_diffusion
