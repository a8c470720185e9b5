/*
 * Sizes a model and packs it onto its devices from byte counts alone. The reserve, cache and
 * fixed-byte helpers yield figures for a split_costs, and pack then fills the devices in layer
 * order. The remaining decisions are repeated trials of pack: needed_host_layers raises the
 * host-expert count until one succeeds, place_engram compares that count with and without device
 * tables, and balance_scale shrinks the budgets. choose_ubatch works on the finished candidates,
 * which must be ordered widest first.
 */
#include "deepseek/dsv4_placement.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "ggml.h"

namespace vxg_dsv4_plan {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxMib = kMaxU64 >> 20;  // largest MiB count whose bytes fit 64 bits
constexpr double kMib = 1048576.0;

// Clamps instead of wrapping: a wrapped sum would look small and let an impossible layer pass the
// capacity test in pack.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

bool contains(const std::vector<int32_t>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

std::string layers_text(int n) {
    return std::to_string(n) + " routed-expert CPU layer" + (n == 1 ? "" : "s");
}

// Every per-layer vector describes the same layers and every device has a budget.
bool costs_consistent(const split_costs& c) {
    const size_t n = c.layer_bytes.size();
    if (c.expert_bytes.size() != n || c.engram_bytes.size() != n || c.cache_bytes.size() != n) return false;
    if (c.fixed_bytes.size() != c.budgets.size()) return false;
    // Checked before the strip lists because pack uses every rank below tp_ranks as a device index
    // too.
    if (c.tp_ranks < 0 || size_t(c.tp_ranks) > c.budgets.size()) return false;
    if (c.tp_ranks > 0) {
        if (c.tp_strip_bytes.size() != n) return false;
        for (const auto& ranks : c.tp_strip_bytes)
            if (ranks.size() < size_t(c.tp_ranks)) return false;
    }
    return true;
}

}  // namespace

std::vector<int32_t> auto_ubatch_candidates(int draft_block) {
    // None of the fixed widths exceeds such a block. Below 1024 the loop keeps at least 1024, so
    // the result is never empty.
    if (draft_block >= 1024) return {draft_block + 1};
    std::vector<int32_t> out;
    // Widest first, the order choose_ubatch relies on. A draft block of 300 leaves {1024, 512}.
    for (int32_t u : {1024, 512, 256})
        if (draft_block < 1 || u > draft_block) out.push_back(u);
    return out;
}

std::vector<int32_t> ubatch_candidates(int requested, bool automatic_allowed, int draft_block) {
    // Only -1 means automatic; 0 or another negative number becomes 512.
    if (requested != -1) return {requested > 0 ? requested : 512};
    if (automatic_allowed) return auto_ubatch_candidates(draft_block);
    // This width ignores the draft block, so the caller has to compare the two.
    return {256};
}

// For example, 1024 + 128 = 1152 becomes 1280, and 300 + 128 = 428 becomes 512.
int64_t ring_rows_for(int64_t ubatch, int64_t sliding_window) { return (ubatch + sliding_window + 255) / 256 * 256; }

int64_t layer_cache_bytes(const cache_geometry& g, int layer, int64_t a) {
    // The parameter a is the number of ring rows. A layer with only the ring costs 2 * a * h plus
    // the constant at the end: a = 1280 and h = 64 give 163840 + 3328 = 167168 bytes.
    const int64_t h = g.head_dim, k = g.indexer_head_dim, D = g.draft_block;
    // A layer outside compress_ratios counts as ratio 0 instead of reading past the vector.
    const int64_t r = layer >= 0 && size_t(layer) < g.compress_ratios.size() ? g.compress_ratios[size_t(layer)] : 0;
    int64_t f = 0;
    if (g.is_v41) {
        f = 2 * a * h;
        const bool source = contains(g.cache_source_layers, layer);
        if (source) {
            const int64_t R = r == 2 ? g.fine_comp_rows : g.coarse_comp_rows;
            f = 2 * (a * h + R * (h + k));
            if (r >= 2) f += 8 * h * (r + D + 1);
        }
        // The checkpoint pays for the ring and the ratio-dependent term a second time, but not for
        // the compressed rows.
        if (g.rewind_checkpoint) {
            f += 2 * a * h;
            if (r >= 2 && source) f += 8 * h * (D + r + 1);
        }
    } else if (r == g.indexed_ratio) {
        // Outside V4.1 the ratio alone picks the formula; source layers and the rewind checkpoint
        // play no part.
        const int64_t R = g.fine_comp_rows;
        f = 2 * (R * k + h * (a + R)) + 16 * (h + k) * (D + 2 * r + 1);
    } else if (r == g.coarse_ratio) {
        f = h * (8 * (r + D) + 2 * (a + g.coarse_comp_rows) + 8);
    } else {
        f = 2 * a * h;
    }
    return f + 3328;
}

std::optional<uint64_t> explicit_reserve_mib(const char* text) {
    if (!text) return std::nullopt;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    // At most one sign is consumed, so "+-5" stops at the minus and reads as 0.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint64_t mib = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const uint64_t digit = uint64_t(*p - '0');
        // The limit is tested before multiplying, so the product cannot overflow, and a saturated
        // value stays saturated for the remaining digits.
        mib = mib > (kMaxMib - digit) / 10 ? kMaxMib : mib * 10 + digit;
    }
    // "-5" asks for the automatic reserve, while "-0" is an explicit reserve of 0.
    if (negative && mib != 0) return std::nullopt;
    return mib;
}

reserve_estimate estimate_reserve(bool is_v41, int64_t n_ctx, int64_t n_embd, int64_t n_hc, int64_t ubatch,
                                  const char* reserve_env) {
    reserve_estimate e;
    const int64_t d = is_v41 ? 1 : 4;
    // With n_ctx and ubatch both 1024 outside V4.1, this is 257 * 1024 * 12 bytes, about 3.01 MiB.
    e.indexer_mib = double(n_ctx / d + 1) * double(ubatch) * 4.0 * 3.0 / kMib;
    e.activations_mib = double(n_embd) * double(ubatch) * 4.0 * double(n_hc + 2) / kMib;
    // The two estimates above are kept even when the environment fixes the reserve, because the
    // caller logs them either way.
    if (const auto mib = explicit_reserve_mib(reserve_env)) {
        e.reserve_mib = *mib;
        e.explicit_reserve = true;
    } else {
        const double automatic = std::max(e.indexer_mib * 1.25 + e.activations_mib + 2048.0, 2048.0);
        // The comparison keeps the integer conversion in range. The fraction is dropped, so
        // 2053.26 becomes 2053.
        e.reserve_mib = automatic >= double(kMaxMib) ? kMaxMib : uint64_t(automatic);
    }
    return e;
}

std::vector<uint64_t> fixed_device_bytes(int n_dev, uint64_t token_embd_bytes, uint64_t nonlayer_and_dspark_bytes,
                                         uint64_t dspark_state_bytes) {
    std::vector<uint64_t> fixed(size_t(std::max(n_dev, 0)), 0);
    if (fixed.empty()) return fixed;
    fixed.front() = add_sat(fixed.front(), token_embd_bytes);
    uint64_t& last = fixed.back();
    // The embedding is already on the first device, so it is taken out of the total here. With 0.5
    // GiB in total and 0.25 GiB of embedding, two devices carry 0.25 GiB each; a single device is
    // both first and last and carries 0.5 GiB.
    last = add_sat(last, sub_floor(nonlayer_and_dspark_bytes, token_embd_bytes));
    last = add_sat(last, dspark_state_bytes);
    return fixed;
}

std::vector<uint64_t> device_budgets(const std::vector<uint64_t>& free_bytes, uint64_t rope_table_bytes,
                                     uint64_t reserve_mib) {
    // Clamping first keeps the shift from losing high bits, which would turn a huge reserve into a
    // small one.
    const uint64_t kept = add_sat(rope_table_bytes, std::min(reserve_mib, kMaxMib) << 20);
    std::vector<uint64_t> budgets;
    budgets.reserve(free_bytes.size());
    for (uint64_t f : free_bytes) budgets.push_back(sub_floor(f, kept));
    return budgets;
}

// One greedy pass: once it leaves a device it never returns, so device numbers never decrease
// along the layers. Raising scale never turns a success into a failure, which is what lets
// balance_scale bisect. On failure, out may hold a partial assignment.
bool pack(const split_costs& c, bool engram_on_device, double scale, int first, std::vector<int32_t>* out) {
    if (c.budgets.empty() || !costs_consistent(c)) return false;
    const size_t n_dev = c.budgets.size(), n_layer = c.layer_bytes.size();
    std::vector<uint64_t> used = c.fixed_bytes;
    // Strips are charged to the ranks' devices before any layer is placed, because they stay there
    // wherever the layer itself lands. Layers below first add none.
    if (c.tp_ranks > 0)
        for (size_t L = size_t(std::max(first, 0)); L < n_layer; ++L)
            for (size_t k = 0; k < size_t(c.tp_ranks); ++k) used[k] = add_sat(used[k], c.tp_strip_bytes[L][k]);
    std::vector<uint64_t> cap(n_dev);
    for (size_t i = 0; i < n_dev; ++i) {
        const double v = scale * double(c.budgets[i]);
        // The negated test also sends NaN to 0. The literal is 2^64, from which on the conversion
        // to uint64_t would be undefined.
        cap[i] = !(v > 0.0) ? 0 : v >= 18446744073709551616.0 ? kMaxU64 : uint64_t(v);
        if (used[i] > cap[i]) return false;
    }
    if (out) out->assign(n_layer, 0);
    size_t d = 0;
    uint64_t t = used[0];
    for (size_t L = 0; L < n_layer; ++L) {
        uint64_t cost = c.layer_bytes[L];
        // With tensor parallelism, the experts of layers from first on are already counted as
        // strips, so leaving them in here would charge them twice.
        if (int64_t(L) < first || c.tp_ranks > 0) cost = sub_floor(cost, c.expert_bytes[L]);
        if (engram_on_device) cost = add_sat(cost, c.engram_bytes[L]);
        cost = add_sat(cost, c.cache_bytes[L]);
        t = add_sat(t, cost);
        // The layer is retried on the next device, starting from that device's own fixed bytes and
        // strips; devices too small for it are skipped.
        while (t > cap[d]) {
            if (d + 1 == n_dev) return false;
            ++d;
            t = add_sat(cost, used[d]);
        }
        if (out) (*out)[L] = int32_t(d);
    }
    return true;
}

// Counting upward makes the first success the smallest. One 3.3 GiB device with 0.5 GiB fixed and
// four 1 GiB layers, 0.75 GiB of each being experts, sees 4.5, 3.75, then 3.0 GiB before caches,
// so the answer is 2. Inconsistent costs fail every trial and also read as n_layer + 1.
int32_t needed_host_layers(const split_costs& c, bool engram_on_device, int n_layer) {
    for (int n = 0; n <= n_layer; ++n)
        if (pack(c, engram_on_device, 1.0, n, nullptr)) return n;
    return n_layer + 1;
}

ubatch_candidate place_engram(const split_costs& c, int32_t ubatch, int n_layer, bool wish,
                              int requested_host_layers) {
    ubatch_candidate cand;
    cand.ubatch = ubatch;
    const int32_t need = needed_host_layers(c, wish, n_layer);
    if (!wish) {
        cand.host_expert_layers = cand.host_expert_layers_host_tables = need;
        return cand;
    }
    const int32_t need_host = needed_host_layers(c, false, n_layer);
    // Offload already requested may be used by the tables. If host tables need 2 layers and device
    // tables need 3, a request of 3 lets them pass, while automatic mode turns them down.
    const int32_t threshold =
        requested_host_layers < 0 ? need_host : std::max<int32_t>(requested_host_layers, need_host);
    if (need > n_layer) {
        cand.engram_note = "they do not fit these devices even with every routed expert on the host";
    } else if (need > threshold) {
        cand.engram_note = "they would cost routed-expert offload this run was not already paying";
    } else if (pack(c, true, 0.95, std::max({requested_host_layers, int(need), 0}), nullptr)) {
        // Reached only when the tables also pack at 95% of the budgets, with the larger of the
        // request and need on the host.
        cand.host_expert_layers = need;
        cand.host_expert_layers_host_tables = need_host;
        cand.engram_on_device = true;
        return cand;
    } else {
        cand.engram_note = "they would leave no headroom for a second concurrent sequence";
    }
    cand.host_expert_layers = cand.host_expert_layers_host_tables = need_host;
    return cand;
}

// The last, narrowest candidate is the baseline: if it cannot meet the request, the whole choice
// is refused. Otherwise the widest candidate without an objection wins.
ubatch_choice choose_ubatch(const std::vector<ubatch_candidate>& cands, int n_layer, int e, bool forced) {
    ubatch_choice choice;
    if (cands.empty()) {
        choice.refused = true;
        choice.text = "no candidate width";
        return choice;
    }
    const size_t last = cands.size() - 1;
    const ubatch_candidate& S = cands[last];
    const int f = S.host_expert_layers;
    const std::string s = std::to_string(S.ubatch);
    choice.index = int32_t(last);
    if (f > n_layer) {
        choice.refused = true;
        choice.text = s + " does not fit even with every routed expert on the host";
        return choice;
    }
    if (e >= 0 && e < f) {
        choice.refused = true;
        choice.text = "--n-cpu-moe " + std::to_string(e) + " is below the " + layers_text(f) + " " + s + " needs";
        return choice;
    }
    if (forced && !S.engram_on_device) {
        choice.refused = true;
        choice.text = "VX_DSV41_ENGRAM_DEVICE=1 does not fit at " + s;
        return choice;
    }
    // Here e is either negative or at least f. With f = 2, a width needing 3 layers is accepted
    // for a request of 3 but not in automatic mode.
    const int limit = e < 0 ? f : e;
    std::string note;
    for (size_t i = 0; i < last; ++i) {
        const ubatch_candidate& C = cands[i];
        const std::string c = std::to_string(C.ubatch);
        const int n = C.host_expert_layers;
        std::string objection;
        if (n > n_layer)
            objection = c + " does not fit";
        else if (n > limit)
            objection = c + " would need " + layers_text(n) + " against " + std::to_string(limit) +
                        (e > f ? std::string(" requested") : " at " + s);
        else if (S.engram_on_device && !C.engram_on_device)
            objection = c + " would move the Engram tables to host mappings";
        else if (forced && !C.engram_on_device)
            objection = c + " does not fit the VX_DSV41_ENGRAM_DEVICE=1 tables";
        if (objection.empty()) {
            choice.index = int32_t(i);
            break;
        }
        // Collects why the wider widths lost, for the text the caller logs.
        note += (note.empty() ? "" : "; ") + objection;
    }
    const ubatch_candidate& chosen = cands[size_t(choice.index)];
    choice.text = std::to_string(chosen.ubatch) + " needs " + layers_text(chosen.host_expert_layers);
    if (size_t(choice.index) != last)
        choice.text += chosen.host_expert_layers == f ? ", the same as " + s
                                                      : ", within " + std::to_string(limit) + " requested";
    if (!note.empty()) choice.text += "; " + note;
    return choice;
}

// Filling to full budgets would crowd the first devices. Four 1 GiB layers on two otherwise empty
// 8 GiB devices all land on device 0 at scale 1; the search closes in on 0.25, which puts two on
// each. The starting hi of 1 is not tested, so the caller must know that full scale packs.
balance_bounds balance_scale(const split_costs& c, bool engram_on_device, int host_expert_layers) {
    balance_bounds b;
    for (int step = 0; step < 40; ++step) {
        const double mid = (b.lo + b.hi) / 2;
        if (pack(c, engram_on_device, mid, host_expert_layers, nullptr))
            b.hi = mid;
        else
            b.lo = mid;
    }
    return b;
}

std::string not_enough_vram_message(double weights_gib, double free_gib, int n_dev, bool at_requested,
                                    int needed_layers, double needed_gib) {
    char buf[640];
    std::snprintf(buf, sizeof buf,
                  "[dsv4] not enough VRAM: %.1f GiB of weights plus this context's KV caches against %.1f GiB free "
                  "across %d device(s)%s. Re-run with --n-cpu-moe %d (moves the routed experts of the first %d "
                  "layer(s), %.1f GiB, to system RAM) or --cpu-moe to offload every layer.\n",
                  weights_gib, free_gib, n_dev, at_requested ? " at the requested offload" : "", needed_layers,
                  needed_layers, needed_gib);
    return buf;
}

uint64_t tp_rank_strip_bytes(const expert_tensor& gate, const expert_tensor& up, const expert_tensor& down,
                             int64_t weight_strip_len, int64_t output_strip_len) {
    // Row sizes come from ggml because quantized types store values in blocks. If all rows take
    // 100 bytes, with 8 experts, w = 16 and o = 4, the result is 16 * 1600 + 100 * 4 * 8 = 28800
    // bytes.
    const auto row = [](const expert_tensor& t) { return uint64_t(ggml_row_size(ggml_type(t.type), t.ne0)); };
    const uint64_t w = uint64_t(std::max<int64_t>(weight_strip_len, 0));
    const uint64_t o = uint64_t(std::max<int64_t>(output_strip_len, 0));
    return w * (row(gate) * uint64_t(gate.n_expert) + row(up) * uint64_t(up.n_expert)) +
           row(down) * o * uint64_t(down.n_expert);
}

}  // namespace vxg_dsv4_plan
