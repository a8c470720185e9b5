#pragma once
// Batched decode: one token for each of 2 to 16 distinct slots of a model in one graph,
// all or nothing. The member states, the graph key, the cached or newly built batched
// graph and the per-member inputs written before each run.

#include <cstdint>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "deepseek/dsv4_slot.h"
#include "deepseek/graph_build_result.h"
#include "ggml.h"

namespace vxg_dsv4 {

// Marks every listed slot failed when it goes, unless the batch committed: once any
// member's state may have been written, no member keeps a half-written cache row.
struct dsv41_batched_write_guard {
    std::vector<dsv4_slot*> slots;
    bool committed = false;

    dsv41_batched_write_guard() = default;
    ~dsv41_batched_write_guard();
    dsv41_batched_write_guard(const dsv41_batched_write_guard&) = delete;
    dsv41_batched_write_guard& operator=(const dsv41_batched_write_guard&) = delete;
};

// The state of one member whose new token sits at position p: its three one-token
// plans and its attention-mode flags.
bd_slot_state dsv4_batched_member(const dsv4_model& m, int32_t slot_id, int64_t p);

// Order-dependent key over the member count, slot ids, plan shapes and flags.
uint64_t dsv4_batched_key(const std::vector<bd_slot_state>& members);

// The cached graph for these members (moved to the front, its members given the fresh
// positions and plans), or a new one; null when building, scheduling or allocation
// fails. *reused tells which.
graph_build_result* dsv4_acquire_batched_graph(dsv4_model& m, std::vector<bd_slot_state>&& members, bool* reused);

// The slot layer a batched graph reads for a member; an unknown slot id throws
// std::out_of_range.
const dsv4_slot_layer& batched_slot_layer(dsv4_model& m, int32_t slot_id, int l);

// Graph views the batched builders share.
inline int bd_layer_ratio(const dsv4_model& m, int l) {
    return l >= 0 && size_t(l) < m.compress_ratios.size() ? m.compress_ratios[size_t(l)] : 0;
}
// The first n rows of a cache [w, rows] as [w, 1, n].
inline ggml_tensor* bd_leading_rows(ggml_context* ctx, ggml_tensor* cache, int64_t n) {
    return ggml_view_3d(ctx, cache, cache->ne[0], 1, n, cache->nb[1], cache->nb[1], 0);
}
// Token i of t, whose axis `axis` (0, 1 or 2) runs over the tokens, that axis of length 1.
inline ggml_tensor* bd_token(ggml_context* ctx, ggml_tensor* t, int axis, int64_t i) {
    if (axis == 0) return ggml_view_1d(ctx, t, 1, size_t(i) * t->nb[0]);
    if (axis == 1) return ggml_view_2d(ctx, t, t->ne[0], 1, t->nb[1], size_t(i) * t->nb[1]);
    return ggml_view_3d(ctx, t, t->ne[0], t->ne[1], 1, t->nb[1], t->nb[2], size_t(i) * t->nb[2]);
}

// Member i of a batched graph at layer l: its record, its slot's layer tensors and its
// element of the positions input.
struct bd_member {
    const bd_slot_state& state;
    const dsv4_slot_layer& layer;
    ggml_tensor* position;
};
inline bd_member bd_member_at(dsv4_model& m, const graph_build_result& r, ggml_context* ctx, ggml_tensor* positions,
                              size_t i, int l) {
    const bd_slot_state& b = r.batch_slots[i];
    return {b, batched_slot_layer(m, b.slot_id, l), bd_token(ctx, positions, 0, int64_t(i))};
}

// Writes the shared and V4 member inputs of the graph for its members and tokens.
void dsv4_write_batched_inputs(const dsv4_model& m, graph_build_result& r, const int32_t* tokens);

}  // namespace vxg_dsv4
