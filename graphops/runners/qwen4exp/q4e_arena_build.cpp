/*
 * Builds the graph an arena entry replays: one decode step for N independent sequences with one
 * token each. Inputs and state tensors come first, then a hidden tensor of N rows passes through
 * the layers to the logits. Attention and GDN layers work slot by slot and join the rows again,
 * while the feed-forward part and the head take all rows at once. Afterwards the nodes are
 * ordered, the graph allocated, the states zeroed and the weights flushed, in that order. The
 * geometry collects the values fixed into such a graph, so that a later call can be compared with
 * it.
 */
#include "runners/qwen4exp/q4e_arena_build.h"

#include <cstring>
#include <string>

#include "runners/qwen4exp/q4e_nodes.h"
#include "runners/qwen4exp/q4e_row_kernels.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/graph_reorder.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg::q4e {

namespace {

constexpr const char* kTag = "qwen4exp arena batched decode";

// Frees the half-built graph, so the entry is left invalid and without a context, and returns the
// failure; the slots are not touched.
int refuse(Q4abEntry& e, const char* what) {
    e.release_graph();
    return fail(std::string(kTag) + ": " + what);
}

// Kept in its own memory across replays.
ggml_tensor* state(ggml_tensor* t) {
    // The allocator places inputs up front and does not reuse the memory of outputs, so both flags
    // together keep the contents from one run to the next.
    ggml_set_input(t);
    ggml_set_output(t);
    return t;
}

ggml_tensor* input(ggml_tensor* t) {
    ggml_set_input(t);
    return t;
}

// Row s of x [w, N], contiguous.
ggml_tensor* row_of(ggml_context* ctx, ggml_tensor* x, int s) {
    return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], size_t(s) * x->nb[1]));
}

ggml_tensor* join(ggml_context* ctx, ggml_tensor* joined, ggml_tensor* row) {
    // The first row starts the chain; each later one is appended along dimension 1, so N rows of
    // [w, 1] end as [w, N].
    return joined ? ggml_concat(ctx, joined, row, 1) : row;
}

// Records the layers that carry per-sequence state. Each row has its own position, span and state
// slice, so it gets its own nodes over views of the shared state tensors.
struct Builder {
    Q4abEntry& e;
    const Q4abCall& c;
    ggml_context* ctx;
    Q4eBinder& binder;
    ggml_cgraph* graph;
    const int N;

    ggml_tensor* attention(int l, ggml_tensor* hidden) {
        const size_t rb = e.row_bytes();
        ggml_tensor* out = nullptr;
        // A zero block size marks a layer without an index, as make_states leaves it.
        const VXGgmlQwen4ExpQsaArgs* qsa = e.qsa[size_t(l)].block_size > 0 ? &e.qsa[size_t(l)] : nullptr;
        for (int s = 0; s < N; ++s) {
            // The span is fixed into the view sizes, so the built graph cannot attend rows beyond
            // it.
            const int64_t span = e.row_spans[size_t(s)];
            auto cache = [&](ggml_tensor* t) {
                // Slot s starts s * slot_stride rows in and its heads follow every row_capacity
                // rows, the same layout as Q4abEntry::row. The write-back relies on the two
                // agreeing.
                return ggml_view_3d(ctx, t, c.D, e.row_capacity, c.Hkv, rb, size_t(e.row_capacity) * rb,
                                    size_t(s) * size_t(e.slot_stride) * rb);
            };
            // The mask is [row_capacity, 1, 1, N], so its fourth stride steps from slot to slot,
            // and the view takes only the first span columns.
            ggml_tensor* mask = ggml_view_2d(ctx, e.mask, span, 1, e.mask->nb[1], size_t(s) * e.mask->nb[3]);
            ggml_tensor* pos = ggml_view_1d(ctx, e.rope_pos, 1, size_t(s) * e.rope_pos->nb[0]);
            ggml_tensor* rows = ggml_view_1d(ctx, e.cache_pos, 1, size_t(s) * e.cache_pos->nb[0]);
            const Q4eAttnGeometry g{c.H,  c.n,          c.M,         1,          c.D,
                                    c.Hq, c.Hkv,        e.row_capacity, span,    c.rot,
                                    c.rope_base, c.rope_scale, c.attention_scale, c.eps, true};
            Q4eQsaGraph selection;
            if (qsa) {
                ggml_tensor* index = e.qsa_index[size_t(l)];
                selection.args = qsa;
                selection.inputs = e.qsa_inputs[size_t(l)][size_t(s)];
                // The index tensor keeps one slot per step of its third dimension, hence the
                // offset by nb[2].
                selection.index_cache = ggml_view_2d(ctx, index, index->ne[0], e.row_capacity, index->nb[1],
                                                 size_t(s) * index->nb[2]);
                selection.graph = graph;
            }
            out = join(ctx, out,
                       q4e_nodes_attn(ctx, binder, c.attn[l], row_of(ctx, hidden, s), mask, pos, rows, g, nullptr,
                                      qsa ? &selection : nullptr, cache(e.k[size_t(l)]), cache(e.v[size_t(l)])));
        }
        return out;
    }

    ggml_tensor* gdn(int l, ggml_tensor* hidden) {
        ggml_tensor *conv = e.conv[size_t(l)], *delta = e.delta[size_t(l)];
        ggml_tensor* out = nullptr;
        for (int s = 0; s < N; ++s) {
            ggml_tensor* cs = ggml_view_3d(ctx, conv, conv->ne[0], conv->ne[1], 1, conv->nb[1], conv->nb[2],
                                           size_t(s) * conv->nb[2]);
            ggml_tensor* ds = ggml_view_4d(ctx, delta, c.Dv, c.Dv, c.Hv, 1, delta->nb[1], delta->nb[2],
                                           delta->nb[3], size_t(s) * delta->nb[3]);
            Q4eGdnWriteback wb;
            ggml_tensor* o = q4e_nodes_gdn(ctx, binder, c.gdn[l], row_of(ctx, hidden, s), cs, ds, c.H, c.n, c.M, 1,
                                           c.Dk, c.Dv, c.Hk, c.Hv, c.C, c.eps, wb);
            // Nodes run in the order they are expanded: the output, which reads the old states,
            // has to come before the copies that overwrite them.
            ggml_build_forward_expand(graph, o);
            ggml_build_forward_expand(graph, ggml_cpy(ctx, wb.conv_state, cs));
            ggml_build_forward_expand(graph, ggml_cpy(ctx, wb.delta_state, ds));
            out = join(ctx, out, o);
        }
        return out;
    }
};

// Creates the state tensors and index inputs for all slots. The entry's row_capacity, slot_stride
// and row_spans must already be set, as they size what is made here.
void make_states(Q4abEntry& e, const Q4abCall& c, ggml_context* ctx) {
    const int N = c.N;
    const size_t layers = size_t(c.layers);
    // One element per layer, null where the layer lacks that state, so the layer number indexes
    // all of these lists directly.
    for (auto* list : {&e.k, &e.v, &e.conv, &e.delta, &e.qsa_index}) list->assign(layers, nullptr);
    e.qsa.assign(layers, VXGgmlQwen4ExpQsaArgs{});
    e.qsa_inputs.assign(layers, {});
    for (int l = 0; l < c.layers; ++l) {
        if (!c.attention(l)) {
            e.conv[size_t(l)] = state(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.C - 1, c.conv_channels(), N));
            e.delta[size_t(l)] = state(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.Dv, c.Dv, c.Hv, N));
            continue;
        }
        e.k[size_t(l)] = state(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, c.D, e.slot_stride * N));
        e.v[size_t(l)] = state(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, c.D, e.slot_stride * N));
        // Sequence 0 decides for the whole batch whether a layer has an index and what shape it
        // has.
        const VXGgmlQwen4ExpQsaArgs* q = c.qsa_of(0, l);
        if (!q) continue;
        e.qsa[size_t(l)] = *q;
        const ggml_type it = q->index_cache_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        e.qsa_index[size_t(l)] = state(ggml_new_tensor_3d(ctx, it, q->index_width, e.row_capacity, N));
        const int64_t B = q->block_size;
        for (int s = 0; s < N; ++s) {
            // Blocks are rounded up: a span of 300 with B = 128 gives 3 blocks, so the inputs hold
            // 300, 384, 12, 4 and 3 values.
            const int64_t span = e.row_spans[size_t(s)], blocks = (span + B - 1) / B;
            e.qsa_inputs[size_t(l)].push_back({q->block_size, input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, span)),
                                               input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, blocks * B)),
                                               input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, blocks * 4)),
                                               input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4)),
                                               input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, blocks, 1))});
        }
    }
    if (c.ple && c.ple_rows() > 0)
        e.ple_state = state(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, int64_t(c.H) * c.n, c.ple_rows(), N));
}

// Every state tensor of e, for zeroing after allocation.
std::vector<ggml_tensor*> states_of(const Q4abEntry& e) {
    std::vector<ggml_tensor*> all;
    for (const auto* list : {&e.k, &e.v, &e.conv, &e.delta, &e.qsa_index})
        for (ggml_tensor* t : *list)
            if (t) all.push_back(t);
    if (e.ple_state) all.push_back(e.ple_state);
    return all;
}

// Appends a value's bytes in whole 64-bit words. A 12-byte value takes two words and the unused
// tail stays zero, so it cannot make equal values differ.
template <class T>
void push_bytes(std::vector<uint64_t>& out, const T& value) {
    const size_t at = out.size();
    out.resize(at + (sizeof(T) + 7) / 8, 0);
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// The weight records without their per-sequence fields, the ints and the floats.
std::vector<uint64_t> baked_values(const Q4abCall& c) {
    std::vector<uint64_t> v;
    for (int l = 0; l < c.layers; ++l) {
        push_bytes(v, c.kinds[l]);
        push_bytes(v, c.ffn[l]);
        VXGgmlQwen4ExpGdnArgs g = c.gdn[l];
        // Per-sequence addresses are cleared on the copy; otherwise the same model with other
        // conversations would never match a kept graph.
        g.conv_state = g.delta_state = nullptr;
        push_bytes(v, g);
        VXGgmlQwen4ExpAttnArgs a = c.attn[l];
        a.key_cache = a.value_cache = nullptr;
        a.cache_bytes = 0;
        push_bytes(v, a);
        if (const VXGgmlQwen4ExpQsaArgs* q = c.qsa_of(0, l)) {
            VXGgmlQwen4ExpQsaArgs w = *q;
            w.index_cache = nullptr;
            push_bytes(v, w);
        }
    }
    // The head is read without a null check, although vocabulary() accepts a missing one, so a
    // build needs it.
    push_bytes(v, *c.head);
    if (c.ple) {
        VXGgmlQwen4ExpPleArgs p = *c.ple;
        p.state = nullptr;
        push_bytes(v, p);
    }
    // These values have no field of their own in Q4abGeometry; the other sizes are compared there
    // directly.
    for (int x : {c.ple_layer, c.M, c.Hq, c.rot, c.Dk, c.Hk, c.E, c.K, c.F, c.S, c.embedding_type})
        push_bytes(v, x);
    for (int64_t x : {c.embedding_width, c.vocab_rows}) push_bytes(v, x);
    push_bytes(v, c.embedding);
    push_bytes(v, c.embedding_bytes);
    // Floats are compared by their bits, so 0.0 and -0.0 count as different.
    for (float x : {c.rope_base, c.rope_scale, c.attention_scale, c.eps}) push_bytes(v, x);
    return v;
}

// Sets the row count for the length of a build and puts it back to 0 on each way out, early
// returns included.
struct RowKernelScope {
    explicit RowKernelScope(int rows) { q4e_independent_decode_rows(rows); }
    ~RowKernelScope() { q4e_independent_decode_rows(0); }
};

}  // namespace

// Needs at least one layer, since the address of the first feed-forward norm stands for the model.
Q4abGeometry q4ab_geometry(const Q4abCall& c) {
    Q4abGeometry g;
    g.model = c.ffn[0].ffn_norm;
    g.layers = c.layers;
    g.H = c.H;
    g.vocab = c.vocabulary();
    g.slots = c.N;
    g.D = c.D;
    g.Hkv = c.Hkv;
    g.n = c.n;
    g.channels = c.conv_channels();
    g.conv_rows = c.C - 1;
    g.Dv = c.Dv;
    g.Hv = c.Hv;
    g.ple_rows = c.ple_rows();
    g.hn = int64_t(c.n) * c.H;
    g.baked = baked_values(c);
    return g;
}

// Returns 1 with a valid entry, or the result of fail. The entry must come with its graph
// released, because segments and traced tensors are appended, and with its row capacity, stride
// and spans set.
int q4ab_build(Q4abEntry& e, const Q4abCall& c) {
    const int N = c.N;
    RowKernelScope rows(N);
    // The node share grows with slots and layers: 4 slots and 10 layers give (640 + 192) * 10 =
    // 8320, on top of the fixed part added below.
    const size_t G = (size_t(N) * 160 + 192) * size_t(c.layers);
    // Besides that share: every layer's routed outputs are added one view at a time, and
    // the per-layer embedding adds one product per tap.
    const int64_t extra = int64_t(c.layers) * 2 * c.K + (c.ple ? 4 * int64_t(c.ple->taps) : 0);
    const Q4eGraphSize size = q4e_graph_size(G + 32768, int64_t(G) + 40960 + extra);
    // Nothing has been created yet, so here and just below a plain failure is enough and refuse is
    // not needed.
    if (!size.fits()) return fail(std::string(kTag) + ": the graph needs more metadata than one context holds.");
    // Holds metadata only; the tensor data comes from the allocator and the binder.
    e.ctx = ggml_init({size_t(size.bytes), nullptr, true});
    if (!e.ctx) return fail(std::string(kTag) + ": failed to init ggml context.");
    ggml_context* ctx = e.ctx;
    // Collects the pins taken during the build; they reach the entry only through take() at the
    // end.
    CachePinScope pins;
    const int64_t H = c.H, hn = int64_t(c.n) * c.H;
    e.tokens = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N));
    e.rope_pos = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N));
    e.cache_pos = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, N));
    e.mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, e.row_capacity, 1, 1, N));
    if (c.ple) e.ple_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, N));
    ggml_tensor* table = nullptr;
    // With ready embeddings from the host the step needs no lookup, and no table is created or
    // bound.
    if (c.input_embeddings)
        e.embeddings = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, N));
    else
        table = ggml_new_tensor_2d(ctx, ggml_type(c.embedding_type), c.embedding_width, c.vocab_rows);
    make_states(e, c, ctx);

    ggml_cgraph* graph = ggml_new_graph_custom(ctx, size.nodes, false);
    e.graph = graph;
    Q4eBinder binder;
    Builder b{e, c, ctx, binder, graph, N};
    ggml_tensor* x = e.embeddings;
    if (table) {
        x = ggml_get_rows(ctx, table, e.tokens);
        // Checked as soon as the node exists, before the layers are built on it.
        if (!backend_supports_op(x)) return refuse(e, "get_rows unsupported for the token embedding type.");
    }
    // n identical streams of the embedding.
    ggml_tensor* hidden = ggml_reshape_2d(
        ctx, ggml_repeat(ctx, ggml_reshape_3d(ctx, x, H, 1, N), ggml_new_tensor_3d(ctx, GGML_TYPE_F32, H, c.n, N)),
        hn, N);
    const bool trace = c.trace;
    for (int l = 0; l < c.layers; ++l) {
        if (c.ple && l == c.ple_layer) {
            // With a history state each row is passed as one row of its own sequence; without one,
            // nothing separates the sequences and they go as N rows of one.
            const bool rows = e.ple_state != nullptr;
            hidden = q4e_nodes_ple(ctx, graph, binder, *c.ple, hidden, e.ple_in, e.ple_state, H, c.n, rows ? 1 : N,
                                   rows ? N : 1, c.eps, nullptr);
        }
        hidden = c.attention(l) ? b.attention(l, hidden) : b.gdn(l, hidden);
        // Tracing keeps two tensors per layer, one after attention or GDN and one after the
        // feed-forward part. Marked as outputs, they keep their memory until they are read.
        if (trace) {
            ggml_set_output(hidden);
            e.traced.push_back(hidden);
        }
        // The feed-forward nodes may append segments, and only those new ones are marked in the
        // loop below.
        const size_t before = e.segments.size();
        hidden = q4e_nodes_ffn(ctx, binder, c.ffn[l], hidden, H, c.n, c.M, N, c.E, c.K, c.F, c.S, c.eps, graph,
                               &e.segments, l);
        // Each row is another sequence.
        for (size_t i = before; i < e.segments.size(); ++i) e.segments[i].decode_rows = true;
        if (trace) {
            ggml_set_output(hidden);
            e.traced.push_back(hidden);
        }
    }
    ggml_tensor* logits = q4e_nodes_head(ctx, binder, *c.head, hidden, H, c.n, c.M, N, c.eps);
    // The logits get a tensor of their own, which the argmax then reads.
    e.logits = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.vocabulary(), N);
    ggml_tensor* copy = ggml_cpy(ctx, logits, e.logits);
    ggml_set_output(e.logits);
    ggml_tensor* argmax = ggml_argmax(ctx, e.logits);
    e.device_argmax = backend_supports_op(argmax);
    for (ggml_tensor* t : e.traced) ggml_build_forward_expand(graph, t);
    // The argmax reads e.logits, which has no edge back to the copy that fills it. Only expanding
    // the copy first puts the two in the right order.
    ggml_build_forward_expand(graph, copy);
    // Where the backend cannot run the argmax it stays out of the graph, and e.argmax stays null.
    if (e.device_argmax) {
        ggml_set_output(argmax);
        e.argmax = argmax;
        ggml_build_forward_expand(graph, argmax);
    }
    if (table) binder.add(table, c.embedding, size_t(c.embedding_bytes), 1);
    if (!e.segments.empty() && !host_moe_build_segment_ends(graph, e.segments, e.segment_ends, kTag))
        return refuse(e, "host expert graph boundaries invalid.");
    {
        // The segment ends are positions in the node list, and moving nodes would make them wrong;
        // graphs without host segments may be reordered freely.
        SuppressGraphReorder no_reorder(!e.segments.empty());
        optimize_graph_for_metal(ctx, graph);
    }
    e.galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(active_backend()));
    if (!e.galloc || !ggml_gallocr_alloc_graph(e.galloc, graph))
        return refuse(e, "failed to allocate the arena backend buffer.");
    const std::vector<ggml_tensor*> states = states_of(e);
    // Fresh backend memory holds arbitrary bytes, so the states are cleared before anything can
    // read them.
    for (ggml_tensor* t : states) ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
    // Each layer makes at least one state, so the list is not empty. The allocator still owns the
    // buffer; the entry just keeps the handle for device copies.
    e.buffer = states.front()->buffer;
    host_read_barrier();
    if (!binder.flush()) return refuse(e, "failed to allocate the arena backend buffer.");
    // The entry takes over the cached bindings and the pins, since the graph goes on reading those
    // device copies on later replays.
    e.cached = std::move(binder.cached);
    e.pins = pins.take();
    const size_t slots = size_t(N);
    // Staging is sized once for this batch; the embedding and PLE stages stay empty when the graph
    // lacks that input.
    e.token_stage.assign(slots, 0);
    e.rope_stage.assign(slots, 0);
    e.cache_stage.assign(slots, 0);
    e.argmax_stage.assign(slots, 0);
    e.embedding_stage.assign(e.embeddings ? slots * size_t(H) : 0, 0.0f);
    e.ple_stage.assign(e.ple_in ? slots * size_t(H) : 0, 0.0f);
    e.logits_stage.assign(slots * size_t(c.vocabulary()), 0.0f);
    // Set last, so a build that fails earlier is not taken for a usable arena, and a flush does
    // not read from it.
    e.valid = true;
    return 1;
}

}  // namespace vxg::q4e
