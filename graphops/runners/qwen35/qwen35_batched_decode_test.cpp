// The Qwen 3.5 batched decode against the double model stepped per sequence: sequences
// at unequal positions whose cache rows interleave in one shared cache (two of them
// sharing their first rows), the same step as one-sequence calls, the window lengths
// the mask clamps, and the refusals that keep ggml from asserting.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "graphops.h"
#include "testing/gemma4_model.h"
#include "testing/graph_test_util.h"
#include "testing/qwen35_model.h"
#include "testing/qwen35_verify_call.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::max_abs_diff;
using vxg_test::Qwen35Geometry;
using vxg_test::Qwen35Model;
using vxg_test::Qwen35Reference;

// Set during static initialisation, before a test body runs. The last argument 0 keeps a thread
// count already present in the environment; the constant exists only to make the call happen.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

// The first two bound single-precision results against the double model, for hidden values and for
// caches or states. kSame is tighter because it compares two runs of the library itself.
constexpr double kHiddenTol = 3e-4, kStateTol = 2e-4, kSame = 2e-5;

// 48 rows must cover the distinct rows of the largest batch. Positions 5, 2 and 8 need 6 + 3 + 9
// rows, less the 2 shared ones: 16.
Qwen35Geometry geometry() {
    Qwen35Geometry g;
    g.n_heads = 4;
    g.n_kv_heads = 2;  // token-major rows hold both heads
    g.kv_rows = 48;
    return g;
}

// A zeroed float buffer from the library's aligned allocator. It frees in its destructor and must
// not be copied, hence the unique_ptr holders in Batch. The zero fill is relied on: a state output
// still zero after a call shows that its layer was not run.
struct Aligned {
    float* p = nullptr;
    size_t n = 0;
    explicit Aligned(size_t count) : p(static_cast<float*>(VXGgml_AlignedAlloc(count * sizeof(float)))), n(count) {
        std::memset(p, 0, n * sizeof(float));
    }
    ~Aligned() { VXGgml_AlignedFree(p); }
};

// S sequences of one model: their histories in shared token-major caches, their states
// side by side, and a double reference each.
struct Batch {
    Qwen35Model m{geometry(), vxg_test::qwen35_default_layers(), 21};
    std::vector<int> positions;
    std::vector<std::vector<int>> rows;  // per sequence: logical row -> cache row
    std::vector<std::unique_ptr<Qwen35Reference>> refs;
    std::vector<std::unique_ptr<Aligned>> k, v, conv, ssm, conv_out, ssm_out;  // per layer
    std::vector<std::vector<float>> inputs;
    // Common to all sequences: the longest row list plus two, so even the longest has padding
    // entries to hide. Positions 5, 2 and 8 give lists of 6, 3 and 9 rows and a window of 11.
    int n_window = 0;

    const Qwen35Geometry& g() const { return m.geometry(); }
    int S() const { return int(positions.size()); }
    size_t kvw() const { return size_t(g().n_kv_heads) * size_t(g().head_dim); }

    // Builds everything a call needs from fixed seeds, so two batches with equal positions start
    // out identical. Rows are dealt first, because the histories are then written at those rows in
    // the shared caches and at logical rows in each reference.
    explicit Batch(std::vector<int> pos) : positions(std::move(pos)) {
        const int S = this->S(), L = m.n_layers();
        std::mt19937 rng(5);
        std::vector<int> free_rows(size_t(g().kv_rows));
        std::iota(free_rows.begin(), free_rows.end(), 0);
        // Shuffled so that a sequence's cache rows are neither consecutive nor equal to its
        // positions; code that confused the two would give wrong results.
        std::shuffle(free_rows.begin(), free_rows.end(), rng);
        size_t next = 0;
        constexpr int kShared = 2;  // sequences 0 and 1 share their first rows
        for (int s = 0; s < S; ++s) {
            std::vector<int> r;
            // The list runs to the position itself, so its last entry is the row the new token
            // will be written to. The test against positions[1] keeps that last row private: at
            // position 2 sequence 1 shares rows 0 and 1, at position 1 it shares row 0 alone.
            for (int i = 0; i <= positions[size_t(s)]; ++i)
                r.push_back(s == 1 && i < kShared && i < positions[1] ? rows[0][size_t(i)] : free_rows[next++]);
            rows.push_back(r);
            n_window = std::max(n_window, int(r.size()) + 2);
        }
        for (int s = 0; s < S; ++s) refs.push_back(std::make_unique<Qwen35Reference>(m));
        k.resize(size_t(L));
        v.resize(size_t(L));
        conv.resize(size_t(L));
        ssm.resize(size_t(L));
        conv_out.resize(size_t(L));
        ssm_out.resize(size_t(L));
        const size_t hd = size_t(g().head_dim), rows_n = size_t(g().kv_rows);
        for (int l = 0; l < L; ++l) {
            // An attention layer has one key and one value cache for the whole batch; a delta-net
            // layer has a state per sequence.
            if (m.specs()[size_t(l)].kind == 0) {
                k[size_t(l)] = std::make_unique<Aligned>(m.cache_floats());
                v[size_t(l)] = std::make_unique<Aligned>(m.cache_floats());
                for (int s = 0; s < S; ++s) {
                    // The sequence's history, head-major for its reference; shared rows agree.
                    std::vector<float> kh = vxg_test::seeded_values(m.cache_floats(), uint32_t(100 * l + s), 0.5f);
                    // The offset of 50 gives the values a different seed from the keys of the same
                    // layer and sequence.
                    std::vector<float> vh = vxg_test::seeded_values(m.cache_floats(), uint32_t(100 * l + s + 50), 0.5f);
                    // Only the history is copied into the shared cache. The destination row stays
                    // zero there until the call writes it.
                    for (int i = 0; i < positions[size_t(s)]; ++i) {
                        const size_t row = size_t(rows[size_t(s)][size_t(i)]);
                        for (size_t h = 0; h < size_t(g().n_kv_heads); ++h)
                            for (size_t e = 0; e < hd; ++e) {
                                // The two layouts differ. With 2 key/value heads, head 1 of cache
                                // row 7 starts at float 15 * head_dim in the shared cache, while
                                // head 1 of logical row 3 starts at (48 + 3) * head_dim in the
                                // reference.
                                float* kd = k[size_t(l)]->p + row * kvw() + h * hd + e;
                                float* vd = v[size_t(l)]->p + row * kvw() + h * hd + e;
                                const size_t at = (h * rows_n + size_t(i)) * hd + e;
                                // Sequence 0 has already filled the shared rows, so sequence 1
                                // takes its reference values from them. Writing its own seeded
                                // values would change sequence 0's history after its reference had
                                // been set. This needs the sequences to be visited in ascending
                                // order.
                                if (s == 1 && i < kShared) {
                                    kh[at] = *kd;
                                    vh[at] = *vd;
                                } else {
                                    *kd = kh[at];
                                    *vd = vh[at];
                                }
                            }
                    }
                    refs[size_t(s)]->set_caches(l, kh.data(), vh.data());
                }
            } else {
                // Inputs and outputs are separate buffers, each holding one state per sequence
                // back to back; sequence s starts at s times the size of one state.
                const size_t cf = m.conv_floats(), sf = m.state_floats();
                conv[size_t(l)] = std::make_unique<Aligned>(cf * size_t(S));
                ssm[size_t(l)] = std::make_unique<Aligned>(sf * size_t(S));
                conv_out[size_t(l)] = std::make_unique<Aligned>(cf * size_t(S));
                ssm_out[size_t(l)] = std::make_unique<Aligned>(sf * size_t(S));
                for (int s = 0; s < S; ++s) {
                    const auto c = vxg_test::seeded_values(cf, uint32_t(300 + 10 * l + s), 0.5f);
                    const auto st = vxg_test::seeded_values(sf, uint32_t(600 + 10 * l + s), 0.2f);
                    std::copy(c.begin(), c.end(), conv[size_t(l)]->p + size_t(s) * cf);
                    std::copy(st.begin(), st.end(), ssm[size_t(l)]->p + size_t(s) * sf);
                    // The reference gets the same numbers as the sequence's slice, so both sides
                    // start the step from one state.
                    refs[size_t(s)]->set_states(l, c.data(), st.data());
                }
            }
        }
        for (int s = 0; s < S; ++s) {
            std::vector<float> x(size_t(g().n_embd));
            // The phase depends on s, so no two sequences get the same input and an output in the
            // wrong slot would show.
            for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(0.41 * double(i) + 0.9 * s));
            inputs.push_back(x);
        }
    }

    // The records of sequences [first, first + count) over the shared buffers.
    std::vector<VXGgmlQwen35LayerDesc> records(int first) {
        // Starts from the model's own records, which carry the weights, and sets just the cache
        // and state pointers.
        std::vector<VXGgmlQwen35LayerDesc> r = m.records();
        for (int l = 0; l < m.n_layers(); ++l) {
            VXGgmlQwen35LayerDesc& d = r[size_t(l)];
            if (d.kind == 0) {
                // The caches are passed whole whatever the first sequence is, since the row
                // numbers in the call already pick out a sequence's part.
                d.k_cache = k[size_t(l)]->p;
                d.v_cache = v[size_t(l)]->p;
            } else {
                // States have no row numbers, so a call for later sequences must be given pointers
                // moved forward to its first one.
                const size_t cf = m.conv_floats(), sf = m.state_floats();
                d.conv_state = conv[size_t(l)]->p + size_t(first) * cf;
                d.ssm_state = ssm[size_t(l)]->p + size_t(first) * sf;
                d.conv_state_out = conv_out[size_t(l)]->p + size_t(first) * cf;
                d.ssm_state_out = ssm_out[size_t(l)]->p + size_t(first) * sf;
            }
        }
        return r;
    }

    // The arguments that vary per step, kept in vectors so that a test can edit one before run()
    // passes them on. hidden also receives the output.
    struct Call {
        std::vector<int32_t> pos, rows, lens;
        std::vector<int64_t> dest;
        std::vector<float> hidden;
        int n_tokens = 0, n_window = 0;
    };
    Call call(int first, int count) const {
        Call c;
        c.n_tokens = count;
        c.n_window = n_window;
        for (int s = first; s < first + count; ++s) {
            const auto& r = rows[size_t(s)];
            c.pos.push_back(positions[size_t(s)]);
            c.dest.push_back(r.back());
            // Entries past the list repeat the sequence's first row, because even hidden entries
            // must name a row inside the caches. At position 2 with a window of 11, 3 entries are
            // real and 8 are repeats.
            for (int i = 0; i < n_window; ++i) c.rows.push_back(i < int(r.size()) ? r[size_t(i)] : r[0]);
            // The length counts the destination row as well, so the new token's own row is visible
            // to it.
            c.lens.push_back(int32_t(r.size()));
            c.hidden.insert(c.hidden.end(), inputs[size_t(s)].begin(), inputs[size_t(s)].end());
        }
        return c;
    }

    // A negative kv_rows_arg or n_layers stands for the batch's own value, and an empty vector is
    // passed as a null pointer, which is how the refusal cases make null arguments.
    int run(std::vector<VXGgmlQwen35LayerDesc>& recs, Call& c, int n_seqs, int kv_rows_arg = -1, int n_layers = -1,
            void (*geometry_edit)(Qwen35Geometry&) = nullptr) {
        // The edit works on a copy, so it alters only the arguments of this call; the weights and
        // buffers keep their sizes.
        Qwen35Geometry G = g();
        if (geometry_edit) geometry_edit(G);
        return VXGgml_Qwen35ModelDecodeBatched(
            recs.data(), n_layers < 0 ? int(recs.size()) : n_layers, c.hidden.data(), G.n_embd, c.n_tokens, n_seqs,
            c.pos.empty() ? nullptr : c.pos.data(), c.dest.empty() ? nullptr : c.dest.data(),
            c.rows.empty() ? nullptr : c.rows.data(), c.lens.empty() ? nullptr : c.lens.data(), c.n_window,
            kv_rows_arg < 0 ? G.kv_rows : kv_rows_arg, G.n_heads, G.n_kv_heads, G.head_dim, G.n_rot, G.rope_mode,
            GGML_TYPE_F32, G.d_conv, G.head_k_dim, G.head_v_dim, G.n_k_heads, G.n_v_heads, G.eps, G.freq_base,
            G.freq_scale, G.n_expert, G.n_expert_used, G.n_ff_exp, 12345, G.norm_topk, G.expert_weights_scale);
    }
};

class Qwen35Batched : public vxg_test::BackendTest {};

// All layers, and the leading layers alone while the records still hold all four (the
// first a delta-net layer: a call without attention): the output is the residual entering
// the first layer left out, and the layers past the count leave their states alone.
TEST_F(Qwen35Batched, SequencesMatchTheirOwnDoubleModels) {
    // Each count gets a new batch, as a call changes the caches. A count of 1 leaves only the
    // delta-net layer, the path on which positions, destinations and rows have no memory.
    for (const int n_layers : {4, 1, 2, 3}) {
        SCOPED_TRACE("n_layers " + std::to_string(n_layers));
        Batch b({5, 2, 8});
        const int S = b.S();
        auto recs = b.records(0);
        // Scales of matrices the attention-and-experts layer lacks (z, dense down) change nothing.
        std::vector<float> scales(16, 1.0f);
        scales[5] = scales[12] = 1.7f;
        // The record keeps only a pointer, so scales has to outlive the call below.
        recs[1].scale2 = scales.data();
        auto c = b.call(0, S);
        ASSERT_EQ(b.run(recs, c, S, -1, n_layers), 1) << VXGgml_GetLastError();
        EXPECT_STREQ(VXGgml_GetLastError(), "");
        const size_t E = size_t(b.g().n_embd), hd = size_t(b.g().head_dim), rows_n = size_t(b.g().kv_rows);
        for (int s = 0; s < S; ++s) {
            SCOPED_TRACE("sequence " + std::to_string(s));
            // Advances this sequence's reference by one token, changing its caches and states, so
            // it is called once per sequence and before the comparisons below read them.
            const auto want = b.refs[size_t(s)]->step(b.positions[size_t(s)], b.inputs[size_t(s)]);
            // With n_layers 2 the output must equal what enters layer 2, counted from zero. With
            // all four there is no next layer and the model's final hidden values are used.
            const std::vector<double>& out =
                n_layers < b.m.n_layers() ? want.layer_inputs[size_t(n_layers)] : want.hidden;
            EXPECT_LT(max_abs_diff(c.hidden.data() + size_t(s) * E, out, E), kHiddenTol);
            for (int l = 0; l < b.m.n_layers(); ++l) {
                if (l >= n_layers) {
                    // Past the count: the layer's state outputs stay as they were (zero).
                    if (b.conv_out[size_t(l)])
                        EXPECT_TRUE(std::all_of(b.conv_out[size_t(l)]->p,
                                                b.conv_out[size_t(l)]->p + b.m.conv_floats() * size_t(S),
                                                [](float v) { return v == 0.0f; }))
                            << "layer " << l;
                } else if (b.m.specs()[size_t(l)].kind == 0) {
                    // The new row landed at the sequence's destination, both heads side by side.
                    const size_t dest = size_t(b.rows[size_t(s)].back()), p = size_t(b.positions[size_t(s)]);
                    for (bool values : {false, true}) {
                        const auto got = vxg_test::qwen35_written(values ? b.v[size_t(l)]->p : b.k[size_t(l)]->p,
                                                                  b.m.cache_floats());
                        const auto& ref = values ? b.refs[size_t(s)]->v_cache(l) : b.refs[size_t(s)]->k_cache(l);
                        // The same row is looked up by cache row in the shared buffer and by
                        // position in the reference, and the largest error over both heads is
                        // kept.
                        double worst = 0;
                        for (size_t h = 0; h < size_t(b.g().n_kv_heads); ++h)
                            for (size_t e = 0; e < hd; ++e)
                                worst = std::max(worst, std::fabs(double(got[dest * b.kvw() + h * hd + e]) -
                                                                  ref[(h * rows_n + p) * hd + e]));
                        EXPECT_LT(worst, kStateTol) << "layer " << l;
                    }
                } else {
                    // Each sequence's slice of the batch output is held against the state its own
                    // reference reached.
                    const size_t cf = b.m.conv_floats(), sf = b.m.state_floats();
                    EXPECT_LT(max_abs_diff(b.conv_out[size_t(l)]->p + size_t(s) * cf, b.refs[size_t(s)]->conv_state(l),
                                           cf),
                              kStateTol);
                    EXPECT_LT(
                        max_abs_diff(b.ssm_out[size_t(l)]->p + size_t(s) * sf, b.refs[size_t(s)]->ssm_state(l), sf),
                        kStateTol);
                }
            }
        }
        VXGgml_ClearHostBufferCache();  // the next fixture's buffers may take these addresses
    }
}

// Each sequence alone (its own state slice, the same shared caches) gives the batch's
// outputs and states.
TEST_F(Qwen35Batched, BatchEqualsOneSequenceCalls) {
    // Both batches start from the same numbers. The single calls share one set of caches, yet
    // cannot disturb each other: each writes only its own destination row, and no other sequence
    // has that row in its window.
    Batch whole({4, 1, 6}), single({4, 1, 6});
    const int S = whole.S();
    auto recs = whole.records(0);
    auto c = whole.call(0, S);
    ASSERT_EQ(whole.run(recs, c, S), 1) << VXGgml_GetLastError();
    const size_t E = size_t(whole.g().n_embd);
    for (int s = 0; s < S; ++s) {
        // The records move the state pointers to sequence s, and call(s, 1) picks the matching
        // rows and input. The window width stays that of the whole batch.
        auto one = single.records(s);
        auto c1 = single.call(s, 1);
        ASSERT_EQ(single.run(one, c1, 1), 1) << VXGgml_GetLastError();
        // The batch's output for s is floats s * E up to (s + 1) * E; the single call has its
        // output at the front.
        EXPECT_LT(max_abs_diff(c1.hidden.data(),
                               std::vector<double>(c.hidden.begin() + long(size_t(s) * E),
                                                   c.hidden.begin() + long(size_t(s + 1) * E)),
                               E),
                  kSame)
            << "sequence " << s;
    }
    for (int l = 0; l < whole.m.n_layers(); ++l) {
        // Attention layers have no state buffers.
        if (!whole.conv_out[size_t(l)]) continue;
        // All sequences can be compared at once, because each single call wrote its state into its
        // own slice of a full-sized buffer.
        const size_t n = whole.m.state_floats() * size_t(S);
        EXPECT_LT(max_abs_diff(single.ssm_out[size_t(l)]->p,
                               std::vector<double>(whole.ssm_out[size_t(l)]->p, whole.ssm_out[size_t(l)]->p + n), n),
                  kSame);
    }
}

// Window lengths are clamped: below 0 nothing is visible (as with 0), above n_window
// everything is (as with n_window). A step with nothing visible stays finite.
TEST_F(Qwen35Batched, WindowLengthsClampToTheWindow) {
    struct Case {
        int len, same_as;
    };
    // A same_as of -1 stands for the full window, whose width is known only once the batch exists.
    const Case cases[] = {{-5, 0}, {1000, -1}};
    for (const Case& k : cases) {
        SCOPED_TRACE("window_lens " + std::to_string(k.len));
        std::vector<float> out[2];
        // Run 0 uses the length under test and run 1 the length it should clamp to, each on a new
        // batch because a run writes its row into the caches.
        for (int i = 0; i < 2; ++i) {
            Batch b({3});
            auto recs = b.records(0);
            auto c = b.call(0, 1);
            // Position 3 gives 4 rows and a window of 6, so 1000 must act as 6. The two padding
            // entries then become visible in both runs alike.
            c.lens[0] = i == 0 ? k.len : (k.same_as < 0 ? c.n_window : k.same_as);
            ASSERT_EQ(b.run(recs, c, 1), 1) << VXGgml_GetLastError();
            out[i] = c.hidden;
            VXGgml_ClearHostBufferCache();
        }
        for (float v : out[0]) ASSERT_TRUE(std::isfinite(v));
        EXPECT_LT(max_abs_diff(out[0].data(), std::vector<double>(out[1].begin(), out[1].end()), out[0].size()),
                  kSame);
    }
}

// Each case spoils one thing in a valid two-sequence call, then expects result 0, a given message,
// and unchanged hidden values and key cache.
TEST_F(Qwen35Batched, RefusesBeforeWritingAnything) {
    // n_seqs and kv_rows are passed by reference because they are arguments of run() rather than
    // members of Call. A null message means that only the start of the error is compared, and a
    // null geometry leaves the model's own.
    struct Refusal {
        const char* name;
        void (*edit)(std::vector<VXGgmlQwen35LayerDesc>& r, Batch::Call& c, int& n_seqs, int& kv_rows);
        const char* message;
        void (*geometry)(Qwen35Geometry&) = nullptr;
    };
    // The row cases sit on the edges: destination 48 is the first row outside, and the negative
    // window row is a padding entry past the sequence's length, refused all the same. The last
    // case asks for 3 * (2^31 - 1)^2 channels, about 1.38e19, where a signed 64-bit integer ends
    // near 9.22e18.
    const Refusal cases[] = {
        {"more tokens than sequences", [](auto&, auto& c, int& n, int&) { c.n_tokens = n + 1; },
         "Qwen3.5 batched decode: V1 requires one token per sequence (n_tokens==n_seqs)."},
        {"no sequences", [](auto&, auto& c, int& n, int&) { n = c.n_tokens = 0; },
         "Qwen3.5 batched decode: invalid arguments."},
        {"null positions", [](auto&, auto& c, int&, int&) { c.pos.clear(); },
         "Qwen3.5 batched decode: invalid arguments."},
        {"null destination rows", [](auto&, auto& c, int&, int&) { c.dest.clear(); },
         "Qwen3.5 batched decode: invalid arguments."},
        {"null window rows", [](auto&, auto& c, int&, int&) { c.rows.clear(); },
         "Qwen3.5 batched decode: invalid arguments."},
        {"null window lengths", [](auto&, auto& c, int&, int&) { c.lens.clear(); },
         "Qwen3.5 batched decode: invalid arguments."},
        {"empty window", [](auto&, auto& c, int&, int&) { c.n_window = 0; },
         "Qwen3.5 batched decode: invalid arguments."},
        {"second record's size", [](auto& r, auto&, int&, int&) { r[1].struct_size = 800; },
         "Qwen3.5 batched decode: descriptor size mismatch."},
        {"destination row past the cache", [](auto&, auto& c, int&, int& rows) { c.dest[1] = rows; },
         "Qwen3.5 batched decode: a key/value row lies outside the caches."},
        {"negative window row", [](auto&, auto& c, int&, int&) { c.rows.back() = -1; },
         "Qwen3.5 batched decode: a key/value row lies outside the caches."},
        {"query projection too narrow", [](auto& r, auto&, int&, int&) { r[1].wq_shape.ne1 -= 8; }, nullptr},
        // The convolution channels 2 x n_k_heads x head_k_dim + n_v_heads x head_v_dim leave 64 bits.
        {"delta-net widths past 64 bits", [](auto&, auto&, int&, int&) {},
         "Qwen3.5 batched decode: the delta-net geometry (d_conv, heads, head widths) is not usable.",
         [](Qwen35Geometry& g) { g.n_k_heads = g.n_v_heads = g.head_k_dim = g.head_v_dim = INT32_MAX; }},
    };
    for (const Refusal& k : cases) {
        SCOPED_TRACE(k.name);
        Batch b({3, 2});
        auto recs = b.records(0);
        auto c = b.call(0, 2);
        int n_seqs = 2, kv_rows = b.g().kv_rows;
        // The edit comes after a complete valid call has been made, so the refusal can be traced
        // to that edit alone.
        k.edit(recs, c, n_seqs, kv_rows);
        const std::vector<float> before = c.hidden;
        // Layer 1 is an attention layer, so it has a key cache. The copy takes in the rows still
        // zero, which would reveal a new row written despite the refusal.
        const std::vector<float> k0(b.k[1]->p, b.k[1]->p + b.m.cache_floats());
        EXPECT_EQ(b.run(recs, c, n_seqs, kv_rows, -1, k.geometry), 0);
        const std::string err = VXGgml_GetLastError();
        if (k.message)
            EXPECT_EQ(err, k.message);
        else
            EXPECT_EQ(err.rfind("Qwen3.5 batched decode: layer 1 wq", 0), 0u) << err;
        // hidden is updated in place by a successful call, so equality shows that the refused one
        // never reached its download.
        EXPECT_EQ(c.hidden, before);
        EXPECT_EQ(std::vector<float>(b.k[1]->p, b.k[1]->p + b.m.cache_floats()), k0);
    }
}

}  // namespace
