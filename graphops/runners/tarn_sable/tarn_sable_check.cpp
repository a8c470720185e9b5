// What the forward refuses before anything is bound: ggml would abort on it, or a view
// would reach past caller memory, or the result would be plainly wrong.
#include <algorithm>

#include "runners/shared/layer_kv_graph.h"
#include "runners/tarn_sable/tarn_sable_args.h"
#include "runtime/core/runtime_state.h"
#include "runtime/tensor_parallel/tp_setup.h"

namespace vxg_tarn_sable {

namespace {

constexpr const char* kInvalid = "Tarn-Sable forward: invalid arguments.";

// The array itself is tested before its entries are read.
bool all_set(const void* const* p, int n) {
    if (!p) return false;
    for (int l = 0; l < n; ++l)
        if (!p[l]) return false;
    return true;
}

// Lets arrays of float or void pointers use the check above. The inner call picks the non-template
// overload, which wins on an equal match, so it does not recurse.
template <class T>
bool all_set(T* const* p, int n) {
    return all_set(reinterpret_cast<const void* const*>(p), n);
}

bool matrices_fit(const TqsMatrix& m, int n_layers, int64_t ne0, int64_t ne1) {
    // The arrays and their entries are checked first because at(l) indexes all five arrays without
    // a test.
    if (!m.present() || !all_set(m.ptr, n_layers)) return false;
    for (int l = 0; l < n_layers; ++l)
        if (!vxg::layer_weight_fits(m.at(l), ne0, ne1)) return false;
    return true;
}

bool layers_fit(const TqsForwardArgs& a) {
    const int L = a.n_layers;
    for (const float* const* v : {a.attn_norm, a.attn_q_norm, a.attn_k_norm, a.attn_post_norm, a.ffn_norm,
                                  a.ffn_post_norm})
        if (!all_set(v, L)) return false;
    if (!all_set(a.k_caches, L) || !all_set(a.v_caches, L)) return false;
    // Widening before the multiplication keeps the head widths from overflowing int. Weights are
    // given as input width by output width, so wq is e x qw and wo is qw x e.
    const int64_t e = a.n_embd, qw = int64_t(a.n_heads) * a.head_dim, kvw = int64_t(a.n_kv_heads) * a.head_dim;
    if (!matrices_fit(a.wq, L, e, qw) || !matrices_fit(a.wk, L, e, kvw) || !matrices_fit(a.wv, L, e, kvw) ||
        !matrices_fit(a.attn_gate, L, e, qw) || !matrices_fit(a.wo, L, qw, e))
        return false;
    if (!a.ffn_gate_up.present() || !a.ffn_down.present()) return false;
    for (int l = 0; l < L; ++l) {
        // The feed-forward width is taken from the weight and may differ by layer. ffn_gate_up has
        // f2 rows and ffn_down takes half as many inputs, so f2 must be even: 4096 rows go with a
        // down matrix of 2048 x e.
        const int64_t f2 = a.ffn_gate_up.ne1[l];
        if (f2 < 2 || f2 % 2 != 0) return false;
        if (!vxg::layer_weight_fits(a.ffn_gate_up.at(l), e, f2) ||
            !vxg::layer_weight_fits(a.ffn_down.at(l), f2 / 2, e))
            return false;
    }
    return true;
}

bool shape_fits(const TqsForwardArgs& a) {
    // The cache sizes below read each layer's ring flag.
    if (!a.swa_layers) return false;
    // n_kv_heads is known to be positive before it is used as a divisor.
    if (a.n_past < 0 || a.head_dim < 1 || a.n_heads < 1 || a.n_kv_heads < 1 || a.n_heads % a.n_kv_heads != 0)
        return false;
    if (!vxg::layer_kv_type_supported(a.kv_type) || a.kv_capacity < 1) return false;
    // Sizes are checked per layer because ring layers may have ring_capacity rows and the others
    // kv_capacity. An overflow comes back as -1 and is refused here.
    for (int l = 0; l < a.n_layers; ++l)
        if (vxg::layer_kv_bytes(a.kv_type, a.head_dim, a.cache_rows(l), a.n_kv_heads) <= 0) return false;
    return true;
}

bool stages_fit(const TqsForwardArgs& a) {
    if (a.head_in_graph() && !vxg::layer_weight_fits(a.output.weight(), a.n_embd, a.n_vocab)) return false;
    // Token ids are read only when the graph does the embedding; each must then name a row of the
    // table.
    if (!a.embed_in_graph()) return true;
    const int64_t rows = a.tok_embd.ne1;
    if (rows < 1 || !vxg::layer_weight_fits(a.tok_embd.weight(), a.n_embd, rows)) return false;
    for (int j = 0; j < a.n_rows; ++j)
        if (a.token_ids[j] < 0 || a.token_ids[j] >= rows) return false;
    return true;
}

// A call whose rows wrap a ring onto slots its own earlier rows still attend to.
bool ring_overrun(const TqsForwardArgs& a) {
    if (a.ring_capacity < 1 || a.sliding_window < 1) return false;
    bool any_ring = false;
    for (int l = 0; l < a.n_layers; ++l) any_ring = any_ring || a.ring(l);
    if (!any_ring) return false;
    const int64_t total = int64_t(a.n_past) + a.n_rows;
    // Both conditions must hold: the sequence passes the ring's end, and the new rows plus the
    // window exceed its size. With a ring of 16, a window of 6 and n_past 10, 11 rows are refused
    // (21 > 16 and 17 > 16), while 10 rows pass because 10 + 6 is just 16.
    return total > a.ring_capacity && int64_t(a.n_rows) + a.sliding_window > a.ring_capacity;
}

}  // namespace

bool tqs_plan_mode(const TqsForwardArgs& a) {
    return a.plan_out && (a.tp_degree >= 2 || vxg::g_tp_global_degree.load() >= 2);
}

// For n >= 0: 1 and 256 give 256, 257 gives 512.
int64_t round_up_256(int64_t n) { return (n + 255) / 256 * 256; }

TqsWindows tqs_windows(const TqsForwardArgs& a, int backend_type) {
    TqsWindows w;
    const int64_t total = int64_t(a.n_past) + a.n_rows;
    // Rounding changes the length only once per 256 positions, so successive short calls can match
    // the same kept graph, whose shape includes this length.
    w.global_len = int(std::min<int64_t>(round_up_256(total), a.kv_capacity));
    const int64_t rr = a.ring_capacity >= 1 ? a.ring_capacity : a.kv_capacity;
    w.ring_start = 0;
    w.ring_len = int(std::min<int64_t>(round_up_256(total), rr));
    if (a.sliding_window >= 1 && a.sliding_window < total) {
        // The first new row sees back to n_past - window + 1, and the start is rounded down to a
        // block so that this position stays inside. With n_past 5000 and window 4096 that is 905,
        // giving start 768; one new row leaves 4233 positions, rounded up to 4352.
        const int64_t b = std::max<int64_t>(0, int64_t(a.n_past) - a.sliding_window + 1) / 256 * 256;
        w.ring_start = int(b);
        w.ring_len = int(std::min<int64_t>(round_up_256(total - b), rr - b));
    }
    const bool gpu = backend_type == vxg::kBackendCuda || backend_type == vxg::kBackendVulkan;
    // Once the total passes the ring's capacity, slots no longer follow position order, so the
    // whole ring is read from slot 0. CUDA and Vulkan do so from the first call, which keeps the
    // ring length constant. This replaces the window computed above.
    if (a.ring_capacity >= 1 && (gpu || total > a.ring_capacity)) {
        w.ring_mode = true;
        w.ring_start = 0;
        w.ring_len = a.ring_capacity;
    }
    return w;
}

const char* tqs_forward_refusal(const TqsForwardArgs& a, bool plan_mode, int rank) {
    if (a.n_embd < 1 || a.n_rows < 1 || a.n_layers < 1) return kInvalid;
    // Ranks other than 0 in a plan bind no downloads, so they need no logits pointer.
    const bool outputs_elsewhere = a.logits || (plan_mode && rank != 0);
    if (!a.hidden && !(a.tok_embd.ptr && a.token_ids && outputs_elsewhere))
        return "Tarn-Sable forward: hidden_data is required unless the input and output stages are both in-graph.";
    if (int64_t(a.n_past) + a.n_rows > a.kv_capacity)
        return "Tarn-Sable forward: sequence exceeds the KV cache capacity.";
    // The order matters: shape_fits checks swa_layers and the head counts, which the later checks
    // use.
    if (!shape_fits(a) || !layers_fit(a) || !stages_fit(a) || ring_overrun(a)) return kInvalid;
    // Without the embedding stage the rows come from hidden_data.
    if (!a.hidden && !a.embed_in_graph()) return kInvalid;
    // Without the head the output goes to hidden_data (rank 0 of a plan included).
    if (!a.hidden && !a.head_in_graph() && !(plan_mode && rank != 0)) return kInvalid;
    return nullptr;
}

}  // namespace vxg_tarn_sable
