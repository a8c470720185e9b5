/*
 * Turns the position history into block slots, rotation positions and a bias per query and block.
 * Each visible row first gets a distinct rank, ranks are cut into blocks of B, and only full
 * blocks take a slot, in rank order. All remaining rows share the next slot. The bias then
 * compares each block's start with the query's own rank.
 */
#include "runners/qwen4exp/q4e_qsa_plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_set>

namespace vxg::q4e {

namespace {

using Coord = std::array<int32_t, 3>;

Coord coord_of(const int32_t* history, int64_t row) {
    return {history[row * 3], history[row * 3 + 1], history[row * 3 + 2]};
}

}  // namespace

Q4eQsaPlan q4e_qsa_plan(const int32_t* history, int64_t V, int64_t L, int64_t s, int64_t T, int64_t B) {
    // V - T < s keeps the queries s to s + T - 1 inside the visible rows without adding s and T,
    // which could overflow.
    if (!history || V <= 0 || L < V || s < 0 || T <= 0 || V - T < s || B < 1 || B > 64 ||
        B > std::numeric_limits<int32_t>::max() - L)
        throw std::invalid_argument("qwen4exp QSA: invalid position plan");
    const int64_t N = (L + B - 1) / B;
    constexpr int64_t k31 = int64_t(1) << 31;
    if (B * N >= k31 || T * N >= k31 || N >= (int64_t(1) << 29))
        throw std::invalid_argument("qwen4exp QSA: position plan overflow");

    Q4eQsaPlan p;
    p.n_blocks = N;
    std::vector<int64_t> rank(static_cast<size_t>(V));
    std::unordered_set<int32_t> seen;
    for (int64_t i = 0; i < V; ++i) {
        const Coord c = coord_of(history, i);
        if (c[0] < 0 || c[1] < 0 || c[2] < 0) throw std::invalid_argument("qwen4exp QSA: negative coordinate");
        rank[i] = c[0];
        if (!seen.insert(c[0]).second) p.repeated = true;
    }
    // Without repeats the first coordinate is the rank itself, and gaps simply leave blocks
    // incomplete. With repeats, rows are ranked by their full triple, and equal triples keep row
    // order.
    if (p.repeated) {
        p.order.resize(static_cast<size_t>(V));
        for (int64_t i = 0; i < V; ++i) p.order[i] = static_cast<int32_t>(i);
        std::stable_sort(p.order.begin(), p.order.end(),
                         [&](int32_t a, int32_t b) { return coord_of(history, a) < coord_of(history, b); });
        for (int64_t k = 0; k < V; ++k) rank[p.order[k]] = k;
    }

    // Rows by block key; ranks are distinct, so each slot holds one row at most.
    std::map<int64_t, std::vector<int32_t>> blocks;
    // The map holds only keys that occur and walks them in ascending order, so large positions
    // cost no empty slots.
    for (int64_t i = 0; i < V; ++i) {
        auto& slots = blocks[rank[i] / B];
        if (slots.empty()) slots.assign(static_cast<size_t>(B), -1);
        slots[rank[i] % B] = static_cast<int32_t>(i);
    }

    p.row_blocks.assign(static_cast<size_t>(L), -1);
    p.gather.assign(static_cast<size_t>(B * N), 0);
    p.block_pos.assign(static_cast<size_t>(4 * N), 0);
    std::vector<int64_t> starts;
    for (const auto& [key, slots] : blocks) {
        if (std::find(slots.begin(), slots.end(), -1) != slots.end()) continue;
        const int64_t m = static_cast<int64_t>(starts.size());
        if (m >= N) throw std::invalid_argument("qwen4exp QSA: too many complete blocks");
        starts.push_back(B * key);
        for (int64_t slot = 0; slot < B; ++slot) {
            p.gather[m * B + slot] = slots[slot];
            p.row_blocks[slots[slot]] = static_cast<int32_t>(m);
        }
        for (int k = 0; k < 4; ++k) {
            int64_t pos = B * key;
            if (p.repeated) pos = history[slots[0] * 3 + (k == 3 ? 0 : k)];
            p.block_pos[k * N + m] = static_cast<int32_t>(pos);
        }
    }
    const int64_t K = static_cast<int64_t>(starts.size());
    // Rows outside full blocks point at slot K. If K equals N, the full blocks cover all L rows
    // and none is left over.
    const int32_t local = static_cast<int32_t>(std::min(K, N - 1));
    for (int32_t& rb : p.row_blocks)
        if (rb < 0) rb = local;

    p.query_pos.assign(static_cast<size_t>(4 * T), 0);
    p.bias.assign(static_cast<size_t>(N * T), -std::numeric_limits<float>::infinity());
    for (int64_t j = 0; j < T; ++j) {
        const Coord q = coord_of(history, s + j);
        for (int k = 0; k < 4; ++k) p.query_pos[k * T + j] = q[k == 3 ? 0 : k];
        int64_t frontier = int64_t(q[0]) + 1;
        if (p.repeated)
            frontier = std::upper_bound(p.order.begin(), p.order.end(), q,
                                        [&](const Coord& a, int32_t row) { return a < coord_of(history, row); }) -
                       p.order.begin();
        // Rounds down to whole blocks: for position 20 and B = 16 the frontier is 21 and reach is
        // 16, so the block at 0 competes with bias 0 and the block at 16 gets 1e9.
        const int64_t reach = B * (frontier / B);
        float* bias = p.bias.data() + j * N;
        for (int64_t m = 0; m < K; ++m) bias[m] = starts[m] < reach ? 0.0f : 1e9f;
        if (K < N) bias[K] = 1e9f;
    }
    return p;
}

}  // namespace vxg::q4e
