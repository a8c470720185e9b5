// Hyper-connection mixing of the glm5next residual streams: the pre weights collapse the
// streams into one sublayer input, the post weights and the combination matrix spread the
// sublayer output back. The fused operators serve when the backend has them; otherwise the
// same values come from plain products over a stream-major copy of the streams.
#include "deepseek/ops/dsv4_graph_ops.h"
#include "glm/glm_graph_builder.h"

namespace vxg_glm {

ggml_tensor* graph_builder::hc_streams_first(ggml_tensor* streams) {
    auto it = stream_memo.find(streams);
    if (it != stream_memo.end()) return it->second;
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, streams, 1, 0, 2, 3));
    stream_memo.emplace(streams, t);
    return t;
}

ggml_tensor* graph_builder::build_hc_pre(ggml_tensor* streams, ggml_tensor* fn, ggml_tensor* scale,
                                         ggml_tensor* base, ggml_tensor** post, ggml_tensor** comb) {
    const glm_hparams& hp = model.hparams;
    const int64_t hc = hp.n_hc, E = hp.n_embd, T = streams->ne[2];
    ggml_tensor* flat = ggml_rms_norm(ctx, ggml_reshape_2d(ctx, streams, hc * E, T), hp.rms_eps);
    ggml_tensor* mixes = decode_mul_mat(ctx, fn, flat);  // [hc * (hc + 2), T]
    const size_t es = ggml_element_size(mixes);
    auto gate = [&](int64_t at, int which) {
        ggml_tensor* m = ggml_view_2d(ctx, mixes, hc, T, mixes->nb[1], size_t(at) * es);
        ggml_tensor* s = ggml_view_1d(ctx, scale, 1, size_t(which) * ggml_element_size(scale));
        ggml_tensor* b = ggml_view_1d(ctx, base, hc, size_t(at) * ggml_element_size(base));
        return ggml_sigmoid(ctx, ggml_add(ctx, ggml_mul(ctx, m, s), b));
    };
    ggml_tensor* pre = ggml_scale_bias(ctx, gate(0, 0), 1.0f, hp.hc_eps);
    *post = ggml_scale(ctx, gate(hc, 1), 2.0f);
    *comb = vxg_dsv4::hc_comb(ctx, mixes, scale, base, hp.hc_sinkhorn_iters, hp.hc_eps);
    if (model.hc_native) return vxg_dsv4::hc_pre(ctx, streams, pre);
    ggml_tensor* y = ggml_mul_mat(ctx, hc_streams_first(streams), ggml_reshape_3d(ctx, pre, hc, 1, T));
    return ggml_reshape_2d(ctx, y, E, T);
}

ggml_tensor* graph_builder::build_hc_post(ggml_tensor* y, ggml_tensor* streams, ggml_tensor* post,
                                          ggml_tensor* comb) {
    if (model.hc_native) return vxg_dsv4::hc_post(ctx, y, streams, post, comb);
    const int64_t hc = model.hparams.n_hc, E = model.hparams.n_embd, T = streams->ne[2];
    ggml_tensor* spread = ggml_mul_mat(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, y), 1, E, T),
                                       ggml_reshape_3d(ctx, post, 1, hc, T));  // [E, hc, T]
    ggml_tensor* mixed = ggml_mul_mat(ctx, hc_streams_first(streams), ggml_cont(ctx, ggml_permute(ctx, comb, 1, 0, 2, 3)));
    return ggml_add(ctx, spread, mixed);
}

}  // namespace vxg_glm
