/*
 * Turns the loader's byte counts into a placement and writes it into the model record.
 * plan_placement checks the input, prices every allowed width with plan_candidate, judges it with
 * place_engram, lets choose_ubatch pick one, and balances the layers using that width's costs. The
 * record is written along the way: the width and ring fields are set before the fit is known, the
 * per-layer fields only on success. After a false return or an exception it may therefore be
 * partly updated.
 */
#include "deepseek/dsv4_placement_step.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "deepseek/dsv4_placement.h"
#include "runtime/core/last_error.h"

namespace vxg_dsv4 {

namespace {

using namespace vxg_dsv4_plan;

constexpr double kGib = 1073741824.0;

double sum_gib(const std::vector<uint64_t>& v, size_t count) {
    double s = 0.0;
    // The count is cut to the vector's length, so a larger one sums everything.
    for (size_t i = 0; i < std::min(count, v.size()); ++i) s += double(v[i]);
    return s / kGib;
}

// Runs before anything is indexed by layer or device. compress_ratios may be longer than the
// model, but the other per-layer vectors must match it exactly, and a CPU selection must come with
// exactly one device.
void check_input(const dsv4_model& m, const placement_input& in) {
    const size_t n = size_t(std::max(m.n_layer, 0));
    const bool layers_match = m.n_layer > 0 && in.layer_bytes.size() == n && in.expert_bytes.size() == n &&
                              in.engram_bytes.size() == n && m.compress_ratios.size() >= n;
    const bool devices_match = !in.free_bytes.empty() && in.free_bytes.size() <= size_t(kMaxDevices) &&
                               (!in.cpu_selected || in.free_bytes.size() == 1);
    const bool tp_match = in.tp_ranks == 0 || (in.tp_ranks > 0 && in.tp_strip_bytes.size() == n);
    if (!layers_match || !devices_match || !tp_match)
        throw std::runtime_error("placement input does not match the model");
}

struct planned_candidate {
    split_costs costs;
    reserve_estimate reserve;
};

// The reserve, the cache bytes and the drafter state can all change with the width u, so the costs
// are rebuilt for every candidate.
planned_candidate plan_candidate(const dsv4_model& m, const placement_input& in, const cache_geometry& g,
                                 int32_t u) {
    planned_candidate p;
    // A null pointer tells estimate_reserve that the setting is absent, which differs from a
    // setting of 0.
    const char* env = in.reserve_mb_env ? in.reserve_mb_env->c_str() : nullptr;
    p.reserve = estimate_reserve(m.is_v41, m.n_ctx, m.n_embd, m.n_hc, u, env);
    const int64_t rows = ring_rows_for(u, m.sliding_window);
    split_costs& c = p.costs;
    c.layer_bytes = in.layer_bytes;
    c.expert_bytes = in.expert_bytes;
    c.engram_bytes = in.engram_bytes;
    for (int L = 0; L < m.n_layer; ++L) c.cache_bytes.push_back(uint64_t(layer_cache_bytes(g, L, rows)));
    c.tp_strip_bytes = in.tp_strip_bytes;
    c.tp_ranks = in.tp_ranks;
    uint64_t dspark_state = 0;
    if (m.has_dspark) {
        // With 1280 rows and head_dim 64, one stage takes 1280 * 64 * 2 + 256 = 164096 bytes, and
        // twice that with a rewind checkpoint.
        dspark_state = (uint64_t(rows) * uint64_t(m.head_dim) * 2 + 256) * uint64_t(std::max(m.dspark_n_stage, 0));
        if (m.rewind_checkpoint) dspark_state *= 2;
    }
    c.fixed_bytes = fixed_device_bytes(int(in.free_bytes.size()), in.token_embd_bytes,
                                       in.nonlayer_bytes + in.dspark_bytes, dspark_state);
    // Only fused ops need this table. device_budgets takes it off every device's free figure, not
    // just one.
    const uint64_t rope = m.fused_ops ? uint64_t(m.n_rot) * uint64_t(m.n_ctx) * 8 : 0;
    c.budgets = device_budgets(in.free_bytes, rope, p.reserve.reserve_mib);
    return p;
}

}  // namespace

// The indexed and coarse ratios are not copied, so they keep the struct's defaults of 4 and 128.
cache_geometry geometry_of(const dsv4_model& m) {
    cache_geometry g;
    g.is_v41 = m.is_v41;
    g.head_dim = m.head_dim;
    g.indexer_head_dim = m.indexer_head_dim;
    g.fine_comp_rows = fine_comp_row_capacity(m.n_ctx, m.is_v41);
    g.coarse_comp_rows = coarse_comp_row_capacity(m.n_ctx, m.is_v41);
    g.draft_block = m.draft_block;
    g.rewind_checkpoint = m.rewind_checkpoint;
    g.compress_ratios = m.compress_ratios;
    g.cache_source_layers = m.cache_source_layers;
    return g;
}

bool plan_placement(dsv4_model& m, const placement_input& in) {
    check_input(m, in);
    const int n_layer = m.n_layer;
    const int n_dev = int(in.free_bytes.size());
    const bool automatic_ubatch = in.requested_ubatch == -1;
    // The cap keeps the narrowing to int in range and leaves room for the draft_block + 1 that may
    // be formed from it.
    const std::vector<int32_t> widths =
        ubatch_candidates(in.requested_ubatch, !in.cpu_selected, int(std::min<int64_t>(m.draft_block, 1 << 30)));
    // Automatic widths already exceed the draft block, so only an explicit width or the fixed CPU
    // width is tested; in both cases it is the single entry. A block of 300 rejects 300 and
    // accepts 301.
    if (m.has_dspark && (!automatic_ubatch || in.cpu_selected) && int64_t(widths.front()) <= m.draft_block)
        throw std::runtime_error("DSpark requires ubatch >= draft block size + 1");

    // 1. Costs, reserve and Engram verdict of every candidate.
    const cache_geometry g = geometry_of(m);
    std::vector<planned_candidate> planned;
    std::vector<ubatch_candidate> cands;
    // The two vectors grow in step, so one index later selects the costs and the verdict of the
    // same width.
    for (int32_t u : widths) {
        planned.push_back(plan_candidate(m, in, g, u));
        cands.push_back(place_engram(planned.back().costs, u, n_layer, in.engram_wish, in.requested_host_layers));
    }

    // 2. The ubatch and its ring geometry.
    const ubatch_choice choice = choose_ubatch(cands, n_layer, in.requested_host_layers, in.engram_forced);
    // A refused choice still points at the narrowest width, whose needs then drive the exception
    // and the refusals further down.
    const size_t idx = choice.index < 0 ? 0 : size_t(choice.index);
    const ubatch_candidate& chosen = cands[idx];
    const planned_candidate& plan = planned[idx];
    m.ubatch = chosen.ubatch;
    m.ring_rows = ring_rows_for(chosen.ubatch, m.sliding_window);
    // For example, 1280 ring rows and a window of 128 give 1280 - 128 + 1 = 1153.
    if (m.is_v41) m.rewind_window = std::max<int64_t>(m.ring_rows - m.sliding_window + 1, 0);

    // 3. What was chosen and why.
    if (automatic_ubatch && !in.cpu_selected)
        std::fprintf(stderr, "[dsv4] prefill ubatch: %d (auto; %s)\n", m.ubatch, choice.text.c_str());
    else if (automatic_ubatch)
        std::fprintf(stderr, "[dsv4] prefill ubatch: %d (auto on the CPU device)\n", m.ubatch);
    // When the environment sets the reserve, the terms in brackets are still the automatic
    // estimate and need not add up to the printed figure.
    std::fprintf(stderr,
                 "[dsv4] VRAM reserve: %zu MiB per device (indexer %.0f x1.25 + activations %.0f + 2048 headroom)\n",
                 size_t(plan.reserve.reserve_mib), plan.reserve.indexer_mib, plan.reserve.activations_mib);

    // 4. Engram tables.
    if (in.engram_wish && !chosen.engram_on_device) {
        const std::string note = chosen.engram_note ? chosen.engram_note : "";
        // Demanded tables end the load here, ahead of the VRAM refusals below; tables that were
        // merely wanted fall back to host mappings.
        if (in.engram_forced)
            throw std::runtime_error("VX_DSV41_ENGRAM_DEVICE=1 does not fit on these devices: " + note +
                                     ". With host tables this model needs --n-cpu-moe " +
                                     std::to_string(chosen.host_expert_layers_host_tables) +
                                     ". Unset the option to choose automatically, or free VRAM.");
        std::fprintf(stderr, "[dsv41] Engram tables stay host mappings: %s\n", note.c_str());
    }
    m.engram_on_device = chosen.engram_on_device;

    // 5. Host-expert layers and the device of every layer.
    const int need = chosen.host_expert_layers;
    const bool automatic_host = in.requested_host_layers < 0;
    // A request above the layer count is cut to it, so asking for 10 of 4 layers means 4.
    const int host = std::min(n_layer, automatic_host ? need : in.requested_host_layers);
    uint64_t weight_bytes = in.nonlayer_bytes + in.dspark_bytes;
    for (uint64_t b : in.layer_bytes) weight_bytes += b;
    const double free_gib = sum_gib(in.free_bytes, in.free_bytes.size());
    // An automatic count equals need here, so only an explicit request can fall short. A request
    // of 1 where 2 are needed is named in the message; a request of 0 is not.
    if (need <= n_layer && host < need) {
        const std::string msg = not_enough_vram_message(double(weight_bytes) / kGib, free_gib, n_dev, host > 0, need,
                                                        sum_gib(in.expert_bytes, size_t(need)));
        vxg::report_load_refusal("%s", msg.c_str());
        return false;
    }
    if (need > n_layer) {
        vxg::report_load_refusal(
            "[dsv4] model does not fit: %.1f GiB of weights (%.1f GiB of them routed experts) against %.1f GiB free "
            "across %d device(s), even with every expert on the host. Free VRAM, add devices, or use a smaller "
            "quantization.\n",
            double(weight_bytes) / kGib, sum_gib(in.expert_bytes, in.expert_bytes.size()), free_gib, n_dev);
        return false;
    }
    // Here host is at least need, so the costs pack at full scale, as balance_scale takes for
    // granted.
    const balance_bounds scale = balance_scale(plan.costs, m.engram_on_device, host);
    std::vector<int32_t> device_of_layer;
    // The search kept no assignment, so the packing is repeated at the scale it found, this time
    // recording the devices.
    if (!pack(plan.costs, m.engram_on_device, scale.hi, host, &device_of_layer)) {
        vxg::report_load_refusal("[dsv4] internal placement error: accepted device budget could not be packed\n");
        return false;
    }

    // 6. Record and report the placement.
    if (m.layers.size() < size_t(n_layer)) m.layers.resize(size_t(n_layer));
    for (int L = 0; L < n_layer; ++L) {
        m.layers[size_t(L)].device = device_of_layer[size_t(L)];
        // Such a layer still has a device for its other weights; only its routed experts stay on
        // the host.
        m.layers[size_t(L)].host_experts = L < host;
    }
    if (in.cpu_selected)
        std::fprintf(stderr, "[dsv4] routed-expert placement: all %d layer(s) on the explicitly selected CPU device\n",
                     n_layer);
    else
        std::fprintf(stderr, "[dsv4] routed-expert CPU offload: %d of %d layer(s); %d layer(s) on GPUs\n", host,
                     n_layer, n_layer - host);
    // The layers are numbered from 0, so two host layers print as 0..1.
    if (host > 0)
        std::fprintf(stderr,
                     "[dsv4] MoE CPU offload: routed experts of layers 0..%d (%.1f GiB) stay in system RAM and run on "
                     "the host%s\n",
                     host - 1, sum_gib(in.expert_bytes, size_t(host)),
                     automatic_host ? " (auto: the model does not fit the visible VRAM otherwise)" : "");
    return true;
}

}  // namespace vxg_dsv4
