/*
 * Fills the input tensors of a graph that is already built, so it can run for one micro-batch.
 * Positions, ring slots and the raw mask are computed once on the host, and the same contents then
 * go to each backend index the graph uses. The raw mask is also passed on to the gather step,
 * which reuses its first row, so it has to be computed before that loop.
 */
#include "deepseek/dsv4_model_graph_inputs.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "deepseek/dsv4_comp_plan.h"
#include "deepseek/dsv4_model_graph.h"
#include "ggml-backend.h"

namespace vxg_dsv4 {

std::vector<ggml_fp16_t> dsv4_raw_mask(int64_t R, int64_t window, int64_t nt, int64_t p0) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(size_t(R * nt), ninf);
    const int64_t last = p0 + nt - 1;
    for (int64_t t = 0; t < nt; ++t) {
        const int64_t pos = p0 + t;
        for (int64_t j = 0; j < R; ++j) {
            // No position up to last has landed in these rows yet, so they stay -inf.
            if (j > last) continue;
            // The newest position up to last that maps to row j. With R 8 and last 9, row 1 holds
            // 9 and row 2 still holds 2.
            const int64_t held = last - ((last - j) % R);
            if (held <= pos && held > pos - window) mask[size_t(t * R + j)] = zero;
        }
    }
    return mask;
}

void dsv4_write_gather_inputs(const dsv4_model& m, ggml_tensor* gather_mask, ggml_tensor* window_ids,
                              const std::vector<ggml_fp16_t>& raw, int64_t pos) {
    if (!gather_mask) return;
    const int64_t R = m.ring_rows, window = m.sliding_window, top_k = m.indexer_top_k;
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> g(size_t(gather_mask->ne[0]), ninf);
    if (window_ids) {
        std::vector<int32_t> w;
        dsv41_raw_window_ids(pos, R, window, w);
        // Brings the list to the tensor's exact length by repeating the first id, so no stale id
        // from an earlier run is left behind.
        w.resize(size_t(window_ids->ne[0]), w.empty() ? 0 : w.front());
        dsv4_write_input(window_ids, w);
        // The tensor must be at least window and top_k long. Length 8, window 4 and top_k 2 give
        // four zeros, two -inf and two zeros.
        std::fill_n(g.begin(), size_t(window), zero);
        std::fill(g.end() - top_k, g.end(), zero);
    } else {
        // Only row 0 of raw is read, so pos must be the first token raw was built for.
        const int64_t n = std::min<int64_t>(R, int64_t(g.size()));
        std::copy(raw.begin(), raw.begin() + n, g.begin());
        std::fill(g.begin() + n, g.end(), zero);
    }
    dsv4_write_input(gather_mask, g);
}

void dsv4_write_ubatch_inputs(const dsv4_model& m, graph_build_result& r, const int32_t* tokens,
                              const int32_t* image_types, int64_t nt, int64_t p0) {
    const int64_t R = m.ring_rows, window = m.sliding_window;
    std::vector<int32_t> pos(static_cast<size_t>(nt));
    std::vector<int64_t> slots(static_cast<size_t>(nt));
    for (int64_t t = 0; t < nt; ++t) {
        pos[size_t(t)] = int32_t(p0 + t);
        // With R 8, p0 7 and three tokens the slots are 7, 0 and 1. More than R tokens would give
        // two of them the same slot.
        slots[size_t(t)] = (p0 + t) % R;
    }
    const std::vector<ggml_fp16_t> raw = dsv4_raw_mask(R, window, nt, p0);
    for (int d = 0; d < kMaxBackendIndices; ++d) {
        const size_t i = size_t(d);
        // A missing positions tensor marks a backend index this graph has no inputs for.
        if (!r.positions[i]) continue;
        if (tokens) dsv4_write_input(r.tokens[i], std::vector<int32_t>(tokens, tokens + nt));
        if (image_types) dsv4_write_input(r.image_mask[i], std::vector<int32_t>(image_types, image_types + nt));
        dsv4_write_input(r.positions[i], pos);
        dsv4_write_input(r.ring_slots[i], slots);
        dsv4_write_input(r.raw_mask[i], raw);
        dsv4_write_gather_inputs(m, r.gather_mask[i], r.raw_window_ids[i], raw, p0);
        fill_plan_inputs(r.csa_inputs[i], r.csa_plan);
        fill_plan_inputs(r.hca_inputs[i], r.hca_plan);
        fill_plan_inputs(r.lid_inputs[i], r.lid_plan);
    }
}

}  // namespace vxg_dsv4
