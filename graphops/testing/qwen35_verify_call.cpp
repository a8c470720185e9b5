/*
 * Runs one multi-row verify call on the test model and gives the double reference's answer for the
 * same rows. The call's inputs, options and output buffers all travel in one Qwen35VerifyCall,
 * while the reference is stepped row by row and its recurrent states are copied after each step.
 * Delta-net states can be routed into separate buffers before the call, and attention caches are
 * compared afterwards through whichever copy, device or host, is current.
 */
#include "testing/qwen35_verify_call.h"

#include <cmath>
#include <cstring>

#include "ggml.h"
#include "graphops/qwen35_verify.h"
#include "runtime/memory/host_buffer_cache.h"

namespace vxg_test {

// Values depend only on column, row and salt, so a repeated call gives the same input. With n_embd
// 32, index 33 is row 1, column 1: sin(0.37 + 1.3 + 0.7 * salt).
std::vector<float> qwen35_verify_rows(const Qwen35Geometry& g, int n_rows, int salt) {
    std::vector<float> x(size_t(g.n_embd) * size_t(n_rows));
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(0.37 * double(i % size_t(g.n_embd)) + 1.3 * double(i / size_t(g.n_embd)) + 0.7 * salt));
    return x;
}

// Passes every layer of the model, so call_leading_layers has no effect here. The return value is
// the library's own, and c.status is filled separately through its pointer.
int qwen35_verify(Qwen35Model& m, Qwen35VerifyCall& c) {
    const Qwen35Geometry& g = m.geometry();
    // NaN until the call writes them.
    c.logits.assign(size_t(c.logit_rows()) * size_t(g.n_vocab), std::nanf(""));
    // Left empty when hidden output is not wanted; the call then gets a null pointer.
    c.hidden_out.assign(c.want_hidden ? size_t(g.n_embd) * size_t(c.n_rows) : 0, std::nanf(""));
    c.captures.assign(c.capture_layers.size() * size_t(g.n_embd) * size_t(c.n_rows), std::nanf(""));
    const auto& head = m.lm_head_bytes();
    return VXGgml_Qwen35ModelVerifyOwned(
        m.records().data(), m.n_layers(), c.hidden.data(), g.n_embd, c.position, c.n_rows, c.position_delta,
        g.n_heads, g.n_kv_heads, g.head_dim, g.kv_rows, g.n_rot, g.rope_mode, GGML_TYPE_F32, g.d_conv, g.head_k_dim,
        g.head_v_dim, g.n_k_heads, g.n_v_heads, g.eps, g.freq_base, g.freq_scale, g.n_expert, g.n_expert_used,
        g.n_ff_exp, 0, g.norm_topk, g.expert_weights_scale, c.logits.data(), g.n_vocab, head.data(),
        g.lm_head_type, g.n_embd, g.n_vocab, int64_t(head.size()), m.output_norm().data(),
        c.want_hidden ? c.hidden_out.data() : nullptr, c.n_logit_rows,
        c.mrope_positions.empty() ? nullptr : c.mrope_positions.data(),
        c.mrope_sections.empty() ? nullptr : c.mrope_sections.data(), c.tp_degree, c.plan,
        c.captures.empty() ? nullptr : c.captures.data(), c.capture_layers.empty() ? nullptr : c.capture_layers.data(),
        int(c.capture_layers.size()), c.n_snapshot_rows, &c.status, c.state_on_device, c.want_snapshots, c.owner);
}

// Advances ref's caches and states, so ref must stand at c.position on entry. c.hidden must hold
// at least n_rows * n_embd floats.
Qwen35VerifyReference qwen35_verify_reference(const Qwen35Model& m, Qwen35Reference& ref, const Qwen35VerifyCall& c) {
    const long E = m.geometry().n_embd;
    Qwen35VerifyReference out;
    for (int i = 0; i < c.n_rows; ++i) {
        const std::vector<float> row(c.hidden.begin() + i * E, c.hidden.begin() + (i + 1) * E);
        out.rows.push_back(ref.step(c.position + i, row, c.position_delta));
        out.conv.emplace_back();
        out.ssm.emplace_back();
        // The inner index counts delta layers, not model layers: conv[i][j] is the j-th delta
        // layer's state after row i.
        for (int l : qwen35_delta_layers(m)) {
            out.conv.back().push_back(ref.conv_state(l));
            out.ssm.back().push_back(ref.ssm_state(l));
        }
    }
    return out;
}

std::vector<void*> Qwen35StateOut::conv_ptrs() {
    std::vector<void*> p;
    for (auto& v : conv) p.push_back(v.data());
    return p;
}

std::vector<void*> Qwen35StateOut::ssm_ptrs() {
    std::vector<void*> p;
    for (auto& v : ssm) p.push_back(v.data());
    return p;
}

// Ascending layer numbers; kinds 0, 1, 0, 1 give {1, 3}.
std::vector<int> qwen35_delta_layers(const Qwen35Model& m) {
    std::vector<int> out;
    for (int l = 0; l < m.n_layers(); ++l)
        if (m.specs()[size_t(l)].kind != 0) out.push_back(l);
    return out;
}

// The records keep raw pointers into out, so out must outlive every call that uses them and its
// vectors must not be resized meanwhile.
void qwen35_route_state_out(Qwen35Model& m, Qwen35StateOut& out) {
    const std::vector<int> rec = qwen35_delta_layers(m);
    out.conv.assign(rec.size(), std::vector<float>(m.conv_floats(), 0.0f));
    out.ssm.assign(rec.size(), std::vector<float>(m.state_floats(), 0.0f));
    for (size_t i = 0; i < rec.size(); ++i) {
        m.records()[size_t(rec[i])].conv_state_out = out.conv[i].data();
        m.records()[size_t(rec[i])].ssm_state_out = out.ssm[i].data();
    }
}

}  // namespace vxg_test

namespace vxg_test {

// Starts from the host values and overwrites them only if a device copy is cached for this address
// and byte size.
std::vector<float> qwen35_written(const float* host, size_t n) {
    std::vector<float> out(host, host + n);
    ggml_backend_buffer_t buf = nullptr;
    void* base = nullptr;
    if (vxg::try_peek_cached_device_copy(host, n * sizeof(float), buf, base) && base)
        std::memcpy(out.data(), base, n * sizeof(float));
    return out;
}

// first + n must not exceed kv_rows, or the index runs into the next head or past the cache. With
// no attention layers or n of 0 the result is 0.
double qwen35_cache_rows_diff(const Qwen35Model& m, const Qwen35Reference& ref, int first, int n) {
    double worst = 0;
    const Qwen35Geometry& g = m.geometry();
    const size_t hd = size_t(g.head_dim), rows = size_t(g.kv_rows);
    for (int l = 0; l < m.n_layers(); ++l) {
        if (m.specs()[size_t(l)].kind != 0) continue;
        for (bool values : {false, true}) {
            const auto got = qwen35_written(values ? m.v_cache(l) : m.k_cache(l), m.cache_floats());
            const auto& want = values ? ref.v_cache(l) : ref.k_cache(l);
            for (size_t h = 0; h < size_t(g.n_kv_heads); ++h)
                for (size_t r = size_t(first); r < size_t(first + n); ++r)
                    for (size_t i = 0; i < hd; ++i) {
                        // Head-major layout: with 80 rows and head_dim 8, head 1, row 2, element 3
                        // is (80 + 2) * 8 + 3 = 659.
                        const size_t at = (h * rows + r) * hd + i;
                        const double d = std::fabs(double(got[at]) - want[at]);
                        // std::max(worst, NaN) would return worst and hide the NaN; infinity
                        // instead persists to the end.
                        worst = std::isnan(d) ? INFINITY : std::max(worst, d);  // NaN: never close
                    }
        }
    }
    return worst;
}

}  // namespace vxg_test
