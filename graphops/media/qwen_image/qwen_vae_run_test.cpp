// The VAE op-list runner: every op kind against its definition in double, the slot
// rules, the refusals, and the im2col budget and vendor route of the convolutions.
#include "graphops/qwen_vae.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "graphops/control.h"
#include "media/qwen_image/qwen_vae_budget.h"
#include "platform/metal_backend.h"
#include "platform/mps_graph_conv.h"
#include "runtime/core/runtime_state.h"
#include "testing/conv_reference.h"
#include "testing/graph_test_util.h"
#include "testing/qwen_vae_chain.h"
#include "testing/test_backend.h"
#include "testing/vae_reference.h"

namespace {

using vxg_test::qwen_vae_conv;
using vxg_test::qwen_vae_op;
using vxg_test::qwen_vae_resample;
using Image = std::vector<double>;  // [W, H, C], W fastest

// Extents with the index rule used by the references: x runs fastest, then y, then channel. For
// {6, 5, 8}, at(1, 2, 3) is 1 + 6 * (2 + 5 * 3) = 103.
struct Dims {
    int64_t w, h, c;
    int64_t at(int64_t x, int64_t y, int64_t ch) const { return x + w * (y + h * ch); }
    int64_t count() const { return w * h * c; }
};

struct Op {
    VXGgmlQwenVaeOp rec{};
};

// One op list over a seeded input, with its weight table and its result in double.
struct RunCase {
    std::string name;
    Dims in;
    std::vector<VXGgmlQwenVaeOp> ops;
    // Position in this list is the index that an op's weight_a and weight_b refer to.
    std::vector<std::vector<float>> weights;
    // How many ops in the list are convolutions; check_cases multiplies it by the vendor runs
    // expected for each.
    int convolutions = 0;
    // Takes the same float input the runner gets. The lambdas capture weights and extents by
    // value, because the case is copied into a vector and its original goes out of scope.
    std::function<Image(const std::vector<float>&)> reference;
};

Image to_double(const std::vector<float>& v) { return Image(v.begin(), v.end()); }

// The record lists height before width (kh, kw, sy, sx, then top, bottom, left, right), while
// ConvShape is filled width first, hence the crossed indices. The output extents go to out so that
// a chain can feed them to its next step.
Image conv_ref(const Image& x, Dims d, const std::vector<float>& k, const std::vector<float>& bias,
               const VXGgmlQwenVaeOp& op, Dims* out) {
    vxg_test::ConvShape s{d.w, d.h, d.c, op.p[0], op.p[3], op.p[2], op.p[5], op.p[4], op.p[8], op.p[9], op.p[6],
                          op.p[7]};
    *out = {s.out_w(), s.out_h(), s.O};
    return vxg_test::reference_conv2d(s, std::vector<float>(x.begin(), x.end()), k, bias);
}

Image norm_ref(const Image& x, Dims d, const std::vector<float>& gamma) {
    Image y(x.size());
    // The same epsilon as the graph's norm, added to the mean of squares and not to the sum.
    const double eps = 1e-12 / double(d.c);
    for (int64_t p = 0; p < d.w * d.h; ++p) {
        double ss = 0.0;
        for (int64_t c = 0; c < d.c; ++c) ss += x[size_t(p + d.w * d.h * c)] * x[size_t(p + d.w * d.h * c)];
        const double inv = 1.0 / std::sqrt(ss / double(d.c) + eps);
        for (int64_t c = 0; c < d.c; ++c) y[size_t(p + d.w * d.h * c)] = x[size_t(p + d.w * d.h * c)] * inv * gamma[size_t(c)];
    }
    return y;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Walks the folded sequence directly and decodes each position s into block offset b, frame f and
// input channel c. With r 2, t 2, C 4 and O 4, g is 8 and output channel 1 covers s 8 to 15; s =
// 13 gives b 1, f 1, c 1, which is the pixel at (2X + 1, 2Y) of channel 1.
Image average_down_ref(const Image& x, Dims d, int64_t r, int64_t t, int64_t o_count) {
    const int64_t w = d.w / r, h = d.h / r, g = r * r * t * d.c / o_count;
    Image y(size_t(w * h * o_count));
    for (int64_t Y = 0; Y < h; ++Y)
        for (int64_t X = 0; X < w; ++X)
            for (int64_t o = 0; o < o_count; ++o) {
                double sum = 0.0;
                for (int64_t s = o * g; s < o * g + g; ++s) {
                    const int64_t b = s % (r * r), f = (s / (r * r)) % t, c = s / (r * r * t);
                    if (f < t - 1) continue;  // zero frame
                    sum += x[size_t(d.at(X * r + b % r, Y * r + b / r, c))];
                }
                // Divides by the whole group, so skipped zero frames still count. With t 2, C 4
                // and O 8 a group is 4 values, and each even output channel falls wholly in the
                // zero frame and is 0.
                y[size_t(X + w * (Y + h * o))] = sum / double(g);
            }
    return y;
}

// Scatters each input pixel over an r x r block, reading the repeated channel axis at its last
// frame. With r 2, t 2, C 8 and O 2 each channel repeats twice; output channel 0 reads repeated
// channels 4 to 7, which are input channels 2, 2, 3, 3.
Image duplicate_up_ref(const Image& x, Dims d, int64_t r, int64_t t, int64_t o_count) {
    const int64_t repeats = r * r * t * o_count / d.c, w = d.w * r, h = d.h * r;
    Image y(size_t(w * h * o_count));
    for (int64_t Y = 0; Y < d.h; ++Y)
        for (int64_t X = 0; X < d.w; ++X)
            for (int64_t o = 0; o < o_count; ++o)
                for (int64_t b = 0; b < r * r; ++b) {
                    const int64_t ch = b + r * r * ((t - 1) + t * o);
                    y[size_t((X * r + b % r) + w * ((Y * r + b / r) + h * o))] = x[size_t(d.at(X, Y, ch / repeats))];
                }
    return y;
}

// Builds the whole list afresh at each call. The seed restarts at 100, so weights and case numbers
// are the same each time, which lets a failing number be looked up. The first case must stay a
// biased 3 x 3 convolution, because the refusal test edits it.
std::vector<RunCase> run_cases() {
    std::vector<RunCase> cases;
    uint32_t seed = 100;
    // Each call takes the next seed, so a kernel and its bias differ; inserting a case shifts the
    // weights of those after it.
    auto values = [&](size_t n) { return vxg_test::seeded_values(n, seed++); };
    {
        // A kernel of 4608 bytes goes through the device-copy cache, its bias is uploaded.
        RunCase c{"conv k3 s1 pad 1 bias", {6, 5, 8}, {}, {values(3 * 3 * 8 * 16), values(16)}, 1, {}};
        c.ops = {qwen_vae_conv(0, 1, {16, 8, 3, 3, 1, 1, 1, 1, 1, 1})};
        cases.push_back(c);
    }
    {
        RunCase c{"conv s2 end pads", {8, 8, 3}, {}, {values(3 * 3 * 3 * 2), values(2)}, 1, {}};
        // Pads only at the bottom and right, so the runner pads the input explicitly. Each axis
        // gives (8 + 1 - 3) / 2 + 1 = 4, a 4 x 4 x 2 output.
        c.ops = {qwen_vae_conv(0, 1, {2, 3, 3, 3, 2, 2, 0, 1, 0, 1})};
        cases.push_back(c);
    }
    {
        RunCase c{"conv k1 s2 no bias", {5, 4, 3}, {}, {values(3 * 4)}, 1, {}};
        // A bias index of -1 means no bias. The stride skips pixels: 5 x 4 becomes 3 x 2.
        c.ops = {qwen_vae_conv(0, -1, {4, 3, 1, 1, 2, 2, 0, 0, 0, 0})};
        cases.push_back(c);
    }
    // Runs while the list holds nothing but the single convolutions above. A case of another kind
    // must be added after this loop, or it would be given a convolution as its reference.
    for (RunCase& c : cases) {
        const VXGgmlQwenVaeOp op = c.ops[0];
        const Dims d = c.in;
        const auto weights = c.weights;
        // Captures copies and not c, since c refers into a vector that reallocates as later cases
        // are added.
        c.reference = [=](const std::vector<float>& x) {
            Dims out{};
            return conv_ref(to_double(x), d, weights[0], op.weight_b >= 0 ? weights[1] : std::vector<float>{}, op,
                            &out);
        };
    }
    {
        RunCase c{"rms norm", {4, 3, 5}, {qwen_vae_op(VXG_QWEN_VAE_RMS_NORM, 0, 0)}, {values(5)}, 0, {}};
        const auto w = c.weights;
        c.reference = [=](const std::vector<float>& x) { return norm_ref(to_double(x), {4, 3, 5}, w[0]); };
        cases.push_back(c);
    }
    {
        RunCase c{"silu", {3, 2, 2}, {qwen_vae_op(VXG_QWEN_VAE_SILU, 0, 0)}, {}, 0, {}};
        c.reference = [](const std::vector<float>& x) {
            Image y = to_double(x);
            for (double& v : y) v = silu(v);
            return y;
        };
        cases.push_back(c);
    }
    {
        RunCase c{"upscale", {3, 2, 2}, {qwen_vae_op(VXG_QWEN_VAE_UPSCALE2, 0, 0)}, {}, 0, {}};
        c.reference = [](const std::vector<float>& x) {
            const Dims d{3, 2, 2};
            Image y(size_t(6 * 4 * 2));
            // Halving the output coordinate with integer division picks the nearest source pixel:
            // columns 0 and 1 read column 0, columns 2 and 3 read column 1.
            for (int64_t ch = 0; ch < 2; ++ch)
                for (int64_t Y = 0; Y < 4; ++Y)
                    for (int64_t X = 0; X < 6; ++X) y[size_t(X + 6 * (Y + 4 * ch))] = x[size_t(d.at(X / 2, Y / 2, ch))];
            return y;
        };
        cases.push_back(c);
    }
    {
        // Slot 1 names the input, slot 2 its SiLU, and the add writes slot 0.
        VXGgmlQwenVaeOp add = qwen_vae_op(VXG_QWEN_VAE_ADD, 1, 0);
        // For an add, aux is the slot of the second operand; for a convolution it is the flag that
        // must be 1.
        add.aux = 2;
        RunCase c{"copy and add", {4, 2, 3},
                  {qwen_vae_op(VXG_QWEN_VAE_COPY, 0, 1), qwen_vae_op(VXG_QWEN_VAE_SILU, 1, 2), add}, {}, 0, {}};
        c.reference = [](const std::vector<float>& x) {
            Image y = to_double(x);
            for (double& v : y) v += silu(v);
            return y;
        };
        cases.push_back(c);
    }
    {
        VXGgmlQwenVaeOp attn = qwen_vae_op(VXG_QWEN_VAE_ATTENTION, 0, 0);
        // C is 4, so the 12 input channels are query, key and value of 4 each, over 5 x 4 = 20
        // positions.
        attn.p[0] = 4;
        RunCase c{"attention", {5, 4, 12}, {attn}, {}, 0, {}};
        c.reference = [](const std::vector<float>& x) { return vxg_test::reference_vae_attention(x, 4, 20); };
        cases.push_back(c);
    }
    // The rows vary how groups line up with blocks and frames. Average-down with C 3 and O 2 has
    // groups of 6, so output channel 0 mixes all of input channel 0 with half of channel 1.
    // Duplicate-up with C 4 and O 1 repeats each channel once, which leaves a plain rearrangement
    // of channels into pixels.
    const struct {
        int32_t kind, r, t, c, o;
        int64_t w, h;
    } resamples[] = {
        {VXG_QWEN_VAE_AVERAGE_DOWN, 2, 1, 4, 8, 4, 4}, {VXG_QWEN_VAE_AVERAGE_DOWN, 2, 2, 4, 8, 4, 4},
        {VXG_QWEN_VAE_AVERAGE_DOWN, 2, 2, 4, 4, 4, 4}, {VXG_QWEN_VAE_AVERAGE_DOWN, 2, 1, 3, 2, 6, 2},
        {VXG_QWEN_VAE_DUPLICATE_UP, 2, 1, 8, 4, 3, 2}, {VXG_QWEN_VAE_DUPLICATE_UP, 2, 2, 4, 4, 2, 3}, {VXG_QWEN_VAE_DUPLICATE_UP, 2, 2, 8, 2, 2, 3},
        {VXG_QWEN_VAE_DUPLICATE_UP, 2, 1, 4, 1, 2, 2},
    };
    for (const auto& s : resamples) {
        const bool down = s.kind == VXG_QWEN_VAE_AVERAGE_DOWN;
        // The PAD fallback test selects its cases by the "average-down" prefix of this name.
        RunCase c{std::string(down ? "average-down" : "duplicate-up") + " r" + std::to_string(s.r) + " t" +
                      std::to_string(s.t) + " C" + std::to_string(s.c) + " O" + std::to_string(s.o),
                  {s.w, s.h, s.c}, {qwen_vae_resample(s.kind, s.o, s.t, s.r)}, {}, 0, {}};
        const Dims d{s.w, s.h, s.c};
        c.reference = [=](const std::vector<float>& x) {
            return down ? average_down_ref(to_double(x), d, s.r, s.t, s.o)
                        : duplicate_up_ref(to_double(x), d, s.r, s.t, s.o);
        };
        cases.push_back(c);
    }
    {
        // A decoder-like chain over several slots.
        RunCase c{"chain", {4, 3, 2}, {}, {values(3 * 3 * 2 * 4), values(4), values(4), values(1 * 1 * 4 * 3)}, 2, {}};
        VXGgmlQwenVaeOp norm = qwen_vae_op(VXG_QWEN_VAE_RMS_NORM, 1, 1);
        // The table is kernel, bias, gamma, second kernel, so gamma is entry 2.
        norm.weight_a = 2;
        // The last two arguments of each convolution are its source and destination slots. The
        // middle steps read and write slot 1 in place, and the last one returns to slot 0, where
        // the runner takes its result.
        c.ops = {qwen_vae_conv(0, 1, {4, 2, 3, 3, 1, 1, 1, 1, 1, 1}, 0, 1), norm, qwen_vae_op(VXG_QWEN_VAE_SILU, 1, 1),
                 qwen_vae_op(VXG_QWEN_VAE_UPSCALE2, 1, 1), qwen_vae_conv(3, -1, {3, 4, 1, 1, 1, 1, 0, 0, 0, 0}, 1, 0)};
        const auto w = c.weights;
        const auto ops = c.ops;
        // Repeats the five steps in order, carrying the extents along: 4 x 3 x 2 becomes 4 x 3 x
        // 4, then 8 x 6 x 4 after the upscale, then 8 x 6 x 3.
        c.reference = [=](const std::vector<float>& x) {
            Dims d1{};
            Image a = conv_ref(to_double(x), {4, 3, 2}, w[0], w[1], ops[0], &d1);
            a = norm_ref(a, d1, w[2]);
            for (double& v : a) v = silu(v);
            Image up(a.size() * 4);
            const Dims d2{d1.w * 2, d1.h * 2, d1.c};
            for (int64_t ch = 0; ch < d2.c; ++ch)
                for (int64_t Y = 0; Y < d2.h; ++Y)
                    for (int64_t X = 0; X < d2.w; ++X) up[size_t(d2.at(X, Y, ch))] = a[size_t(d1.at(X / 2, Y / 2, ch))];
            Dims d3{};
            return conv_ref(up, d2, w[3], {}, ops[4], &d3);
        };
        cases.push_back(c);
    }
    return cases;
}

// Buffers behind one descriptor. desc and table hold raw pointers into these vectors and into the
// bound RunCase, so both objects must stay alive and unmoved until the run returns.
struct Bound {
    std::vector<float> input, output;
    std::vector<VXGgmlQwenVaeWeight> table;
    VXGgmlQwenVaeRunDesc desc{};
};

void bind(const RunCase& c, int64_t out_elements, Bound& b) {
    // The fixed seed makes a second bind of the same case yield the same input, so a reference
    // computed after the first bind still holds.
    b.input = vxg_test::seeded_values(size_t(c.in.count()), 7);
    // NaN marks elements the runner did not write; check_cases would fail on them, and the refusal
    // test checks that they are all still there.
    b.output.assign(size_t(out_elements), NAN);
    b.table.clear();
    for (const auto& w : c.weights) b.table.push_back({w.data(), w.size() * sizeof(float)});
    b.desc = VXGgmlQwenVaeRunDesc{};
    b.desc.input = b.input.data();
    b.desc.W = int32_t(c.in.w);
    b.desc.H = int32_t(c.in.h);
    b.desc.C = int32_t(c.in.c);
    b.desc.output = b.output.data();
    b.desc.output_elements = out_elements;
    b.desc.ops = c.ops.data();
    b.desc.op_count = int32_t(c.ops.size());
    // A case without weights passes a null table with count 0.
    b.desc.weights = b.table.empty() ? nullptr : b.table.data();
    b.desc.weight_count = int32_t(b.table.size());
    b.desc.size = int32_t(sizeof(VXGgmlQwenVaeRunDesc));
}

// Runs the cases whose name passes keep; 0 when all match, else the failing case's
// number. conv_runs: how far each convolution must move the vendor stand-in's count.
int check_cases(int64_t conv_runs, const std::function<bool(const RunCase&)>& keep = nullptr) {
    int number = 0;
    for (const RunCase& c : run_cases()) {
        // Counted before the filter, so the number is the case's position in run_cases, starting
        // at 1, whichever cases are skipped.
        ++number;
        if (keep && !keep(c)) continue;
        Bound b;
        // The output size is known only from the reference, which needs the input, so this first
        // bind serves just to fill the input.
        bind(c, 0, b);
        const Image want = c.reference(b.input);
        bind(c, int64_t(want.size()), b);
        // The counter keeps running across cases, so the check below compares the difference over
        // this one run.
        const int64_t runs = vxg::platform::mps_standin_counts().runs;
        if (VXGgml_QwenVaeRun(&b.desc) != 1) {
            ADD_FAILURE() << c.name << ": " << VXGgml_GetLastError();
            return number;
        }
        if (vxg::platform::mps_standin_counts().runs - runs != conv_runs * c.convolutions) {
            ADD_FAILURE() << c.name << ": vendor convolutions";
            return number;
        }
        const double err = vxg_test::max_rel_diff(b.output, want);
        // Written as a negated comparison so that a NaN error fails too.
        if (!(err <= 1e-4)) {
            ADD_FAILURE() << c.name << ": relative error " << err;
            return number;
        }
    }
    return 0;
}

TEST(QwenVaeRunBudget, ParsesLikeAtoll) {
    const int64_t two_gib = int64_t(2) << 30;
    // A null pointer stands for an unset variable.
    EXPECT_EQ(vxg::parse_im2col_budget(nullptr), two_gib);
    EXPECT_EQ(vxg::parse_im2col_budget(""), two_gib);
    EXPECT_EQ(vxg::parse_im2col_budget("0"), two_gib);
    EXPECT_EQ(vxg::parse_im2col_budget("-5"), two_gib);
    EXPECT_EQ(vxg::parse_im2col_budget("1"), 1);
    EXPECT_EQ(vxg::parse_im2col_budget("4096"), 4096);
    // Parsing stops at the first character that is not a digit and keeps what came before.
    EXPECT_EQ(vxg::parse_im2col_budget("12abc"), 12);
}

// Read once per process: a fresh child. Budget 1 sends every convolution direct.
TEST(QwenVaeRunBudget, OneByteSendsEveryConvolutionDirect) {
    // The exit code carries the outcome to the parent: 1 for no backend, 10 plus the case number
    // for a failing case, 2 for a budget that was read again.
    const int code = vxg_test::run_in_child([] {
        // Must be set before the first run, since that run fixes the budget for the rest of the
        // process.
        setenv("VX_QWEN_VAE_FUSED_IM2COL_BUDGET", "1", 1);
        setenv("VX_VAE_MPS_CONV", "0", 1);
        if (!vxg_test::ensure_test_backend()) return 1;
        // An im2col buffer holds at least one 4-byte value, so a budget of 1 byte admits none. No
        // vendor runs are expected either.
        const int failed = check_cases(0, [](const RunCase& c) { return c.convolutions > 0; });
        if (failed) return 10 + failed;
        // If the variable were read again, 0 would give 2 GiB; still getting 1 shows that the
        // first value was kept.
        setenv("VX_QWEN_VAE_FUSED_IM2COL_BUDGET", "0", 1);
        return vxg::vae_im2col_budget() == 1 ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

class QwenVaeRun : public vxg_test::BackendTest {
protected:
    void TearDown() override {
        if (metal()) vxg::platform::metal_standin_reset_refusals();
        BackendTest::TearDown();
    }
    static bool metal() { return vxg_test::backend_type() == vxg::kBackendMetal; }
};

TEST_F(QwenVaeRun, EveryOpKindMatchesItsDefinition) {
    // On Metal the vendor convolution runs every convolution of the graph.
    EXPECT_EQ(check_cases(metal() ? 1 : 0), 0);
    // A successful run must also leave no error text behind.
    EXPECT_STREQ(VXGgml_GetLastError(), "");
}

// With PAD refused, the zero frames of average-down must come from the fill and concat route
// instead. Only the cases with t above 1 add such frames; the others show that the refusal does
// not disturb them.
TEST_F(QwenVaeRun, AverageDownWithoutPadOnTheBackend) {
    if (!metal()) GTEST_SKIP() << "the Metal stand-in's operator table";
    vxg::platform::metal_standin_set_op_refused(GGML_OP_PAD, true);
    EXPECT_EQ(check_cases(0, [](const RunCase& c) { return c.name.find("average-down") == 0; }), 0);
}

// The op writes slot 3 and leaves slot 0 alone, so the run returns the input itself, exactly equal
// because it is merely copied. Asking for the 48 elements of the upscaled slot, against 12 in slot
// 0, is refused.
TEST_F(QwenVaeRun, ResultIsAlwaysSlotZero) {
    RunCase c{"slot 3", {3, 2, 2}, {qwen_vae_op(VXG_QWEN_VAE_UPSCALE2, 0, 3)}, {}, 0, {}};
    Bound b;
    bind(c, c.in.count(), b);
    ASSERT_EQ(VXGgml_QwenVaeRun(&b.desc), 1) << VXGgml_GetLastError();
    for (size_t i = 0; i < b.input.size(); ++i) ASSERT_EQ(b.output[i], b.input[i]) << i;
    bind(c, c.in.count() * 4, b);
    EXPECT_EQ(VXGgml_QwenVaeRun(&b.desc), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "QwenVaeRun: output shape mismatch.");
}

// One way to spoil a valid run: edit changes the case or its bound descriptor after bind, and
// message is the exact error expected.
struct Refusal {
    const char* name;
    std::function<void(RunCase&, Bound&)> edit;
    const char* message;
};

TEST_F(QwenVaeRun, Refusals) {
    const RunCase base = run_cases()[0];  // conv k3 with bias over slot 0
    // Changes one field of the base convolution and leaves the rest valid, so the expected check
    // is the one that fires.
    auto with_op = [](std::function<void(VXGgmlQwenVaeOp&)> f) {
        return [f](RunCase& c, Bound&) { f(c.ops[0]); };
    };
    auto replace = [](VXGgmlQwenVaeOp op) { return [op](RunCase& c, Bound&) { c.ops = {op}; }; };
    // op alone over an input of the given extents; refused before the input is read.
    auto over = [](VXGgmlQwenVaeOp op, int32_t w, int32_t h, int32_t ch) {
        // Only the descriptor's extents change; the input buffer keeps its 240 values.
        return [=](RunCase& c, Bound& b) {
            c.ops = {op};
            b.desc.W = w, b.desc.H = h, b.desc.C = ch;
        };
    };
    VXGgmlQwenVaeOp bad_slot = qwen_vae_op(VXG_QWEN_VAE_SILU, 8, 0);
    VXGgmlQwenVaeOp empty_src = qwen_vae_op(VXG_QWEN_VAE_SILU, 4, 0);
    VXGgmlQwenVaeOp bad_dst = qwen_vae_op(VXG_QWEN_VAE_SILU, 0, -1);
    VXGgmlQwenVaeOp add_empty = qwen_vae_op(VXG_QWEN_VAE_ADD, 0, 0);
    add_empty.aux = 5;
    VXGgmlQwenVaeOp add_shape = qwen_vae_op(VXG_QWEN_VAE_ADD, 0, 0);
    // Slot 1 is empty in the base case; the row that uses this op first fills it with an upscaled
    // copy, whose shape cannot broadcast to slot 0.
    add_shape.aux = 1;
    VXGgmlQwenVaeOp attn = qwen_vae_op(VXG_QWEN_VAE_ATTENTION, 0, 0);
    attn.p[0] = 4;
    VXGgmlQwenVaeOp norm = qwen_vae_op(VXG_QWEN_VAE_RMS_NORM, 0, 0);
    const Refusal rows[] = {
        {"size 64", [](RunCase&, Bound& b) { b.desc.size = 64; }, "QwenVaeRun: bad descriptor."},
        {"null input", [](RunCase&, Bound& b) { b.desc.input = nullptr; }, "QwenVaeRun: bad descriptor."},
        {"null output", [](RunCase&, Bound& b) { b.desc.output = nullptr; }, "QwenVaeRun: bad descriptor."},
        {"null ops", [](RunCase&, Bound& b) { b.desc.ops = nullptr; }, "QwenVaeRun: bad descriptor."},
        {"no ops", [](RunCase&, Bound& b) { b.desc.op_count = 0; }, "QwenVaeRun: bad descriptor."},
        {"width 0", [](RunCase&, Bound& b) { b.desc.W = 0; }, "QwenVaeRun: bad descriptor."},
        {"input past int64", [](RunCase&, Bound& b) { b.desc.W = b.desc.H = INT32_MAX; },
         "QwenVaeRun: input W x H x C is too large."},
        // Refused before the bad slots of the first op are looked at.
        {"aux 0",
         [](RunCase& c, Bound&) {
             // Puts an op with bad slots first, which moves the convolution to index 1. Getting
             // the aux message shows that the whole list is scanned for it before any op is built.
             c.ops.insert(c.ops.begin(), qwen_vae_op(VXG_QWEN_VAE_SILU, 9, 9));
             c.ops[1].aux = 0;
         },
         "QwenVaeRun: convolutions must request F32 intermediates (aux=1)."},
        {"pads 1,2,1,2", with_op([](VXGgmlQwenVaeOp& op) { op.p[6] = 1, op.p[7] = 2, op.p[8] = 1, op.p[9] = 2; }),
         "QwenVaeRun: unsupported asymmetric pad."},
        {"in channels", with_op([](VXGgmlQwenVaeOp& op) { op.p[1] = 4; }),
         "QwenVaeRun: conv in channels differ from its input's."},
        {"stride 0", with_op([](VXGgmlQwenVaeOp& op) { op.p[4] = 0; }), "QwenVaeRun: invalid conv geometry."},
        {"kernel width 0", with_op([](VXGgmlQwenVaeOp& op) { op.p[3] = 0; }), "QwenVaeRun: invalid conv geometry."},
        {"kernel past the input", with_op([](VXGgmlQwenVaeOp& op) { op.p[2] = 9; }),
         "QwenVaeRun: invalid conv geometry."},
        {"kernel index", with_op([](VXGgmlQwenVaeOp& op) { op.weight_a = 2; }), "QwenVaeRun: bad conv weight."},
        {"kernel bytes", [](RunCase&, Bound& b) { b.table[0].bytes -= 4; }, "QwenVaeRun: bad conv weight."},
        {"kernel bytes all ones", [](RunCase&, Bound& b) { b.table[0].bytes = UINT64_MAX; },
         "QwenVaeRun: bad conv weight."},
        {"kernel null", [](RunCase&, Bound& b) { b.table[0].data = nullptr; }, "QwenVaeRun: bad conv weight."},
        {"no weight table", [](RunCase&, Bound& b) { b.desc.weights = nullptr; }, "QwenVaeRun: bad conv weight."},
        {"bias bytes", [](RunCase&, Bound& b) { b.table[1].bytes += 4; }, "QwenVaeRun: bad conv bias."},
        {"norm gamma", replace(norm), "QwenVaeRun: bad norm gamma."},
        {"src 8", replace(bad_slot), "QwenVaeRun: bad op slots."},
        {"empty src", replace(empty_src), "QwenVaeRun: bad op slots."},
        {"dst -1", replace(bad_dst), "QwenVaeRun: bad op slots."},
        {"unknown kind", replace(qwen_vae_op(9, 0, 0)), "QwenVaeRun: unknown op kind."},
        {"add empty slot", replace(add_empty), "QwenVaeRun: bad add slot."},
        {"add shapes",
         [add_shape](RunCase& c, Bound&) { c.ops = {qwen_vae_op(VXG_QWEN_VAE_UPSCALE2, 0, 1), add_shape}; },
         "QwenVaeRun: add operands differ in shape."},
        {"attention channels", replace(attn), "QwenVaeRun: attn qkv shape."},
        // The scores [W H, W H]: past int64 elements, then past int64 bytes.
        {"attention W INT32_MAX", over(attn, INT32_MAX, 4, 12), "QwenVaeRun: attn over W x H positions is too large."},
        {"attention H INT32_MAX", over(attn, 5, INT32_MAX, 12), "QwenVaeRun: attn over W x H positions is too large."},
        {"attention scores past int64 bytes", over(attn, 1 << 29, 4, 12),
         "QwenVaeRun: attn over W x H positions is too large."},
        {"upscale past int64 bytes", over(qwen_vae_op(VXG_QWEN_VAE_UPSCALE2, 0, 0), INT32_MAX, 1 << 27, 8),
         "QwenVaeRun: upscale output is too large."},
        {"conv out channels INT32_MAX",
         [](RunCase& c, Bound& b) { b.desc.W = INT32_MAX, c.ops[0].p[0] = INT32_MAX; },
         "QwenVaeRun: conv output is too large."},
        // A 1-column output of INT32_MAX x 3 x 8 x INT32_MAX kernel values.
        {"conv kernel past int64",
         [](RunCase& c, Bound& b) { b.desc.W = INT32_MAX, c.ops[0].p[0] = c.ops[0].p[3] = INT32_MAX; },
         "QwenVaeRun: bad conv weight."},
        // Strides keep the output small; the end-padded input is past int64 bytes.
        {"conv end pad past int64",
         [](RunCase& c, Bound& b) {
             // The input alone still fits: (2^31 - 1) x 2^27 x 8 x 4 bytes is just under 2^63. The
             // right pad doubles the width and passes the limit, while the strides shrink the
             // output to 2 x 128 x 16, so the output check passes and the pad check must refuse.
             b.desc.W = INT32_MAX, b.desc.H = 1 << 27;
             VXGgmlQwenVaeOp& op = c.ops[0];
             op.p[4] = 1 << 20, op.p[5] = INT32_MAX, op.p[6] = op.p[7] = op.p[8] = 0, op.p[9] = INT32_MAX;
         },
         "QwenVaeRun: conv output is too large."},
        {"average-down r 4", replace(qwen_vae_resample(VXG_QWEN_VAE_AVERAGE_DOWN, 8, 1, 4)),
         "QwenVaeRun: invalid average-down shape."},
        {"average-down O 3", replace(qwen_vae_resample(VXG_QWEN_VAE_AVERAGE_DOWN, 3, 1, 1)),
         "QwenVaeRun: invalid average-down shape."},
        {"duplicate-up O 3", replace(qwen_vae_resample(VXG_QWEN_VAE_DUPLICATE_UP, 3, 1, 1)),
         "QwenVaeRun: invalid duplicate-up shape."},
        {"duplicate-up t 0", replace(qwen_vae_resample(VXG_QWEN_VAE_DUPLICATE_UP, 8, 0, 1)),
         "QwenVaeRun: invalid duplicate-up shape."},
        {"output elements", [](RunCase&, Bound& b) { b.desc.output_elements -= 1; },
         "QwenVaeRun: output shape mismatch."},
    };
    for (const Refusal& r : rows) {
        // Each row starts from a fresh copy, so edits do not add up.
        RunCase c = base;
        Bound b;
        // 480 is the correct element count of the base case, so without the edit the descriptor
        // would be accepted.
        bind(c, 6 * 5 * 16, b);
        r.edit(c, b);
        // An edit may replace or grow c.ops and so move its storage; the pointer is taken again,
        // but a null set by the edit is kept.
        b.desc.ops = b.desc.ops ? c.ops.data() : nullptr;
        // Likewise follows the edited list, except where the edit asked for 0 ops.
        if (b.desc.op_count) b.desc.op_count = int32_t(c.ops.size());
        EXPECT_EQ(VXGgml_QwenVaeRun(&b.desc), 0) << r.name;
        EXPECT_STREQ(VXGgml_GetLastError(), r.message) << r.name;
        // A refusal must leave the caller's output untouched, so each element is still the NaN
        // from bind.
        for (float v : b.output) ASSERT_TRUE(std::isnan(v)) << r.name << ": output written";
    }
    EXPECT_EQ(VXGgml_QwenVaeRun(nullptr), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "QwenVaeRun: bad descriptor.");
    if (metal()) {
        // SiLU is a unary op in ggml, so the graph is built without complaint and then refused by
        // the backend support check, before allocation.
        vxg::platform::metal_standin_set_op_refused(GGML_OP_UNARY, true);
        RunCase c{"silu", {3, 2, 2}, {qwen_vae_op(VXG_QWEN_VAE_SILU, 0, 0)}, {}, 0, {}};
        Bound b;
        bind(c, c.in.count(), b);
        EXPECT_EQ(VXGgml_QwenVaeRun(&b.desc), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), "QwenVaeRun: op unsupported by backend.");
    }
}

}  // namespace
