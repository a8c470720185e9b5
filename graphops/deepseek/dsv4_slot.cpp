/*
 * Creates, clears, saves and finds the cache tensors of one token sequence. Allocation first
 * creates the tensor headers in one context per backend, then backs each non-empty context with a
 * buffer, zeroes it, writes the -inf pad rows and finally hands the slot to the model's map. Reset
 * repeats the zeroing and the pad rows on the same buffers, so tensor addresses stay valid. The
 * checkpoint copies are filled and read back by one function that runs in either direction.
 */
#include "deepseek/dsv4_slot.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "ggml-alloc.h"

namespace vxg_dsv4 {

namespace {

// A null name leaves the tensor unnamed; otherwise slot 1 and layer 2 give a name such as
// cache_raw_k.1.2. Only the header is made here, as the slot's contexts hold no data.
ggml_tensor* cache_tensor(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name, int slot,
                          int index) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    if (name) ggml_format_name(t, "%s.%d.%d", name, slot, index);
    return t;
}

void create_layer(const dsv4_model& m, dsv4_slot& s, int l) {
    dsv4_slot_layer& L = s.layers[size_t(l)];
    ggml_context* ctx = s.contexts[size_t(m.layers[size_t(l)].device)];
    const int64_t h = m.head_dim, k = m.indexer_head_dim, D = m.draft_block, a = m.ring_rows;
    // A layer beyond the end of the ratio list counts as ratio 0, which gives a V4 layer just its
    // raw ring.
    const int64_t r = size_t(l) < m.compress_ratios.size() ? m.compress_ratios[size_t(l)] : 0;
    const int id = s.id;
    L.raw_k = cache_tensor(ctx, GGML_TYPE_F16, h, a, "cache_raw_k", id, l);
    if (!m.is_v41) {
        if (r == 4) {
            const int64_t R = m.fine_comp_rows;
            L.comp_k = cache_tensor(ctx, GGML_TYPE_F16, h, R, "cache_csa_k", id, l);
            L.index_k = cache_tensor(ctx, GGML_TYPE_F16, k, R, "cache_lid_k", id, l);
            // The last of the D + 9 rows is the pad row: with D = 4 the ring has 13 rows and row
            // 12 is the pad. The ratio 128 rings below follow the same pattern with D + 129 rows.
            L.state_kv = cache_tensor(ctx, GGML_TYPE_F32, 2 * h, D + 9, "state_csa_kv", id, l);
            L.state_score = cache_tensor(ctx, GGML_TYPE_F32, 2 * h, D + 9, "state_csa_score", id, l);
            L.index_state_kv = cache_tensor(ctx, GGML_TYPE_F32, 2 * k, D + 9, "state_lid_kv", id, l);
            L.index_state_score = cache_tensor(ctx, GGML_TYPE_F32, 2 * k, D + 9, "state_lid_score", id, l);
        } else if (r == 128) {
            L.coarse_k = cache_tensor(ctx, GGML_TYPE_F16, h, m.coarse_comp_rows, "cache_hca_k", id, l);
            L.state_kv = cache_tensor(ctx, GGML_TYPE_F32, h, D + 129, "state_hca_kv", id, l);
            L.state_score = cache_tensor(ctx, GGML_TYPE_F32, h, D + 129, "state_hca_score", id, l);
        }
        // V4 layers end here, so they get no checkpoint copies even when rewind_checkpoint is set.
        return;
    }
    // A V4.1 layer that takes its compressed keys from another layer gets only its raw ring. An
    // owner with a ratio below 2 gets the caches but no compressor state.
    if (dsv4_layer_owns_comp_cache(m, l)) {
        const int64_t R = r == 2 ? m.fine_comp_rows : m.coarse_comp_rows;
        L.comp_k = cache_tensor(ctx, GGML_TYPE_F16, h, R, nullptr, id, l);
        L.index_k = cache_tensor(ctx, GGML_TYPE_F16, k, R, nullptr, id, l);
        if (r >= 2) {
            L.state_kv = cache_tensor(ctx, GGML_TYPE_F32, h, D + r + 1, nullptr, id, l);
            L.state_score = cache_tensor(ctx, GGML_TYPE_F32, h, D + r + 1, nullptr, id, l);
        }
    }
    if (m.rewind_checkpoint) {
        L.raw_k_copy = cache_tensor(ctx, GGML_TYPE_F16, h, a, "cp_raw_k", id, l);
        if (L.state_kv) {
            // The copy takes its shape from the live tensor, since the two are copied whole into
            // each other.
            L.state_kv_copy =
                cache_tensor(ctx, GGML_TYPE_F32, L.state_kv->ne[0], L.state_kv->ne[1], "cp_csa_kv", id, l);
            L.state_score_copy =
                cache_tensor(ctx, GGML_TYPE_F32, L.state_score->ne[0], L.state_score->ne[1], "cp_csa_score", id, l);
        }
    }
}

void set_minus_inf_last_row(ggml_tensor* t) {
    // Callers pass score tensors without checking them: a layer without one, a tensor without
    // storage and a tensor without rows are passed over.
    if (!t || !t->buffer || t->ne[1] < 1) return;
    const std::vector<float> row(size_t(t->ne[0]), -INFINITY);
    ggml_backend_tensor_set(t, row.data(), size_t(t->ne[1] - 1) * t->nb[1], row.size() * sizeof(float));
}

void copy_pair(ggml_tensor* from, ggml_tensor* to) {
    // A missing side means there is nothing to save or restore, so layers without copies need no
    // special case in the callers.
    if (from && to) ggml_backend_tensor_copy(from, to);
}

}  // namespace

dsv4_slot::~dsv4_slot() {
    for (ggml_backend_buffer_t& b : buffers) {
        if (b) ggml_backend_buffer_free(b);
        b = nullptr;
    }
    for (ggml_context*& c : contexts) {
        if (c) ggml_free(c);
        c = nullptr;
    }
}

bool dsv4_layer_owns_comp_cache(const dsv4_model& m, int l) {
    const int64_t r = size_t(l) < m.compress_ratios.size() ? m.compress_ratios[size_t(l)] : 0;
    if (!m.is_v41) return r == 4 || r == 128;
    // In V4.1 ownership comes from comp_source, not from the ratio, so comp_source must be set
    // before a slot is allocated.
    return size_t(l) < m.layers.size() && m.layers[size_t(l)].comp_source == l;
}

// Until the map takes it, the slot belongs to the unique_ptr, so an early return frees the
// contexts and buffers made so far. The id is used up even when allocation fails.
dsv4_slot* dsv4_slot_alloc(dsv4_model& m) {
    auto s = std::make_unique<dsv4_slot>();
    s->id = m.next_slot_id++;
    s->layers.resize(size_t(m.n_layer));
    // Each context is sized for the whole model, because the layers may all sit on one device. A
    // layer creates at most eight tensors, below the 13 allowed for, and a drafter stage at most
    // two.
    const size_t headers = size_t(13 * m.n_layer + 2 * m.dspark_n_stage + 32);
    for (int i = 0; i <= m.n_dev; ++i) {
        ggml_init_params p{ggml_tensor_overhead() * headers, nullptr, true};
        s->contexts[size_t(i)] = ggml_init(p);
        if (!s->contexts[size_t(i)]) return nullptr;
    }
    for (int l = 0; l < m.n_layer; ++l) create_layer(m, *s, l);
    if (m.has_dspark) {
        ggml_context* ctx = s->contexts[size_t(m.dspark_device)];
        for (int i = 0; i < m.dspark_n_stage; ++i) {
            s->draft_cache.push_back(cache_tensor(ctx, GGML_TYPE_F16, m.head_dim, m.ring_rows, "cache_ds_k", s->id, i));
            if (m.rewind_checkpoint)
                s->draft_cache_copy.push_back(
                    cache_tensor(ctx, GGML_TYPE_F16, m.head_dim, m.ring_rows, "cp_ds_k", s->id, i));
        }
    }
    for (int i = 0; i <= m.n_dev; ++i) {
        ggml_context* ctx = s->contexts[size_t(i)];
        // A backend without tensors keeps a null buffer, which the reset, the destructor and the
        // admission test check for.
        if (!ggml_get_first_tensor(ctx)) continue;
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, m.backends[size_t(i)]);
        if (!buf) {
            std::fprintf(stderr, "[dsv4] slot %d cache alloc failed on device %d\n", s->id, i);
            return nullptr;
        }
        s->buffers[size_t(i)] = buf;
        ggml_backend_buffer_clear(buf, 0);
    }
    // This must follow the clearing of the buffers, which would wipe the -inf rows.
    dsv4_init_slot_state_rows(s->layers);
    dsv4_slot* raw = s.get();
    m.slots[raw->id] = owner<dsv4_slot>(s.release());
    return raw;
}

void dsv4_init_slot_state_rows(std::vector<dsv4_slot_layer>& layers) {
    for (dsv4_slot_layer& L : layers) {
        set_minus_inf_last_row(L.state_score);
        set_minus_inf_last_row(L.index_state_score);
    }
}

void dsv4_reset_slot(dsv4_slot& s) {
    s.n_past = 0;
    s.spec_start = -1;
    s.spec_end = -1;
    s.engram_history.clear();
    // The buffers also hold the checkpoint copies, so those are wiped too and the checkpoint
    // position has to go with them.
    for (ggml_backend_buffer_t b : s.buffers)
        if (b) ggml_backend_buffer_clear(b, 0);
    dsv4_init_slot_state_rows(s.layers);
    // Cleared only after the device work, so a reset that is cut short by an exception does not
    // make a failed slot look healthy.
    s.failed = false;
    s.checkpoint_pos = -1;
}

// Only ring contents move here; the position, the history and the checkpoint position are left to
// the caller. The compressed caches are not part of the copy.
void dsv4_copy_rewind_rings(dsv4_slot& s, bool save) {
    auto pair = [save](ggml_tensor* live, ggml_tensor* copy) {
        if (save)
            copy_pair(live, copy);
        else
            copy_pair(copy, live);
    };
    for (dsv4_slot_layer& L : s.layers) {
        pair(L.raw_k, L.raw_k_copy);
        pair(L.state_kv, L.state_kv_copy);
        pair(L.state_score, L.state_score_copy);
    }
    for (size_t i = 0; i < s.draft_cache.size() && i < s.draft_cache_copy.size(); ++i)
        pair(s.draft_cache[i], s.draft_cache_copy[i]);
}

dsv4_slot* dsv4_find_slot(dsv4_model& m, int32_t id) {
    auto it = m.slots.find(id);
    return it == m.slots.end() ? nullptr : it->second.get();
}

}  // namespace vxg_dsv4
