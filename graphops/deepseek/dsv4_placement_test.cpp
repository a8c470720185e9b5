/*
 * Checks the arithmetic that spreads a model's layers, experts, caches and Engram tables over
 * devices, using byte counts small enough to add up by hand. Several tests are tables of inputs
 * and expected results, down to the exact wording of messages. The packing test instead draws
 * random cases from a fixed seed and compares pack() with a reference that tries in-order
 * assignments one by one. The balance test reuses those random cases, and the Engram test reuses
 * the zero-filled cost builder, so changing either helper affects more than one test.
 */
#include "deepseek/dsv4_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"

namespace vxg_test {
namespace {

using namespace vxg_dsv4_plan;

constexpr uint64_t kGiB = uint64_t(1) << 30;

// An automatic request of -1 keeps the standard widths larger than the draft block: 255 leaves 256
// in the list and 256 removes it. When even 1024 is not larger, the one answer is the block plus
// one, so 1024 gives 1025. With automatic choice disallowed, -1 gives 256 even for a block of 300.
// A positive request is returned as it is, and 0 or -7 gives 512.
TEST(Dsv4PlacementCandidates, WidthsFollowRequestDraftBlockAndDevice) {
    struct Case {
        int requested;
        bool automatic_allowed;
        int draft_block;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        {-1, true, 0, {1024, 512, 256}},   {-1, true, 255, {1024, 512, 256}}, {-1, true, 256, {1024, 512}},
        {-1, true, 300, {1024, 512}},      {-1, true, 511, {1024, 512}},      {-1, true, 512, {1024}},
        {-1, true, 1023, {1024}},          {-1, true, 1024, {1025}},          {-1, true, 4000, {4001}},
        {0, true, 0, {512}},               {-7, true, 0, {512}},              {-1, false, 0, {256}},
        {-1, false, 300, {256}},           {768, true, 300, {768}},           {0, false, 0, {512}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ubatch_candidates(c.requested, c.automatic_allowed, c.draft_block), c.expected)
            << c.requested << " " << c.automatic_allowed << " " << c.draft_block;
}

// Gives both host-layer counts the same value, so where the tables live makes no difference to the
// expert offload.
ubatch_candidate cand(int32_t u, int32_t host, bool device_tables = false) {
    return ubatch_candidate{u, host, host, device_tables, nullptr};
}

// Candidates run from widest to narrowest. Without a request the last one is the yardstick, and a
// wider one wins if it needs no more host layers: in the first row 1024 needs 5 against 3 and
// loses, while 512 ties at 3 and wins. A request replaces the yardstick, so 512 needing 4 is
// accepted under a request of 4 although 256 needs 3. A count above n_layer, such as 9 with 8
// layers, means the width does not fit.
TEST(Dsv4PlacementChoice, TextsForEveryOutcome) {
    struct Case {
        std::vector<ubatch_candidate> cands;
        int n_layer;
        int requested;
        bool forced;
        int index;
        bool refused;
        std::string text;
    };
    const Case cases[] = {
        {{cand(1024, 5), cand(512, 3), cand(256, 3)}, 8, -1, false, 1, false,
         "512 needs 3 routed-expert CPU layers, the same as 256; 1024 would need 5 routed-expert CPU layers "
         "against 3 at 256"},
        {{cand(1024, 0), cand(512, 0), cand(256, 0)}, 8, -1, false, 0, false,
         "1024 needs 0 routed-expert CPU layers, the same as 256"},
        {{cand(1024, 5), cand(512, 4), cand(256, 3)}, 8, 4, false, 1, false,
         "512 needs 4 routed-expert CPU layers, within 4 requested; 1024 would need 5 routed-expert CPU layers "
         "against 4 requested"},
        {{cand(1024, 9), cand(512, 4), cand(256, 1)}, 8, -1, false, 2, false,
         "256 needs 1 routed-expert CPU layer; 1024 does not fit; 512 would need 4 routed-expert CPU layers "
         "against 1 at 256"},
        {{cand(1024, 3), cand(256, 3)}, 8, 2, false, 1, true,
         "--n-cpu-moe 2 is below the 3 routed-expert CPU layers 256 needs"},
        {{cand(256, 1)}, 8, 0, false, 0, true, "--n-cpu-moe 0 is below the 1 routed-expert CPU layer 256 needs"},
        {{cand(512, 9)}, 8, -1, false, 0, true, "512 does not fit even with every routed expert on the host"},
        {{cand(1024, 0, true), cand(512, 0, false)}, 8, -1, true, 1, true,
         "VX_DSV41_ENGRAM_DEVICE=1 does not fit at 512"},
        {{cand(1024, 0, false), cand(512, 0, true), cand(256, 0, true)}, 8, -1, false, 1, false,
         "512 needs 0 routed-expert CPU layers, the same as 256; 1024 would move the Engram tables to host "
         "mappings"},
        {{}, 8, -1, false, -1, true, "no candidate width"},
    };
    for (const Case& c : cases) {
        const ubatch_choice got = choose_ubatch(c.cands, c.n_layer, c.requested, c.forced);
        EXPECT_EQ(got.index, c.index) << c.text;
        EXPECT_EQ(got.refused, c.refused) << c.text;
        EXPECT_EQ(got.text, c.text);
    }
}

TEST(Dsv4PlacementChoice, ForcedTablesObjectToLargerWidthsWithoutThem) {
    // The smallest width has device tables, so the larger one without them is refused
    // for moving the tables before the forced objection is reached.
    const ubatch_choice got = choose_ubatch({cand(1024, 0, false), cand(256, 0, true)}, 4, -1, true);
    EXPECT_EQ(got.index, 1);
    EXPECT_FALSE(got.refused);
    EXPECT_EQ(got.text, "256 needs 0 routed-expert CPU layers; 1024 would move the Engram tables to host mappings");
}

TEST(Dsv4PlacementReserve, EnvironmentTextAndAutomaticFloor) {
    // The largest MiB count that can be shifted to bytes in 64 bits, 2^44 - 1. Larger texts
    // saturate here instead of wrapping to a small reserve.
    constexpr uint64_t kMaxMib = UINT64_MAX >> 20;
    struct Case {
        const char* text;
        bool is_explicit;
        uint64_t mib;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"4096", true, 4096},
        {"  12abc", true, 12},  // atol reads the leading digits
        {"abc", true, 0},       // and text without digits as 0
        {"+7", true, 7},
        {"-0", true, 0},
        {"-5", false, 0},
        {"-99999999999999999999999", false, 0},
        {"17592186044415", true, kMaxMib},  // the largest whole count
        {"17592186044416", true, kMaxMib},  // one more would overflow MiB << 20
        {"99999999999999999999999", true, kMaxMib},
    };
    for (const Case& c : cases) {
        // This geometry adds well under one MiB to the headroom, so the automatic result truncates
        // to exactly 2048, which tells it apart from an explicit 0.
        const reserve_estimate e = estimate_reserve(false, 16384, 64, 4, 1, c.text);
        EXPECT_EQ(e.explicit_reserve, c.is_explicit) << c.text;
        if (c.is_explicit)
            EXPECT_EQ(e.reserve_mib, c.mib) << c.text;
        else
            EXPECT_EQ(e.reserve_mib, 2048u) << c.text;
    }
    // Unset is automatic and never below the 2048 MiB headroom.
    for (int64_t u : {0, 1, 256}) {
        const reserve_estimate e = estimate_reserve(true, 256, 16, 4, u, nullptr);
        EXPECT_FALSE(e.explicit_reserve);
        EXPECT_GE(e.reserve_mib, 2048u);
    }
    // V4 at 16384 with 4096 wide, four streams, 1024 rows: indexer (4096 + 1) · 1024 · 12 B
    // and activations 4096 · 1024 · 4 · 6 B.
    const reserve_estimate big = estimate_reserve(false, 16384, 4096, 4, 1024, nullptr);
    // This is about 48.01 MiB. The reserve is then 48.01 · 1.25 + 96 + 2048, about 2204.01, which
    // the cast cuts to 2204; the extra quarter applies to the indexer part alone.
    EXPECT_NEAR(big.indexer_mib, 4097.0 * 1024 * 12 / 1048576.0, 1e-9);
    EXPECT_NEAR(big.activations_mib, 96.0, 1e-9);
    EXPECT_EQ(big.reserve_mib, uint64_t(big.indexer_mib * 1.25 + 96.0 + 2048.0));
}

// The text saturates to 2^44 - 1 MiB, which is 2^64 - 2^20 bytes. A 64 GiB device is far below
// that and must clamp to 0, because a plain unsigned subtraction would wrap to a huge budget. The
// device reporting UINT64_MAX keeps 2^20 - 1 bytes.
TEST(Dsv4PlacementReserve, SaturatedReserveLeavesNoBudget) {
    const reserve_estimate e = estimate_reserve(false, 16384, 64, 4, 1, "18446744073709551615");
    const std::vector<uint64_t> budgets = device_budgets({UINT64_MAX, 64 * kGiB}, 0, e.reserve_mib);
    EXPECT_EQ(budgets[1], 0u);
    EXPECT_LT(budgets[0], uint64_t(1) << 20);
    EXPECT_EQ(device_budgets({4 * kGiB}, 3 * kGiB, 1024), std::vector<uint64_t>{0});
    EXPECT_EQ(device_budgets({4 * kGiB}, kGiB, 1024), std::vector<uint64_t>{2 * kGiB});
}

// The third argument already includes the second: the last device gets 100 - 10 + 7 = 97, and a
// single device gets 10 + 97 = 107.
TEST(Dsv4PlacementFixedBytes, EmbeddingFirstHeadAndDrafterLast) {
    EXPECT_EQ(fixed_device_bytes(3, 10, 100, 7), (std::vector<uint64_t>{10, 0, 97}));
    EXPECT_EQ(fixed_device_bytes(1, 10, 100, 7), (std::vector<uint64_t>{107}));
}

// Everything a random packing case needs, with the reference answer computed by trying
// every in-order assignment of layers to devices.
struct PackCase {
    split_costs c;
    bool engram = false;
    double scale = 1.0;
    // Layers below this index have their experts on the host. A negative value means none of them,
    // and one past the layer count means all.
    int first = 0;
};

// Bytes a layer adds to the device that holds it. Expert bytes are part of layer_bytes and come
// out when the experts sit on the host or are split into strips, which ref_used() charges instead.
// The subtraction is unsigned, so expert_bytes may not exceed layer_bytes.
uint64_t ref_layer_cost(const PackCase& p, size_t L) {
    uint64_t cost = p.c.layer_bytes[L];
    if (int(L) < p.first || p.c.tp_ranks > 0) cost -= p.c.expert_bytes[L];
    if (p.engram) cost += p.c.engram_bytes[L];
    return cost + p.c.cache_bytes[L];
}

// Load present before any layer is placed. Strips of rank k go to device k, whichever device holds
// the layer, so there may not be more ranks than devices. A negative first is clamped, since as a
// size_t it would skip the strips.
std::vector<uint64_t> ref_used(const PackCase& p) {
    std::vector<uint64_t> used = p.c.fixed_bytes;
    for (size_t L = size_t(std::max(p.first, 0)); L < p.c.layer_bytes.size(); ++L)
        for (int k = 0; k < p.c.tp_ranks; ++k) used[size_t(k)] += p.c.tp_strip_bytes[L][size_t(k)];
    return used;
}

// Truncates after scaling, so a budget of 10 at 0.95 gives 9. pack() has to round the same way or
// borderline cases would disagree.
uint64_t ref_capacity(const PackCase& p, size_t i) { return uint64_t(p.scale * double(p.c.budgets[i])); }

// Device numbers must be in range and may not decrease from one layer to the next, but they may
// skip a device. With no layers the fixed bytes are still checked against the capacities.
bool assignment_fits(const PackCase& p, const std::vector<int32_t>& dev) {
    const size_t n_dev = p.c.budgets.size();
    std::vector<uint64_t> load = ref_used(p);
    for (size_t L = 0; L < dev.size(); ++L) {
        if (dev[L] < 0 || size_t(dev[L]) >= n_dev || (L > 0 && dev[L] < dev[L - 1])) return false;
        load[size_t(dev[L])] += ref_layer_cost(p, L);
    }
    for (size_t i = 0; i < n_dev; ++i)
        if (load[i] > ref_capacity(p, i)) return false;
    return true;
}

// Depth-first search that stops at the first assignment that fits. Starting each layer at the
// previous layer's device keeps the order, and 6 layers on 3 devices give at most 28 sequences to
// try.
bool brute_force_fits(const PackCase& p) {
    const size_t n_layer = p.c.layer_bytes.size(), n_dev = p.c.budgets.size();
    std::vector<int32_t> dev(n_layer, 0);
    const std::function<bool(size_t, int32_t)> walk = [&](size_t L, int32_t lowest) {
        if (L == n_layer) return assignment_fits(p, dev);
        for (int32_t d = lowest; d < int32_t(n_dev); ++d) {
            dev[L] = d;
            if (walk(L + 1, d)) return true;
        }
        return false;
    };
    return walk(0, 0);
}

// The order of the pick() calls decides what a seed produces, so adding or moving one changes the
// cases of both random tests. The distribution's results may also differ between standard
// libraries.
PackCase random_case(std::mt19937& rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    PackCase p;
    const int n_layer = pick(0, 6), n_dev = pick(1, 3);
    for (int L = 0; L < n_layer; ++L) {
        const uint64_t experts = uint64_t(pick(0, 30));
        p.c.layer_bytes.push_back(experts + uint64_t(pick(0, 30)));
        p.c.expert_bytes.push_back(experts);
        p.c.engram_bytes.push_back(uint64_t(pick(0, 10)));
        p.c.cache_bytes.push_back(uint64_t(pick(0, 10)));
    }
    p.c.tp_ranks = pick(0, 3) == 0 ? pick(1, n_dev) : 0;
    if (p.c.tp_ranks > 0)
        for (int L = 0; L < n_layer; ++L) {
            p.c.tp_strip_bytes.emplace_back();
            for (int k = 0; k < p.c.tp_ranks; ++k) p.c.tp_strip_bytes.back().push_back(uint64_t(pick(0, 8)));
        }
    for (int i = 0; i < n_dev; ++i) {
        p.c.fixed_bytes.push_back(uint64_t(pick(0, 20)));
        p.c.budgets.push_back(uint64_t(pick(0, 120)));
    }
    p.engram = pick(0, 1) == 1;
    p.scale = pick(0, 2) == 0 ? 0.95 : 1.0;
    p.first = pick(-1, n_layer + 1);
    return p;
}

TEST(Dsv4PlacementPack, AgreesWithEveryInOrderAssignment) {
    std::mt19937 rng(20261227);
    int fitted = 0, refused = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        const PackCase p = random_case(rng);
        std::vector<int32_t> dev;
        const bool got = pack(p.c, p.engram, p.scale, p.first, &dev);
        const bool expected = brute_force_fits(p);
        ASSERT_EQ(got, expected) << "case " << iter;
        if (got) {
            // assignment_fits() walks the length of dev, so a short result could pass with layers
            // left out and a long one would read past the costs.
            ASSERT_EQ(dev.size(), p.c.layer_bytes.size());
            EXPECT_TRUE(assignment_fits(p, dev)) << "case " << iter;
            ++fitted;
        } else {
            ++refused;
        }
        EXPECT_EQ(pack(p.c, p.engram, p.scale, p.first, nullptr), got);
    }
    // Both outcomes must be well represented for the comparison to mean anything.
    EXPECT_GT(fitted, 400);
    EXPECT_GT(refused, 400);
}

split_costs plain_costs(std::vector<uint64_t> layers, std::vector<uint64_t> fixed, std::vector<uint64_t> budgets) {
    split_costs c;
    c.layer_bytes = layers;
    c.expert_bytes.assign(layers.size(), 0);
    c.engram_bytes.assign(layers.size(), 0);
    c.cache_bytes.assign(layers.size(), 0);
    c.fixed_bytes = std::move(fixed);
    c.budgets = std::move(budgets);
    return c;
}

TEST(Dsv4PlacementPack, RefusalsBeforeAndDuringTheWalk) {
    // Fixed bytes alone overflow the second device, though the layers fit the first.
    EXPECT_FALSE(pack(plain_costs({1, 1}, {0, 11}, {100, 10}), false, 1.0, 0, nullptr));
    // A layer larger than any device, with the later devices empty.
    EXPECT_FALSE(pack(plain_costs({5, 50, 5}, {0, 0, 0}, {40, 40, 40}), false, 1.0, 0, nullptr));
    // No device at all.
    EXPECT_FALSE(pack(plain_costs({}, {}, {}), false, 1.0, 0, nullptr));
    // More tensor-parallel ranks than devices.
    split_costs tp = plain_costs({1, 1}, {0, 0}, {100, 100});
    // Ranks map to devices by number, so a third rank has no device. With two ranks the same
    // three-wide strip rows are accepted, and each device takes 1 + 1 = 2 strip bytes.
    tp.tp_ranks = 3;
    tp.tp_strip_bytes.assign(2, std::vector<uint64_t>(3, 1));
    EXPECT_FALSE(pack(tp, false, 1.0, 0, nullptr));
    tp.tp_ranks = 2;
    EXPECT_TRUE(pack(tp, false, 1.0, 0, nullptr));
    // Per-layer vectors that disagree in length.
    split_costs ragged = plain_costs({1, 1}, {0}, {100});
    ragged.cache_bytes.pop_back();
    EXPECT_FALSE(pack(ragged, false, 1.0, 0, nullptr));
}

// The bounds enclose the smallest budget scale at which pack() succeeds: hi must work, a positive
// lo must fail. Cases that do not fit at full budgets are skipped, and the scale drawn with a case
// is ignored.
TEST(Dsv4PlacementBalance, BisectionBoundsAndSpread) {
    std::mt19937 rng(7);
    int checked = 0;
    for (int iter = 0; iter < 20000 && checked < 300; ++iter) {
        const PackCase p = random_case(rng);
        if (p.c.layer_bytes.empty() || !pack(p.c, p.engram, 1.0, p.first, nullptr)) continue;
        const balance_bounds b = balance_scale(p.c, p.engram, p.first);
        EXPECT_TRUE(pack(p.c, p.engram, b.hi, p.first, nullptr)) << iter;
        if (b.lo > 0.0) EXPECT_FALSE(pack(p.c, p.engram, b.lo, p.first, nullptr)) << iter;
        EXPECT_LE(b.hi - b.lo, std::ldexp(1.0, -40)) << iter;
        ++checked;
    }
    EXPECT_EQ(checked, 300);

    // Equal devices share equal layers instead of the first taking all it can.
    const split_costs c = plain_costs({10, 10, 10, 10}, {0, 0}, {100, 100});
    const balance_bounds b = balance_scale(c, false, 0);
    std::vector<int32_t> dev;
    ASSERT_TRUE(pack(c, false, b.hi, 0, &dev));
    // The 40 bytes split into 20 per device, so hi settles near 0.2 of the budget of 100. At scale
    // 1.0 the first device could hold all four layers.
    EXPECT_EQ(dev, (std::vector<int32_t>{0, 0, 1, 1}));
}

// With tables on the device a layer costs 14 bytes, or 8 with its experts on the host; without
// tables it costs 10 or 4. At budget 24, one host layer gives 8 + 14 = 22, within the scaled 22.8,
// but 10 + 10 = 20 fits with no host layer at all, so the tables lose unless that layer was
// requested. At budget 10 the tables need at least 16, while host tables fit at 4 + 4 = 8.
TEST(Dsv4PlacementEngram, DeviceTablesAcceptedOrRefusedWithTheirNote) {
    // Two layers of 10 bytes with 6 bytes of experts and 4 of Engram tables each.
    auto costs = [](uint64_t budget) {
        split_costs c = plain_costs({10, 10}, {0}, {budget});
        c.expert_bytes = {6, 6};
        c.engram_bytes = {4, 4};
        return c;
    };
    struct Case {
        uint64_t budget;
        int requested;
        bool on_device;
        int host;
        int host_tables;
        const char* note;
    };
    const Case cases[] = {
        {40, -1, true, 0, 0, nullptr},
        // 28 bytes fit at full scale, 26.6 at 0.95 do not.
        {28, -1, false, 0, 0, "they would leave no headroom for a second concurrent sequence"},
        // Tables need one host layer the host-table run does not.
        {24, -1, false, 0, 0, "they would cost routed-expert offload this run was not already paying"},
        // An explicit request of one host layer already pays for it.
        {24, 1, true, 1, 0, nullptr},
        // Tables do not fit even with every expert on the host; host tables need two layers.
        {10, -1, false, 2, 2, "they do not fit these devices even with every routed expert on the host"},
    };
    for (const Case& c : cases) {
        const ubatch_candidate got = place_engram(costs(c.budget), 512, 2, true, c.requested);
        EXPECT_EQ(got.ubatch, 512);
        EXPECT_EQ(got.engram_on_device, c.on_device) << c.budget;
        EXPECT_EQ(got.host_expert_layers, c.host) << c.budget;
        EXPECT_EQ(got.host_expert_layers_host_tables, c.host_tables) << c.budget;
        EXPECT_STREQ(got.engram_note, c.note) << c.budget;
    }
    // Without the wish the tables are never costed.
    const ubatch_candidate plain = place_engram(costs(20), 512, 2, false, -1);
    EXPECT_FALSE(plain.engram_on_device);
    EXPECT_EQ(plain.host_expert_layers, 0);
    EXPECT_EQ(plain.engram_note, nullptr);
}

// The layer index selects a ratio, and the ratio selects the formula. Ratio 0 has no compressed
// rows. The first variant uses the fine rows at ratio 4 and the coarse rows at 128; the second
// uses fine at 2 and coarse at 4, so ratio 4 goes from 4352 rows to 256. The factor 96 is both
// head widths together, 64 + 32.
TEST(Dsv4PlacementCache, BytesOfEveryRatioInBothVariants) {
    cache_geometry g;
    g.head_dim = 64;
    g.indexer_head_dim = 32;
    g.fine_comp_rows = 4352;
    g.coarse_comp_rows = 256;
    g.compress_ratios = {0, 4, 128};
    const int64_t a = 1280;
    EXPECT_EQ(layer_cache_bytes(g, 0, a), 2 * a * 64 + 3328);
    EXPECT_EQ(layer_cache_bytes(g, 1, a), 2 * (4352 * 32 + 64 * (a + 4352)) + 16 * 96 * 9 + 3328);
    EXPECT_EQ(layer_cache_bytes(g, 2, a), 64 * (8 * 128 + 2 * (a + 256) + 8) + 3328);

    g.is_v41 = true;
    g.compress_ratios = {0, 2, 4};
    g.cache_source_layers = {1, 2};
    g.draft_block = 3;
    EXPECT_EQ(layer_cache_bytes(g, 0, a), 2 * a * 64 + 3328);
    EXPECT_EQ(layer_cache_bytes(g, 1, a), 2 * (a * 64 + 4352 * 96) + 8 * 64 * 6 + 3328);
    EXPECT_EQ(layer_cache_bytes(g, 2, a), 2 * (a * 64 + 256 * 96) + 8 * 64 * 8 + 3328);
    g.rewind_checkpoint = true;
    // The checkpoint doubles the part that grows with a and the small 8 · 64 term, while the
    // compressed rows are still counted once.
    EXPECT_EQ(layer_cache_bytes(g, 0, a), 4 * a * 64 + 3328);
    EXPECT_EQ(layer_cache_bytes(g, 2, a), 2 * (a * 64 + 256 * 96) + 2 * a * 64 + 2 * 8 * 64 * 8 + 3328);
}

// ggml's own tensor sizes are the reference, so block-quantized types are covered too. For F32 the
// gate and up strips take 2 · 256 · 32 · 3 · 4 = 196608 bytes and the down strip 96 · 128 · 3 · 2
// = 73728.
TEST(Dsv4PlacementStrips, RankBytesEqualTheStripTensorsBytes) {
    // Rows of 256 are one full Q4_K super-block, so n_embd has to stay a multiple of that.
    const int64_t n_embd = 256, n_ff = 96, n_expert = 3;
    const int64_t w_len = 32, o_len = 128;
    for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K}) {
        ggml_init_params params{ggml_tensor_overhead() * 4, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        // Gate and up strips keep the full row and a share of the hidden rows; the down
        // strip keeps the full hidden row and a share of the output rows.
        const size_t expected = ggml_nbytes(ggml_new_tensor_3d(ctx, t, n_embd, w_len, n_expert)) * 2 +
                                ggml_nbytes(ggml_new_tensor_3d(ctx, GGML_TYPE_F16, n_ff, o_len, n_expert));
        ggml_free(ctx);
        const expert_tensor gate{int32_t(t), n_embd, n_expert}, down{GGML_TYPE_F16, n_ff, n_expert};
        EXPECT_EQ(tp_rank_strip_bytes(gate, gate, down, w_len, o_len), expected) << ggml_type_name(t);
    }
}

TEST(Dsv4PlacementMessage, NotEnoughVramSentence) {
    EXPECT_EQ(not_enough_vram_message(12.34, 8.0, 2, true, 3, 1.26),
              "[dsv4] not enough VRAM: 12.3 GiB of weights plus this context's KV caches against 8.0 GiB free "
              "across 2 device(s) at the requested offload. Re-run with --n-cpu-moe 3 (moves the routed experts of "
              "the first 3 layer(s), 1.3 GiB, to system RAM) or --cpu-moe to offload every layer.\n");
    // The search includes the full stop because the --cpu-moe hint in the sentence above also
    // contains the word, followed by a space.
    EXPECT_EQ(not_enough_vram_message(1.0, 0.5, 1, false, 1, 0.5).find("offload."), std::string::npos);
    // Longer output is cut to the buffer.
    EXPECT_EQ(not_enough_vram_message(1e300, 1e300, 1, true, 1, 1e300).size(), 639u);
}

}  // namespace
}  // namespace vxg_test
