// The VAE blocks against plain double loops: chunked causal convolutions equal the
// whole-video convolution, the shared im2col equals per-tap convolutions, row-chunked
// GEMMs equal unchunked ones, and norm, attention and residual blocks match.
#include "media/wan/wan_vae_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <cstdlib>
#include <random>
#include <vector>

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"
#include "testing/wan_vae_fixtures.h"
#include "testing/wan_vae_reference.h"

namespace {

using namespace vxg::wan;
namespace ref = vxg_test::wan_ref;
using vxg_test::wan_fix::rel_err;
using vxg_test::wan_fix::values;
using vxg_test::wan_fix::video;

// The im2col routes are what this file checks, on both backend types.
const bool kImcolRoute = (setenv("VX_VAE_MPS_CONV", "0", 1), true);

// A convolution record over weights this object owns.
struct Conv {
    // rec points into h, f and bias, so this object must outlive the graphs built from rec, and a
    // copy's rec would still point at the source's weights.
    std::vector<std::vector<ggml_fp16_t>> h;
    std::vector<std::vector<float>> f;
    std::vector<float> bias;
    VXGWanVaeConv rec{};
    Conv(int kt, int k, int cin, int cout, bool f16, uint32_t seed, bool exact = false, float scale = 0.3f) {
        rec.kt = kt;
        rec.k = k;
        rec.cin = cin;
        rec.cout = cout;
        rec.weight_type = f16 ? 1 : 0;
        const size_t n = size_t(k * k * cin * cout);
        for (int i = 0; i < std::max(kt, 1); ++i) {
            std::vector<float> w = values(n, seed + i, exact);
            // Exact weights stay unscaled, because a factor such as 0.3 would make their products
            // round.
            for (float& x : w) x *= exact ? 1.0f : scale;
            if (f16) {
                std::vector<ggml_fp16_t> hw(n);
                for (size_t j = 0; j < n; ++j) hw[j] = ggml_fp32_to_fp16(w[j]);
                h.push_back(std::move(hw));
            } else {
                f.push_back(std::move(w));
            }
        }
        for (int i = 0; i < std::max(kt, 1); ++i) rec.tap[i] = f16 ? (const void*)h[i].data() : (const void*)f[i].data();
        bias = values(size_t(cout), seed + 100, true);
        rec.bias = bias.data();
    }
};

struct Norm {
    std::vector<float> gamma;
    VXGWanVaeNorm rec{};
    Norm(int c, uint32_t seed) : gamma(values(size_t(c), seed, false)) {
        // Centres the gains on 1: a drawn value of -0.4 gives 0.9.
        for (float& g : gamma) g = 1.0f + 0.25f * g;
        rec.gamma = gamma.data();
        rec.channels = c;
    }
};

// One graph of blocks on the test backend.
class Blocks : public vxg_test::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        reset();
    }

    // A fresh graph for the next case of a table.
    void reset() {
        // The allocator, the upload list and the binding belong to the old context's tensors, so
        // they go before it is replaced. A WanVaeBuild made earlier refers to the old binding and
        // must not be used after this.
        alloc_.reset();
        inputs_.clear();
        kept_.clear();
        bind_.reset();
        ctx_ = vxg_test::make_graph_context(64u << 20);
        bind_ = std::make_unique<WanBind>(ctx_.get());
    }

    WanVaeBuild build(int64_t budget) { return WanVaeBuild(ctx_.get(), *bind_, budget); }

    ggml_tensor* input(const ref::Vid& x) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx_.get(), GGML_TYPE_F32, x.W, x.H, x.C, x.T);
        ggml_set_input(t);
        // The reference works in double; kept_ owns the float copy until run() uploads it through
        // the pointer stored in inputs_.
        kept_.emplace_back(x.v.begin(), x.v.end());
        inputs_.push_back({t, kept_.back().data(), uint64_t(x.v.size() * 4)});
        return t;
    }

    // Tensors need memory before the inputs and weights are uploaded, and the upload must come
    // before the computation. graph_ stays set afterwards, which count_op relies on.
    std::vector<float> run(ggml_tensor* out, const WanVaeBuild* b = nullptr) {
        graph_ = ggml_new_graph_custom(ctx_.get(), 16384, false);
        ggml_build_forward_expand(graph_, out);
        // The history left by the last chunk feeds nothing in out, so it has to be expanded on its
        // own to be part of the graph.
        if (b)
            for (ggml_tensor* t : b->cache)
                if (t) ggml_build_forward_expand(graph_, t);
        alloc_ = std::make_unique<WanGraphAllocator>();
        EXPECT_TRUE(alloc_->allocate(graph_));
        wan_upload(*bind_, inputs_);
        EXPECT_TRUE(wan_compute(graph_));
        wan_synchronize();
        return vxg_test::download_values(out);
    }

    // Looks at the graph of the latest run(); the number of im2col nodes shows which convolution
    // route was taken.
    int count_op(ggml_op op) const {
        int n = 0;
        for (int i = 0; i < ggml_graph_n_nodes(graph_); ++i) n += ggml_graph_node(graph_, i)->op == op;
        return n;
    }

    ggml_context* ctx() const { return ctx_.get(); }

    vxg::ContextHandle ctx_;
    std::unique_ptr<WanBind> bind_;
    std::list<std::vector<float>> kept_;
    std::vector<WanUpload> inputs_;
    ggml_cgraph* graph_ = nullptr;
    std::unique_ptr<WanGraphAllocator> alloc_;
};

// The budgets drive three routes over the same chunks. One-frame chunks use the cache at its
// shortest: the second chunk finds one cached frame and pads it, the third finds two. A lost or
// misplaced history frame changes the later outputs.
TEST_F(Blocks, OneFrameChunksEqualWholeVideoCausalConv) {
    const Conv c(3, 3, 3, 4, true, 11, true);
    const ref::Vid x = video(5, 4, 3, 3, 5, true);
    ref::Streams s;
    const ref::Vid want = ref::causal_conv(c.rec, x, s);
    // Default budget (shared im2col), direct convolutions, and one row per GEMM.
    for (int64_t budget : {int64_t(384) << 20, int64_t(0), int64_t(1)}) {
        reset();
        WanVaeBuild b = build(budget);
        ggml_tensor* in = input(x);
        std::vector<ggml_tensor*> outs;
        for (int t = 0; t < 3; ++t) {
            b.begin_chunk(t);
            outs.push_back(wan_vae_causal_conv(b, c.rec, wan_frames(ctx(), in, t, 1)));
            EXPECT_EQ(b.cursor, 1);
        }
        // F16-exact values: each product and sum is a multiple of 1/256, exact in F32 in
        // any order, so only a fault can reach the bound.
        EXPECT_LT(rel_err(run(wan_concat_all(ctx(), outs, 3), &b), want), 1e-4) << "budget " << budget;
    }
}

// Covers a first chunk that already holds two frames: the cache takes both, and the second chunk's
// window is [f0, f1, f2] without a zero frame. The 1 x 1 kernel leaves the spatial side trivial.
TEST_F(Blocks, TwoFrameChunkThenOneEqualsWholeVideo) {
    const Conv c(3, 1, 2, 3, false, 21, true);
    const ref::Vid x = video(3, 3, 2, 3, 6, true);
    ref::Streams s;
    const ref::Vid want = ref::causal_conv(c.rec, x, s);
    WanVaeBuild b = build(int64_t(384) << 20);
    ggml_tensor* in = input(x);
    std::vector<ggml_tensor*> outs;
    b.begin_chunk(0);
    outs.push_back(wan_vae_causal_conv(b, c.rec, wan_frames(ctx(), in, 0, 2)));
    b.begin_chunk(1);
    outs.push_back(wan_vae_causal_conv(b, c.rec, wan_frames(ctx(), in, 2, 1)));
    EXPECT_LT(rel_err(run(wan_concat_all(ctx(), outs, 3), &b), want), 1e-4);  // F16-exact values, as above
}

// Builds the nodes without running them, since the cursor and the cache change while building. A
// frame-wise convolution that took a slot would shift the slots of the temporal ones after it.
TEST_F(Blocks, FrameWiseConvLeavesCacheAlone) {
    const Conv c(1, 3, 2, 2, false, 31);
    WanVaeBuild b = build(int64_t(384) << 20);
    ggml_tensor* in = input(video(4, 4, 2, 2, 7, false));
    wan_vae_causal_conv(b, c.rec, in);
    EXPECT_EQ(b.cursor, 0);
    for (ggml_tensor* t : b.cache) EXPECT_EQ(t, nullptr);
}

TEST_F(Blocks, SharedIm2colEqualsPerTap) {
    const Conv c(3, 3, 3, 2, false, 41);
    const ref::Vid x = video(6, 5, 3, 2, 8, false);
    ref::Streams s;
    const ref::Vid want = ref::causal_conv(c.rec, x, s);
    for (bool shared : {true, false}) {
        reset();
        WanVaeBuild b = build(int64_t(384) << 20);
        // Two zero frames in front of two make a window of four; tap i then reads frames i and i +
        // 1.
        ggml_tensor* win = wan_pad_ext_compat(ctx(), input(x), 0, 0, 0, 2);
        ggml_tensor* y = nullptr;
        if (shared) {
            std::vector<ggml_tensor*> taps;
            for (int i = 0; i < 3; ++i) taps.push_back(wan_vae_tap(b, c.rec, i));
            y = wan_vae_conv2d_taps(b, taps, win, 1, x.T);
        } else {
            for (int i = 0; i < 3; ++i) {
                ggml_tensor* yi = wan_vae_conv2d(b, wan_vae_tap(b, c.rec, i), wan_frames(ctx(), win, i, x.T), 1, 1);
                y = y ? ggml_add(ctx(), y, yi) : yi;
            }
        }
        y = ggml_add(ctx(), y, wan_vae_bias(b, c.rec));
        // im2col rounds the inputs to F16 (4.9e-4) before products of 54 terms: 4x.
        EXPECT_LT(rel_err(run(y), want), 2e-3) << (shared ? "shared" : "per tap");
        // Equal values alone would not show that sharing happened: the shared route makes one
        // im2col of 4 frames, the other makes three of 2 frames.
        EXPECT_EQ(count_op(GGML_OP_IM2COL), shared ? 1 : 3);
    }
}

// A budget and the number of im2col nodes it must lead to.
struct ChunkCase {
    const char* name;
    int64_t H;        // input rows; k = 3, pad 1: OH = H
    int64_t budget_rows;  // budget in units of R (0: R * OH - 1)
    int im2cols;
};

TEST_F(Blocks, RowChunkedGemmEqualsUnchunked) {
    const ChunkCase cases[] = {
        {"budget R*OH", 6, 6, 1},
        {"budget R*OH - 1", 6, 0, 2},
        {"OH 7, r 5", 7, 5, 2},
    };
    const Conv c(1, 3, 2, 3, false, 51);
    for (const ChunkCase& k : cases) {
        reset();
        const ref::Vid x = video(6, k.H, 2, 2, 9, false);
        const int64_t R = 3 * 3 * 2 * 6 * 2 * 2;  // KW KH cin OW N, F16 bytes
        // R is 432 bytes. Six rows need 2592, which the first case just fits; one byte less leaves
        // r = 5 and gives two chunks of 3 rows. Seven rows at no more than 5 per chunk split into
        // 4 and 3.
        const int64_t budget = k.budget_rows ? R * k.budget_rows : R * k.H - 1;
        WanVaeBuild b = build(budget);
        ggml_tensor* y = wan_vae_conv2d(b, wan_vae_tap(b, c.rec, 0), input(x), 1, 1);
        EXPECT_EQ(y->ne[1], k.H) << k.name;
        const ref::Vid want = ref::conv2d(c.rec, 0, x, 1, 1);
        EXPECT_LT(rel_err(run(y), want), 2e-3) << k.name;  // inputs rounded to F16, as above
        EXPECT_EQ(count_op(GGML_OP_IM2COL), k.im2cols) << k.name;
    }
}

TEST_F(Blocks, RowChunkedSharedTapsEqualReference) {
    const Conv c(3, 3, 2, 2, false, 61);
    const ref::Vid x = video(5, 7, 2, 2, 10, false);
    ref::Streams s;
    const ref::Vid want = ref::causal_conv(c.rec, x, s);
    // R is 720 bytes, so 7 rows need 5040 against a budget of 3600 and split into 4 and 3. The
    // count of 2 below also shows the taps shared: one tap's im2col over 2 frames takes 2520 bytes
    // and fits, so separate taps would give 3.
    const int64_t R = 4 * 5 * 2 * 3 * 3 * 2;  // Tin OW cin KH KW, F16 bytes
    WanVaeBuild b = build(R * 5);
    b.begin_chunk(0);
    ggml_tensor* y = wan_vae_causal_conv(b, c.rec, input(x));
    EXPECT_LT(rel_err(run(y, &b), want), 2e-3);  // inputs rounded to F16, as above
    EXPECT_EQ(count_op(GGML_OP_IM2COL), 2);
}

TEST_F(Blocks, NormAttentionAndResidualBlockMatchReference) {
    const ref::Vid x = video(3, 4, 4, 2, 12, false);
    const Norm n(4, 71);
    {
        WanVaeBuild b = build(int64_t(384) << 20);
        // F32 norm of a few values per position: some 6e-8 roundings, wide margin.
        EXPECT_LT(rel_err(run(wan_vae_norm(b, n.rec, input(x))), ref::norm(n.rec, x)), 1e-4) << "norm";
    }
    {
        reset();
        // C is 4: the qkv weight maps 4 channels to 12, three parts of 4, and the projection maps
        // 4 to 4.
        std::vector<float> wqkv = values(4 * 12, 72, false), bqkv = values(12, 73, false);
        std::vector<float> wp = values(16, 74, false), bp = values(4, 75, false);
        VXGWanVaeAttnW a{};
        a.norm = n.rec;
        a.qkv_w = wqkv.data();
        a.qkv_b = bqkv.data();
        a.proj_w = wp.data();
        a.proj_b = bp.data();
        WanVaeBuild b = build(int64_t(384) << 20);
        // F32 products of 4 terms and a soft-max over 12 positions.
        EXPECT_LT(rel_err(run(wan_vae_attn(b, a, input(x))), ref::attn(a, x)), 1e-4) << "attention";
    }
    {
        reset();
        const Norm n2(6, 76);
        // conv 1 widens 4 channels to 6, so the shortcut must do the same for the final sum to be
        // accepted.
        const Conv c1(3, 3, 4, 6, true, 77), c2(3, 3, 6, 6, false, 78), sc(1, 1, 4, 6, false, 79);
        VXGWanVaeResBlockW r{};
        r.norm1 = n.rec;
        r.norm2 = n2.rec;
        r.conv1 = c1.rec;
        r.conv2 = c2.rec;
        r.shortcut = sc.rec;
        ref::Streams s;
        const ref::Vid want = ref::res_block(r, x, s);
        WanVaeBuild b = build(int64_t(384) << 20);
        b.begin_chunk(0);
        ggml_tensor* y = wan_vae_res_block(b, r, input(x));
        // The two kt 3 convolutions took a slot each; the shortcut has kt 1 and took none.
        EXPECT_EQ(b.cursor, 2);
        // Two convolutions whose inputs are rounded to F16 (4.9e-4 each), between norms: 4x.
        EXPECT_LT(rel_err(run(y, &b), want), 2e-3) << "residual block";
    }
}

TEST_F(Blocks, ConcatAllJoinsInOrder) {
    // Counts 1 to 5 reach the single-tensor return, the even rounds and the odd tensor carried
    // over, which for 5 happens in two rounds running.
    for (int n = 1; n <= 5; ++n) {
        reset();
        std::vector<ggml_tensor*> list;
        std::vector<double> want;
        for (int i = 0; i < n; ++i) {
            ref::Vid part(2, 1, 1, 1);
            part.v = {double(10 * i), double(10 * i + 1)};
            list.push_back(input(part));
            want.insert(want.end(), part.v.begin(), part.v.end());
        }
        ggml_tensor* y = wan_concat_all(ctx(), list, 0);
        EXPECT_TRUE(list.empty());
        ref::Vid w(2 * n, 1, 1, 1);
        w.v = want;
        EXPECT_EQ(rel_err(run(y), w), 0.0) << n << " tensors";
    }
    std::vector<ggml_tensor*> none;
    EXPECT_EQ(wan_concat_all(ctx(), none, 0), nullptr);
}

TEST_F(Blocks, PadExtCompatMatchesHostTable) {
    struct PadCase {
        int rp0, lp1, rp1, lp3;
    };
    // In order: trailing pads alone, leading rows alone, all four pads at once, leading frames
    // alone. In the third, 3 leading frames on 2 take two rounds, while 4 leading rows meet 4 rows
    // after the trailing pad and take one.
    for (const PadCase& p : {PadCase{1, 0, 1, 0}, PadCase{0, 2, 0, 0}, PadCase{1, 4, 1, 3}, PadCase{0, 0, 0, 2}}) {
        reset();
        ref::Vid x(2, 3, 2, 2);
        // Starts at 1, so no real value can pass for padding.
        for (size_t i = 0; i < x.v.size(); ++i) x.v[i] = double(i + 1);
        ref::Vid want(2 + p.rp0, 3 + p.lp1 + p.rp1, 2, 2 + p.lp3);
        for (int64_t t = 0; t < x.T; ++t)
            for (int64_t c = 0; c < x.C; ++c)
                for (int64_t h = 0; h < x.H; ++h)
                    for (int64_t w = 0; w < x.W; ++w) want.at(w, h + p.lp1, c, t + p.lp3) = x.at(w, h, c, t);
        ggml_tensor* y = wan_pad_ext_compat(ctx(), input(x), p.rp0, p.lp1, p.rp1, p.lp3);
        EXPECT_EQ(rel_err(run(y), want), 0.0) << p.rp0 << " " << p.lp1 << " " << p.rp1 << " " << p.lp3;
    }
}

TEST_F(Blocks, RecordsThatDoNotFitAreRefused) {
    const Conv c3(3, 1, 2, 2, false, 81), c2(2, 1, 2, 2, false, 82), wide(1, 3, 5, 2, false, 83);
    WanVaeBuild b = build(int64_t(384) << 20);
    ggml_tensor* x = input(video(2, 2, 2, 1, 13, false));
    b.begin_chunk(0);
    ggml_tensor* y = x;
    // Uses up the 64 slots. With k 1 and 2 channels in and out the output keeps x's shape, so it
    // can be fed back in.
    for (int i = 0; i < kTapCacheSlots; ++i) y = wan_vae_causal_conv(b, c3.rec, y);
    EXPECT_THROW(wan_vae_causal_conv(b, c3.rec, y), WanBuildRefused) << "65th temporal convolution";
    // The kt and channel checks run before a slot is taken, so these two refusals do not come from
    // the exhausted slots.
    EXPECT_THROW(wan_vae_causal_conv(b, c2.rec, x), WanBuildRefused) << "kt 2";
    EXPECT_THROW(wan_vae_causal_conv(b, wide.rec, x), WanBuildRefused) << "channels";
    VXGWanVaeConv missing = c3.rec;
    missing.tap[2] = nullptr;
    // Rewinds the slots first: with the cursor still at 64 the slot limit would throw the same
    // type and hide whether the missing tap is noticed. Tap 0 is present, so the refusal comes
    // from wan_vae_tap.
    b.begin_chunk(1);
    EXPECT_THROW(wan_vae_causal_conv(b, missing, x), WanBuildRefused) << "tap 2";
}

// Shapes the graph joins, refused by name before ggml meets them.
TEST_F(Blocks, ShapesThatDoNotJoinAreRefusedByName) {
    const Conv c3(3, 1, 2, 2, false, 84);
    struct Case {
        const char* name;
        void (*build)(WanVaeBuild&, ggml_tensor* small, ggml_tensor* large, const VXGWanVaeConv&);
        const char* message;
    };
    const Case cases[] = {
        // A later chunk's frames meet the history the first one left in the tap cache.
        {"history of another frame size",
         [](WanVaeBuild& b, ggml_tensor* small, ggml_tensor* large, const VXGWanVaeConv& c) {
             // Caches one 2 x 2 x 2 frame before any place is named, so the place in the message
             // can only come from the second chunk.
             b.begin_chunk(0);
             wan_vae_causal_conv(b, c, small);
             b.begin_chunk(1);
             WanVaePlace at(b, "stage 1 block 0 conv 1");
             wan_vae_causal_conv(b, c, large);
         },
         "stage 1 block 0 conv 1 joins 3 x 3 x 2 frames to 2 x 2 x 2 frames."},
        {"residual of another size",
         [](WanVaeBuild& b, ggml_tensor* small, ggml_tensor* large, const VXGWanVaeConv&) {
             WanVaePlace at(b, "middle block 0 shortcut");
             wan_add_same(b, small, large);
         },
         "middle block 0 shortcut adds a 3 x 3 x 2 x 1 map to 2 x 2 x 2 x 1."},
    };
    for (const Case& c : cases) {
        reset();
        WanVaeBuild b = build(int64_t(384) << 20);
        ggml_tensor* small = input(video(2, 2, 2, 1, 15, false));
        ggml_tensor* large = input(video(3, 3, 2, 1, 16, false));
        try {
            c.build(b, small, large, c3.rec);
            ADD_FAILURE() << c.name << ": built";
        } catch (const WanBuildRefused& e) {
            // Refusals that name no place leave this flag false, so it tells the two kinds apart.
            EXPECT_TRUE(e.named) << c.name;
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        // The places ended while the exception unwound, so the prefix is empty again and cannot
        // leak into a later message.
        EXPECT_EQ(b.where, "") << c.name;
    }
}

}  // namespace
