/*
 * Builds the inputs of the token span from one small model and recomputes the same layers in
 * double for comparison. The kit repeats the model's records once per layer, and its run turns a
 * Call into the long argument list, filling in defaults for the negative fields. The reference
 * walks the same layer kinds but keeps separate states and caches for each layer, which carry over
 * from one run to the next. Both sides start from equal PLE state only if the reference is given
 * the kit's ple_state before a run.
 */
#include "testing/q4e_span_kit.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"
#include "testing/fused_block_fixtures.h"

namespace vxg_test {

// The record vectors take their length from the member kinds, because layer_kinds has been moved
// from by then. This works since kinds is declared before ffn, gdn and attn.
Q4eSpanKit::Q4eSpanKit(Q4eModel& model, std::vector<uint8_t> layer_kinds)
    : m(model),
      kinds(std::move(layer_kinds)),
      ffn(kinds.size(), model.ffn),
      gdn(kinds.size(), model.gdn),
      attn(kinds.size(), model.attn) {
    const Q4eDims& d = m.d;
    ple_state.resize(size_t(d.gap) * (d.taps - 1) * d.n * d.H);
    // A fixed sine pattern makes the state nonzero and the same in each kit. With the default
    // dimensions it has 2 x 2 x 2 x 32 = 256 values.
    for (size_t i = 0; i < ple_state.size(); ++i) ple_state[i] = 0.3f * std::sin(0.7f * float(i));
    ple = m.ple;
    // The record copy is redirected to the kit's own buffer, so ple_state must not be resized
    // afterwards.
    ple.state = ple_state.data();
}

int Q4eSpanKit::run(std::vector<float>& hidden, int T, int start, std::vector<float>* logits, const Call& c) {
    const Q4eDims& d = m.d;
    const int visible = start + T;
    // The mask gets at least one column, even when padded is 0. With start 3 and T 2 the default
    // is 5 columns.
    const auto mask = q4e_causal_mask(T, std::max(c.padded < 0 ? visible : c.padded, 1), start);
    float* out = nullptr;
    if (logits) {
        logits->assign(size_t(d.vocab) * c.logit_rows, 0.0f);
        out = logits->data();
    }
    const int end = c.end < 0 ? int(kinds.size()) : c.end;
    const int F = c.F < 0 ? d.F : c.F, S = c.S < 0 ? d.S : c.S;
    const VXGgmlQwen4ExpHeadArgs* head = c.head ? &m.head : nullptr;
    // A non-null plan chooses the Tp entry point, which takes the same arguments with the plan
    // appended.
    if (c.plan)
        return VXGgml_Qwen4ExpTokenSpanTp(ffn.data(), gdn.data(), attn.data(), kinds.data(), c.first, end,
                                          hidden.data(), mask.data(), d.H, d.n, d.M, T, d.Dk, d.Dv, d.Hk, d.Hv, d.C,
                                          d.D, d.Hq, d.Hkv, d.R, visible, start, d.rot, d.rope_base, d.rope_scale,
                                          d.attn_scale, d.E, d.K, F, S, d.eps, c.slot, head, out, c.ple_rows ? &ple : nullptr,
                                          c.ple_layer, c.ple_rows, nullptr, nullptr, -1, -1, c.final_hidden, c.logit_rows, c.qsa,
                                          c.history, c.history_len, c.plan);
    return VXGgml_Qwen4ExpTokenSpan(ffn.data(), gdn.data(), attn.data(), kinds.data(), c.first, end, hidden.data(),
                                    mask.data(), d.H, d.n, d.M, T, d.Dk, d.Dv, d.Hk, d.Hv, d.C, d.D, d.Hq, d.Hkv, d.R,
                                    visible, start, d.rot, d.rope_base, d.rope_scale, d.attn_scale, d.E, d.K, F, S,
                                    d.eps, c.slot, head, out, c.ple_rows ? &ple : nullptr, c.ple_layer, c.ple_rows, nullptr, nullptr,
                                    -1, -1,
                                    c.final_hidden, c.logit_rows, c.qsa, c.history, c.history_len);
}

Q4eQsaLayer::Q4eQsaLayer(const Q4eDims& d, int block_size, int selected)
    : I(d.rot),
      key(seeded_weight(GGML_TYPE_F32, d.H, d.rot, 171, 0.5f)),
      query(seeded_weight(GGML_TYPE_F32, d.H, 2 * d.rot, 172, 0.5f)) {
    key_norm.assign(size_t(I), 1.1f);
    query_norm.assign(size_t(I), 0.9f);
    index_cache.assign(size_t(d.R) * I, 0.0f);
    // The record points into this object's vectors, so it is usable only while they live and keep
    // their storage.
    args.index_key = key.data();
    args.index_query = query.data();
    args.index_key_norm = key_norm.data();
    args.index_query_norm = query_norm.data();
    args.index_cache = index_cache.data();
    args.index_key_bytes = key.size();
    args.index_query_bytes = query.size();
    args.index_cache_bytes = index_cache.size() * 4;
    args.index_key_type = args.index_query_type = GGML_TYPE_F32;
    args.index_cache_type = 0;
    args.index_width = I;
    args.index_heads = 2;
    args.block_size = block_size;
    args.selected_count = selected;
    const int sections[4] = {2, 1, 1, 0};
    std::copy(sections, sections + 4, args.rotary_sections);
}

std::vector<int> q4e_linear_history(int rows) {
    std::vector<int> h;
    for (int r = 0; r < rows; ++r) h.insert(h.end(), {r, r, r});
    return h;
}

Q4eSpanReference::Q4eSpanReference(const Q4eModel& model, std::vector<uint8_t> layer_kinds,
                                   const std::vector<float>& ple)
    : m(model), kinds(std::move(layer_kinds)), ple_state(ple.begin(), ple.end()) {
    const Q4eDims& d = m.d;
    for (size_t l = 0; l < kinds.size(); ++l) {
        // Each layer gets its own copies, while the kit's layers of one kind share the model's
        // buffers.
        conv.emplace_back(m.conv_state.begin(), m.conv_state.end());
        delta.emplace_back(m.delta_state.begin(), m.delta_state.end());
        kc.emplace_back(size_t(d.Hkv) * d.R * d.D, 0.0);
        vc.emplace_back(size_t(d.Hkv) * d.R * d.D, 0.0);
    }
}

std::vector<float> Q4eSpanReference::run(const std::vector<float>& hidden, int T, int start,
                                         const std::vector<float>* ple_rows, int ple_layer) {
    // Narrowing to float after each block means that rounding enters between blocks, not inside
    // them.
    auto flat = [](const Rows& r) {
        std::vector<float> v;
        for (const auto& row : r) v.insert(v.end(), row.begin(), row.end());
        return v;
    };
    std::vector<float> h = hidden;
    for (size_t l = 0; l < kinds.size(); ++l) {
        if (ple_rows && int(l) == ple_layer) h = flat(q4e_ref_ple(m, h, *ple_rows, T, 1, ple_state));
        h = kinds[l] == 0 ? flat(q4e_ref_attn(m, h, T, start, kc[l], vc[l])) : flat(q4e_ref_gdn(m, h, T, conv[l], delta[l]));
        h = flat(q4e_ref_ffn(m, h, T, m.d.K, m.d.eps));
    }
    return h;
}

}  // namespace vxg_test
