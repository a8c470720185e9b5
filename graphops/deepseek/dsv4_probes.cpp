/*
 * Asks the first backend, by building operator nodes that are never computed, whether it can run
 * the fused hyper-connection operators and flash attention, and stores the answers in the model.
 * The contexts hold descriptions without data. The model's sizes must already be filled in,
 * because the probe shapes use them.
 */
#include "deepseek/dsv4_probes.h"

#include <cstdio>
#include <cstdlib>

#include "ggml-backend.h"

namespace vxg_dsv4 {

namespace {

// A no-allocation context for one probe's descriptions.
struct probe_context {
    ggml_context* ctx;
    probe_context() : ctx(ggml_init({ggml_tensor_overhead() * 16 + 4096, nullptr, true})) {}
    ~probe_context() {
        if (ctx) ggml_free(ctx);
    }
};

}  // namespace

void dsv4_probe_kernels(dsv4_model& m) {
    ggml_backend_t b = m.backends[0];
    {
        probe_context p;
        if (p.ctx && b) {
            ggml_tensor* x = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, m.n_embd, m.n_hc, 1);
            ggml_tensor* w = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, m.n_hc, 1);
            ggml_tensor* comb = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, m.n_hc, m.n_hc, 1);
            ggml_tensor* y = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, m.n_embd, 1);
            ggml_tensor* pre = ggml_dsv4_hc_pre(p.ctx, x, w);
            ggml_tensor* post = ggml_dsv4_hc_post(p.ctx, y, x, w, comb);
            // Both operators have to be supported, since one flag covers the pair.
            m.hc_native = ggml_backend_supports_op(b, pre) && ggml_backend_supports_op(b, post);
        } else {
            m.hc_native = false;
        }
    }
    std::fprintf(stderr, "[dsv4] hyper-connection ops: %s\n",
                 m.hc_native ? "native" : "decomposed (backend has no fused kernel)");

    const char* fa = std::getenv("VX_DSV4_FA");
    // Text that strtol reads as 0, such as "off", also returns here, which leaves flash_attn at
    // its earlier value and prints nothing about it.
    if (fa && std::strtol(fa, nullptr, 10) == 0) return;
    probe_context p;
    m.flash_attn = false;
    if (p.ctx && b) {
        ggml_tensor* q = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F32, m.head_dim, 1, m.n_head, 1);
        ggml_tensor* k = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F16, m.head_dim, 256, 1, 1);
        ggml_tensor* mask = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F16, 256, 1, 1, 1);
        ggml_tensor* node = ggml_flash_attn_ext(p.ctx, q, k, k, mask, 1.0f, 0.0f, 0.0f);
        // Set before asking, so that the answer is for the F32-precision form.
        ggml_prec_set_acc(node, GGML_PREC_F32);
        m.flash_attn = ggml_backend_supports_op(b, node);
    }
    std::fprintf(stderr, "[dsv4] flash attention: %s\n", m.flash_attn ? "on" : "off");
}

}  // namespace vxg_dsv4
