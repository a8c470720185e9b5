/*
 * Finds or creates the storage for the prefix keys and values of one caller key on the active
 * rank. A lookup returns an entry only if backend, shape, switches, types, segments and weights
 * still agree. Otherwise a new entry gets its tensor types, has its size tested against free
 * memory and the environment's cap, and is then allocated. An entry that fails these steps is
 * still listed, marked declined, so the caller must look at that flag before using the tensors.
 * Entries live in the shared State, whose rising stamp picks the one to evict.
 */
#include "media/qwen_image/qwen_image21_prefix_cache.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "runtime/core/backend.h"
#include "runtime/core/env_settings.h"
#include "runtime/graph/thread_graph_sessions.h"
#include "runtime/memory/span_math.h"

namespace vxg_qi21 {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// The caller has already compared the key. A declined entry can match too, which keeps a repeated
// request from trying the allocation again.
bool cache_matches(const PrefixCache& c, const VXGQi21Desc& d, const std::vector<VXGQi21Segment>& segs,
                   const std::vector<WeightId>& ids) {
    return c.backend == vxg::active_backend() && c.rank == vxg::g_active_rank && c.requested == d.cache_type &&
           same_shape(c.desc, d) && c.flash == flash_on() && c.pad_mask == pad_mask_on() &&
           c.attn_type == attention_kv_type() && same_segments(c.segments, segs) && same_weights(c.ids, ids);
}

// Whether VX_QWEN21_PREFIX_CACHE_MAX_MIB forbids a cache of this many bytes.
bool over_cap(uint64_t bytes) {
    auto v = vxg::env_value("VX_QWEN21_PREFIX_CACHE_MAX_MIB");
    if (!v || v->empty()) return false;
    char* end = nullptr;
    const double mib = std::strtod(v->c_str(), &end);
    // A value that is not a usable number forbids every cache instead of lifting the cap. With
    // 0.5, a cache of 524288 bytes passes and one of 524289 does not.
    if (end == v->c_str() || !std::isfinite(mib) || mib < 0) return true;
    return mib * kMiB < double(bytes);
}

// Requests 1 to 3 use one type for both tensors; 4 quantises only the values and leaves the keys
// in attention's own type. Other numbers follow attention for both.
void choose_types(PrefixCache& c) {
    const ggml_type a = c.attn_type;
    switch (c.requested) {
        case 1: c.k_type = c.v_type = GGML_TYPE_F32; break;
        case 2: c.k_type = c.v_type = GGML_TYPE_F16; break;
        case 3: c.k_type = c.v_type = GGML_TYPE_Q8_0; break;
        case 4: c.k_type = a, c.v_type = GGML_TYPE_Q8_0; break;
        default: c.k_type = c.v_type = a; break;
    }
}

// Allocates the per-layer tensors; false when the storage cannot be had.
bool allocate(PrefixCache& c, const VXGQi21Desc& d) {
    // Room for one key and one value tensor per layer, with eight spare; only metadata lives here,
    // the data goes into the backend buffer.
    const size_t overhead = (2 * size_t(d.layer_count) + 8) * ggml_tensor_overhead();
    // Metadata memory that cannot be had is this error, not ggml's assertion.
    const char* no_context = "QwenImage21: prefix cache context allocation failed";
    if (vxg::init_session_context(c.meta, overhead, no_context, no_context)) throw std::runtime_error(no_context);
    ggml_context* ctx = c.meta.context.get();
    for (int32_t l = 0; l < d.layer_count; ++l) {
        c.k.push_back(ggml_new_tensor_3d(ctx, c.k_type, d.head_dim, d.prefix, d.heads));
        c.v.push_back(ggml_new_tensor_3d(ctx, c.v_type, d.head_dim, d.prefix, d.heads));
    }
    c.buffer.reset(ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_get_default_buffer_type(c.backend)));
    if (c.buffer) return true;
    // The tensor pointers refer into the context, and the context lives in the metadata memory, so
    // they are given up in that order.
    c.k.clear();
    c.v.clear();
    c.meta.context.reset();
    c.meta.memory.reset();
    return false;
}

}  // namespace

// The answer depends on switches that can change between calls, so each cache records it and is
// replaced once it differs.
ggml_type attention_kv_type() {
    if (!flash_on()) return GGML_TYPE_F32;
    switch (vxg::g_backend_type.load()) {
        case vxg::kBackendMetal: return GGML_TYPE_F16;
        case vxg::kBackendCuda: return pad_mask_on() ? GGML_TYPE_F32 : GGML_TYPE_F16;
        default: return GGML_TYPE_F32;
    }
}

PrefixCache* prefix_cache_for(const VXGQi21Desc& d) {
    State& st = state();
    const std::vector<WeightId> ids = weights(d);
    const std::vector<VXGQi21Segment> segs = segments_of(d);
    for (auto& e : st.caches) {
        if (e->key != d.cache_key || e->rank != vxg::g_active_rank) continue;
        if (cache_matches(*e, d, segs, ids)) {
            e->stamp = ++st.cache_stamp;
            return e.get();
        }
        // The drop erases from the list being walked, so the loop has to end here. Doing it before
        // the eviction below also frees a place for the replacement.
        drop_prefix_cache(e.get());
        break;
    }
    // Four entries per rank in one shared list: two ranks allow eight, and the oldest stamp goes
    // first whichever rank owns it.
    const size_t limit = size_t(4) * size_t(d.ranks > 1 ? d.ranks : 1);
    while (st.caches.size() >= limit) {
        PrefixCache* oldest = st.caches.front().get();
        for (auto& e : st.caches)
            if (e->stamp < oldest->stamp) oldest = e.get();
        drop_prefix_cache(oldest);
    }

    auto c = std::make_unique<PrefixCache>();
    c->key = d.cache_key;
    c->id = ++st.cache_ids;
    c->rank = vxg::g_active_rank;
    c->backend = vxg::active_backend();
    c->desc = d;
    c->segments = segs;
    c->ids = ids;
    c->flash = flash_on();
    c->pad_mask = pad_mask_on();
    c->requested = d.cache_type;
    c->attn_type = attention_kv_type();
    choose_types(*c);
    // Block-quantised storage needs whole blocks per head row, and the bytes an int64.
    bool storable = d.head_dim % ggml_blck_size(c->k_type) == 0 && d.head_dim % ggml_blck_size(c->v_type) == 0;
    if (storable) {
        int64_t bytes = 0;
        // Bytes of one key row plus one value row for a single head and token. With F16 and a
        // head_dim of 4 that is 8 + 8 = 16; 2 heads, 5 prefix tokens and 2 layers make 320.
        const int64_t rows = int64_t(ggml_row_size(c->k_type, d.head_dim) + ggml_row_size(c->v_type, d.head_dim));
        storable = vxg::checked_product({rows, d.heads, d.prefix, d.layer_count}, bytes);
        c->bytes = storable ? uint64_t(bytes) : 0;
    }

    size_t free_bytes = 0, total_bytes = 0;
    if (ggml_backend_dev_t dev = vxg::active_device()) ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
    // A device that reports no total memory skips the half rule. For 320 bytes, 638 free declines
    // (320 > 319) and 640 accepts.
    bool declined = !storable || (total_bytes > 0 && double(c->bytes) > double(free_bytes) / 2.0) || over_cap(c->bytes);
    if (!declined) declined = !allocate(*c, d);
    if (declined) {
        c->declined = true;
        std::fprintf(stderr,
                     "[qwen21] prefix KV cache declined: %d prefix tokens need %.1f MiB (%s), device reports %.1f MiB "
                     "free (the cache may use half; VX_QWEN21_PREFIX_CACHE_MAX_MIB caps it further); this request "
                     "recomputes the prefix every step.\n",
                     d.prefix, double(c->bytes) / kMiB, ggml_type_name(c->k_type), double(free_bytes) / kMiB);
    }
    c->stamp = ++st.cache_stamp;
    // Declined entries are stored as well, so they count towards the limit and can be evicted like
    // the others.
    st.caches.push_back(std::move(c));
    return st.caches.back().get();
}

// Graphs built over this cache leave their slots before its tensors go. The entry itself stays
// listed under its key, so the caller's pointer remains valid and later matching lookups find it
// declined.
void decline_prefix_cache(PrefixCache* c) {
    State& st = state();
    for (auto& rank : st.slots)
        for (auto& slot : rank)
            if (slot && slot->cache_id == c->id) retire(std::move(slot));
    c->filled = false;
    c->declined = true;
    c->buffer.reset();
    c->k.clear();
    c->v.clear();
}

}  // namespace vxg_qi21
