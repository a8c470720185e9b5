// Time of VXGgml_Qwen35ModelVerifyOwned replaying its kept graph over 8 candidate rows of
// a random hybrid model (delta-net and attention layers, dense and expert feed-forward
// blocks, Q8_0 head), interleaved call by call with the same verification graph built
// once over a buffer of its own, weights uploaded once, whose only per-call work is its
// inputs and the logits download.
// Usage: graphops_bench_qwen35_verify [backend type: 2 CPU (default), 1 Metal] [calls]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/support/paired_timing.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/qwen35/qwen35_verify_graph.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/qwen35_model.h"
#include "testing/qwen35_verify_call.h"

namespace {

// The rows occupy positions 100 to 107, which must stay below the 512 cache rows set in
// geometry().
constexpr int kRows = 8, kPosition = 100;

// Fields not assigned here, such as rope_mode, d_conv, eps and the rope frequencies, keep the
// defaults of Qwen35Geometry, and verify_args() reads them from there.
vxg_test::Qwen35Geometry geometry() {
    vxg_test::Qwen35Geometry g;
    g.n_embd = 1024;
    g.n_heads = 8;
    g.n_kv_heads = 2;
    g.head_dim = 128;
    g.n_rot = 64;
    g.kv_rows = 512;
    g.head_k_dim = g.head_v_dim = 128;
    g.n_k_heads = 4;
    g.n_v_heads = 8;
    g.n_expert = 8;
    g.n_expert_used = 2;
    g.n_ff_exp = 512;
    g.n_ff = 2048;
    g.n_ff_sh = 512;
    g.n_vocab = 8192;
    return g;
}

// The result only borrows its pointers: the model's records, head and norm, and the caller's
// hidden and logits buffers must outlive every use of it.
vxg_q35::Q35VerifyArgs verify_args(vxg_test::Qwen35Model& m, const float* hidden, float* logits) {
    const vxg_test::Qwen35Geometry& g = m.geometry();
    vxg_q35::Q35VerifyArgs va;
    vxg_q35::Q35DecodeArgs& a = va.d;
    a.layers = m.records().data();
    a.n_layers = m.n_layers();
    // The cast only satisfies the non-const field; BareVerify reads through this pointer to upload
    // the rows and does not write to it.
    a.hidden = const_cast<float*>(hidden);
    a.n_embd = g.n_embd;
    a.position = kPosition;
    a.n_heads = g.n_heads;
    a.n_kv_heads = g.n_kv_heads;
    a.head_dim = g.head_dim;
    a.kv_rows = g.kv_rows;
    a.n_rot = g.n_rot;
    a.rope_mode = g.rope_mode;
    a.kv_type = GGML_TYPE_F32;
    a.d_conv = g.d_conv;
    a.head_k_dim = g.head_k_dim;
    a.head_v_dim = g.head_v_dim;
    a.n_k_heads = g.n_k_heads;
    a.n_v_heads = g.n_v_heads;
    a.eps = g.eps;
    a.freq_base = g.freq_base;
    a.freq_scale = g.freq_scale;
    a.n_expert = g.n_expert;
    a.n_expert_used = g.n_expert_used;
    a.n_ff_exp = g.n_ff_exp;
    a.norm_topk = g.norm_topk;
    a.expert_weights_scale = g.expert_weights_scale;
    a.logits = logits;
    a.n_vocab = g.n_vocab;
    a.lm_head = m.lm_head_bytes().data();
    a.lm_head_type = g.lm_head_type;
    a.lm_head_ne0 = g.n_embd;
    a.lm_head_ne1 = g.n_vocab;
    a.lm_head_bytes = int64_t(m.lm_head_bytes().size());
    a.output_norm = m.output_norm().data();
    va.n_rows = kRows;
    // Logits are asked for on every row, so the logits buffer needs 8 x 8192 = 65536 floats.
    va.n_logit_rows = kRows;
    return va;
}

// The verification graph built once, every tensor in one buffer of its own.
class BareVerify {
public:
    // The order is fixed: tensors and graph are declared first, then given memory, and only then
    // filled, because an upload needs a tensor that already has a buffer.
    BareVerify(vxg_test::Qwen35Model& m, const std::vector<float>& hidden, std::vector<float>& logits)
        : va_(verify_args(m, hidden.data(), logits.data())) {
        mode_.backend_type = vxg::g_backend_type.load();
        mode_.persistent = true;
        // The same window goes to the layer tensors and to the mask below, so that their row
        // counts agree.
        mode_.window = vxg_q35::q35_verify_window(kPosition, kRows, m.geometry().kv_rows);
        vxg_q35::Q35BuildMode layers;
        layers.backend_type = mode_.backend_type;
        layers.kept = true;
        layers.window = mode_.window;
        layers.n_local_experts = m.geometry().n_expert;
        // With no_alloc set, the 64 MiB hold only tensor and graph metadata; tensor data gets its
        // memory from the backend buffer.
        ctx_ = ggml_init({size_t(64) << 20, nullptr, true});
        vxg_q35::create_q35_verify_tensors(ctx_, va_, mode_, layers, g_);
        vxg_q35::build_q35_verify_graph(ctx_, va_, mode_, g_);
        // This comes after the graph is built so that intermediate results get memory too. They do
        // not reuse the memory of the weights, which therefore survive from one step to the next.
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, vxg::active_backend());
        const vxg_q35::Q35DecodeArgs& a = va_.d;
        // Counts recurrent layers only, since g_.rec has no entry for attention layers. With kinds
        // 1, 0, 1, layers 0 and 2 would use g_.rec[0] and g_.rec[1].
        size_t rec = 0;
        for (int l = 0; l < a.n_layers; ++l) {
            const VXGgmlQwen35LayerDesc& d = a.layer(l);
            const vxg_q35::Q35LayerTensors& t = g_.w.layers[size_t(l)];
            // One list serves all layer kinds: set() skips a pair when the tensor or the host
            // pointer is null, as for weights a layer does not have.
            for (auto [tensor, host] : std::vector<std::pair<ggml_tensor*, const void*>>{
                     {t.attn_norm, d.attn_norm}, {t.post_attn_norm, d.post_attn_norm}, {t.wq, d.wq}, {t.wk, d.wk},
                     {t.wv, d.wv}, {t.wo, d.wo}, {t.q_norm, d.q_norm}, {t.k_norm, d.k_norm}, {t.k_cache, d.k_cache},
                     {t.v_cache, d.v_cache}, {t.in_qkv, d.ssm_in_qkv}, {t.in_z, d.ssm_in_z},
                     {t.in_beta, d.ssm_in_beta}, {t.in_alpha, d.ssm_in_alpha}, {t.conv1d, d.ssm_conv1d},
                     {t.dt_bias, d.ssm_dt_bias}, {t.ssm_a, d.ssm_a}, {t.ssm_norm, d.ssm_norm},
                     {t.ssm_out, d.ssm_out}, {t.gate_up, d.ffn_gate_up}, {t.gate, d.ffn_gate}, {t.up, d.ffn_up},
                     {t.down, d.ffn_down}, {t.router, d.ffn_gate_inp}, {t.gate_exps, d.ffn_gate_exps},
                     {t.up_exps, d.ffn_up_exps}, {t.down_exps, d.ffn_down_exps}, {t.gate_sh, d.ffn_gate_shexp},
                     {t.up_sh, d.ffn_up_shexp}, {t.down_sh, d.ffn_down_shexp}, {t.gate_inp_sh, d.ffn_gate_inp_shexp}})
                set(tensor, host);
            // Scale tensor i is filled from scale2 + i. Without scale2 a null is passed, which
            // set() skips, so no offset is added to a null pointer.
            for (size_t i = 0; i < t.scale.size(); ++i) set(t.scale[i], d.scale2 ? d.scale2 + i : nullptr);
            if (d.kind != 0) {
                set(g_.rec[rec].live_conv, d.conv_state);
                set(g_.rec[rec].live_state, d.ssm_state);
                ++rec;
            }
        }
        set(g_.w.head, a.lm_head);
        set(g_.w.out_norm, a.output_norm);
        // The position is the same in every call, so positions, cache rows and mask are uploaded
        // once here. The element widths matter, because set() copies as many bytes as the tensor
        // holds.
        std::vector<int32_t> pos(kRows);
        std::vector<int64_t> rows(kRows);
        for (int i = 0; i < kRows; ++i) {
            pos[size_t(i)] = kPosition + i;
            rows[size_t(i)] = kPosition + i;
        }
        set(g_.pos, pos.data());
        set(g_.row, rows.data());
        std::vector<uint16_t> mask;
        vxg_q35::fill_verify_causal_mask(mask, mode_.window, kRows, kPosition);
        set(g_.mask, mask.data());
    }
    // Only the buffer and the context belong to this object; the host memory behind va_ stays with
    // the caller.
    ~BareVerify() {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }

    // Uploads the hidden rows, runs the graph and downloads the logits. If the compute fails it
    // returns before the download, leaving the logits buffer as it was.
    bool step() {
        set(g_.x, va_.d.hidden);
        if (ggml_backend_graph_compute(vxg::active_backend(), g_.graph) != GGML_STATUS_SUCCESS) return false;
        ggml_backend_tensor_get(g_.logits, va_.d.logits, 0, ggml_nbytes(g_.logits));
        return true;
    }

private:
    // The size comes from the tensor, so host must provide at least ggml_nbytes(t) bytes.
    static void set(ggml_tensor* t, const void* host) {
        if (t && host) ggml_backend_tensor_set(t, host, 0, ggml_nbytes(t));
    }
    vxg_q35::Q35VerifyArgs va_;
    vxg_q35::Q35VerifyMode mode_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    vxg_q35::Q35VerifyGraph g_;
};

}  // namespace

int main(int argc, char** argv) {
    const int type = argc > 1 ? std::atoi(argv[1]) : 2;
    // atoi gives 0 for text that is not a number, so such an argument runs 1 call; 5000 is cut to
    // 1000.
    const int calls = std::clamp(argc > 2 ? std::atoi(argv[2]) : 32, 1, 1000);
    // Must precede BareVerify, whose constructor reads the global backend type and allocates on
    // the active backend.
    if (!vxg::ensure_backend(type)) {
        std::fprintf(stderr, "no backend of type %d: %s\n", type, VXGgml_GetLastError());
        return 1;
    }
    vxg_test::Qwen35Model m(geometry(), vxg_test::qwen35_default_layers(), 1);
    vxg_test::Qwen35StateOut out;
    vxg_test::qwen35_route_state_out(m, out);
    // Position, row count and hidden rows match those given to BareVerify, so both sides verify
    // the same input.
    vxg_test::Qwen35VerifyCall c;
    c.position = kPosition;
    c.n_rows = kRows;
    c.hidden = vxg_test::qwen35_verify_rows(m.geometry(), kRows, 0);
    // Declared before bare, which keeps raw pointers to this buffer and to c.hidden; neither may
    // be resized while bare is in use.
    std::vector<float> logits(size_t(kRows) * size_t(m.geometry().n_vocab));
    BareVerify bare(m, c.hidden, logits);
    const vxg_bench::PairedTiming t =
        vxg_bench::time_pairs(calls, [&] { return vxg_test::qwen35_verify(m, c) == 1; }, [&] { return bare.step(); });
    if (!t.ok) {
        std::fprintf(stderr, "verify failed: %s\n", VXGgml_GetLastError());
        return 1;
    }
    vxg_bench::print_row("Qwen 3.5 kept verify, 8 rows (per call)", type, t);
    // Comes after the last timed call, because releasing the kept graphs earlier would make the
    // library build them again inside the timing.
    VXGgml_Qwen35ReleaseVerifyTpGraphs();
    return 0;
}
