/*
 * Answers a transformer call from a graph kept in one of two process-wide slots. A call's
 * descriptor is reduced to a key; a slot with an equal key is replayed, otherwise a new graph is
 * built, allocated, checked against the memory floor and moved into a slot. Each run then
 * allocates again, rewrites what the compute buffer held, uploads the inputs, computes and reads
 * the output back. Keys that fell below the floor are listed and declined before any build until a
 * reset.
 */
#include "media/wan/wan_dit_persist.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg::wan {

namespace {

constexpr size_t kFreeFloorBytes = size_t(384) << 20;

// Never destroyed: a kept context may outlive the pools at process exit.
WanDitPersist* const g_slots = new WanDitPersist[2];
// The slot evicted next when both are taken; it flips at each eviction, so a third key lands in
// slot 0 and a fourth in slot 1.
int g_victim = 0;
std::vector<WanDitKey> g_too_big;

void clear_reserved(VXGWanLin& l) { l.reserved = 0; }

// A slot serves only while every weight copy it reads is still the cache's.
WanDitPersist* find_slot(const WanDitKey& key) {
    for (int i = 0; i < 2; ++i) {
        WanDitPersist& s = g_slots[i];
        if (!s.valid || !(s.key == key)) continue;
        if (wan_resident_still_cached(s.g.resident)) return &s;
        // The key matches but a weight copy is gone, so the graph is dropped here and the caller
        // builds a new one.
        s.reset();
    }
    return nullptr;
}

}  // namespace

bool WanDitKey::operator==(const WanDitKey& o) const {
    // Compares raw bytes, pointers and padding included, so equal weight values at other addresses
    // make another key.
    return std::memcmp(&desc, &o.desc, sizeof(desc)) == 0 && blocks.size() == o.blocks.size() &&
           (blocks.empty() || std::memcmp(blocks.data(), o.blocks.data(), blocks.size() * sizeof(VXGWanDitBlock)) == 0);
}

WanDitKey wan_dit_key(const VXGgmlWanDitDesc& d) {
    WanDitKey k;
    // Copied as bytes so that padding, which the comparison also reads, comes along.
    std::memcpy(&k.desc, &d, sizeof(d));
    VXGgmlWanDitDesc& c = k.desc;
    c.x = nullptr;
    c.out = nullptr;
    c.context = nullptr;
    c.t = nullptr;
    // The address 1 only marks presence and must not be dereferenced: the split changes the graph,
    // the values of t0 do not.
    c.t0 = d.t0 ? reinterpret_cast<const float*>(uintptr_t(1)) : nullptr;
    c.rope_cos = nullptr;
    c.rope_sin = nullptr;
    c.blocks = nullptr;
    for (VXGWanLin* l : {&c.patch_embed, &c.text_embed0, &c.text_embed2, &c.time_embed0, &c.time_embed2, &c.time_proj,
                         &c.head})
        clear_reserved(*l);
    const int n = wan_dit_effective_layers(d);
    k.blocks.assign(d.blocks, d.blocks + n);
    for (VXGWanDitBlock& b : k.blocks)
        for (VXGWanLin* l : {&b.self_q, &b.self_k, &b.self_v, &b.self_o, &b.cross_q, &b.cross_k, &b.cross_v, &b.cross_o,
                             &b.ffn_up, &b.ffn_down})
            clear_reserved(*l);
    return k;
}

void WanDitPersist::reset() {
    if (galloc) ggml_gallocr_free(galloc);
    galloc = nullptr;
    ctx.reset();
    g = WanDitGraph{};
    key = WanDitKey{};
    valid = false;
}

WanDitPersist* wan_dit_build_persist(const VXGgmlWanDitDesc& d) {
    // Everything stays in locals until the end, so a decline leaves both kept graphs untouched;
    // galloc has no owner yet and is freed by hand on each such path.
    PooledContextHandle ctx;
    if (!ctx.init(wan_dit_context_bytes(d))) return nullptr;
    WanDitGraph g;
    if (!wan_dit_build_graph(ctx.get(), d, g)) return nullptr;
    if (wan_dit_settings().capture_abandon) return nullptr;
    ggml_backend_t backend = active_backend();
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (!galloc) return nullptr;
    if (!ggml_gallocr_alloc_graph(galloc, g.graph)) {
        ggml_gallocr_free(galloc);
        return nullptr;
    }
    WanDitKey key = wan_dit_key(d);
    if (ggml_backend_dev_t dev = active_device()) {
        size_t free = 0, total = 0;
        ggml_backend_dev_memory(dev, &free, &total);
        // A total of 0 means the device reports no memory figures, and the floor is skipped. With
        // a total, 300 MiB free declines and exactly 384 MiB passes.
        if (total != 0 && free < kFreeFloorBytes) {
            std::fprintf(stderr,
                         "[wan] dit capture: free VRAM %zu MiB after alloc -> non-persistent fallback for %d tokens "
                         "(this shape won't be retried; fewer frames or a smaller frame area keeps the graph "
                         "resident)\n",
                         free >> 20, d.tokens);
            if (std::find(g_too_big.begin(), g_too_big.end(), key) == g_too_big.end()) g_too_big.push_back(key);
            ggml_gallocr_free(galloc);
            return nullptr;
        }
    }
    host_read_barrier();
    // Writes all uploads once, including those outside the compute buffer, which later runs do not
    // write again.
    for (const WanUpload& u : g.uploads) wan_write_upload(u);

    WanDitPersist* slot = nullptr;
    if (!g_slots[0].valid) {
        slot = &g_slots[0];
    } else if (!g_slots[1].valid) {
        slot = &g_slots[1];
    } else {
        slot = &g_slots[g_victim];
        g_victim ^= 1;
        slot->reset();
    }
    slot->ctx = std::move(ctx);
    slot->galloc = galloc;
    slot->g = std::move(g);
    slot->key = std::move(key);
    slot->valid = true;
    return slot;
}

// True means answered, not succeeded: a failed allocation or compute also returns true, with the
// failure in *rc, so the caller does not run the call again.
bool wan_dit_run_persistent(const VXGgmlWanDitDesc& d, int* rc) {
    const WanDitKey key = wan_dit_key(d);
    WanDitPersist* slot = find_slot(key);
    if (!slot) {
        if (std::find(g_too_big.begin(), g_too_big.end(), key) != g_too_big.end()) return false;
        slot = wan_dit_build_persist(d);
        if (!slot) return false;
    }
    if (!ggml_gallocr_alloc_graph(slot->galloc, slot->g.graph)) {
        // Without an allocation the graph cannot be replayed, so the slot is emptied and the next
        // call with this key builds afresh.
        slot->reset();
        *rc = fail("WanDitForward: gallocr realloc failed.");
        return true;
    }
    host_read_barrier();
    // Only what lives in the compute buffer was overwritten since the last run.
    const ggml_backend_buffer_t compute = slot->g.out->buffer;
    for (const WanUpload& u : slot->g.uploads)
        if (u.tensor && u.tensor->buffer == compute) wan_write_upload(u);
    wan_dit_upload_inputs(slot->g, d);
    if (!wan_compute(slot->g.graph)) {
        *rc = fail("WanDitForward: graph compute failed.");
        // The slot stays valid and d.out is not written, so a later call can replay the same
        // graph.
        return true;
    }
    wan_synchronize();
    ggml_backend_tensor_get(slot->g.out, d.out, 0, ggml_nbytes(slot->g.out));
    *rc = succeed();
    return true;
}

int wan_dit_slot_of_for_tests(const VXGgmlWanDitDesc& d) {
    const WanDitKey key = wan_dit_key(d);
    for (int i = 0; i < 2; ++i)
        if (g_slots[i].valid && g_slots[i].key == key) return i;
    return -1;
}

size_t wan_dit_too_big_count_for_tests() { return g_too_big.size(); }

}  // namespace vxg::wan

extern "C" VXG_API void VXGgml_WanResetForwardCache(void) {
    vxg::wan::g_slots[0].reset();
    vxg::wan::g_slots[1].reset();
    vxg::wan::g_victim = 0;
    vxg::wan::g_too_big.clear();
}
