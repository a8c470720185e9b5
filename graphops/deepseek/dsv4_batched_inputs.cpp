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

// Dense members have no lid_mask and sparse ones no csa_mask, so null is a normal case. The width
// comes from the tensor, not from the plan.
void write_mask(ggml_tensor* t, const comp_plan& plan) {
    if (t) dsv4_write_input(t, plan_mask(plan, t->ne[0]));
}

// The plans of a V4.1 member on backend index di.
void write_v41_plans(const bd_slot_state& b, size_t di) {
    fill_plan_inputs(b.csa_inputs[di], b.csa_plan);
    fill_plan_inputs(b.hca_inputs[di], b.hca_plan);
    fill_plan_inputs(b.lid_inputs[di], b.lid_plan);
}

}  // namespace

// tokens must hold at least one entry per member, in batch_slots order. Plans and positions must
// already describe the step about to run.
void dsv4_write_batched_inputs(const dsv4_model& m, graph_build_result& r, const int32_t* tokens) {
    const size_t n = r.batch_slots.size();
    const int64_t R = m.ring_rows;
    std::vector<int32_t> pos(n), csa_state(n), hca_state(n), rows(n);
    for (size_t i = 0; i < n; ++i) {
        // Position 133 gives 133 % 4 = 1 and 133 % 128 = 5, the member's place in its fine and
        // coarse windows.
        const int64_t p = r.batch_slots[i].position;
        pos[i] = int32_t(p);
        csa_state[i] = int32_t(p % 4);
        hca_state[i] = int32_t(p % 128);
        rows[i] = int32_t(i);
    }
    for (int d = 0; d < kMaxBackendIndices; ++d) {
        const size_t di = size_t(d);
        // Null positions mark a device for which create_batched_inputs made nothing.
        if (!r.positions[di]) continue;
        dsv4_write_input(r.tokens[di], std::vector<int32_t>(tokens, tokens + n));
        dsv4_write_input(r.positions[di], pos);
        if (!m.is_v41) {
            dsv4_write_input(r.csa_inputs[di].state_pos, csa_state);
            dsv4_write_input(r.hca_inputs[di].state_pos, hca_state);
        }
        for (bd_slot_state& b : r.batch_slots) {
            const int64_t p = b.position;
            // The ring wraps, so with R = 256 position 300 lands on row 44 and replaces the key of
            // position 44.
            dsv4_write_input(b.ring_slot[di], std::vector<int64_t>{p % R});
            // The mask covers one token at p, and the same values also feed the gather mask below.
            const std::vector<ggml_fp16_t> raw = dsv4_raw_mask(R, m.sliding_window, 1, p);
            dsv4_write_input(b.raw_mask[di], raw);
            dsv4_write_gather_inputs(m, b.gather_mask[di], b.raw_window_ids[di], raw, p);
            if (m.is_v41) {
                write_v41_plans(b, di);
                continue;
            }
            // Packed lengths must equal those of packed_length, which sized these tensors.
            dsv4_write_input(b.csa_meta[di], pack_comp_meta(b.csa_plan));
            dsv4_write_input(b.lid_meta[di], pack_comp_meta(b.lid_plan));
            dsv4_write_input(b.hca_meta[di], pack_comp_meta(b.hca_plan));
            write_mask(b.csa_mask[di], b.csa_plan);
            write_mask(b.lid_mask[di], b.lid_plan);
            write_mask(b.hca_mask[di], b.hca_plan);
        }
    }
    // Row i of the output is member i, so the ids are the identity; the tensor exists once,
    // outside the device loop.
    dsv4_write_input(r.output_rows, rows);
}

}  // namespace vxg_dsv4
