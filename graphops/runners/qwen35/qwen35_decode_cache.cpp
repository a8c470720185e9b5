/*
 * Keeps built decode graphs in a small pool so that later calls can find them by a pair of
 * pointers. A lookup refreshes the slot's use stamp, and a claim empties a slot for a new build.
 * The two C entry points reset slots under the decode mutex, while the pool's own methods take no
 * lock and leave that to the caller.
 */
#include "runners/qwen35/qwen35_decode_cache.h"

#include "graphops/qwen35.h"
#include "runners/shared/keyed_slot_pool.h"

namespace vxg_q35 {

Q35DecodeCachePool* const g_q35dc = new Q35DecodeCachePool;
uint64_t g_q35_decode_builds = 0;

std::recursive_mutex& q35_decode_mutex() {
    static std::recursive_mutex m;
    return m;
}

void Q35DecodeCache::reset() {
    vxg::release_kept_graph(buffer, ctx, owned, pins);
    in_use = false;
    graph = nullptr;
    x = tok = out = pos = row = mask = nullptr;
    rec_layers.clear();
    conv_states.clear();
    ssm_states.clear();
    movable.clear();
    host_moe.clear();
    host_moe_ends.clear();
    host_experts.clear();
    key_norm = key_kv = nullptr;
    tok_embd = nullptr;
    tok_type = -1;
    tok_ne0 = tok_rows = tok_bytes = 0;
    token_mode = folded = false;
    n_layers = n_embd = window = n_out = 0;
    plan.reset();
}

namespace {
// Without the in_use test, a pair of null keys would match an emptied slot.
bool has_key(const Q35DecodeCache& s, const void* n, const void* k) {
    return s.in_use && s.key_norm == n && s.key_kv == k;
}
}  // namespace

Q35DecodeCache* Q35DecodeCachePool::find(const void* norm_key, const void* kv_key) {
    for (size_t i = 0; i < kSlots; ++i)
        if (has_key(slots[i], norm_key, kv_key)) {
            stamps[i] = ++counter;
            return &slots[i];
        }
    return nullptr;
}

// Even a slot that already has this key is emptied. The caller must set the keys and in_use after
// building; until then find cannot return the slot.
Q35DecodeCache& Q35DecodeCachePool::claim(const void* norm_key, const void* kv_key) {
    const size_t pick =
        vxg::pick_keyed_slot(slots, stamps, [&](const Q35DecodeCache& s) { return has_key(s, norm_key, kv_key); });
    slots[pick].reset();
    stamps[pick] = ++counter;
    return slots[pick];
}

}  // namespace vxg_q35

// A null kv is a real key here: it drops the graphs of models without an attention cache.
extern "C" void vxg_q35_drop_decode_graphs_for_kv(const void* kv) {
    std::lock_guard<std::recursive_mutex> lock(vxg_q35::q35_decode_mutex());
    for (auto& s : vxg_q35::g_q35dc->slots)
        if (s.in_use && s.key_kv == kv) s.reset();
}

extern "C" void VXGgml_Qwen35ResetDecodeCache(void) {
    std::lock_guard<std::recursive_mutex> lock(vxg_q35::q35_decode_mutex());
    for (auto& s : vxg_q35::g_q35dc->slots) s.reset();
}
