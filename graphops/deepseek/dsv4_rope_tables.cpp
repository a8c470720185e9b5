/*
 * Builds tables of cosine and sine for each position and puts them on the compute devices, one
 * table for raw and one for compressed caches. The tensors are created first in the cache
 * contexts, the host tables are computed on the CPU backend, and the upload fills those tensors
 * that have a buffer by then.
 */
#include "deepseek/dsv4_rope_tables.h"

#include <cmath>
#include <cstring>

#include "ggml-backend.h"
#include "runtime/graph/compute.h"

namespace vxg_dsv4 {

void dsv4_create_rope_tensors(dsv4_model& m) {
    for (int i = 0; i < m.n_dev; ++i) {
        ggml_context* ctx = m.cache_ctx[size_t(i)];
        m.rope_tab_raw[size_t(i)] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m.n_rot, m.n_ctx);
        m.rope_tab_comp[size_t(i)] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m.n_rot, m.n_ctx);
        ggml_format_name(m.rope_tab_raw[size_t(i)], "rope_tab_%s.%d", "raw", i);
        ggml_format_name(m.rope_tab_comp[size_t(i)], "rope_tab_%s.%d", "comp", i);
    }
}

bool dsv4_build_rope_table_host(const dsv4_model& m, bool compressed, std::vector<float>& out) {
    ggml_backend_t cpu = m.n_dev >= 0 && m.n_dev < kMaxBackendIndices ? m.backends[size_t(m.n_dev)] : nullptr;
    if (!cpu || m.n_rot < 1 || m.n_ctx < 1) return false;
    const float base = compressed ? m.compress_rope_freq_base : m.rope_freq_base;
    const float freq_scale = compressed ? m.rope_freq_scale : 1.0f;
    const float ext = compressed ? m.yarn_ext_factor : 0.0f;
    // ggml's rotary code multiplies by 1 + 0.1 · ln(1 / freq_scale) when the extension factor is
    // non-zero. This inverse cancels it, so the table holds plain cosines and sines. For a scale
    // of 1/16 it is 1 / 1.277, about 0.783.
    const float attn = ext == 0.0f ? 1.0f : 1.0f / (1.0f + 0.1f * std::log(1.0f / freq_scale));
    const int ctx_orig = compressed ? m.n_ctx_orig : 0;
    const float beta_fast = compressed ? m.yarn_beta_fast : 0.0f;
    const float beta_slow = compressed ? m.yarn_beta_slow : 0.0f;

    const size_t n_rot = size_t(m.n_rot), n_ctx = size_t(m.n_ctx);
    // Room for the positions at 4 bytes each and for input and output together at 8 bytes per
    // element, as this context also holds the data.
    ggml_init_params p{n_ctx * 4 + n_rot * n_ctx * 8 + 16 * ggml_tensor_overhead() + ggml_graph_overhead() + (1u << 20),
                       nullptr, false};
    ggml_context* ctx = ggml_init(p);
    if (!ctx) return false;
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, m.n_rot, 1, m.n_ctx);
    ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, m.n_ctx);
    float* xd = static_cast<float*>(x->data);
    // Rotating the pair (1, 0) by an angle gives (cos, sin), so the rotated input is the table
    // itself.
    for (size_t i = 0; i < n_rot * n_ctx; ++i) xd[i] = (i % 2 == 0) ? 1.0f : 0.0f;
    int32_t* pd = static_cast<int32_t*>(pos->data);
    for (size_t i = 0; i < n_ctx; ++i) pd[i] = int32_t(i);
    ggml_tensor* y = ggml_rope_ext(ctx, x, pos, nullptr, m.n_rot, 0, ctx_orig, base, freq_scale, ext, attn,
                                   beta_fast, beta_slow);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    bool ok;
    {
        vxg::ErrorCountCheck errors;
        ok = vxg::graph_compute_checked(cpu, gf) == GGML_STATUS_SUCCESS;
        ok = ok && !errors.errors_logged();
    }
    if (ok) {
        out.resize(n_rot * n_ctx);
        // Has to happen before ggml_free(), which releases the memory behind y.
        std::memcpy(out.data(), y->data, out.size() * sizeof(float));
    }
    ggml_free(ctx);
    return ok;
}

void dsv4_upload_rope_tables(dsv4_model& m) {
    for (int i = 0; i < m.n_dev; ++i) {
        const std::pair<const std::vector<float>*, ggml_tensor*> tables[] = {
            {&m.rope_table_raw, m.rope_tab_raw[size_t(i)]}, {&m.rope_table_comp, m.rope_tab_comp[size_t(i)]}};
        for (const auto& [host, t] : tables) {
            // A table whose size does not match its tensor is skipped without an error.
            if (host->empty() || !t || !t->buffer || ggml_nbytes(t) != host->size() * sizeof(float)) continue;
            ggml_backend_tensor_set(t, host->data(), 0, ggml_nbytes(t));
        }
    }
}

}  // namespace vxg_dsv4
