#include "runners/qwen35/qwen35_decode_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "runners/shared/graph_context.h"
#include "runners/qwen35/qwen35_host_experts.h"
#include "runners/qwen35/qwen35_layer_parts.h"
#include "runners/shared/hybrid_graph.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/attention/flash_attn_mask.h"
#include "runtime/bonsai/hadamard_transform.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/kv_window.h"
#include "runtime/memory/buffer_placement.h"
#include "runtime/memory/host_buffer_cache.h"
#include "runtime/ops/ssm_conv.h"

namespace vxg_q35 {

namespace {

constexpr const char* kTag = "Qwen3.5 model decode";
constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;

ggml_tensor* vec(ggml_context* ctx, int64_t n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n); }
ggml_tensor* column(ggml_context* ctx, ggml_tensor* v) { return ggml_reshape_2d(ctx, v, ggml_nelements(v), 1); }
ggml_tensor* matrix(ggml_context* ctx, const void* p, int type, const VXGgmlQwen35Shape& s) {
    return p ? ggml_new_tensor_2d(ctx, ggml_type(type), s.ne0, s.ne1) : nullptr;
}
ggml_tensor* normed(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}
// Elements [first, first + n) of a contiguous tensor as 1-D.
ggml_tensor* part(ggml_context* ctx, ggml_tensor* p, int64_t first, int64_t n) {
    return ggml_view_1d(ctx, p, n, size_t(first) * sizeof(float));
}

struct Builder {
    ggml_context* ctx;
    const Q35DecodeArgs& a;
    const Q35BuildMode& mode;
    Q35DecodeGraph& g;

    // w x in, flattened, times its sidecar scale when the layer has one.
    ggml_tensor* product(Q35LayerTensors& t, ggml_tensor* w, const void* host, ggml_tensor* in, int scale) {
        ggml_tensor* p = q35_scaled_product(ctx, t, w, host, in, scale);
        return ggml_reshape_1d(ctx, p, ggml_nelements(p));
    }

    void create(int l) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = g.layers[size_t(l)];
        t.attn_norm = vec(ctx, a.n_embd);
        t.post_attn_norm = vec(ctx, a.n_embd);
        if (d.kind == 0) {
            t.wq = matrix(ctx, d.wq, d.wq_type, d.wq_shape);
            if (d.has_separate_kv) {
                t.wk = matrix(ctx, d.wk, d.wk_type, d.wk_shape);
                t.wv = matrix(ctx, d.wv, d.wv_type, d.wv_shape);
            }
            t.q_norm = vec(ctx, a.head_dim);
            t.k_norm = vec(ctx, a.head_dim);
            t.wo = matrix(ctx, d.wo, d.wo_type, d.wo_shape);
            const ggml_type kt = ggml_type(a.kv_type);
            if (mode.n_seqs > 0) {
                t.k_cache = ggml_new_tensor_2d(ctx, kt, a.kv_width(), a.kv_rows);
                t.v_cache = ggml_new_tensor_2d(ctx, kt, a.kv_width(), a.kv_rows);
            } else {
                t.k_cache = ggml_new_tensor_3d(ctx, kt, a.head_dim, a.kv_rows, a.n_kv_heads);
                t.v_cache = ggml_new_tensor_3d(ctx, kt, a.head_dim, a.kv_rows, a.n_kv_heads);
            }
            t.cache_bytes = int64_t(ggml_nbytes(t.k_cache));
        } else {
            t.in_qkv = matrix(ctx, d.ssm_in_qkv, d.ssm_in_qkv_type, d.ssm_in_qkv_shape);
            if (d.ssm_in_z) {
                t.in_z = matrix(ctx, d.ssm_in_z, d.ssm_in_z_type, d.ssm_in_z_shape);
                t.in_beta = matrix(ctx, d.ssm_in_beta, d.ssm_in_beta_type, d.ssm_in_beta_shape);
                t.in_alpha = matrix(ctx, d.ssm_in_alpha, d.ssm_in_alpha_type, d.ssm_in_alpha_shape);
            }
            t.conv1d = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.d_conv, a.conv_channels());
            t.dt_bias = vec(ctx, a.n_v_heads);
            t.ssm_a = vec(ctx, a.n_v_heads);
            t.ssm_norm = vec(ctx, a.head_v_dim);
            t.ssm_out = matrix(ctx, d.ssm_out, d.ssm_out_type, d.ssm_out_shape);
            const int64_t seqs = mode.n_seqs > 0 ? mode.n_seqs : 1;
            t.conv_state = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a.d_conv - 1, a.conv_channels(), seqs);
            t.ssm_state = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a.head_v_dim, a.head_v_dim, a.n_v_heads, seqs);
        }
        if (d.is_moe) {
            t.router = matrix(ctx, d.ffn_gate_inp, d.ffn_gate_inp_type, d.ffn_gate_inp_shape);
            if (device_experts(d)) {
                // Host experts are never sharded: the device check copy holds them all.
                const int64_t n_local = d.experts_on_host ? a.n_expert : mode.n_local_experts;
                t.gate_exps = ggml_new_tensor_3d(ctx, ggml_type(d.ffn_gate_exps_type), a.n_embd, a.n_ff_exp, n_local);
                t.up_exps = ggml_new_tensor_3d(ctx, ggml_type(d.ffn_up_exps_type), a.n_embd, a.n_ff_exp, n_local);
                t.down_exps =
                    ggml_new_tensor_3d(ctx, ggml_type(d.ffn_down_exps_type), a.n_ff_exp, a.n_embd, n_local);
            }
            t.gate_sh = matrix(ctx, d.ffn_gate_shexp, d.ffn_gate_shexp_type, d.ffn_gate_shexp_shape);
            t.up_sh = matrix(ctx, d.ffn_up_shexp, d.ffn_up_shexp_type, d.ffn_up_shexp_shape);
            t.down_sh = matrix(ctx, d.ffn_down_shexp, d.ffn_down_shexp_type, d.ffn_down_shexp_shape);
            t.gate_inp_sh = vec(ctx, a.n_embd);
        } else if (d.ffn_gate_up) {
            t.gate_up = matrix(ctx, d.ffn_gate_up, d.ffn_gate_up_type, d.ffn_gate_up_shape);
        } else {
            t.gate = matrix(ctx, d.ffn_gate, d.ffn_gate_type, d.ffn_gate_shape);
            t.up = matrix(ctx, d.ffn_up, d.ffn_up_type, d.ffn_up_shape);
        }
        if (!d.is_moe) t.down = matrix(ctx, d.ffn_down, d.ffn_down_type, d.ffn_down_shape);
        // A scale of exactly 1 adds nothing; the fully fused delta-net projection is never
        // scaled; a scale of a matrix the layer lacks would be a tensor outside the graph.
        const ggml_tensor* scaled[13] = {t.wq,     t.wk,      t.wv,       t.wo,      t.in_z ? t.in_qkv : nullptr,
                                         t.in_z,   t.in_beta, t.in_alpha, t.ssm_out, t.gate_up,
                                         t.gate,   t.up,      t.down};
        if (d.scale2)
            for (int i = 0; i < 13; ++i)
                if (d.scale2[i] != 1.0f && scaled[i]) t.scale[size_t(i)] = vec(ctx, 1);
    }

    // The new rows [head_dim, 1, n_kv_heads] written at row position.
    void write_rows(Q35LayerTensors& t, ggml_tensor* k, ggml_tensor* v) {
        const int type = mode.backend_type;
        if (type == vxg::kBackendCuda || type == vxg::kBackendVulkan) {
            // One set_rows per head into that head's [head_dim, kv_rows] block.
            for (int h = 0; h < a.n_kv_heads; ++h)
                for (bool values : {false, true}) {
                    ggml_tensor* cache = values ? t.v_cache : t.k_cache;
                    ggml_tensor* src = values ? v : k;
                    ggml_tensor* dst = ggml_view_2d(ctx, cache, a.head_dim, a.kv_rows, cache->nb[1],
                                                    size_t(h) * cache->nb[2]);
                    ggml_tensor* row =
                        ggml_view_2d(ctx, src, a.head_dim, 1, src->nb[1], size_t(h) * src->nb[2]);
                    (values ? t.v_writes : t.k_writes).push_back(ggml_set_rows(ctx, dst, row, g.row));
                }
            return;
        }
        if (type == vxg::kBackendMetal && mode.plan_mode) {
            t.k_writes.push_back(ggml_set_rows(ctx, t.k_cache, k, g.row));
            t.v_writes.push_back(ggml_set_rows(ctx, t.v_cache, v, g.row));
            return;
        }
        for (bool values : {false, true}) {
            ggml_tensor* cache = values ? t.v_cache : t.k_cache;
            ggml_tensor* dst = ggml_view_3d(ctx, cache, a.head_dim, 1, a.n_kv_heads, cache->nb[1], cache->nb[2],
                                            size_t(a.position) * cache->nb[1]);
            ggml_tensor* node = ggml_cpy(ctx, values ? v : k, dst);
            (values ? t.v_writes : t.k_writes).push_back(node);
            if (type == vxg::kBackendMetal) g.movable.push_back(node);
        }
    }

    ggml_tensor* attention(int l, ggml_tensor* h) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = g.layers[size_t(l)];
        const int64_t hd = a.head_dim;
        const Q35AttentionInputs in = q35_attention_inputs(ctx, a, l, t, h);
        ggml_tensor *qg = in.qg, *k = in.k, *v = in.v;
        qg = ggml_reshape_3d(ctx, ggml_cont(ctx, qg), hd, 2, a.n_heads);
        ggml_tensor* q = ggml_cont(ctx, ggml_view_2d(ctx, qg, hd, a.n_heads, qg->nb[2], 0));
        ggml_tensor* gate = ggml_cont(ctx, ggml_view_2d(ctx, qg, hd, a.n_heads, qg->nb[2], qg->nb[1]));
        q = normed(ctx, q, t.q_norm, a.eps);
        k = normed(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, k), hd, a.n_kv_heads), t.k_norm, a.eps);
        auto rope = [&](ggml_tensor* x, int64_t heads) {
            return ggml_rope_ext(ctx, ggml_reshape_3d(ctx, x, hd, heads, 1), g.pos, nullptr, a.n_rot, a.rope_mode, 0,
                                 a.freq_base, a.freq_scale, 0.0f, 1.0f, 0.0f, 0.0f);
        };
        q = ggml_permute(ctx, rope(q, a.n_heads), 0, 2, 1, 3);
        k = ggml_cont(ctx, ggml_permute(ctx, rope(k, a.n_kv_heads), 0, 2, 1, 3));
        v = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, v), hd, a.n_kv_heads, 1), 0, 2, 1,
                                        3));
        write_rows(t, k, v);

        ggml_tensor* mask = nullptr;
        if (mode.kept) {
            mask = g.mask;
        } else if ((a.head_dim & ~64) == 512) {
            t.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, mode.window, 1, 1, 1);
            vxg::fill_flash_attn_mask(t.mask_host, mode.window, a.position + 1);
            mask = t.mask;
        }
        const ggml_type kt = ggml_type(a.kv_type);
        ggml_tensor* kw = vxg::view_kv_cache_window(ctx, t.k_cache, a.head_dim, a.kv_rows, a.n_kv_heads, 0,
                                                    mode.window, kt, 1, 0);
        ggml_tensor* vw = vxg::view_kv_cache_window(ctx, t.v_cache, a.head_dim, a.kv_rows, a.n_kv_heads, 0,
                                                    mode.window, kt, 1, 0);
        if (!kw || !vw) {
            vxg::fail("Qwen3.5 model decode: failed to build KV cache views.");
            return nullptr;
        }
        const float scale = 1.0f / std::sqrt(float(hd));
        ggml_tensor* o;
        if (mode.backend_type == vxg::kBackendVulkan) {
            o = vxg_attention_explicit(ctx, q, ggml_cast(ctx, kw, GGML_TYPE_F32), ggml_cast(ctx, vw, GGML_TYPE_F32),
                                       mask, scale, 0.0f, 0.0f, nullptr, 0);
        } else {
            o = vxg::flash_attn_ext_guarded(ctx, kTag, q, kw, vw, mask, scale, 0.0f, 0.0f, nullptr, GGML_PREC_F32);
        }
        o = ggml_reshape_2d(ctx, ggml_cont(ctx, o), hd, a.n_heads);
        o = ggml_mul(ctx, o, ggml_sigmoid(ctx, gate));
        return out_projection(t, t.wo, d.wo, column(ctx, o), kWo);
    }

    // An output projection to [n_embd], recorded for the plan's cross-rank sum.
    ggml_tensor* out_projection(Q35LayerTensors& t, ggml_tensor* w, const void* host, ggml_tensor* in, int scale) {
        ggml_tensor* p = q35_scaled_product(ctx, t, w, host, in, scale);
        ggml_tensor* r = ggml_reshape_1d(ctx, p, a.n_embd);
        if (mode.plan_mode) {
            g.boundary.push_back(p);
            g.cuts.push_back(r);
        }
        return r;
    }

    ggml_tensor* delta_net(int l, ggml_tensor* h) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = g.layers[size_t(l)];
        const int64_t cc = a.conv_channels(), dout = a.delta_out(), nv = a.n_v_heads, nk = a.n_k_heads;
        const int64_t hk = a.head_k_dim, hv = a.head_v_dim;
        const Q35DeltaInputs in = q35_delta_inputs(ctx, a, l, t, h);
        ggml_tensor *qkv = in.qkv, *z = in.z, *beta = in.beta, *alpha = in.alpha;
        beta = ggml_reshape_4d(ctx, ggml_sigmoid(ctx, beta), 1, nv, 1, 1);
        ggml_tensor* gdec = ggml_mul(ctx, ggml_softplus(ctx, ggml_add(ctx, alpha, t.dt_bias)), t.ssm_a);
        gdec = ggml_reshape_4d(ctx, gdec, 1, nv, 1, 1);

        ggml_tensor* c = ggml_concat(ctx, t.conv_state, ggml_cont(ctx, ggml_transpose(ctx, column(ctx, qkv))), 0);
        ggml_tensor* y = vxg::ssm_conv_any(ctx, ggml_reshape_3d(ctx, c, a.d_conv, cc, 1), t.conv1d);
        y = ggml_reshape_1d(ctx, ggml_silu(ctx, y), cc);
        ggml_tensor* tail = ggml_view_2d(ctx, c, a.d_conv - 1, cc, c->nb[1], sizeof(float));
        t.conv_write = ggml_cpy(ctx, tail, t.conv_state);

        ggml_tensor* q = vxg::build_gdn_l2_norm(ctx, ggml_reshape_2d(ctx, part(ctx, y, 0, nk * hk), hk, nk), a.eps);
        ggml_tensor* k =
            vxg::build_gdn_l2_norm(ctx, ggml_reshape_2d(ctx, part(ctx, y, nk * hk, nk * hk), hk, nk), a.eps);
        ggml_tensor* v = ggml_reshape_4d(ctx, ggml_cont(ctx, part(ctx, y, 2 * nk * hk, dout)), hv, nv, 1, 1);
        q = ggml_reshape_4d(ctx, q, hk, nk, 1, 1);
        k = ggml_reshape_4d(ctx, k, hk, nk, 1, 1);
        ggml_tensor* o = ggml_gated_delta_net(ctx, q, k, v, gdec, beta,
                                              ggml_reshape_4d(ctx, t.ssm_state, hv, hv, nv, 1), 1);
        t.gdn_out = o;
        if (q35_state_alias_supplied(d, a)) {
            if (!alias_holds(o)) {
                vxg::fail("Qwen3.5 model decode: Metal GDN state alias contract was supplied but the K=1 result "
                          "geometry is unsupported.");
                return nullptr;
            }
            t.aliased = true;
        } else {
            ggml_tensor* state = ggml_view_3d(ctx, o, hv, hv, nv, size_t(hv) * sizeof(float),
                                              size_t(hv * hv) * sizeof(float), size_t(dout) * sizeof(float));
            t.state_write = ggml_cpy(ctx, state, t.ssm_state);
        }

        ggml_tensor* out = ggml_reshape_2d(ctx, ggml_view_1d(ctx, o, dout, 0), hv, nv);
        out = ggml_mul(ctx, normed(ctx, out, t.ssm_norm, a.eps), ggml_silu(ctx, ggml_reshape_2d(ctx, z, hv, nv)));
        return out_projection(t, t.ssm_out, d.ssm_out, column(ctx, out), kSsmOut);
    }

    // The alias needs Metal outside plan mode, a buffer alignment the output part keeps,
    // and an operator result of exactly [output | one state].
    bool alias_holds(ggml_tensor* o) const {
        if (mode.backend_type != vxg::kBackendMetal || mode.plan_mode) return false;
        const size_t align = ggml_backend_buft_get_alignment(ggml_backend_get_default_buffer_type(vxg::active_backend()));
        const size_t head = size_t(4 * a.delta_out());
        return align != 0 && head % align == 0 && ggml_nbytes(o) == head + size_t(a.delta_state_bytes());
    }

    // Host layers keep device copies of their experts only to check the host's sum.
    bool device_experts(const VXGgmlQwen35LayerDesc& d) const {
        return !d.experts_on_host || mode.n_seqs > 0 || (vxg::host_moe_verify_enabled() && !mode.plan_mode);
    }

    // The routed experts' weighted sum in the graph, in selection order.
    ggml_tensor* device_expert_sum(Q35LayerTensors& t, ggml_tensor* h2, ggml_tensor* sel, ggml_tensor* w) {
        const int64_t k = a.n_expert_used;
        ggml_tensor* x3 = ggml_reshape_3d(ctx, h2, a.n_embd, 1, 1);
        ggml_tensor* gate = ggml_mul_mat_id(ctx, t.gate_exps, x3, sel);
        ggml_tensor* up = ggml_mul_mat_id(ctx, t.up_exps, x3, sel);
        ggml_tensor* e = ggml_mul(ctx, ggml_silu(ctx, gate), up);
        ggml_tensor* dn = ggml_mul(ctx, ggml_mul_mat_id(ctx, t.down_exps, e, sel), w);
        ggml_tensor* sum = ggml_view_2d(ctx, dn, a.n_embd, 1, dn->nb[1], 0);
        for (int64_t i = 1; i < k; ++i)
            sum = ggml_add(ctx, sum, ggml_view_2d(ctx, dn, a.n_embd, 1, dn->nb[1], size_t(i) * dn->nb[1]));
        return ggml_reshape_1d(ctx, k == 1 ? ggml_cont(ctx, sum) : sum, a.n_embd);
    }

    // The routed experts of a host layer: the CPU fills the segment's output between the
    // graph's parts.
    ggml_tensor* host_expert_sum(int l, Q35LayerTensors& t, ggml_tensor* h2, ggml_tensor* sel, ggml_tensor* w) {
        ggml_tensor* reference = t.gate_exps ? device_expert_sum(t, h2, sel, w) : nullptr;
        g.segments.push_back(q35_host_expert_segment(ctx, a, l, h2, sel, w, 1, reference, mode.plan_mode));
        return ggml_reshape_1d(ctx, g.segments.back().output, a.n_embd);
    }

    ggml_tensor* moe(int l, ggml_tensor* h2) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = g.layers[size_t(l)];
        const int64_t k = a.n_expert_used;
        ggml_tensor* logits = vxg::bonsai_mul_mat(ctx, t.router, h2, d.ffn_gate_inp);
        vxg::TopkMoeRouting r = vxg::build_topk_moe_routing(ctx, logits, a.n_expert, k, 1, a.norm_topk != 0);
        ggml_tensor* w = r.weights_3d;
        if (a.expert_weights_scale != 1.0f) w = ggml_scale(ctx, w, a.expert_weights_scale);
        ggml_tensor* sel = r.selected;
        ggml_tensor* sum;
        if (d.experts_on_host) {
            sum = host_expert_sum(l, t, h2, sel, w);
        } else {
            if (g.remap) {
                // Experts of other ranks map to local 0 with weight 0.
                ggml_tensor* keep = ggml_get_rows(ctx, ggml_reshape_3d(ctx, g.keep, 1, a.n_expert, 1), sel);
                w = ggml_mul(ctx, w, ggml_reshape_3d(ctx, keep, 1, k, 1));
                sel = ggml_reshape_2d(ctx, ggml_get_rows(ctx, ggml_reshape_2d(ctx, g.remap, 1, a.n_expert), sel), k,
                                      1);
            }
            sum = device_expert_sum(t, h2, sel, w);
        }

        ggml_tensor* sg = vxg::bonsai_mul_mat(ctx, t.gate_sh, h2, d.ffn_gate_shexp);
        ggml_tensor* su = vxg::bonsai_mul_mat(ctx, t.up_sh, h2, d.ffn_up_shexp);
        ggml_tensor* sh = vxg::bonsai_mul_mat(ctx, t.down_sh, ggml_mul(ctx, ggml_silu(ctx, sg), su), d.ffn_down_shexp);
        sh = ggml_reshape_1d(ctx, sh, a.n_embd);
        ggml_tensor* sgate = ggml_sigmoid(ctx, ggml_mul_mat(ctx, column(ctx, t.gate_inp_sh), h2));
        ggml_tensor* out = ggml_add(ctx, sum, ggml_mul(ctx, sh, sgate));
        // Each rank holds part of the routed sum (its experts) and of the shared expert:
        // the whole block output is what the ranks add up.
        if (mode.plan_mode) {
            g.boundary.push_back(out);
            g.cuts.push_back(out);
        }
        return out;
    }

    ggml_tensor* dense(int l, ggml_tensor* h2) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = g.layers[size_t(l)];
        ggml_tensor* act;
        if (t.gate_up) {
            act = ggml_swiglu(ctx, product(t, t.gate_up, d.ffn_gate_up, h2, kGateUp));
        } else {
            ggml_tensor* gp = product(t, t.gate, d.ffn_gate, h2, kGate);
            ggml_tensor* upp = product(t, t.up, d.ffn_up, h2, kUp);
            act = ggml_mul(ctx, ggml_silu(ctx, gp), upp);
        }
        return out_projection(t, t.down, d.ffn_down, column(ctx, act), kDown);
    }

    int layer(int l, ggml_tensor*& x) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = g.layers[size_t(l)];
        ggml_tensor* h = column(ctx, normed(ctx, x, t.attn_norm, a.eps));
        ggml_tensor* b = d.kind == 0 ? attention(l, h) : delta_net(l, h);
        if (!b) return 0;
        ggml_tensor* r = ggml_add(ctx, x, b);
        ggml_tensor* h2 = column(ctx, normed(ctx, r, t.post_attn_norm, a.eps));
        x = ggml_add(ctx, r, d.is_moe ? moe(l, h2) : dense(l, h2));
        return 1;
    }

    void remap_pair() {
        g.first_expert = mode.plan_mode ? mode.rank_first_expert : 0;
        if (!mode.plan_mode || a.n_expert < 1) return;
        for (int l = 0; l < a.n_layers; ++l) {
            const VXGgmlQwen35LayerDesc& d = a.layer(l);
            if (!d.is_moe || d.experts_on_host) continue;
            g.remap = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, a.n_expert);
            g.keep = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, a.n_expert);
            ggml_set_input(g.remap);
            ggml_set_input(g.keep);
            g.remap_host.assign(size_t(a.n_expert), 0);
            g.keep_host.assign(size_t(a.n_expert), 0.0f);
            for (int e = mode.rank_first_expert; e < mode.rank_first_expert + mode.n_local_experts; ++e) {
                g.remap_host[size_t(e)] = e - mode.rank_first_expert;
                g.keep_host[size_t(e)] = 1.0f;
            }
            return;
        }
    }
};

}  // namespace

int build_q35_decode_graph(ggml_context* ctx, const Q35DecodeArgs& a, const Q35BuildMode& mode, Q35DecodeGraph& g) {
    Builder b{ctx, a, mode, g};
    g.pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_set_input(g.pos);
    const int type = mode.backend_type;
    if (mode.kept && (type != vxg::kBackendMetal || mode.plan_mode)) {
        g.row = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
        ggml_set_input(g.row);
    }
    if (mode.kept) {
        g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, mode.window, 1, 1, 1);
        ggml_set_input(g.mask);
    }
    b.remap_pair();
    g.layers.assign(size_t(a.n_layers), Q35LayerTensors{});
    for (int l = 0; l < a.n_layers; ++l) b.create(l);

    vxg::BonsaiGraphScope scope;
    ggml_tensor* x;
    if (a.token_mode()) {
        g.table = ggml_new_tensor_2d(ctx, ggml_type(a.tok_embd_type), a.tok_embd_ne0, a.tok_embd_rows);
        g.tok = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
        ggml_set_input(g.tok);
        x = ggml_reshape_1d(ctx, vxg::bonsai_get_rows(ctx, g.table, g.tok, a.tok_embd), a.n_embd);
    } else {
        g.x = vec(ctx, a.n_embd);
        ggml_set_input(g.x);
        x = g.x;
    }
    for (int l = 0; l < a.n_layers; ++l)
        if (!b.layer(l, x)) return 0;

    ggml_tensor* result = x;
    if (a.folded()) {
        g.head = ggml_new_tensor_2d(ctx, ggml_type(a.lm_head_type), a.lm_head_ne0, a.lm_head_ne1);
        g.out_norm = vec(ctx, a.n_embd);
        ggml_tensor* z = vxg::bonsai_mul_mat(ctx, g.head, column(ctx, normed(ctx, x, g.out_norm, a.eps)), a.lm_head);
        result = ggml_reshape_1d(ctx, z, a.n_vocab);
    }
    g.out = vec(ctx, a.n_out());
    ggml_tensor* copy = ggml_cpy(ctx, result, g.out);
    ggml_set_output(g.out);

    g.graph = ggml_new_graph_custom(ctx, q35_decode_graph_nodes(a), false);
    for (const Q35LayerTensors& t : g.layers) {
        if (t.conv_write) ggml_build_forward_expand(g.graph, t.conv_write);
        if (t.state_write) ggml_build_forward_expand(g.graph, t.state_write);
        for (ggml_tensor* n : t.k_writes) ggml_build_forward_expand(g.graph, n);
        for (ggml_tensor* n : t.v_writes) ggml_build_forward_expand(g.graph, n);
        const int l = int(&t - g.layers.data());
        for (const vxg::HostMoeSegment& s : g.segments) {
            if (s.layer != l) continue;
            for (ggml_tensor* n : {s.input, s.ids, s.weights, s.reference})
                if (n) ggml_build_forward_expand(g.graph, n);
        }
    }
    ggml_build_forward_expand(g.graph, copy);
    return vxg::host_moe_build_segment_ends(g.graph, g.segments, g.ends, kTag) ? 1 : 0;
}

void create_q35_layer_tensors(ggml_context* ctx, const Q35DecodeArgs& a, const Q35BuildMode& mode, Q35DecodeGraph& g) {
    Builder b{ctx, a, mode, g};
    g.layers.assign(size_t(a.n_layers), Q35LayerTensors{});
    for (int l = 0; l < a.n_layers; ++l) b.create(l);
}

size_t q35_decode_graph_nodes(const Q35DecodeArgs& a) {
    return size_t(a.n_layers) * (160 + size_t(a.layer_extra_nodes())) + 512;
}

size_t q35_context_bytes(size_t nodes, int n_layers, size_t floor) {
    return size_t(vxg::graph_context_bytes(nodes, nodes + 96 * size_t(n_layers) + 1024, floor));
}

void q35_visit_layer_weights(const VXGgmlQwen35LayerDesc& d, const Q35LayerTensors& t,
                             const std::function<void(ggml_tensor*, const void*, uint64_t)>& f) {
    // A count past the tensor (a longer caller buffer) hands on the tensor's bytes only.
    auto sized = [&](ggml_tensor* w, const void* host, uint64_t bytes) {
        if (w) f(w, host, std::min<uint64_t>(bytes, ggml_nbytes(w)));
    };
    auto whole = [&](ggml_tensor* w, const void* host) {
        if (w) f(w, host, 0);
    };
    whole(t.attn_norm, d.attn_norm);
    whole(t.post_attn_norm, d.post_attn_norm);
    sized(t.wq, d.wq, d.wq_shape.bytes);
    sized(t.wk, d.wk, d.wk_shape.bytes);
    sized(t.wv, d.wv, d.wv_shape.bytes);
    sized(t.wo, d.wo, d.wo_shape.bytes);
    whole(t.q_norm, d.q_norm);
    whole(t.k_norm, d.k_norm);
    sized(t.in_qkv, d.ssm_in_qkv, d.ssm_in_qkv_shape.bytes);
    sized(t.in_z, d.ssm_in_z, d.ssm_in_z_shape.bytes);
    sized(t.in_beta, d.ssm_in_beta, d.ssm_in_beta_shape.bytes);
    sized(t.in_alpha, d.ssm_in_alpha, d.ssm_in_alpha_shape.bytes);
    whole(t.conv1d, d.ssm_conv1d);
    whole(t.dt_bias, d.ssm_dt_bias);
    whole(t.ssm_a, d.ssm_a);
    whole(t.ssm_norm, d.ssm_norm);
    sized(t.ssm_out, d.ssm_out, d.ssm_out_shape.bytes);
    sized(t.gate_up, d.ffn_gate_up, d.ffn_gate_up_shape.bytes);
    sized(t.gate, d.ffn_gate, d.ffn_gate_shape.bytes);
    sized(t.up, d.ffn_up, d.ffn_up_shape.bytes);
    sized(t.down, d.ffn_down, d.ffn_down_shape.bytes);
    sized(t.router, d.ffn_gate_inp, d.ffn_gate_inp_shape.bytes);
    sized(t.gate_sh, d.ffn_gate_shexp, d.ffn_gate_shexp_shape.bytes);
    sized(t.up_sh, d.ffn_up_shexp, d.ffn_up_shexp_shape.bytes);
    sized(t.down_sh, d.ffn_down_shexp, d.ffn_down_shexp_shape.bytes);
    whole(t.gate_inp_sh, d.ffn_gate_inp_shexp);
}

void bind_q35_decode_graph(vxg::HostBindContext& bc, const Q35DecodeArgs& a, Q35DecodeGraph& g,
                           bool force_state_upload) {
    auto weight = [&](ggml_tensor* t, const void* host, uint64_t bytes) {
        if (t) vxg::bind_host_tensor(bc, t, host, size_t(bytes), true, kWeights);
    };
    auto whole = [&](ggml_tensor* t, const void* host) {
        if (t) vxg::bind_host_tensor(bc, t, host, ggml_nbytes(t), true, kWeights);
    };
    auto state = [&](ggml_tensor* t, const void* host) {
        if (!t || !host) return;
        vxg::bind_written_cache(bc, t, host, ggml_nbytes(t));
        if (force_state_upload) bc.uploads.push_back({t, host, ggml_nbytes(t)});
    };
    for (int l = 0; l < a.n_layers; ++l) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = g.layers[size_t(l)];
        q35_visit_layer_weights(d, t, [&](ggml_tensor* w, const void* host, uint64_t bytes) {
            if (bytes) weight(w, host, bytes);
            else whole(w, host);
        });
        if (t.k_cache) {
            vxg::bind_written_cache(bc, t.k_cache, d.k_cache, size_t(t.cache_bytes));
            vxg::bind_written_cache(bc, t.v_cache, d.v_cache, size_t(t.cache_bytes));
        }
        if (t.mask)
            vxg::bind_host_tensor(bc, t.mask, t.mask_host.data(), t.mask_host.size() * sizeof(uint16_t), false,
                                  kWeights);
        state(t.conv_state, d.conv_state);
        if (!t.aliased) state(t.ssm_state, d.ssm_state);
        if (t.gate_exps) {
            // A rank of a plan holds its own slice of every expert tensor.
            auto slice = [&](ggml_tensor* e, const void* host) {
                const size_t offset = d.experts_on_host ? 0 : size_t(g.first_expert) * e->nb[2];
                vxg::bind_host_tensor(bc, e, static_cast<const uint8_t*>(host) + offset, ggml_nbytes(e), true,
                                      kWeights);
            };
            slice(t.gate_exps, d.ffn_gate_exps);
            slice(t.up_exps, d.ffn_up_exps);
            slice(t.down_exps, d.ffn_down_exps);
        }
        for (size_t i = 0; i < t.scale.size(); ++i)
            if (t.scale[i]) vxg::bind_host_tensor(bc, t.scale[i], d.scale2 + i, sizeof(float), true, kWeights);
    }
    if (g.head) {
        weight(g.head, a.lm_head, uint64_t(a.lm_head_bytes));
        whole(g.out_norm, a.output_norm);
    }
    if (g.table) weight(g.table, a.tok_embd, uint64_t(a.tok_embd_bytes));
}

bool q35_state_alias_supplied(const VXGgmlQwen35LayerDesc& d, const Q35DecodeArgs& a) {
    if (d.kind == 0 || !d.ssm_state_out || !d.ssm_state) return false;
    const uintptr_t out = reinterpret_cast<uintptr_t>(d.ssm_state_out), head = uintptr_t(4 * a.delta_out());
    return out <= UINTPTR_MAX - head && out + head == reinterpret_cast<uintptr_t>(d.ssm_state);
}

int bind_q35_state_aliases(vxg::HostBindContext& bc, const Q35DecodeArgs& a, Q35DecodeGraph& g,
                           bool force_state_upload) {
    constexpr const char* kUnbound = "Qwen3.5 model decode: failed to bind the Metal GDN result/state alias buffer.";
    const size_t head = size_t(4 * a.delta_out()), state_bytes = size_t(a.delta_state_bytes());
    for (int l = 0; l < a.n_layers; ++l) {
        Q35LayerTensors& t = g.layers[size_t(l)];
        if (!t.aliased) continue;
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        ggml_backend_buffer_t buffer = nullptr;
        void* base = nullptr;
        bool created = false;
        if (!vxg::try_get_cacheable_tensor_buffer(bc.backend, bc.device, t.gdn_out, d.ssm_state_out, head + state_bytes,
                                                  buffer, base, created, GGML_BACKEND_BUFFER_USAGE_COMPUTE) ||
            !buffer || !base)
            return vxg::fail(kUnbound);
        const size_t align = ggml_backend_buffer_get_alignment(buffer);
        if (align == 0 || head % align != 0 || !vxg::place_tensor(buffer, t.gdn_out, base) ||
            !vxg::place_tensor(buffer, t.ssm_state, static_cast<char*>(base) + head)) {
            vxg::invalidate_cached_buffer(d.ssm_state_out);
            return vxg::fail(kUnbound);
        }
        if (created || force_state_upload) bc.uploads.push_back({t.ssm_state, d.ssm_state, state_bytes});
    }
    return 1;
}

}  // namespace vxg_q35
