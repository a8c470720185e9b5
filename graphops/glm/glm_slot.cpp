/*
 * Allocates, frees, resets and rewinds sequence slots, whose cache tensors are spread over one
 * ggml context and one backend buffer per place: indices 0 to n_gpu - 1 for the GPUs and n_gpu for
 * the place after them. Allocation first builds tensor descriptors without data, can then weigh
 * their size against free device memory, and only afterwards takes and clears the memory. The
 * model ends up owning the slot and its memory, in records tagged with the slot id. Reset and
 * rewind act on the active slot and treat glm5next apart, because its KDA state cannot be cut back
 * to an earlier position.
 */
#include "glm/glm_slot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "glm/glm_graph_cache.h"

namespace vxg_glm {
namespace {

constexpr double kMiB = double(1 << 20);
constexpr uint64_t kDefaultHeadroom = uint64_t(1) << 30;

// The MTP block counts as one more layer after the regular ones: n_layer 3 with has_mtp gives 4.
int layer_count(const glm_model& model) { return model.hparams.n_layer + (model.has_mtp ? 1 : 0); }
// Clamped because the result bounds indices into arrays of kMaxRanks entries; an n_rank of 0 still
// gives one rank.
int rank_count(const glm_model& model) { return std::clamp(model.n_rank, 1, kMaxRanks); }

// The context of the backend that holds layer j of rank r.
int slot_place(const glm_model& model, int j, int r) {
    // With several ranks the rank decides, not the layer: for n_gpu 2, ranks 0, 1, 2 go to places
    // 0, 1, 0. Without GPUs the answer is place 0, which also avoids a modulo by zero.
    if (model.n_rank >= 2) return model.n_gpu < 1 ? 0 : r % model.n_gpu;
    // A layer index past the model's list, as the MTP block can have, falls to place n_gpu.
    const int d = size_t(j) < model.layers.size() ? model.layers[size_t(j)].device : model.n_gpu;
    return std::clamp(d, 0, model.n_gpu);
}

// KDA heads that rank r keeps of layer j. When bit 0 of tp_shard is set they are the gap between
// neighbouring bounds: bounds 0, 3, 8 give 3 and 5 heads. Otherwise the rank carries them all.
int64_t kda_heads(const glm_model& model, int j, int r) {
    if (model.n_rank >= 2 && (model.tp_shard & 1) != 0 && size_t(j) < model.layers.size()) {
        const glm_layer& l = model.layers[size_t(j)];
        return l.head_bounds[r + 1] - l.head_bounds[r];
    }
    return model.hparams.kda_n_head;
}

// Describes the slot's tensors in the context of each place. A KDA layer gets kconv and kssm,
// whose sizes do not depend on n_ctx, and no kv; any other layer gets one kv row per position,
// plus idx when it has an indexer.
void create_caches(glm_model& model, glm_slot& slot, ggml_context* const* ctx) {
    const glm_hparams& hp = model.hparams;
    const int L = layer_count(model);
    const int64_t n_ctx = model.n_ctx;
    const int64_t idx_row = int64_t(hp.indexer_head_dim) * (hp.indexer_kpool > 0 ? 2 : 1);
    for (int j = 0; j < L; ++j) {
        const bool kda = j < hp.n_layer && size_t(j) < model.layers.size() && model.layers[size_t(j)].is_kda;
        const bool indexer = j < hp.n_layer && size_t(j) < model.layers.size() && model.layers[size_t(j)].has_indexer;
        for (int r = 0; r < rank_count(model); ++r) {
            ggml_context* c = ctx[slot_place(model, j, r)];
            if (kda) {
                const int64_t d = hp.kda_head_dim, h = kda_heads(model, j, r);
                ggml_tensor* conv = ggml_new_tensor_2d(c, GGML_TYPE_F32, hp.ssm_conv_kernel - 1, 3 * d * h);
                ggml_format_name(conv, "slot%d_kconv.%d.%d", slot.id, r, j);
                ggml_tensor* ssm = ggml_new_tensor_3d(c, GGML_TYPE_F32, d, d, h);
                ggml_format_name(ssm, "slot%d_kssm.%d.%d", slot.id, r, j);
                slot.kconv[r][size_t(j)] = conv;
                slot.kssm[r][size_t(j)] = ssm;
                continue;
            }
            ggml_tensor* kv = ggml_new_tensor_2d(c, GGML_TYPE_F16, hp.kv_lora_rank + hp.n_rot, n_ctx);
            ggml_format_name(kv, "slot%d_kv.%d.%d", slot.id, r, j);
            slot.kv[r][size_t(j)] = kv;
            if (indexer) {
                ggml_tensor* idx = ggml_new_tensor_2d(c, GGML_TYPE_F16, idx_row, n_ctx);
                ggml_format_name(idx, "slot%d_idx.%d.%d", slot.id, r, j);
                slot.idx[r][size_t(j)] = idx;
            }
        }
    }
}

// Bytes the context's tensors take in the backend's default buffer, each aligned.
uint64_t context_need(ggml_context* ctx, ggml_backend_t backend) {
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    const uint64_t align = std::max<uint64_t>(ggml_backend_buft_get_alignment(buft), 1);
    uint64_t at = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        // The offset is rounded up before each tensor: with alignment 32, allocation sizes 40 and
        // 10 end at 64 + 10 = 74.
        at = (at + align - 1) / align * align + ggml_backend_buft_get_alloc_size(buft, t);
    }
    return at;
}

// Whether every GPU keeps the reserve beside the slot's caches; prints the refusal.
bool headroom_allows(const glm_model& model, ggml_context* const* ctx) {
    const uint64_t reserve = slot_headroom_bytes(std::getenv("VX_GLM_SLOT_HEADROOM_MB"));
    for (int d = 0; d < model.n_gpu; ++d) {
        if (ggml_get_first_tensor(ctx[d]) == nullptr) continue;
        ggml_backend_dev_t dev = ggml_backend_get_device(model.backends[d]);
        if (dev == nullptr || ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) continue;
        size_t free = 0, total = 0;
        ggml_backend_dev_memory(dev, &free, &total);
        // A device that reports no total memory cannot be judged, so it passes unchecked.
        if (total == 0) continue;
        const uint64_t need = context_need(ctx[d], model.backends[d]);
        const uint64_t largest = largest_cached_graph_bytes(model, d);
        // The first test guards the unsigned subtraction, which would wrap. With 5 GiB free, a
        // need of 3, a reserve of 1 and a largest graph of 1.5, the 2 left are below 2.5 and the
        // slot is refused.
        if (free < need || free - need < reserve + largest) {
            std::fprintf(stderr,
                         "[glm] no room for another sequence slot on device %d: it needs %.0f MiB and must leave %.0f "
                         "MiB (largest cached graph %.0f + reserve %.0f); %.0f MiB free\n",
                         d, double(need) / kMiB, double(reserve + largest) / kMiB, double(largest) / kMiB,
                         double(reserve) / kMiB, double(free) / kMiB);
            return false;
        }
    }
    return true;
}

}  // namespace

uint64_t slot_headroom_bytes(const char* value) {
    if (value == nullptr || value[0] == '\0') return kDefaultHeadroom;
    char* end = nullptr;
    errno = 0;
    const long long mb = std::strtoll(value, &end, 10);
    // The bound of 2^44 - 1 keeps the shift by 20 within 64 bits. Trailing text fails the end
    // check, so "512MB" gives the default, while "0" is accepted and means no reserve.
    if (errno != 0 || end == value || *end != '\0' || mb < 0 || mb > (int64_t(1) << 44) - 1) return kDefaultHeadroom;
    return uint64_t(mb) << 20;
}

glm_slot* slot_alloc(glm_model& model, bool headroom) {
    auto slot = std::make_unique<glm_slot>();
    // The id is taken before anything can fail, so a refused allocation leaves a gap in the
    // numbering.
    slot->id = model.next_slot_id++;
    const size_t L = size_t(layer_count(model));
    const int tp = rank_count(model);
    // A null entry marks a cache that the layer does not have.
    for (int r = 0; r < tp; ++r) {
        slot->kv[r].assign(L, nullptr);
        slot->idx[r].assign(L, nullptr);
        slot->kconv[r].assign(L, nullptr);
        slot->kssm[r].assign(L, nullptr);
    }
    ggml_context* ctx[kMaxPlaces] = {};
    auto free_contexts = [&] {
        for (int d = 0; d <= model.n_gpu; ++d) {
            if (ctx[d] != nullptr) ggml_free(ctx[d]);
            ctx[d] = nullptr;
        }
    };
    // The last field is no_alloc: the contexts hold descriptors only, so sizes can be measured
    // before device memory is taken. create_caches makes at most two tensors per layer and rank,
    // within the eight provided for.
    const ggml_init_params params{ggml_tensor_overhead() * (8 * L * size_t(tp) + 16), nullptr, true};
    for (int d = 0; d <= model.n_gpu; ++d) {
        ctx[d] = ggml_init(params);
        if (ctx[d] == nullptr) {
            free_contexts();
            std::fprintf(stderr, "[glm] KV cache allocation failed for a new sequence slot\n");
            return nullptr;
        }
    }
    create_caches(model, *slot, ctx);
    if (headroom && !headroom_allows(model, ctx)) {
        free_contexts();
        return nullptr;
    }
    ggml_backend_buffer_t buf[kMaxPlaces] = {};
    for (int d = 0; d <= model.n_gpu; ++d) {
        // A place that holds no layers gets no buffer, and its empty context is freed further
        // down.
        if (ggml_get_first_tensor(ctx[d]) == nullptr) continue;
        buf[d] = ggml_backend_alloc_ctx_tensors(ctx[d], model.backends[d]);
        if (buf[d] == nullptr) {
            // Only places before d can have a buffer yet; they are released before the contexts
            // whose tensors point into them.
            for (int e = 0; e < d; ++e) {
                if (buf[e] != nullptr) ggml_backend_buffer_free(buf[e]);
            }
            free_contexts();
            std::fprintf(stderr, "[glm] KV cache allocation failed for a new sequence slot\n");
            return nullptr;
        }
        // KDA state has to start at zero, the same state that reset_active_slot restores.
        ggml_backend_buffer_clear(buf[d], 0);
    }
    for (int d = 0; d <= model.n_gpu; ++d) {
        if (buf[d] != nullptr) {
            // The model takes over context and buffer here; the slot id in the record is what
            // slot_free later searches for.
            model.slot_ctxs.push_back({slot->id, ctx[d], buf[d]});
        } else {
            ggml_free(ctx[d]);
        }
    }
    // Taken before the move empties the unique_ptr; the slot object itself does not move.
    glm_slot* out = slot.get();
    model.slots[out->id] = std::move(slot);
    return out;
}

// The slot's cached graphs are dropped before the tensor memory is released. An unknown id matches
// nothing in the containers. This function itself leaves active_slot alone, so a caller that frees
// the active slot has to choose another.
void slot_free(glm_model& model, int id) {
    if (model.snapshot.slot == id) model.snapshot.valid = false;
    drop_slot_graphs(model, id);
    model.slots.erase(id);
    auto& rec = model.reclaimable_slots;
    rec.erase(std::remove(rec.begin(), rec.end(), id), rec.end());
    auto& sc = model.slot_ctxs;
    for (auto it = sc.begin(); it != sc.end();) {
        if (it->slot != id) {
            ++it;
            continue;
        }
        if (it->buffer != nullptr) ggml_backend_buffer_free(it->buffer);
        if (it->ctx != nullptr) ggml_free(it->ctx);
        it = sc.erase(it);
    }
}

bool reset_active_slot(glm_model& model) {
    glm_slot* slot = model.active_slot;
    if (slot == nullptr) return false;
    if (model.snapshot.slot == slot->id) model.snapshot.valid = false;
    // Set before the first write, so that an exception part-way leaves a half-cleared slot
    // refusing work; only full success takes it back.
    slot->unusable = true;
    try {
        if (model.hparams.is_glm5next) {
            // One zero block serves all tensors and grows to the largest of them.
            std::vector<uint8_t> zeros;
            auto clear = [&](ggml_tensor* t) {
                if (t == nullptr) return;
                const size_t n = ggml_nbytes(t);
                if (zeros.size() < n) zeros.resize(n, 0);
                ggml_backend_tensor_set(t, zeros.data(), 0, n);
            };
            // Only KDA state is zeroed; kv and idx keep their bytes.
            for (int r = 0; r < rank_count(model); ++r) {
                for (ggml_tensor* t : slot->kconv[r]) clear(t);
                for (ggml_tensor* t : slot->kssm[r]) clear(t);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[glm] reset failed; slot remains unusable: %s\n", e.what());
        return false;
    } catch (...) {
        std::fprintf(stderr, "[glm] reset failed with an unknown exception; slot remains unusable\n");
        return false;
    }
    slot->n_past = 0;
    slot->unusable = false;
    return true;
}

bool rewind_active_slot(glm_model& model, int64_t n_past) {
    glm_slot* slot = model.active_slot;
    if (slot == nullptr || n_past < 0 || slot->unusable || n_past > slot->n_past) return false;
    // KDA state has already absorbed every token, so only the start and the current position are
    // reachable: from 40, a target of 0 resets, 40 succeeds unchanged and 20 is refused. Other
    // models merely lower the count.
    if (model.hparams.is_glm5next) {
        if (n_past == 0) return reset_active_slot(model);
        return n_past == slot->n_past;
    }
    slot->n_past = n_past;
    return true;
}

}  // namespace vxg_glm
