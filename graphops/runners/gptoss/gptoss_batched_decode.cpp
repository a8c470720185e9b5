// The general batched decode: one graph for all sequences in which projections, routing
// and experts run over a matrix of sequences and attention runs per sequence against
// that sequence's own key/value windows.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "runners/gptoss/gptoss_batched_decode.h"
#include "runners/gptoss/gptoss_graph.h"
#include "runners/gptoss/gptoss_kv_windows.h"
#include "runners/gptoss/gptoss_window_mask.h"
#include "runners/shared/graph_context.h"
#include "runtime/attention/attention_alloc.h"
#include "runtime/core/backend.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/core/entry.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/core/handles.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/kv_window.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/core/runtime_state.h"

namespace vxg_gptoss {

namespace {

// Decodes one token per sequence. gob_decode_batched_window holds the window mutex throughout:
// acquire_windows brings the history onto the device, build_graph describes the computation,
// bind_graph attaches weights and windows, and run allocates, uploads, computes and downloads the
// logits. The order is fixed, because window capacities shape the tensors and window tensors need
// their storage before the graph is allocated. The inner steps return 0 with the error already
// recorded, and the count of valid rows is raised only after a successful run.
constexpr const char* kLabel = "GPT-OSS batched decode";
constexpr uint64_t kContextBytes = 67108864;
constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;

std::string msg(const char* tail) { return std::string(kLabel) + ": " + tail; }

// One layer's per-sequence tensors; the layer's own k_win and v_win serve sequence 0.
struct SeqTensors {
    // Entry s of a vector belongs to sequence s, since layer_attention appends in sequence order.
    // The write and copy nodes are kept because build_graph must add them to the graph by hand.
    std::vector<ggml_tensor*> k_win, v_win, k_write, v_write, attn_copy;
};

// rows is the attention length shared by the batch. The window pointers are borrowed and used only
// under kv_mutex. With 3 sequences, layer 1 of sequence 2 sits at 1 * 3 + 2 = 5.
struct WindowState {
    int rows = 0;
    std::vector<KvWindow*> kw, vw;  // layer * n_seqs + sequence
    KvWindow* k(int l, int s, int n) const { return kw[size_t(l) * size_t(n) + size_t(s)]; }
    KvWindow* v(int l, int s, int n) const { return vw[size_t(l) * size_t(n) + size_t(s)]; }
};

struct BatchedGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor *hidden_in = nullptr, *pos_in = nullptr, *out = nullptr, *head = nullptr, *norm = nullptr;
    std::vector<LayerTensors> layers;
    std::vector<SeqTensors> seqs;
};

// Works in three passes: acquire the windows, check their capacities, then upload. A window that
// is too short is thus refused before the upload pass starts.
int acquire_windows(const BatchedArgs& a, WindowState& st) {
    const int n = a.n_seqs;
    st.kw.assign(size_t(a.n_layers) * size_t(n), nullptr);
    st.vw.assign(st.kw.size(), nullptr);
    for (int l = 0; l < a.n_layers; ++l)
        for (int s = 0; s < n; ++s) {
            // A layer descriptor names one cache pair, so a copy is pointed at this sequence's
            // caches and the caller's record stays unchanged.
            VXGgmlGptOssLayerDesc d = a.layers[l];
            d.k_cache = a.k_cache(l, s);
            d.v_cache = a.v_cache(l, s);
            d.cache_rows = a.cache_rows[s];
            const size_t i = size_t(l) * size_t(n) + size_t(s);
            if (!kv_acquire_pair(d, std::min(a.cache_rows[s], st.rows), st.kw[i], st.vw[i]))
                return vxg::fail(msg("failed to acquire a device KV window."));
        }
    // A view of st.rows rows is taken from each window, even for sequences at earlier positions.
    // Positions 2 and 10 need 11 rows in both, so a window of 4 rows fails here.
    for (size_t i = 0; i < st.kw.size(); ++i)
        if (std::min(st.kw[i]->capacity, st.vw[i]->capacity) < st.rows)
            return vxg::fail(msg("KV window smaller than the longest sequence."));
    for (int l = 0; l < a.n_layers; ++l)
        for (int s = 0; s < n; ++s) {
            // The graph itself writes row p, so the history needed is rows 0 to p - 1. With 5
            // valid rows and p = 8 the range passed is 5 to 8; with 9 valid rows it is 8 to 8,
            // which is empty.
            const int64_t p = a.positions[s];
            KvWindow* k = st.k(l, s, n);
            KvWindow* v = st.v(l, s, n);
            kv_upload(k, a.k_cache(l, s), a.cache_rows[s], std::min(k->valid_rows, p), p);
            kv_upload(v, a.v_cache(l, s), a.cache_rows[s], std::min(v->valid_rows, p), p);
        }
    return 1;
}

ggml_tensor* seq_window(ggml_context* ctx, ggml_tensor* own, int s, ggml_type type, const VXGgmlGptOssLayerDesc& l,
                        const KvWindow& w) {
    // The tensor takes the capacity of its own window, because capacity sets the distance from one
    // head to the next and may differ between sequences.
    return s == 0 ? own : ggml_new_tensor_3d(ctx, type, l.head_dim, w.capacity, l.n_kv_heads);
}

// Column s of a [head_dim, heads, n] tensor as [head_dim, heads, 1].
ggml_tensor* column(ggml_context* ctx, ggml_tensor* x, int s) {
    return ggml_view_3d(ctx, x, x->ne[0], x->ne[1], 1, x->nb[1], x->nb[2], size_t(s) * x->nb[2]);
}

// Attention of every sequence of a layer, each against its windows: [Q, n_seqs].
int layer_attention(ggml_context* ctx, const BatchedArgs& a, const WindowState& st, int i, const Qkv& qkv,
                    LayerTensors& t, SeqTensors& seq, ggml_tensor*& attn) {
    const VXGgmlGptOssLayerDesc& l = a.layers[i];
    const int n = a.n_seqs, len = st.rows;
    const auto type = ggml_type(a.layers[0].kv_type);
    const int64_t q_width = int64_t(l.n_heads) * l.head_dim;
    ggml_tensor* q = ggml_cont(ctx, qkv.q);
    // attn has no operation of its own: the copies below fill its columns. ggml therefore sees no
    // dependency from attn to the attention results, and the graph order has to supply it.
    attn = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, q_width, n);
    t.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, len, 1, 1, n);
    t.mask_host.clear();
    std::vector<uint16_t> row;
    for (int s = 0; s < n; ++s) {
        const KvWindow& kw = *st.k(i, s, n);
        const KvWindow& vw = *st.v(i, s, n);
        ggml_tensor* kwin = seq_window(ctx, t.k_win, s, type, l, kw);
        ggml_tensor* vwin = seq_window(ctx, t.v_win, s, type, l, vw);
        seq.k_win.push_back(kwin);
        seq.v_win.push_back(vwin);
        // The window views below do not depend on this node, so it must run before the attention
        // for the token to see its own key.
        seq.k_write.push_back(write_cache_rows(ctx, kwin, as_cache_rows(ctx, column(ctx, qkv.k, s)), a.positions[s]));
        seq.v_write.push_back(write_cache_rows(ctx, vwin, as_cache_rows(ctx, column(ctx, qkv.v, s)), a.positions[s]));
        ggml_tensor* kview =
            vxg::view_kv_cache_window(ctx, kwin, l.head_dim, int32_t(kw.capacity), l.n_kv_heads, 0, len, type, 1, 0);
        ggml_tensor* vview =
            vxg::view_kv_cache_window(ctx, vwin, l.head_dim, int32_t(vw.capacity), l.n_kv_heads, 0, len, type, 1, 0);
        if (!kview || !vview) return vxg::fail(msg("failed to build KV window views."));
        ggml_tensor* mask = ggml_view_4d(ctx, t.mask, len, 1, 1, 1, t.mask->nb[1], t.mask->nb[2], t.mask->nb[3],
                                         size_t(s) * t.mask->nb[3]);
        // ggml's flash attention wants [head_dim, tokens, heads], so the heads axis and the
        // single-token axis swap places.
        ggml_tensor* qs = ggml_permute(ctx, column(ctx, q, s), 0, 2, 1, 3);
        ggml_tensor* o = vxg_flash_attn_ext_guarded(ctx, vxg::active_backend(), kLabel, qs, kview, vview, mask,
                                                    1.0f / std::sqrt(float(l.head_dim)), 0.0f, 0.0f, t.sinks,
                                                    GGML_PREC_F32);
        ggml_tensor* dst = ggml_view_1d(ctx, attn, q_width, size_t(s) * attn->nb[1]);
        seq.attn_copy.push_back(ggml_cpy(ctx, ggml_reshape_1d(ctx, o, q_width), dst));
        // A sliding layer without a usable window length attends like a full one.
        gptoss_fill_window_mask(row, 0, len, a.positions[s], l.sliding != 0 && l.window >= 1, l.window);
        // Rows are appended in sequence order, so sequence s starts at s * len, the same place as
        // its view of t.mask. With len 6, sequence 1 starts at element 6.
        t.mask_host.insert(t.mask_host.end(), row.begin(), row.end());
    }
    return 1;
}

// Node budget for both the context and the graph, which ggml does not grow: 3 sequences and 2
// layers give (3 * 48 + 256) * 2 + 2048 = 2848. More operations per sequence or layer may need
// larger factors.
uint64_t graph_size(const BatchedArgs& a) { return (uint64_t(a.n_seqs) * 48 + 256) * uint64_t(a.n_layers) + 2048; }

int build_graph(ggml_context* ctx, const BatchedArgs& a, const WindowState& st, BatchedGraph& g) {
    const VXGgmlGptOssLayerDesc* L = a.layers;
    const int n = a.n_seqs, hidden = a.hidden_size();
    const auto kv_type = ggml_type(L[0].kv_type);
    g.hidden_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, n);
    g.pos_in = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    g.layers.resize(size_t(a.n_layers));
    g.seqs.resize(size_t(a.n_layers));
    ggml_tensor* x = g.hidden_in;
    for (int i = 0; i < a.n_layers; ++i) {
        const VXGgmlGptOssLayerDesc& l = L[i];
        LayerTensors& t = g.layers[size_t(i)];
        // create_layer_tensors makes the window tensors that sequence 0 uses, hence sequence 0's
        // capacities.
        const LayerBuild b{kv_type, hidden, st.k(i, 0, n)->capacity, st.v(i, 0, n)->capacity, l.n_experts, false};
        if (!create_layer_tensors(ctx, l, b, t)) return vxg::fail(msg("failed to acquire ggml context."));
        const Qkv qkv = attention_inputs(ctx, x, g.pos_in, l, t);
        ggml_tensor* attn = nullptr;
        if (!layer_attention(ctx, a, st, i, qkv, t, g.seqs[size_t(i)], attn)) return 0;
        ggml_tensor* o = ggml_mul_mat(ctx, t.wo, attn);
        if (t.bo) o = ggml_add(ctx, o, t.bo);
        ggml_tensor* h = ggml_add(ctx, x, o);
        const Routing r = route_tokens(ctx, h, l, t, nullptr);
        x = ggml_add(ctx, h, experts_on_device(ctx, r.input, r.ids, r.weights, l, t));
    }
    g.head = ggml_new_tensor_2d(ctx, ggml_type(a.lm_head_type), a.lm_head_ne0, a.lm_head_ne1);
    g.norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
    ggml_tensor* logits = ggml_mul_mat(ctx, g.head, norm_scaled(ctx, x, g.norm, L[0].rms_eps));
    g.out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.vocab, n);
    // The copy lands in g.out, the tensor run downloads. ggml_cpy needs equal element counts, so
    // lm_head_ne1 must match vocab.
    ggml_tensor* copy = ggml_cpy(ctx, logits, g.out);
    ggml_set_output(copy);

    g.graph = ggml_new_graph_custom(ctx, size_t(graph_size(a)), false);
    // Nodes are added layer by layer, and within a sequence both cache writes come before the
    // attention copy. Expanding only the final copy would leave them out, since attn and the
    // windows are leaves; another order could let attention read a row before it is written.
    for (const SeqTensors& seq : g.seqs)
        for (int s = 0; s < n; ++s) {
            ggml_build_forward_expand(g.graph, seq.k_write[size_t(s)]);
            ggml_build_forward_expand(g.graph, seq.v_write[size_t(s)]);
            ggml_build_forward_expand(g.graph, seq.attn_copy[size_t(s)]);
        }
    ggml_build_forward_expand(g.graph, copy);
    return 1;
}

int bind_graph(const BatchedArgs& a, const WindowState& st, BatchedGraph& g, vxg::HostBindContext& bind) {
    const int n = a.n_seqs;
    for (int i = 0; i < a.n_layers; ++i) {
        LayerTensors& t = g.layers[size_t(i)];
        const SeqTensors& seq = g.seqs[size_t(i)];
        const LayerBuild b{ggml_type(a.layers[0].kv_type), a.hidden_size(), 0, 0, 0, false};
        bind_layer_weights(bind, a.layers[i], b, t);
        for (int s = 0; s < n; ++s) {
            LayerTensors placed;
            placed.k_win = seq.k_win[size_t(s)];
            placed.v_win = seq.v_win[size_t(s)];
            if (!place_layer_windows(placed, *st.k(i, s, n), *st.v(i, s, n)))
                return vxg::fail(msg("failed to bind a KV window."));
        }
        // mask_host is rebuilt for each call and belongs to g, which must outlive the upload. Its
        // size is n * len * 2 bytes: 36 for 3 sequences and 6 rows.
        vxg::bind_host_tensor(bind, t.mask, t.mask_host.data(), t.mask_host.size() * sizeof(uint16_t), false,
                              kWeights);
    }
    vxg::bind_host_tensor(bind, g.head, a.lm_head, size_t(a.lm_head_bytes), true, kWeights);
    vxg::bind_host_tensor(bind, g.norm, a.final_norm, size_t(a.hidden_size()) * sizeof(float), true, kWeights);
    return 1;
}

int run(ggml_context* ctx, const BatchedArgs& a, const WindowState& st) {
    BatchedGraph g;
    if (!build_graph(ctx, a, st, g)) return 0;
    vxg::CachePinScope pins;
    vxg::HostBindContext bind;
    if (!bind_graph(a, st, g, bind)) return 0;

    ggml_backend_t backend = vxg::active_backend();
    vxg::BufferHandle buffer;
    if (!allocate_call_graph(ctx, g.graph, backend, buffer)) return vxg::fail(msg("failed to allocate backend buffer."));
    vxg::host_read_barrier();
    if (!vxg::perform_host_uploads(bind)) return vxg::fail(msg("failed to allocate backend buffer."));
    const size_t n = size_t(a.n_seqs);
    // hidden_in and pos_in are not bound to host memory, so they can be filled only after
    // allocation has given them storage.
    ggml_backend_tensor_set(g.hidden_in, a.hidden, 0, n * size_t(a.hidden_size()) * sizeof(float));
    ggml_backend_tensor_set(g.pos_in, a.positions, 0, n * sizeof(int32_t));
    if (vxg::graph_compute_profiled(backend, g.graph, kLabel) != GGML_STATUS_SUCCESS)
        return vxg::fail(msg("graph execution failed."));
    vxg::finalize_compute_with_download(g.out, a.logits, n * size_t(a.vocab) * sizeof(float));
    vxg::host_read_barrier();
    return 1;
}

}  // namespace

// A token at position p needs rows 0 to p, which is p + 1 rows: positions 0, 5 and 2 give 6.
int BatchedArgs::rows() const {
    int r = 0;
    for (int s = 0; s < n_seqs; ++s) r = std::max(r, positions[s] + 1);
    return r;
}

void gob_argmax_rows(const float* logits, int n, int vocab, int* out) {
    for (int s = 0; s < n; ++s) {
        const float* row = logits + size_t(s) * size_t(vocab);
        // With fewer than two entries the answer is token 0 and the logits are not read.
        out[s] = vocab < 2 ? 0 : int(std::max_element(row, row + vocab) - row);
    }
}

int gob_decode_batched_window(const BatchedArgs& a) {
    WindowState st;
    st.rows = a.rows();
    std::lock_guard<std::mutex> lock(kv_mutex());
    GobGuardScope guard;
    if (!acquire_windows(a, st)) return 0;
    const uint64_t bytes = vxg::graph_context_bytes(graph_size(a), kContextBytes);
    vxg::PooledContextHandle pooled;
    if (!pooled.init(bytes)) return vxg::fail(msg("failed to acquire ggml context."));
    // On failure the function leaves before the loop below, so the new rows are not counted as
    // present.
    if (!run(pooled.get(), a, st)) return 0;
    if (a.out_tokens) gob_argmax_rows(static_cast<const float*>(a.logits), a.n_seqs, a.vocab, a.out_tokens);
    const int n = a.n_seqs;
    for (int l = 0; l < a.n_layers; ++l)
        for (int s = 0; s < n; ++s) {
            // The graph wrote row p, so p + 1 rows are valid: position 5 gives 6. The maximum
            // keeps a larger count when an earlier position is decoded again.
            const int64_t rows = int64_t(a.positions[s]) + 1;
            st.k(l, s, n)->valid_rows = std::max(st.k(l, s, n)->valid_rows, rows);
            st.v(l, s, n)->valid_rows = std::max(st.v(l, s, n)->valid_rows, rows);
        }
    return vxg::succeed();
}

}  // namespace vxg_gptoss
