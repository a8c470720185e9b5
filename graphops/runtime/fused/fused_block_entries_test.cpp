// The fused-block and caller-chosen expert entries against per-row maths in double, the
// FFN row slabs and their budget, and the records refused before ggml sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "runtime/fused/ffn_graph_budget.h"
#include "runtime/fused/fused_ffn_swiglu.h"
#include "testing/fused_block_fixtures.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg_test;

// Added to the failure text of calls that should succeed, and compared with the expected sentence
// in the bad-record test. Returning a std::string makes that comparison one of characters, not of
// pointers.
std::string last() { return VXGgml_GetLastError(); }

// Each width that serves as the input side of a weight (64 or 32) is a multiple of 32, the Q8_0
// block length in ggml. kRouter is only an output side, so 8 will do. kIn and kHidden must stay
// equal: one norm vector and the same input view serve entries that norm the input and entries
// that work at residual width.
constexpr int kRows = 3;
constexpr int kIn = 64;      // input features
constexpr int kHidden = 64;  // residual features
constexpr int kHalf = 64;    // FFN width
constexpr int kPle = 32;
constexpr int kRouter = 8;
constexpr int kWidth = 32;  // expert width
constexpr float kEps = 1e-5f;

// Everything one case may use; each case reads what its entry needs.
struct Layer {
    ggml_type type;
    CallerWeight proj, gate_up, down, out_proj, ple_gate, ple_proj, router;
    std::vector<float> norm;
    PaddedView input{kRows, kIn, 2, 11}, residual{kRows, kHidden, 3, 12}, out{kRows, kHidden, 3, 13};
    PaddedView ple{kRows, kPle, 1, 14}, normed{kRows, kHidden, 2, 15}, logits{kRows, kRouter, 2, 16};

    // Each weight has its own seed, so an entry that mixed up two weights of the same shape, such
    // as proj and out_proj, would miss the reference. The seeds are fixed, so every Layer of one
    // type starts with the same values.
    explicit Layer(ggml_type t)
        : type(t),
          proj(seeded_weight(t, kIn, kHidden, 1)),
          gate_up(seeded_weight(t, kHidden, 2 * kHalf, 2)),
          down(seeded_weight(t, kHalf, kHidden, 3)),
          out_proj(seeded_weight(t, kIn, kHidden, 4)),
          ple_gate(seeded_weight(t, kHidden, kPle, 5, 0.5f)),
          ple_proj(seeded_weight(t, kPle, kHidden, 6, 0.5f)),
          router(seeded_weight(t, kHidden, kRouter, 7)),
          norm(seeded_values(kHidden, 8, 0.5f, 1.5f)) {}

    // Reference for the feed-forward branch alone: norm, joint projection to 2 * kHalf = 128
    // values, gating down to the 64 that the down weight takes, projection back to kHidden. The
    // residual is not added here, so a case for an adding entry does that itself and a case for a
    // projecting entry uses the result as it is.
    Vec ffn(const Vec& x, bool geglu = false) const {
        return product(down, gated(product(gate_up, rms_norm(x, norm, kEps)), geglu));
    }
};

// views[v] is checked against want[v], which holds one Vec per row. The pointers refer to members
// of the Layer passed to run, so that Layer must outlive the Outcome.
struct Outcome {
    std::vector<const PaddedView*> views;
    std::vector<std::vector<Vec>> want;
};

// One entry under test. The run callback does both halves, the reference and the call, because
// only it knows whether the entry overwrites a view the reference still has to read. The gelu flag
// only loosens the tolerance.
struct EntryCase {
    const char* name;
    bool gelu;  // ggml's gelu reads a half-precision table
    // Runs the entry on the layer and returns the views it wrote with their expected rows.
    std::function<Outcome(Layer&)> run;
};

// Adds the FFN of the input onto res in place and returns the entry's status, 1 on success.
// Expected rows that read the residual must be worked out before this call.
int call_ffn(Layer& l, PaddedView& res) {
    return VXGgml_FusedFFNSwiGLUQuantF32(&res.desc, &l.input.desc, l.norm.data(), kHidden, l.gate_up.data(),
                                         l.gate_up.type, kHidden, 2 * kHalf, kEps, l.gate_up.size(), l.down.data(),
                                         l.down.type, kHalf, kHidden, l.down.size(), kHalf, 1, nullptr);
}

// Input and residual share one width here, as the FFN entries need.
std::vector<Vec> rows_of(const PaddedView& v) {
    std::vector<Vec> out;
    for (int i = 0; i < v.rows; ++i) out.push_back(v.row(i));
    return out;
}

// A set of experts in the two forms the tests need: weights for the reference maths, and tables of
// raw pointers to the same weights for the entries. Expert e has the same index in all seven
// vectors.
struct Experts {
    std::vector<CallerWeight> gate, up, down;
    std::vector<void*> gp, upp, dp;
    std::vector<float> w;

    Experts(ggml_type t, int n, uint32_t seed) {
        for (int e = 0; e < n; ++e) {
            // Three seeds per expert keep all weights of a set different: with seed 40 and three
            // experts, they run from 40 to 48.
            gate.push_back(seeded_weight(t, kIn, kWidth, seed + 3 * e));
            up.push_back(seeded_weight(t, kIn, kWidth, seed + 3 * e + 1));
            down.push_back(seeded_weight(t, kWidth, kHidden, seed + 3 * e + 2));
            // Gives 0.25, 0.75, 1.25 and so on. The weights do not sum to 1, so an entry that
            // normalised them, or paired them with the wrong expert, would miss the reference.
            w.push_back(0.25f + 0.5f * float(e));
        }
        // The pointers are taken in a second loop, once the weight vectors have stopped growing. A
        // push_back may move the elements, and a pointer taken earlier could then be stale.
        for (int e = 0; e < n; ++e) {
            gp.push_back(const_cast<void*>(gate[e].data()));
            upp.push_back(const_cast<void*>(up[e].data()));
            dp.push_back(const_cast<void*>(down[e].data()));
        }
    }
    // Reference for one gated expert: silu of the gate projection times the up projection, then
    // the down projection. The expert's weight w[e] is left to the caller, which lets the
    // single-expert test use the plain result.
    Vec swiglu(int e, const Vec& x) const {
        const Vec g = product(gate[e], x), u = product(up[e], x);
        Vec a(g.size());
        for (size_t i = 0; i < a.size(); ++i) a[i] = silu(g[i]) * u[i];
        return product(down[e], a);
    }
    // Reference for one expert without a gate: the up projection is squared where positive and
    // zeroed elsewhere, so 3 becomes 9 and -2 becomes 0, then projected down. The gate weights of
    // the set stay unused.
    Vec relu2(int e, const Vec& x) const {
        Vec u = product(up[e], x);
        for (double& v : u) v = v > 0 ? v * v : 0.0;
        return product(down[e], u);
    }
    // all_ones: every byte count 2^64 - 1, memory of unknown length behind each pointer.
    int swiglu_forward(PaddedView& out, const PaddedView& in, int n, bool all_ones = false) {
        // The first expert's shapes and types stand for the whole set, as the entry takes them
        // once for all experts. n is passed on unchecked and may differ from the number of experts
        // held; the refusal cases use this to ask for 33, 0 or -1.
        const auto& g = gate[0];
        const auto& u = up[0];
        const auto& d = down[0];
        auto count = [&](const CallerWeight& c) { return all_ones ? UINT64_MAX : c.size(); };
        return VXGgml_MoEExpertsSwiGLUForwardF32(&out.desc, &in.desc, n, gp.data(), upp.data(), dp.data(), g.type, g.k,
                                                 g.n, count(g), u.type, u.k, u.n, count(u), d.type, d.k, d.n, count(d),
                                                 w.data());
    }
};

// Cases whose entry writes the residual in place must build want before the call, or the reference
// would start from the entry's own result. Cases that write only l.out may do it in either order,
// since nothing they read is changed.
const EntryCase kCases[] = {
    {"rms_norm_matmul", false,
     [](Layer& l) {
         // This entry norms the input, so the norm count is kIn, although the vector was made with
         // kHidden values; both are 64.
         EXPECT_EQ(VXGgml_FusedRmsNormMatMulQuantF32(&l.out.desc, &l.input.desc, l.norm.data(), kIn, l.proj.data(),
                                                     l.type, kIn, kHidden, kEps, l.proj.size()),
                   1)
             << last();
         std::vector<Vec> want;
         for (int i = 0; i < kRows; ++i) want.push_back(product(l.proj, rms_norm(l.input.row(i), l.norm, kEps)));
         return Outcome{{&l.out}, {want}};
     }},
    {"matmul_add", false,
     [](Layer& l) {
         std::vector<Vec> want;
         // The residual is an input here as well as the output, so its rows are read now, before
         // the entry replaces them.
         for (int i = 0; i < kRows; ++i) want.push_back(add(l.residual.row(i), product(l.proj, l.input.row(i))));
         EXPECT_EQ(VXGgml_FusedMatMulQuantAddF32(&l.residual.desc, &l.input.desc, l.proj.data(), l.type, kIn, kHidden,
                                                 l.proj.size(), 1, nullptr),
                   1)
             << last();
         return Outcome{{&l.residual}, {want}};
     }},
    {"ffn_swiglu", false,
     [](Layer& l) {
         std::vector<Vec> want;
         for (int i = 0; i < kRows; ++i) want.push_back(add(l.residual.row(i), l.ffn(l.input.row(i))));
         EXPECT_EQ(call_ffn(l, l.residual), 1) << last();
         return Outcome{{&l.residual}, {want}};
     }},
    {"ffn_swiglu, all-ones byte counts", false,
     [](Layer& l) {
         // Counts say how much memory lies behind each weight; any longer one reads only the tensor.
         std::vector<Vec> want;
         for (int i = 0; i < kRows; ++i) want.push_back(add(l.residual.row(i), l.ffn(l.input.row(i))));
         // All ones is also -1 when taken as a signed 64-bit number, so an entry that compared the
         // counts as signed would refuse this call.
         EXPECT_EQ(VXGgml_FusedFFNSwiGLUQuantF32(&l.residual.desc, &l.input.desc, l.norm.data(), kHidden,
                                                 l.gate_up.data(), l.gate_up.type, kHidden, 2 * kHalf, kEps,
                                                 UINT64_MAX, l.down.data(), l.down.type, kHalf, kHidden, UINT64_MAX,
                                                 kHalf, 1, nullptr),
                   1)
             << last();
         return Outcome{{&l.residual}, {want}};
     }},
    {"ffn_act_geglu", true,
     [](Layer& l) {
         std::vector<Vec> want;
         for (int i = 0; i < kRows; ++i) want.push_back(l.ffn(l.input.row(i), true));
         // The last argument selects the gate: 1 here goes with the GEGLU reference, and 2 in the
         // next case with SwiGLU. The result replaces l.out, so the expected rows carry no
         // residual.
         EXPECT_EQ(VXGgml_FusedFFNActProjectQuantF32(&l.out.desc, &l.input.desc, l.norm.data(), kHidden,
                                                     l.gate_up.data(), l.type, kHidden, 2 * kHalf, kEps,
                                                     l.gate_up.size(), l.down.data(), l.type, kHalf, kHidden,
                                                     l.down.size(), kHalf, 1),
                   1)
             << last();
         return Outcome{{&l.out}, {want}};
     }},
    {"ffn_act_swiglu", false,
     [](Layer& l) {
         std::vector<Vec> want;
         for (int i = 0; i < kRows; ++i) want.push_back(l.ffn(l.input.row(i), false));
         // Same call as the GEGLU case but for the final 2. The table-based GELU plays no part, so
         // the case keeps the plain tolerance.
         EXPECT_EQ(VXGgml_FusedFFNActProjectQuantF32(&l.out.desc, &l.input.desc, l.norm.data(), kHidden,
                                                     l.gate_up.data(), l.type, kHidden, 2 * kHalf, kEps,
                                                     l.gate_up.size(), l.down.data(), l.type, kHalf, kHidden,
                                                     l.down.size(), kHalf, 2),
                   1)
             << last();
         return Outcome{{&l.out}, {want}};
     }},
    {"rms_norm_residual_add", false,
     [](Layer& l) {
         std::vector<Vec> want;
         // The norm applies to the input only; the residual is added as it stands.
         for (int i = 0; i < kRows; ++i) want.push_back(add(l.residual.row(i), rms_norm(l.input.row(i), l.norm, kEps)));
         EXPECT_EQ(VXGgml_FusedRmsNormResidualAddF32(&l.residual.desc, &l.input.desc, l.norm.data(), kHidden, kEps), 1)
             << last();
         return Outcome{{&l.residual}, {want}};
     }},
    {"ple_block", true,
     [](Layer& l) {
         std::vector<Vec> want;
         for (int i = 0; i < kRows; ++i) {
             // The residual drives the gate, and the per-row ple values multiply its GELU output.
             // Unlike in the FFN, the norm comes last, after the projection back to kHidden and
             // before the addition, so both steps have to stay in this order.
             Vec a = product(l.ple_gate, l.residual.row(i));
             for (int j = 0; j < kPle; ++j) a[size_t(j)] = gelu_tanh(a[size_t(j)]) * l.ple.at(i, j);
             want.push_back(add(l.residual.row(i), rms_norm(product(l.ple_proj, a), l.norm, kEps)));
         }
         EXPECT_EQ(VXGgml_FusedPleBlockQuantF32(&l.residual.desc, &l.ple.desc, l.ple_gate.data(), l.type, kHidden, kPle,
                                                l.ple_gate.size(), l.ple_proj.data(), l.type, kPle, kHidden,
                                                l.ple_proj.size(), l.norm.data(), kHidden, kEps),
                   1)
             << last();
         return Outcome{{&l.residual}, {want}};
     }},
    {"outproj_ffn", false,
     [](Layer& l) {
         std::vector<Vec> want;
         for (int i = 0; i < kRows; ++i) {
             // h is the residual after the first addition. It is both the input of the FFN and
             // what the FFN's output is added to, so the final row is h + ffn(h), not the old
             // residual plus ffn(h).
             const Vec h = add(l.residual.row(i), product(l.out_proj, l.input.row(i)));
             want.push_back(add(h, l.ffn(h)));
         }
         EXPECT_EQ(VXGgml_FusedOutProjFFNQuantF32(&l.residual.desc, &l.input.desc, l.out_proj.data(), l.type, kIn,
                                                  kHidden, l.out_proj.size(), l.norm.data(), kEps, kHidden,
                                                  l.gate_up.data(), l.type, kHidden, 2 * kHalf, l.gate_up.size(),
                                                  l.down.data(), l.type, kHalf, kHidden, l.down.size(), kHalf),
                   1)
             << last();
         return Outcome{{&l.residual}, {want}};
     }},
    {"outproj_norm_router", false,
     [](Layer& l) {
         // One call fills three views, and each is checked: h goes to the residual, its normed
         // form n to the normed view and the router product r to the logits. Each step feeds the
         // next, so an error in h shows in all three.
         std::vector<Vec> h, n, r;
         for (int i = 0; i < kRows; ++i) {
             h.push_back(add(l.residual.row(i), product(l.out_proj, l.input.row(i))));
             n.push_back(rms_norm(h.back(), l.norm, kEps));
             r.push_back(product(l.router, n.back()));
         }
         EXPECT_EQ(VXGgml_FusedOutProjNormRouterQuantF32(&l.residual.desc, &l.input.desc, l.out_proj.data(), l.type,
                                                         kIn, kHidden, l.out_proj.size(), l.norm.data(), kEps, kHidden,
                                                         &l.normed.desc, l.router.data(), l.type, kHidden, kRouter,
                                                         l.router.size(), &l.logits.desc),
                   1)
             << last();
         return Outcome{{&l.residual, &l.normed, &l.logits}, {h, n, r}};
     }},
    {"moe_relu2", false,
     [](Layer& l) {
         Experts ex(l.type, 3, 40);
         std::vector<Vec> want;
         for (int i = 0; i < kRows; ++i) {
             // The sum starts from zeros because this entry replaces l.out and does not add to it.
             Vec acc(kHidden, 0.0);
             for (int e = 0; e < 3; ++e) acc = add(acc, scaled(ex.relu2(e, l.input.row(i)), ex.w[e]));
             want.push_back(acc);
         }
         const auto& u = ex.up[0];
         const auto& d = ex.down[0];
         // Only up and down tables are passed, as this activation has no gate. The shapes come
         // from expert 0 and hold for all three.
         EXPECT_EQ(VXGgml_MoEExpertsForwardF32(&l.out.desc, &l.input.desc, 3, ex.upp.data(), ex.dp.data(), u.type, u.k,
                                               u.n, u.size(), d.type, d.k, d.n, d.size(), ex.w.data()),
                   1)
             << last();
         return Outcome{{&l.out}, {want}};
     }},
    {"moe_swiglu", false,
     [](Layer& l) {
         Experts ex(l.type, 4, 50);
         std::vector<Vec> want;
         for (int i = 0; i < kRows; ++i) {
             Vec acc(kHidden, 0.0);
             for (int e = 0; e < 4; ++e) acc = add(acc, scaled(ex.swiglu(e, l.input.row(i)), ex.w[e]));
             want.push_back(acc);
         }
         // Four experts carry weights from 0.25 to 1.75, so each adds a differently scaled part to
         // the expected sum.
         EXPECT_EQ(ex.swiglu_forward(l.out, l.input, 4), 1) << last();
         return Outcome{{&l.out}, {want}};
     }},
    {"moe_swiglu, all-ones byte counts", false,
     [](Layer& l) {
         Experts ex(l.type, 2, 55);
         std::vector<Vec> want;
         for (int i = 0; i < kRows; ++i)
             want.push_back(add(scaled(ex.swiglu(0, l.input.row(i)), ex.w[0]), scaled(ex.swiglu(1, l.input.row(i)), ex.w[1])));
         // The final true replaces all three weight byte counts with UINT64_MAX; the expected rows
         // are those of an ordinary two-expert call.
         EXPECT_EQ(ex.swiglu_forward(l.out, l.input, 2, true), 1) << last();
         return Outcome{{&l.out}, {want}};
     }},
    {"moe_swiglu_residual_shared", false,
     [](Layer& l) {
         // Input and residual widths agree, so the experts of the residual entry fit both.
         Experts ex(l.type, 2, 60), sh(l.type, 1, 70);
         const float s = 0.75f;
         std::vector<Vec> want;
         for (int i = 0; i < kRows; ++i) {
             // Starts from the residual, unlike the two forward entries, and is read before the
             // call overwrites it. The two weighted experts and the shared one scaled by s are
             // then added on top.
             Vec acc = l.residual.row(i);
             for (int e = 0; e < 2; ++e) acc = add(acc, scaled(ex.swiglu(e, l.input.row(i)), ex.w[e]));
             want.push_back(add(acc, scaled(sh.swiglu(0, l.input.row(i)), s)));
         }
         const auto& g = ex.gate[0];
         const auto& d = ex.down[0];
         // The gate's type, shape and size are passed for the up weights too, and the shared
         // expert reuses those of expert 0. This holds because gate and up are both kIn to kWidth
         // and both sets are built with the same dimensions.
         EXPECT_EQ(VXGgml_MoEExpertsSwiGLUResidualF32(
                       &l.residual.desc, &l.input.desc, 2, ex.gp.data(), ex.upp.data(), ex.dp.data(), g.type, g.k, g.n,
                       g.size(), g.type, g.k, g.n, g.size(), d.type, d.k, d.n, d.size(), ex.w.data(), 1, sh.gp[0],
                       sh.upp[0], sh.dp[0], g.type, g.k, g.n, g.size(), g.type, g.k, g.n, g.size(), d.type, d.k, d.n,
                       d.size(), s),
                   1)
             << last();
         return Outcome{{&l.residual}, {want}};
     }},
};

struct TypeTolerance {
    ggml_type type;
    double tolerance;  // relative to the largest expected value
};

// F32: dots of 64 in float, ~64 * 6e-8 through two norms and two projections, with margin.
// Q8_0: the reference takes the quantized weights, so what remains is ggml quantizing each
// activation row to Q8_0 before every product: up to 1/254 of a block's largest value,
// over two products and a gate. GELU adds its half-precision table (input and value each
// rounded to F16, ~1e-3 relative at worst), hence at least 1e-3.
const TypeTolerance kTypes[] = {{GGML_TYPE_F32, 2e-5}, {GGML_TYPE_Q8_0, 3e-2}};

class FusedBlockEntries : public BackendTest {};

// Runs each entry for each weight type against the double reference. The checks are EXPECT, so one
// failing entry does not hide the results of the others.
TEST_F(FusedBlockEntries, MatchReferenceInDouble) {
    for (const TypeTolerance& t : kTypes) {
        for (const EntryCase& c : kCases) {
            // Twice: the second call finds its weights in the device-copy cache.
            for (int pass = 0; pass < 2; ++pass) {
                // A new Layer for each pass, because several entries change the residual in place.
                // The seeds make its contents equal to those of the pass before, so both passes
                // must meet the same reference.
                Layer layer(t.type);
                // Views the entries only write start as NaN, so every element must be written.
                for (PaddedView* v : {&layer.out, &layer.normed, &layer.logits}) v->fill(std::nanf(""));
                const Outcome o = c.run(layer);
                for (size_t v = 0; v < o.views.size(); ++v) {
                    // For F32 the GELU cases go from 2e-5 up to 1e-3. For Q8_0 the 3e-2 is already
                    // larger, so max leaves it alone.
                    EXPECT_LE(relative_error(*o.views[v], o.want[v]), c.gelu ? std::max(t.tolerance, 1e-3) : t.tolerance)
                        << c.name << " view " << v << " type " << ggml_type_name(t.type) << " pass " << pass;
                    EXPECT_TRUE(o.views[v]->guards_intact()) << c.name << " view " << v;
                }
            }
        }
    }
}

TEST_F(FusedBlockEntries, SingleUnitExpertIsPlainSwiGLU) {
    Layer l(GGML_TYPE_Q8_0);
    Experts ex(GGML_TYPE_Q8_0, 1, 80);
    // The constructor gave this expert 0.25. With a weight of 1, the weighted sum of one expert is
    // that expert's plain output.
    ex.w[0] = 1.0f;
    // Each call writes to its own copy of l.out, so the two result buffers can be compared
    // afterwards.
    PaddedView moe = l.out;
    ASSERT_EQ(ex.swiglu_forward(moe, l.input, 1), 1) << last();
    // The same expert as a fused gate_up block without norm: the projection of the input.
    std::vector<Vec> want;
    for (int i = 0; i < kRows; ++i) want.push_back(ex.swiglu(0, l.input.row(i)));
    EXPECT_LE(relative_error(moe, want), 3e-2);  // Q8_0 activations, as kTypes
    PaddedView twice = l.out;
    ASSERT_EQ(ex.swiglu_forward(twice, l.input, 1), 1) << last();
    // Exact equality, not a tolerance: the same input and weights on the same backend must give
    // the same floats. Whole buffers are compared, so any element outside the view must agree as
    // well.
    EXPECT_EQ(moe.buf, twice.buf);
}

TEST_F(FusedBlockEntries, SlabsGiveTheOneGraphResult) {
    Layer l(GGML_TYPE_Q8_0);
    // Seven rows divide evenly by neither 3 nor 2, so those budgets end with a short slab of one
    // row: 3+3+1 and 2+2+2+1.
    PaddedView tall(7, kIn, 2, 21), res0(7, kHidden, 3, 22);
    // The budget is an argument here because the process-wide value is read from the environment
    // once and then kept, so a test could not vary it that way.
    const auto run = [&](uint64_t budget) {
        // The entry adds in place, so each budget must start from an untouched copy of res0;
        // otherwise the FFN output would pile up from run to run.
        PaddedView res = res0;
        vxg::FusedFfnArgs a;
        a.residual = &res.desc;
        a.input = &tall.desc;
        a.shape = {l.norm.data(), kHidden, {l.gate_up.data(), l.type, kHidden, 2 * kHalf, int64_t(l.gate_up.size())},
                   {l.down.data(), l.type, kHalf, kHidden, int64_t(l.down.size())}, kHalf};
        a.eps = kEps;
        EXPECT_EQ(vxg::fused_ffn_swiglu_budgeted(a, 1, nullptr, budget), 1) << last();
        EXPECT_TRUE(res.guards_intact());
        return res.buf;
    };
    // Zero means no limit, so all seven rows go through one graph, which is the result the sliced
    // runs are held to.
    const std::vector<float> one_graph = run(0);
    // Makes sure the call changed the residual at all. If it did nothing, every later comparison
    // would pass on equal, untouched buffers.
    ASSERT_NE(one_graph, res0.buf);
    // 128 features x 12 bytes a row: 3 rows, 2 rows and single rows per slab.
    // Each row is normed and quantized on its own, so slabs only change the float order
    // of the block sums: a few ulps, bounded at ~100.
    for (uint64_t budget : {uint64_t(3 * 1536 + 100), uint64_t(2 * 1536), uint64_t(1000)}) {
        // The budgets work out as 4708 / 1536 = 3 rows and 3072 / 1536 = 2 rows, while 1000 is
        // less than one row and so falls back to single rows.
        const std::vector<float> sliced = run(budget);
        ASSERT_EQ(sliced.size(), one_graph.size());
        // The bound is 1e-5 * (1 + |x|), for example 4e-5 at x = 3. The added 1 keeps it from
        // shrinking to nothing where the expected value is close to zero.
        for (size_t i = 0; i < sliced.size(); ++i)
            ASSERT_NEAR(sliced[i], one_graph[i], 1e-5f * (1.0f + std::fabs(one_graph[i]))) << "budget " << budget;
    }
}

// An input that cannot be wrapped in place after a residual that was: every view falls
// back to an upload, and the residual's abandoned wrap must not disturb the allocation of
// the call's own buffer.
TEST_F(FusedBlockEntries, PartlyWrappableViewsFallBack) {
    Layer l(GGML_TYPE_Q8_0);
    auto matmul_add = [&](const VXGgmlTensorView2DDesc& r, const VXGgmlTensorView2DDesc& x) {
        return VXGgml_FusedMatMulQuantAddF32(&r, &x, l.proj.data(), l.type, kIn, kHidden, l.proj.size(), 1, nullptr);
    };
    // The reference run writes to a copy, so l.residual still holds the starting values that are
    // copied into the aligned buffer below.
    PaddedView reference = l.residual;
    ASSERT_EQ(matmul_add(reference.desc, l.input.desc), 1) << last();
    // The residual 64-byte aligned (wrappable on the CPU), the input 4-byte aligned only.
    std::vector<float> res_store(l.residual.buf.size() + 32), in_store(l.input.buf.size() + 32);
    // Skips to the next 64-byte boundary, counted in floats: an address with remainder 16 moves by
    // (64 - 16) / 4 = 12. An address already aligned moves by a full 16.
    float* res = res_store.data() + (64 - reinterpret_cast<uintptr_t>(res_store.data()) % 64) / 4;
    // One float past a 64-byte boundary, so the address is a multiple of 4 but not of 8 or more.
    // The offset is 17 floats at most, which the 32 spare floats of the buffer cover.
    float* in = in_store.data() + (64 - reinterpret_cast<uintptr_t>(in_store.data()) % 64) / 4 + 1;
    std::copy(l.residual.buf.begin(), l.residual.buf.end(), res);
    std::copy(l.input.buf.begin(), l.input.buf.end(), in);
    // Copies of the descriptors with only the data pointer replaced. Shape and strides stay as
    // they were, so any difference in the result comes from where the values lie.
    VXGgmlTensorView2DDesc rd = l.residual.desc, xd = l.input.desc;
    rd.data = res;
    xd.data = in;
    ASSERT_EQ(matmul_add(rd, xd), 1) << last();
    // The same graph over the same values, only bound differently: a few ulps at most.
    for (size_t i = 0; i < reference.buf.size(); ++i)
        ASSERT_NEAR(res[i], reference.buf[i], 1e-5f * (1.0f + std::fabs(reference.buf[i]))) << i;
}

TEST(FfnGraphBudget, ParsedInMiBAndSaturated) {
    struct Case {
        const char* value;
        uint64_t bytes;
    };
    // top is the largest whole number of MiB that fits in 64 bits: 2^44 - 1 = 17592186044415,
    // shifted back to bytes. One more MiB is capped after the digit loop, while the long run of
    // nines saturates inside it.
    const uint64_t def = 512ull << 20, top = (UINT64_MAX >> 20) << 20;
    const Case cases[] = {
        {nullptr, def},    {"", def},          {"0", 0},      {"256abc", 256ull << 20}, {"  +7", 7ull << 20},
        {"-5", def},       {"abc", def},       {"-", def},    {" -0", 0},               {"17592186044415", top},
        {"17592186044416", top}, {"99999999999999999999999999", top},
    };
    // The null value stands for an unset variable; it is printed as a word because a null char
    // pointer must not be streamed.
    for (const Case& c : cases)
        EXPECT_EQ(vxg::parse_ffn_graph_budget(c.value), c.bytes) << (c.value ? c.value : "unset");
}

TEST(FfnGraphBudget, RowsPerSlab) {
    struct Case {
        uint64_t budget;
        int64_t cols, half, rows, want;
    };
    // 4096 + 14336 = 18432 features at 12 bytes make 221184 bytes a row. 512 MiB would hold 2427
    // of them, so all 1000 rows fit; 1 MiB holds 4; 100 bytes hold none, which gives 1. The last
    // case has a quotient far above the row count and must come back as 7.
    const Case cases[] = {
        {512ull << 20, 4096, 14336, 1000, 1000}, {1ull << 20, 4096, 14336, 1000, 4}, {0, 4096, 14336, 1000, 1000},
        {100, 4096, 14336, 1000, 1},             {1536 * 3, 64, 64, 7, 3},           {UINT64_MAX, 64, 64, 7, 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vxg::ffn_rows_per_slab(c.budget, c.cols, c.half, c.rows), c.want) << c.budget << " " << c.rows;
}

TEST(FfnGraphBudget, SlabsHalveOnlyOnAllocationFailure) {
    struct Case {
        int64_t rows, per_slab, max_allocatable;  // slabs above max_allocatable rows get no buffer
        // Makes the slab that starts at row 4 fail without setting alloc_failed, as an error
        // unrelated to memory would.
        bool other_failure_at_row_4;
        // The sizes in the order they are attempted, failed attempts included.
        std::vector<int64_t> tried;
        int result;
    };
    // With room for one row, 8, 4 and 2 fail and the size then stays at 1 for all eight rows. With
    // room for none, the failure at 1 ends the call. In the last case the slabs for rows 0 and 2
    // succeed and the one at row 4 fails for another reason, so it is neither halved nor retried.
    const Case cases[] = {
        {8, 8, 8, false, {8}, 1},
        {8, 8, 1, false, {8, 4, 2, 1, 1, 1, 1, 1, 1, 1, 1}, 1},
        {8, 8, 0, false, {8, 4, 2, 1}, 0},
        {7, 3, 3, false, {3, 3, 1}, 1},
        {8, 8, 2, true, {8, 4, 2, 2, 2}, 0},
    };
    for (const Case& c : cases) {
        std::vector<int64_t> tried;
        const int r = vxg::run_ffn_row_slabs(c.rows, c.per_slab, [&](int64_t first, int64_t n, bool& alloc_failed) {
            // Recorded before the outcome is decided, so the list shows each retry and also proves
            // that nothing runs after the final failure.
            tried.push_back(n);
            alloc_failed = n > c.max_allocatable;
            return !alloc_failed && !(c.other_failure_at_row_4 && first == 4) ? 1 : 0;
        });
        EXPECT_EQ(r, c.result) << c.rows << "/" << c.per_slab << "/" << c.max_allocatable;
        EXPECT_EQ(tried, c.tried) << c.rows << "/" << c.per_slab << "/" << c.max_allocatable;
    }
}

// Records that must fail with a sentence, never reach a ggml assertion.
TEST_F(FusedBlockEntries, BadRecordsFailBeforeGgml) {
    Layer l(GGML_TYPE_Q8_0);
    // A dimension raised by 2^32 looks unchanged once cut to 32 bits: 128 + 2^32 becomes 128
    // again. These cases pass only if the shapes are compared at full width.
    const int64_t wrap = int64_t(1) << 32;
    struct Case {
        const char* name;
        std::function<int()> call;
        const char* message;
    };
    // Builds a call that is valid except for the arguments given, so each case can bend one value
    // and leave the rest as the entry expects.
    auto ffn = [&](int64_t gu_ne1, int64_t down_ne1, int64_t half, uint64_t down_bytes, int type) {
        // The call runs later, from the case loop, when the parameters of this builder are gone.
        // They are therefore captured by copy, while l, which lives as long as the test, is
        // captured by reference.
        return [&, gu_ne1, down_ne1, half, down_bytes, type] {
            return VXGgml_FusedFFNSwiGLUQuantF32(&l.residual.desc, &l.input.desc, l.norm.data(), kHidden,
                                                 l.gate_up.data(), type, kHidden, gu_ne1, kEps, l.gate_up.size(),
                                                 l.down.data(), l.down.type, kHalf, down_ne1, down_bytes, half, 1,
                                                 nullptr);
        };
    };
    // Views bent one field at a time; three rows, so the call would cut them into slabs.
    auto ffn_views = [&](int which, int32_t VXGgmlTensorView2DDesc::*field, int32_t value) {
        return [&, which, field, value] {
            // The descriptors are bent in local copies, so the layer's own views stay valid for
            // the cases that follow. Their byte counts are not adjusted, which is why a larger
            // stride or row count reaches past the stated span.
            VXGgmlTensorView2DDesc res = l.residual.desc, in = l.input.desc;
            (which == 0 ? &res : &in)->*field = value;
            return VXGgml_FusedFFNSwiGLUQuantF32(&res, &in, l.norm.data(), kHidden, l.gate_up.data(), l.type, kHidden,
                                                 2 * kHalf, kEps, l.gate_up.size(), l.down.data(), l.down.type, kHalf,
                                                 kHidden, l.down.size(), kHalf, 1, nullptr);
        };
    };
    using D = VXGgmlTensorView2DDesc;
    Experts ex(GGML_TYPE_Q8_0, 2, 90);
    std::vector<void*> holed = ex.dp;
    // Only the second down pointer is null, so a check that looked at the first expert alone would
    // let this through.
    holed[1] = nullptr;
    // Each case states the exact sentence, which ties the refusal to the check it is meant for.
    // INT32_MAX as a stride would overflow if it were multiplied by the 4 bytes of a float in 32
    // bits, so the span has to be computed in a wider type.
    const Case cases[] = {
        {"gate_up ne1 off by 2^32", ffn(2 * kHalf + wrap, kHidden, kHalf, l.down.size(), l.type),
         "fused_ffn_swiglu: gate_up.ne1 != 2*half_dim."},
        {"half_dim 0", ffn(2 * kHalf, kHidden, 0, l.down.size(), l.type), "fused_ffn_swiglu: gate_up.ne1 != 2*half_dim."},
        {"down ne1 off by 2^32", ffn(2 * kHalf, kHidden + wrap, kHalf, l.down.size(), l.type),
         "fused_ffn_swiglu: down weight shape mismatch."},
        {"down bytes short", ffn(2 * kHalf, kHidden, kHalf, l.down.size() - 1, l.type),
         "fused_ffn_swiglu: unsupported weight type or byte size."},
        {"input row_stride 2^16+1", ffn_views(1, &D::row_stride, 65537), "Raw byte span is too small for input."},
        {"input row_stride INT32_MAX", ffn_views(1, &D::row_stride, INT32_MAX),
         "Raw byte span is too small for input."},
        {"input col_stride 2^16+1", ffn_views(1, &D::col_stride, 65537), "Raw byte span is too small for input."},
        {"input col_stride INT32_MAX", ffn_views(1, &D::col_stride, INT32_MAX),
         "Raw byte span is too small for input."},
        {"residual row_stride 2^16+1", ffn_views(0, &D::row_stride, 65537),
         "Raw byte span is too small for residual."},
        {"residual row_stride INT32_MAX", ffn_views(0, &D::row_stride, INT32_MAX),
         "Raw byte span is too small for residual."},
        {"residual col_stride 2^16+1", ffn_views(0, &D::col_stride, 65537),
         "Raw byte span is too small for residual."},
        {"residual col_stride INT32_MAX", ffn_views(0, &D::col_stride, INT32_MAX),
         "Raw byte span is too small for residual."},
        {"input rows INT32_MAX", ffn_views(1, &D::rows, INT32_MAX), "Raw byte span is too small for input."},
        {"unknown type", ffn(2 * kHalf, kHidden, kHalf, l.down.size(), 1000),
         "fused_ffn_swiglu: unsupported weight type or byte size."},
        {"matmul_add ne0",
         [&] {
             // 64 + 32 = 96 is still a whole number of Q8_0 blocks, so the refusal must come from
             // comparing it with the input width and not from the block length.
             return VXGgml_FusedMatMulQuantAddF32(&l.residual.desc, &l.input.desc, l.proj.data(), l.type, kIn + 32,
                                                  kHidden, l.proj.size(), 1, nullptr);
         },
         "Size mismatch: quantized weight dims don't match in fused matmul_add."},
        {"rms_norm_matmul norm count",
         [&] {
             // The weight fits the input; only the norm count is wrong, 63 for an input of 64
             // features.
             return VXGgml_FusedRmsNormMatMulQuantF32(&l.out.desc, &l.input.desc, l.norm.data(), kIn - 1, l.proj.data(),
                                                      l.type, kIn, kHidden, kEps, l.proj.size());
         },
         "Size mismatch: norm or weight dims don't match in fused rms_norm_matmul."},
        {"outproj_ffn out_proj ne1",
         [&] {
             // Here the first projection of the chain has the dimension raised by 2^32, while the
             // norm and both FFN weights are valid.
             return VXGgml_FusedOutProjFFNQuantF32(&l.residual.desc, &l.input.desc, l.out_proj.data(), l.type, kIn,
                                                   kHidden + wrap, l.out_proj.size(), l.norm.data(), kEps, kHidden,
                                                   l.gate_up.data(), l.type, kHidden, 2 * kHalf, l.gate_up.size(),
                                                   l.down.data(), l.type, kHalf, kHidden, l.down.size(), kHalf);
         },
         "fused_outproj_ffn: out_proj weight shape mismatch."},
        {"router ne1 vs router_out",
         [&] {
             // The router claims 9 outputs while the logits view has 8 columns, so its product
             // would not fit the view.
             return VXGgml_FusedOutProjNormRouterQuantF32(&l.residual.desc, &l.input.desc, l.out_proj.data(), l.type,
                                                          kIn, kHidden, l.out_proj.size(), l.norm.data(), kEps, kHidden,
                                                          &l.normed.desc, l.router.data(), l.type, kHidden, kRouter + 1,
                                                          l.router.size(), &l.logits.desc);
         },
         "fused_outproj_norm_router: weight or view shape mismatch."},
        {"ple gate ne1",
         [&] {
             // The gate claims 33 outputs, but they are multiplied element by element with ple
             // rows of 32.
             return VXGgml_FusedPleBlockQuantF32(&l.residual.desc, &l.ple.desc, l.ple_gate.data(), l.type, kHidden,
                                                 kPle + 1, l.ple_gate.size(), l.ple_proj.data(), l.type, kPle, kHidden,
                                                 l.ple_proj.size(), l.norm.data(), kHidden, kEps);
         },
         "fused_ple: weight shape mismatch."},
        {"moe null expert pointer",
         [&] {
             const auto& g = ex.gate[0];
             const auto& d = ex.down[0];
             return VXGgml_MoEExpertsSwiGLUForwardF32(&l.out.desc, &l.input.desc, 2, ex.gp.data(), ex.upp.data(),
                                                      holed.data(), g.type, g.k, g.n, g.size(), g.type, g.k, g.n,
                                                      g.size(), d.type, d.k, d.n, d.size(), ex.w.data());
         },
         "MoE SwiGLU: null expert weight pointer"},
        {"moe down shape",
         [&] {
             const auto& g = ex.gate[0];
             const auto& d = ex.down[0];
             // The down weight claims 63 outputs for an out view of 64 columns. The byte count is
             // unchanged, and the expected message is the one about shapes.
             return VXGgml_MoEExpertsSwiGLUForwardF32(&l.out.desc, &l.input.desc, 2, ex.gp.data(), ex.upp.data(),
                                                      ex.dp.data(), g.type, g.k, g.n, g.size(), g.type, g.k, g.n,
                                                      g.size(), d.type, d.k, d.n - 1, d.size(), ex.w.data());
         },
         "MoE SwiGLU: expert weight shapes do not match the views"},
        {"moe relu2 17 experts",
         [&] {
             const auto& d = ex.down[0];
             // The pointer tables hold two experts, so the count of 17 must be refused before any
             // table entry beyond them is read. The same goes for 33 in the next case.
             return VXGgml_MoEExpertsForwardF32(&l.out.desc, &l.input.desc, 17, ex.upp.data(), ex.dp.data(),
                                                GGML_TYPE_Q8_0, kIn, kWidth, ex.up[0].size(), d.type, d.k, d.n,
                                                d.size(), ex.w.data());
         },
         "MoE: num_experts must be 1..16"},
        {"moe swiglu 33 experts", [&] { return ex.swiglu_forward(l.out, l.input, 33); },
         "MoE SwiGLU: num_experts must be 1..32"},
        {"moe swiglu -1 experts", [&] { return ex.swiglu_forward(l.out, l.input, -1); },
         "MoE SwiGLU: num_experts must be 1..32"},
        {"moe swiglu 0 experts", [&] { return ex.swiglu_forward(l.out, l.input, 0); },
         "MoE SwiGLU: num_experts must be 1..32"},
    };
    // Taken before the first case, so a refused call that wrote even one element to either output
    // is caught by the comparisons after the loop.
    const std::vector<float> before = l.residual.buf, out_before = l.out.buf;
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), 0) << c.name;
        // The full text is compared, so a case refused by some other check than the intended one
        // fails here although the entry returned 0.
        EXPECT_EQ(last(), c.message) << c.name;
    }
    EXPECT_EQ(l.residual.buf, before);
    EXPECT_EQ(l.out.buf, out_before);
}

// Leaves out just the shared down pointer while still passing gate, up and a scale of 3. The call
// must succeed and act as if there were no shared expert.
TEST_F(FusedBlockEntries, SharedExpertNeedsAllThreePointers) {
    Layer l(GGML_TYPE_F32);
    Experts ex(GGML_TYPE_F32, 1, 100), sh(GGML_TYPE_F32, 1, 110);
    const auto& g = ex.gate[0];
    const auto& d = ex.down[0];
    auto run = [&](const void* shared_down, float scale) {
        // Each run adds to its own copy of the residual, so the three results differ only through
        // the shared pointer and the scale.
        PaddedView res = l.residual;
        EXPECT_EQ(VXGgml_MoEExpertsSwiGLUResidualF32(&res.desc, &l.input.desc, 1, ex.gp.data(), ex.upp.data(),
                                                     ex.dp.data(), g.type, g.k, g.n, g.size(), g.type, g.k, g.n,
                                                     g.size(), d.type, d.k, d.n, d.size(), ex.w.data(), 1, sh.gp[0],
                                                     sh.upp[0], shared_down, g.type, g.k, g.n, g.size(), g.type, g.k,
                                                     g.n, g.size(), d.type, d.k, d.n, d.size(), scale),
                  1)
            << last();
        return res.buf;
    };
    const std::vector<float> without = run(nullptr, 3.0f);
    const std::vector<float> zero_scale = run(sh.dp[0], 0.0f);
    const std::vector<float> with = run(sh.dp[0], 3.0f);
    // Adding a shared expert scaled by 0 adds exact zeros.
    for (size_t i = 0; i < without.size(); ++i) ASSERT_NEAR(without[i], zero_scale[i], 1e-6f);
    // Shows that the shared expert really takes part when all three pointers are given. Without
    // this check, an entry that ignored it altogether would pass the comparison above.
    EXPECT_NE(with, without);
}

}  // namespace
