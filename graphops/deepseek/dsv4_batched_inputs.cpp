// Inputs of a batched-decode graph, written before every run: the shared token and
// position rows, then each member's ring row, masks and plans.

#include <algorithm>
#include <cmath>
#include <vector>

#include "deepseek/dsv4_batched.h"
#include "deepseek/dsv4_comp_plan.h"
#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_model_graph_inputs.h"
#include "ggml-backend.h"

namespace vxg_dsv4 {

namespace {

template <class T>
void write(ggml_tensor* t, const std::vector<T>& v) {
    if (!t || !t->buffer || v.empty()) return;
    ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(T)));
}

void write_mask(ggml_tensor* t, const comp_plan& plan) {
    if (t) write(t, plan_mask(plan, t->ne[0]));
}

// The raw mask followed by zeros up to the tensor's width.
void write_gather_mask(ggml_tensor* t, const std::vector<ggml_fp16_t>& raw) {
    if (!t) return;
    std::vector<ggml_fp16_t> g(size_t(t->ne[0]), ggml_fp32_to_fp16(0.0f));
    std::copy_n(raw.begin(), std::min(raw.size(), g.size()), g.begin());
    write(t, g);
}

// The gather inputs and plans of a V4.1 member on backend index di.
void write_v41_member(const dsv4_model& m, const bd_slot_state& b, size_t di, const std::vector<ggml_fp16_t>& raw) {
    if (ggml_tensor* gm = b.gather_mask[di]) {
        if (ggml_tensor* ids = b.raw_window_ids[di]) {
            const int64_t top_k = m.indexer_top_k, window = m.sliding_window;
            std::vector<ggml_fp16_t> g(size_t(gm->ne[0]), ggml_fp32_to_fp16(-INFINITY));
            std::fill_n(g.begin(), size_t(window), ggml_fp32_to_fp16(0.0f));
            std::fill(g.end() - top_k, g.end(), ggml_fp32_to_fp16(0.0f));
            write(gm, g);
            std::vector<int32_t> w;
            dsv41_raw_window_ids(b.position, m.ring_rows, window, w);
            w.resize(size_t(ids->ne[0]), w.front());
            write(ids, w);
        } else {
            write_gather_mask(gm, raw);
        }
    }
    fill_plan_inputs(b.csa_inputs[di], b.csa_plan);
    fill_plan_inputs(b.hca_inputs[di], b.hca_plan);
    fill_plan_inputs(b.lid_inputs[di], b.lid_plan);
}

}  // namespace

void dsv4_write_batched_inputs(const dsv4_model& m, graph_build_result& r, const int32_t* tokens) {
    const size_t n = r.batch_slots.size();
    const int64_t R = m.ring_rows;
    std::vector<int32_t> pos(n), csa_state(n), hca_state(n), rows(n);
    for (size_t i = 0; i < n; ++i) {
        const int64_t p = r.batch_slots[i].position;
        pos[i] = int32_t(p);
        csa_state[i] = int32_t(p % 4);
        hca_state[i] = int32_t(p % 128);
        rows[i] = int32_t(i);
    }
    for (int d = 0; d < kMaxBackendIndices; ++d) {
        const size_t di = size_t(d);
        if (!r.positions[di]) continue;
        write(r.tokens[di], std::vector<int32_t>(tokens, tokens + n));
        write(r.positions[di], pos);
        if (!m.is_v41) {
            write(r.csa_inputs[di].state_pos, csa_state);
            write(r.hca_inputs[di].state_pos, hca_state);
        }
        for (bd_slot_state& b : r.batch_slots) {
            const int64_t p = b.position;
            write(b.ring_slot[di], std::vector<int64_t>{p % R});
            const std::vector<ggml_fp16_t> raw = dsv4_raw_mask(R, m.sliding_window, 1, p);
            write(b.raw_mask[di], raw);
            if (m.is_v41) {
                write_v41_member(m, b, di, raw);
                continue;
            }
            write_gather_mask(b.gather_mask[di], raw);
            write(b.csa_meta[di], pack_comp_meta(b.csa_plan));
            write(b.lid_meta[di], pack_comp_meta(b.lid_plan));
            write(b.hca_meta[di], pack_comp_meta(b.hca_plan));
            write_mask(b.csa_mask[di], b.csa_plan);
            write_mask(b.lid_mask[di], b.lid_plan);
            write_mask(b.hca_mask[di], b.hca_plan);
        }
    }
    write(r.output_rows, rows);
}

}  // namespace vxg_dsv4
