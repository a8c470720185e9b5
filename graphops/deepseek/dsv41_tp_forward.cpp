// The V4.1 expert executor's custom node: SwiGLU of every rank's n_ff strip, a host
// gather into the full activation, then every rank's down strip for its output slice.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "deepseek/dsv41_tp_impl.h"

namespace vxg_dsv41_tp {

namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

constexpr size_t kGraphCacheSize = 4;
constexpr size_t kGraphNodes = 128;

// F32 weights ask for F32 accumulation and F32 handling of source 1, which is x in
// ggml_mul_mat_id; other weight types keep the backend's default precision.
ggml_tensor* expert_matmul(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* ids) {
    ggml_tensor* y = ggml_mul_mat_id(ctx, w, x, ids);
    if (w->type == GGML_TYPE_F32) {
        ggml_prec_set_acc(y, GGML_PREC_F32);
        ggml_prec_set_src(y, GGML_PREC_F32, 1);
    }
    return y;
}

// Builds three graphs over one set of tensors. gate_up turns x into this rank's activation strip,
// down turns the gathered activation in act_in into the rank's output slice, and full holds both
// halves, used for the operator check and for planning memory. No edge links act to act_in: the
// host copies between them in compute. The tensors have no memory yet when this returns.
std::unique_ptr<graph> build_rank_graph(const rank_layer& rl, const layer& l, int n_used, int64_t T,
                                        ggml_backend_t backend) {
    auto g = std::make_unique<graph>();
    // Room for three graphs and 128 tensor headers. The context is created with no_alloc, so it
    // holds metadata only.
    const size_t bytes = 3 * ggml_graph_overhead_custom(kGraphNodes, false) + 128 * ggml_tensor_overhead();
    g->ctx = ggml_init({bytes, nullptr, true});
    if (!g->ctx) fail("Cannot create V4.1 TP rank graph");
    ggml_context* ctx = g->ctx;
    g->full = ggml_new_graph_custom(ctx, kGraphNodes, false);
    g->gate_up = ggml_new_graph_custom(ctx, kGraphNodes, false);
    g->down = ggml_new_graph_custom(ctx, kGraphNodes, false);
    const int64_t n_embd = l.n_embd, ff_len = rl.gate->ne[1], out_len = rl.down->ne[1];
    g->x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_embd, 1, T);
    g->ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, n_used, T);
    g->w = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, n_used, T);
    // act_in spans the whole n_ff width, whereas act is only as wide as this rank's gate strip.
    g->act_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, rl.n_ff, n_used, T);
    for (ggml_tensor* t : {g->x, g->ids, g->w, g->act_in}) ggml_set_input(t);

    ggml_tensor* gate = expert_matmul(ctx, rl.gate, g->x, g->ids);
    ggml_tensor* up = expert_matmul(ctx, rl.up, g->x, g->ids);
    const float limit = l.swiglu_limit;
    // A limit of 0 turns clamping off. Otherwise up is bounded on both sides and gate only from
    // above: with limit 10, an up of -12 becomes -10 while a gate of -12 stays.
    if (limit > 1e-6f) {
        up = ggml_clamp(ctx, up, -limit, limit);
        gate = ggml_clamp(ctx, gate, -INFINITY, limit);
    }
    g->act = ggml_swiglu_split(ctx, gate, up);
    // The output flag keeps the allocator from giving this memory to later nodes of full, so act
    // can still be read after gate_up has run.
    ggml_set_output(g->act);
    ggml_build_forward_expand(g->gate_up, g->act);
    // act is expanded into full before red, so the planned node order matches the order in which
    // compute runs the two halves.
    ggml_build_forward_expand(g->full, g->act);

    ggml_tensor* down = expert_matmul(ctx, rl.down, g->act_in, g->ids);
    ggml_tensor* weighted = ggml_mul(ctx, down, g->w);
    // weighted is out_len x n_used x T. Stepping rows by nb[2] and starting at j * nb[1] selects
    // expert j's output for all T tokens without a copy.
    auto slot = [&](int j) {
        return ggml_view_2d(ctx, weighted, out_len, T, weighted->nb[2], size_t(j) * weighted->nb[1]);
    };
    // With a single expert no add follows, so the cont gives the graph a computed tensor as its
    // output instead of a bare view.
    ggml_tensor* red = n_used == 1 ? ggml_cont(ctx, slot(0)) : slot(0);
    for (int j = 1; j < n_used; ++j) red = ggml_add(ctx, red, slot(j));
    g->red = red;
    ggml_set_output(g->red);
    ggml_build_forward_expand(g->down, g->red);
    ggml_build_forward_expand(g->full, g->red);
    (void)ff_len;

    for (int i = 0; i < ggml_graph_n_nodes(g->full); ++i)
        if (!ggml_backend_supports_op(backend, ggml_graph_node(g->full, i)))
            fail("V4.1 TP rank cannot execute its local MoE graph");
    return g;
}

// Runs body, then always waits for the rank's backend; the body's exception wins.
template <class Body>
void rank_job(ggml_backend_t backend, Body&& body) {
    std::exception_ptr failure;
    try {
        body();
    } catch (...) {
        failure = std::current_exception();
    }
    // The wait also runs after a failure, because transfers already queued may still be using the
    // staging memory when body throws.
    try {
        ggml_backend_synchronize(backend);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Runs in two parallel phases with a host gather between them, since each rank's down strip needs
// the activation strips of all ranks. The second phase reuses the ids, weights and memory
// placement left on the device by the first, so the two must not be separated by another layer's
// compute.
void executor::impl::compute(const layer& l, ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* weights,
                             const ggml_tensor* ids) {
    const int64_t T = x->ne[1];
    const int n_used = n_expert_used;
    const int64_t n_ff = ranks[0]->layers.at(l.index)->n_ff;
    const size_t rows = size_t(n_used) * size_t(T);
    // One row per token and expert pair, each n_ff floats wide: 6 experts and 10 tokens give 60
    // rows.
    float* gathered = reinterpret_cast<float*>(staging.reserve(rows * size_t(n_ff) * sizeof(float)));

    pool->run([&](int r) {
        rank_state& rank = *ranks[size_t(r)];
        rank_job(rank.backend, [&] {
            rank_layer& rl = *rank.layers.at(l.index);
            auto it = rl.graphs.find(T);
            // fresh owns a new graph until its allocation succeeds, so a failed one does not enter
            // the cache.
            std::unique_ptr<graph> fresh;
            graph* g = it != rl.graphs.end() ? it->second.get() : nullptr;
            if (!g) {
                fresh = build_rank_graph(rl, l, n_used, T, rank.backend);
                g = fresh.get();
            }
            // A cached graph may hold addresses from before another graph used the shared
            // allocator. Clearing them makes the allocator place the tensors again; the weights
            // live outside this context and keep their buffers.
            for (ggml_tensor* t = ggml_get_first_tensor(g->ctx); t; t = ggml_get_next_tensor(g->ctx, t)) {
                t->data = nullptr;
                t->buffer = nullptr;
                t->extra = nullptr;
            }
            // Every layer and token count shares the rank's allocator: each graph is placed
            // by a plan made for its own layout.
            if (!vxg::alloc_graph_planned(rank.alloc, ggml_backend_get_default_buffer_type(rank.backend),
                                          rank.alloc_layout, g->full))
                fail("Cannot allocate V4.1 TP rank scratch");
            if (fresh) {
                // The map is ordered by token count, so the smallest count is dropped, not the
                // oldest entry: with 1, 8, 16 and 32 cached, adding 64 evicts 1.
                if (rl.graphs.size() >= kGraphCacheSize) rl.graphs.erase(rl.graphs.begin());
                rl.graphs[T] = std::move(fresh);
            }
            const size_t xb = ggml_nbytes(x), ib = ggml_nbytes(ids), wb = ggml_nbytes(weights);
            // The output area serves act in the first phase and red in the second, hence the
            // larger size. It follows x, ids and weights in one staging block.
            const size_t area = std::max(ggml_nbytes(g->act), ggml_nbytes(g->red));
            uint8_t* base = rank.staging.reserve(xb + ib + wb + area);
            rank.output_area = base + xb + ib + wb;
            // Copying whole tensors by byte count relies on contiguous inputs, which build
            // arranges.
            std::memcpy(base, x->data, xb);
            std::memcpy(base + xb, ids->data, ib);
            std::memcpy(base + xb + ib, weights->data, wb);
            ggml_backend_tensor_set_async(rank.backend, g->x, base, 0, xb);
            ggml_backend_tensor_set_async(rank.backend, g->ids, base + xb, 0, ib);
            ggml_backend_tensor_set_async(rank.backend, g->w, base + xb + ib, 0, wb);
            if (ggml_backend_graph_compute_async(rank.backend, g->gate_up) != GGML_STATUS_SUCCESS)
                fail("V4.1 TP gate/up graph execution failed");
            // Only queued here; output_area holds the result once rank_job has synchronized the
            // backend.
            ggml_backend_tensor_get_async(rank.backend, g->act, rank.output_area, 0, ggml_nbytes(g->act));
        });
    });

    for (const auto& rank : ranks) {
        const rank_layer& rl = *rank->layers.at(l.index);
        const int64_t ff_len = rl.gate->ne[1];
        const float* src = reinterpret_cast<const float*>(rank->output_area);
        // Places this rank's strip at ff_off within every full row. With n_ff 4096 and a strip of
        // 1408 at offset 1408, row 2 goes from float 2816 of the source to float 2 * 4096 + 1408 =
        // 9600.
        for (size_t i = 0; i < rows; ++i)
            std::memcpy(gathered + i * size_t(n_ff) + size_t(rl.ff_off), src + i * size_t(ff_len),
                        size_t(ff_len) * sizeof(float));
    }

    pool->run([&](int r) {
        rank_state& rank = *ranks[size_t(r)];
        rank_job(rank.backend, [&] {
            graph& g = *rank.layers.at(l.index)->graphs.at(T);
            ggml_backend_tensor_set_async(rank.backend, g.act_in, gathered, 0, ggml_nbytes(g.act_in));
            if (ggml_backend_graph_compute_async(rank.backend, g.down) != GGML_STATUS_SUCCESS)
                fail("V4.1 TP down graph execution failed");
            ggml_backend_tensor_get_async(rank.backend, g.red, rank.output_area, 0, ggml_nbytes(g.red));
        });
    });

    float* out = static_cast<float*>(dst->data);
    for (const auto& rank : ranks) {
        const rank_layer& rl = *rank->layers.at(l.index);
        const int64_t out_len = rl.down->ne[1];
        const float* src = reinterpret_cast<const float*>(rank->output_area);
        // Output slices sit side by side within each token's row: with n_embd 7168 and out_off
        // 512, token 3 starts at float 3 * 7168 + 512 = 22016.
        for (int64_t t = 0; t < T; ++t)
            std::memcpy(out + size_t(t) * size_t(l.n_embd) + size_t(rl.out_off), src + size_t(t) * size_t(out_len),
                        size_t(out_len) * sizeof(float));
    }
}

// Entry point called by ggml while the graph runs. A std::exception is not passed on into ggml: it
// becomes a stored error text and an output filled with NaN, so the caller has to look at error()
// after the forward.
void executor::impl::callback(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* weights,
                              const ggml_tensor* ids, int ith, int nth, void* userdata) {
    if (ith != 0) return;
    const layer& l = *static_cast<const layer*>(userdata);
    impl& m = *l.owner;
    try {
        m.compute(l, dst, x, weights, ids);
    } catch (const std::exception& e) {
        // Waits for all ranks once more before the output is overwritten; a failure of this wait
        // is dropped because the original error is the one to report.
        try {
            m.pool->run([&](int r) { ggml_backend_synchronize(m.ranks[size_t(r)]->backend); });
        } catch (...) {
        }
        {
            std::lock_guard<std::mutex> lock(m.error_mutex);
            // Later layers may fail as a consequence of the first, so the first text is kept until
            // begin_forward clears it.
            if (m.error_text.empty()) m.error_text = e.what();
        }
        const uint32_t nan_bits = 0x7FC00000u;
        auto* out = static_cast<uint8_t*>(dst->data);
        for (size_t i = 0, n = ggml_nbytes(dst) / 4; i < n; ++i) std::memcpy(out + i * 4, &nan_bits, 4);
    }
}

// Checks types and shapes up front because compute copies by size alone. Weights may have any
// shape with n_used * T elements. The node keeps a raw pointer to the layer, so the executor must
// outlive the graph.
ggml_tensor* executor::build(ggml_context* ctx, int layer_index, ggml_tensor* x, ggml_tensor* weights,
                             ggml_tensor* ids) {
    layer* l = impl_->layers.at(layer_index).get();
    const int n_used = impl_->n_expert_used;
    if (!x || !weights || !ids || x->type != GGML_TYPE_F32 || x->ne[0] != l->n_embd || x->ne[2] != 1 ||
        x->ne[3] != 1 || weights->type != GGML_TYPE_F32 || ggml_nelements(weights) != int64_t(n_used) * x->ne[1] ||
        ids->type != GGML_TYPE_I32 || ids->ne[0] != n_used || ids->ne[1] != x->ne[1] || ids->ne[2] != 1 ||
        ids->ne[3] != 1)
        fail("Invalid V4.1 TP MoE inputs");
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    if (!ggml_is_contiguous(weights)) weights = ggml_cont(ctx, weights);
    if (!ggml_is_contiguous(ids)) ids = ggml_cont(ctx, ids);
    ggml_tensor* node = ggml_map_custom3(ctx, x, weights, ids, &impl::callback, 1, l);
    ggml_format_name(node, "v41_moe_tensor_parallel.%d", layer_index);
    return node;
}

// Call before a forward; otherwise error() may still report a failure of the previous one.
void executor::begin_forward() {
    std::lock_guard<std::mutex> lock(impl_->error_mutex);
    impl_->error_text.clear();
}

std::string executor::error() const {
    std::lock_guard<std::mutex> lock(impl_->error_mutex);
    return impl_->error_text;
}

// Counts come out in ascending order. No lock guards the graph maps, so this must not overlap a
// running forward.
std::vector<int64_t> executor::cached_token_counts(int rank, int layer_index) const {
    std::vector<int64_t> out;
    for (const auto& [t, g] : impl_->ranks.at(size_t(rank))->layers.at(layer_index)->graphs) out.push_back(t);
    return out;
}

}  // namespace vxg_dsv41_tp
