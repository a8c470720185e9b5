// One-row decode time of VXGgml_TarnSableModelForward over a random model (ring and
// global layers, the embedding and head in the graph), interleaved token by token with
// the same graph built once over a buffer of its own, weights uploaded once, whose only
// per-token work is its inputs and masks. Also the weight bytes a token reads against
// the machine's read bandwidth, the floor of any one-row decode.
// Usage: graphops_bench_tarn_sable_forward [backend type: 2 CPU (default), 1 Metal] [tokens]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/support/paired_timing.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/tarn_sable/tarn_sable_args.h"
#include "runners/tarn_sable/tarn_sable_graph.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/tarn_sable_model.h"

namespace {

using vxg_tarn_sable::TqsForwardArgs;
using vxg_tarn_sable::TqsMatrix;

// Both models in main are built from this one spec, so the two sides do the same amount of work.
// The window of 256 also covers every position main can reach.
vxg_test::TqsSpec bench_spec() {
    vxg_test::TqsSpec s;
    s.embd = 1024;
    s.heads = 8;
    s.kv_heads = 2;
    s.head_dim = 128;
    s.ffn = 3072;
    s.vocab = 8192;
    s.table_rows = 8192;
    s.ring = {1, 0, 1, 0};
    s.kv_capacity = 1024;
    s.ring_capacity = 512;
    s.window = 256;
    // 1 is ggml's F16.
    s.kv_type = 1;
    return s;
}

// Regroups the test model's flat arguments into the runner's struct. The initializer is
// positional, so its order has to follow the fields of TqsForwardArgs. The index given to m is the
// matrix's slot in the type, shape and size arrays, and weight_bytes walks the same seven slots.
// Per-layer pointer tables are borrowed, so a has to stay alive while the result is in use.
TqsForwardArgs forward_args(const vxg_test::TqsArgs& a) {
    auto m = [&](size_t i, const void* const* p) { return TqsMatrix{p, a.type[i], a.ne0[i], a.ne1[i], a.bytes[i]}; };
    return TqsForwardArgs{a.hidden, a.n_embd, a.n_rows, a.n_layers, a.attn_norm, m(0, a.wq), m(1, a.wk),
                          m(2, a.wv), a.eps, a.post_eps, a.rope_base, a.rope_scale, a.attn_scale, a.logit_scale,
                          a.softcap, m(3, a.attn_gate), a.q_norm, a.k_norm, m(4, a.wo), a.post_attn, a.ffn_norm,
                          m(5, a.gate_up), m(6, a.down), a.post_ffn, a.k_caches, a.v_caches, a.swa, a.n_heads,
                          a.n_kv_heads, a.head_dim, a.kv_capacity, a.ring_capacity, a.n_past, a.window, a.kv_type,
                          a.logits, a.n_vocab,
                          {a.output, a.output_type, a.output_ne0, a.output_ne1, a.output_bytes}, a.output_norm,
                          a.capture, a.capture_layers, a.n_capture,
                          {a.table, a.table_type, a.table_ne0, a.table_ne1, a.table_bytes}, a.tokens, a.logits_all,
                          a.tp_degree, a.plan_out};
}

// Counts the head and seven matrices per layer. The norms are left out as tiny, and the embedding
// table because a one-row decode looks up a single row of it.
int64_t weight_bytes(const vxg_test::TqsArgs& a) {
    int64_t n = a.output_bytes;
    for (size_t i = 0; i < 7; ++i)
        for (int l = 0; l < a.n_layers; ++l) n += a.bytes[i][l];
    return n;
}

// The same graph over a buffer of its own with its weights uploaded once.
class BareForward {
public:
    // Needs a running backend, since both the windows and the buffer depend on it. The arguments
    // serve only to shape the graph and upload the weights; later calls hand step their own.
    explicit BareForward(const TqsForwardArgs& a) {
        w_ = vxg_tarn_sable::tqs_windows(a, vxg::g_backend_type.load());
        // The last field is no_alloc: the context holds tensor descriptions only, and the data
        // gets its memory from the backend buffer below, once the graph is complete.
        ctx_ = ggml_init({size_t(64) << 20, nullptr, true});
        vxg_tarn_sable::build_tqs_graph(ctx_, a, w_, false, false, g_);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, vxg::active_backend());
        // Zeroes whatever no upload fills, so it has to come before the uploads, which it would
        // erase.
        ggml_backend_buffer_clear(buffer_, 0);
        const size_t e = size_t(a.n_embd) * 4, hd = size_t(a.head_dim) * 4;
        for (int l = 0; l < a.n_layers; ++l) {
            const vxg_tarn_sable::TqsLayer& t = g_.layers[size_t(l)];
            const TqsMatrix* mats[] = {&a.wq, &a.wk, &a.wv, &a.attn_gate, &a.wo, &a.ffn_gate_up, &a.ffn_down};
            ggml_tensor* ts[] = {t.wq, t.wk, t.wv, t.attn_gate, t.wo, t.gate_up, t.down};
            // mats and ts list the matrices in the same order, and the pairing by index depends on
            // that. The size comes from the graph's tensor, so the source must hold at least that
            // many bytes.
            for (int i = 0; i < 7; ++i) ggml_backend_tensor_set(ts[i], mats[i]->ptr[l], 0, ggml_nbytes(ts[i]));
            ggml_backend_tensor_set(t.attn_norm, a.attn_norm[l], 0, e);
            ggml_backend_tensor_set(t.post_attn, a.attn_post_norm[l], 0, e);
            ggml_backend_tensor_set(t.ffn_norm, a.ffn_norm[l], 0, e);
            ggml_backend_tensor_set(t.post_ffn, a.ffn_post_norm[l], 0, e);
            ggml_backend_tensor_set(t.q_norm, a.attn_q_norm[l], 0, hd);
            ggml_backend_tensor_set(t.k_norm, a.attn_k_norm[l], 0, hd);
        }
        ggml_backend_tensor_set(g_.head, a.output.ptr, 0, ggml_nbytes(g_.head));
        ggml_backend_tensor_set(g_.out_norm, a.output_norm, 0, e);
        ggml_backend_tensor_set(g_.table, a.tok_embd.ptr, 0, ggml_nbytes(g_.table));
    }
    // The context owns no tensor data, so the buffer needs a call of its own.
    ~BareForward() {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }

    // Decodes one row with the kept graph: write the inputs and masks, compute, read the logits
    // back. The masks are refilled on each call because the visible rows change with the position,
    // while their layout stays that of w_. A false return makes time_pairs stop.
    bool step(const TqsForwardArgs& a) {
        vxg_tarn_sable::set_tqs_row_inputs(a, g_.input, g_.positions, g_.write_rows, g_.ring_write_rows, false);
        vxg_tarn_sable::fill_tqs_global_mask(global_, a, w_);
        vxg_tarn_sable::fill_tqs_call_ring_mask(ring_, a, w_);
        // The graph may have been built without one of the masks, so each is checked. The elements
        // are 16 bits wide, hence two bytes apiece.
        if (g_.global_mask) ggml_backend_tensor_set(g_.global_mask, global_.data(), 0, global_.size() * 2);
        if (g_.ring_mask) ggml_backend_tensor_set(g_.ring_mask, ring_.data(), 0, ring_.size() * 2);
        if (ggml_backend_graph_compute(vxg::active_backend(), g_.graph) != GGML_STATUS_SUCCESS) return false;
        // The copy back is part of the timed step; a.logits must have room for the whole output
        // tensor.
        ggml_backend_tensor_get(g_.output, a.logits, 0, ggml_nbytes(g_.output));
        return true;
    }

private:
    // Set once from the first call's arguments and reused for every mask, so that the masks keep
    // fitting the tensors the graph was built with.
    vxg_tarn_sable::TqsWindows w_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    vxg_tarn_sable::TqsGraph g_;
    std::vector<uint16_t> global_, ring_;
};

}  // namespace

int main(int argc, char** argv) {
    const int type = argc > 1 ? std::atoi(argv[1]) : 2;
    // The cap keeps positions below 256 with the extra runs counted: 200 pairs take 1 warm-up, 200
    // timed runs and 50 after the probe passes, 251 per side. The default of 32 takes 41. Text
    // that is no number reads as 0 and becomes 1.
    const int tokens = std::clamp(argc > 2 ? std::atoi(argv[2]) : 32, 1, 200);
    // Has to come before BareForward, which allocates on the active backend.
    if (!vxg::ensure_backend(type)) {
        std::fprintf(stderr, "no backend of type %d: %s\n", type, VXGgml_GetLastError());
        return 1;
    }
    vxg_test::TqsModel lib_model(bench_spec()), bare_model(bench_spec());
    const std::vector<int> tok = lib_model.tokens(256, 1);
    std::vector<float> logits(size_t(bench_spec().vocab));
    // Both decode the same positions in turn, each into caches of its own; positions stay
    // below 256 so the kept graph is replayed throughout.
    int p_lib = 0, p_bare = 0;
    // Describes one row at position 0. It gives the bare graph its shape and weights, and is kept
    // for the byte count in the last row printed.
    vxg_test::TqsArgs first = bare_model.args(0, 1, tok.data(), nullptr, logits.data());
    BareForward bare(forward_args(first));
    vxg_bench::BandwidthProbe probe(vxg_bench::compute_threads());
    // The library goes first and the bare graph second, since the ratio is the first over the
    // second. Each callback moves its own position on at every call, untimed runs included, so
    // both sides have decoded the same tokens whenever a pair starts. They can share logits
    // because they never run at once.
    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        tokens,
        [&] {
            const vxg_test::TqsArgs a = lib_model.args(p_lib, 1, tok.data() + p_lib, nullptr, logits.data());
            ++p_lib;
            return a.invoke() == 1;
        },
        [&] {
            const vxg_test::TqsArgs a = bare_model.args(p_bare, 1, tok.data() + p_bare, nullptr, logits.data());
            ++p_bare;
            return bare.step(forward_args(a));
        },
        &probe);
    if (!t.ok) {
        std::fprintf(stderr, "forward failed: %s\n", VXGgml_GetLastError());
        return 1;
    }
    vxg_bench::print_row("Tarn-Sable forward, one-row replay (per token)", type, t,
                         vxg_bench::bandwidth_note(double(weight_bytes(first)), t));
    return 0;
}
