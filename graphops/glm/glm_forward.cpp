/*
 * Runs one ubatch of tokens through a model's graph and moves the active slot forward by that many
 * positions. forward_ubatch checks the request, acquires a graph, stages the inputs in host
 * vectors in model.staging, copies them into the graph and its rank graphs, computes, and reads
 * the wanted outputs back. Staging comes before writing because the writers compare each tensor's
 * byte size with the staged data. The slot's n_past moves only after a successful compute, so
 * earlier failures leave the position unchanged.
 */
#include "glm/glm_forward.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "ggml-backend.h"
#include "glm/glm_graph_cache.h"
#include "glm/glm_slot.h"
#include "glm/glm_trace.h"

namespace vxg_glm {
namespace {

// Mask values are added to attention scores before the softmax: zero leaves a cell visible, and
// negative infinity gives it no weight. They are converted once here rather than for every cell.
const ggml_fp16_t kF16Zero = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t kF16NegInf = ggml_fp32_to_fp16(-INFINITY);

bool write_inputs(const glm_model& model, graph_build_result& g, const forward_staging& s, bool f16_mask,
                  const float* embd_rows, const int64_t* embd_idx, int64_t n_embd_rows) {
    bool ok = true;
    // Place n_gpu is the CPU, hence the inclusive bound. A place for which the graph has no copy
    // of an input holds a null tensor, which set_graph_input accepts.
    for (int d = 0; d <= model.n_gpu && d < kMaxPlaces; ++d) {
        ok = ok && set_graph_input(g.inp_tokens[d], s.tokens) && set_graph_input(g.inp_pos[d], s.pos) &&
             set_attention_inputs(s, f16_mask, g.kv_idxs[d], g.kq_mask[d], g.lid_mask[d], g.pool_cells[d],
                                  g.pool_bias[d], g.trail_cells[d], g.trail_vals[d]);
    }
    ok = ok && set_graph_input(g.out_ids, s.out_ids);
    if (ok && n_embd_rows > 0) {
        const size_t n_embd = size_t(model.hparams.n_embd);
        ok = set_graph_input(g.embd_rows, embd_rows, size_t(n_embd_rows) * n_embd * sizeof(float)) &&
             set_graph_input(g.embd_idx, embd_idx, size_t(n_embd_rows) * sizeof(int64_t));
    }
    return ok;
}

bool compute_combined(graph_build_result& g) {
    if (ggml_backend_sched_graph_compute_async(g.sched, g.graph) != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "[glm] graph compute failed\n");
        return false;
    }
    // The compute call may return before the work is done, so wait here; the caller reads the
    // output tensors next.
    ggml_backend_sched_synchronize(g.sched);
    return true;
}

// Whether a wanted output t (when present) holds count floats; checked before computing
// so that a failure leaves the slot where it was.
bool output_fits(const ggml_tensor* t, bool wanted, int64_t count) {
    // An absent tensor passes because the later read tests for null as well and is then skipped.
    if (!wanted || t == nullptr || ggml_nelements(t) >= count) return true;
    std::fprintf(stderr, "[glm] graph output %s holds fewer than %lld values\n", ggml_get_name(t), (long long)count);
    return false;
}

// A graph that stopped part-way may already have run KDA layers, which consume the slot's
// convolution and recurrent state in place: a retry would apply them twice, so the slot
// refuses work until a reset.
void drop_kda_state(const glm_model& model, glm_slot& slot) {
    // The clamp keeps the range inside the vector and turns a negative n_layer into an empty one,
    // so only the first n_layer entries can mark the slot.
    const size_t n = std::min(model.layers.size(), size_t(std::max(model.hparams.n_layer, 0)));
    const auto end = model.layers.begin() + std::ptrdiff_t(n);
    if (std::none_of(model.layers.begin(), end, [](const glm_layer& l) { return l.is_kda; })) return;
    slot.unusable = true;
    std::fprintf(stderr, "[glm] the KDA state of slot %d is undefined after a failed compute; reset required\n",
                 slot.id);
}

}  // namespace

// Stops at the first input that does not fit. The mask's element type comes from the flag, which
// must match the one used for staging, while the pool bias type is read from the tensor itself.
bool set_attention_inputs(const forward_staging& s, bool f16_mask, ggml_tensor* kv_idx, ggml_tensor* kq_mask,
                          ggml_tensor* lid_mask, ggml_tensor* pool_cells, ggml_tensor* pool_bias,
                          ggml_tensor* trail_cells, ggml_tensor* trail_vals) {
    const bool f16_bias = pool_bias != nullptr && pool_bias->type == GGML_TYPE_F16;
    return set_graph_input(kv_idx, s.kv_rows) &&
           (f16_mask ? set_graph_input(kq_mask, s.mask16) : set_graph_input(kq_mask, s.mask32)) &&
           set_graph_input(lid_mask, s.lid16) && set_graph_input(pool_cells, s.pool.cells) &&
           (f16_bias ? set_graph_input(pool_bias, s.pool.bias16) : set_graph_input(pool_bias, s.pool.bias32)) &&
           set_graph_input(trail_cells, s.pool.trail_cells) && set_graph_input(trail_vals, s.pool.trail_vals);
}

bool set_graph_input(ggml_tensor* t, const void* data, size_t bytes) {
    // A tensor without a buffer was not allocated for this graph, so there is nowhere to write and
    // this counts as success.
    if (t == nullptr || t->buffer == nullptr) return true;
    // Sizes must match exactly, which catches a graph built for another shape. A half-precision
    // mask for 4 tokens over 256 cells, for example, must be 4 * 256 * 2 = 2048 bytes.
    if (ggml_nbytes(t) != bytes) {
        std::fprintf(stderr, "[glm] graph input %s holds %zu bytes, the ubatch has %zu\n", ggml_get_name(t),
                     ggml_nbytes(t), bytes);
        return false;
    }
    ggml_backend_tensor_set(t, data, 0, bytes);
    return true;
}

bool tokens_in_vocab(const glm_model& model, const int* tokens, int64_t n) {
    const int n_vocab = model.hparams.n_vocab;
    for (int64_t i = 0; i < n; ++i) {
        if (tokens[i] < 0 || tokens[i] >= n_vocab) {
            std::fprintf(stderr, "[glm] token id %d at index %lld is outside the vocabulary of %d\n", tokens[i],
                         (long long)i, n_vocab);
            return false;
        }
    }
    return true;
}

// Writes to g alone, without embedding rows; rank graphs are not visited here as they are in
// forward_ubatch.
bool write_step_inputs(const glm_model& model, graph_build_result& g, const forward_staging& s) {
    return write_inputs(model, g, s, model.flash_attn, nullptr, nullptr, 0);
}

void stage_step_inputs(forward_staging& s, const int* tokens, int64_t n, int64_t n_past, int64_t n_kv,
                       int64_t n_outputs, bool f16_mask) {
    s.tokens.assign(tokens, tokens + n);
    s.pos.resize(size_t(n));
    s.kv_rows.resize(size_t(n));
    // A token's position equals its KV row: with n_past = 5 and n = 3, both run 5, 6, 7.
    for (int64_t i = 0; i < n; ++i) {
        s.pos[size_t(i)] = int32_t(n_past + i);
        s.kv_rows[size_t(i)] = n_past + i;
    }
    s.out_ids.clear();
    // A single output means the last token, the one whose logits predict what follows; otherwise
    // the first n_outputs tokens are taken in order.
    if (n_outputs == 1) {
        s.out_ids.push_back(int32_t(n - 1));
    } else {
        for (int64_t i = 0; i < n_outputs; ++i) s.out_ids.push_back(int32_t(i));
    }
    const size_t cells = size_t(n_kv) * size_t(n);
    s.lid16.resize(cells);
    // Only the mask in the chosen format is refreshed. The other vector keeps whatever an earlier
    // step left in it, so it must not be written to a graph.
    if (f16_mask) s.mask16.resize(cells);
    if (!f16_mask) s.mask32.resize(cells);
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t k = 0; k < n_kv; ++k) {
            const size_t at = size_t(i * n_kv + k);
            // Each token sees all earlier cells and itself. With n_past = 2, n = 2 and n_kv = 4,
            // the first row opens cells 0 to 2 and the second opens 0 to 3.
            const bool open = k <= n_past + i;
            s.lid16[at] = open ? kF16Zero : kF16NegInf;
            if (f16_mask) {
                s.mask16[at] = s.lid16[at];
            } else {
                s.mask32[at] = open ? 0.0f : -INFINITY;
            }
        }
    }
}

// When read back, logits must have room for n_outputs * n_vocab floats and hidden for n * n_embd.
// Tokens go to the active slot, and false means its n_past did not move.
bool forward_ubatch(glm_model& model, const int* tokens, int64_t n, bool want_logits, float* logits, float* hidden,
                    bool all_logits, const float* embd_rows, const int64_t* embd_idx, int64_t n_embd_rows) {
    glm_slot* slot = model.active_slot;
    if (slot == nullptr || tokens == nullptr || n < 1) return false;
    const int64_t n_past = slot->n_past;
    // Filling the context exactly is allowed: with n_ctx = 4096 and n_past = 4090, 6 tokens pass
    // and 7 are refused.
    if (n_past + n > model.n_ctx) {
        std::fprintf(stderr, "[glm] context overflow: %lld + %lld > %d\n", (long long)n_past, (long long)n,
                     model.n_ctx);
        return false;
    }
    if (!tokens_in_vocab(model, tokens, n)) return false;
    // all_logits has an effect only together with want_logits; otherwise one output row is
    // requested.
    const int64_t n_outputs = all_logits && want_logits ? n : 1;
    bool reused = false;
    graph_build_result* g = acquire_graph(model, *slot, n, n_past, n_outputs, want_logits, &reused, hidden != nullptr,
                                          0, n_embd_rows);
    if (g == nullptr) return false;

    const int64_t n_vocab = model.hparams.n_vocab;
    const bool read_logits = want_logits && logits != nullptr;
    if (!output_fits(g->logits, read_logits, n_outputs * n_vocab) ||
        !output_fits(g->h_nextn, hidden != nullptr, n * model.hparams.n_embd)) {
        return false;
    }

    forward_staging& s = model.staging;
    // The masks are sized with the graph's own n_kv, so this can only follow acquire_graph.
    stage_step_inputs(s, tokens, n, n_past, g->n_kv, n_outputs, model.flash_attn);
    if (model.hparams.is_glm5next) fill_pool_inputs(s.pool, model.hparams.indexer_kpool, g->n_kv, n_past, n);
    bool ok = write_inputs(model, *g, s, model.flash_attn, embd_rows, embd_idx, n_embd_rows);
    // Each rank graph has its own input tensors and gets the same staged data.
    for (auto& r : g->rank_graphs) {
        ok = ok && write_inputs(model, *r, s, model.flash_attn, embd_rows, embd_idx, n_embd_rows);
    }
    // Nothing has been computed yet, so the recurrent state is intact and the slot needs no reset,
    // unlike after a failed compute below.
    if (!ok) return false;
    if (!(g->rank_local ? compute_segmented(model, *g) : compute_combined(*g))) {
        drop_kda_state(model, *slot);
        return false;
    }
    print_traces(*g);
    slot->n_past += n;

    if (read_logits && g->logits != nullptr) {
        // Reads from offset 0 and only the requested count, since the size check also admits a
        // larger tensor.
        ggml_backend_tensor_get(g->logits, logits, 0, size_t(n_outputs * n_vocab) * sizeof(float));
    }
    if (hidden != nullptr && g->h_nextn != nullptr) {
        ggml_backend_tensor_get(g->h_nextn, hidden, 0, size_t(n * model.hparams.n_embd) * sizeof(float));
    }
    return true;
}

}  // namespace vxg_glm
