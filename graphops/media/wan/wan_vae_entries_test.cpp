// Decode and encode of tiny models against compositions of the double block loops; time
// chunking invariances, refusals before allocation, sliced compute and non-finite reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "graphops.h"
#include "media/wan/wan_vae_graphs.h"
#include "platform/mps_graph_conv.h"
#include "runtime/conv/fast_conv_runner.h"
#include "runtime/core/backend.h"
#include "runtime/core/last_error.h"
#include "testing/capture_output.h"
#include "testing/test_backend.h"
#include "testing/wan_vae_fixtures.h"

namespace {

// Whole models pass some forty convolutions whose inputs or caches are rounded to F16:
// checked by the root-mean-square difference relative to the reference's. Independent F16
// roundings (rms ~2.8e-4 relative) add to sqrt(40) * 2.8e-4 ~ 1.8e-3; 3x.
constexpr double kModelTol = 5e-3;

namespace ref = vxg_test::wan_ref;
using vxg_test::run_in_child;
using vxg_test::wan_fix::rel_rms;
using vxg_test::wan_fix::TinyDecoder;
using vxg_test::wan_fix::TinyEncoder;

// The process id and the backend label keep test binaries that run side by side, or the same tests
// built for two backends, from sharing a report file.
std::string temp_path(const char* stem) {
    return std::string("/tmp/") + stem + "_" + std::to_string(getpid()) + "_" + vxg_test::backend_label();
}

// A path that cannot be opened gives an empty string, so a missing report fails the text
// expectations below instead of stopping the test.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Process-wide readings need fresh children, forked before this process makes a backend.
TEST(WanVaeOnce, SliceScanReportsFirstNonFiniteNode) {
    // The path is built before the fork, so the child writes to the name that the parent reads
    // afterwards; a name made in the child would carry another process id.
    const std::string path = temp_path("wan_scan");
    std::remove(path.c_str());
    const int code = run_in_child([&] {
        // Both variables are set before the backend is made and before the first decode, so
        // nothing in the child can have read them unset. They end with the child and do not reach
        // the tests that run later.
        setenv("VX_WAN_VAE_SLICE_SCAN", path.c_str(), 1);
        setenv("VX_WAN_VAE_SLICE", "3", 1);
        if (!vxg_test::ensure_test_backend()) return 1;
        TinyDecoder m(1, 1);
        // One NaN in the head convolution's bias spoils the second of its three output channels.
        // The decode must still return success: the NaN is told by the report, not by the return
        // value.
        const_cast<float*>(m.d.head_conv.bias)[1] = NAN;
        if (!VXGgml_WanVaeDecode(&m.d)) return 2;
        // One report per process: a second corrupt run adds nothing.
        if (!VXGgml_WanVaeDecode(&m.d)) return 3;
        return 0;
    });
    EXPECT_EQ(code, 0);
    const std::string text = read_file(path);
    // rfind with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(text.rfind("[wan-vae-slice] FIRST corrupt node ", 0), 0u) << text;
    // The word FIRST of the opening line occupies characters 16 to 20. A search from 24 on
    // therefore starts behind it, and a hit would be a second report, written by the second
    // decode.
    EXPECT_EQ(text.find("FIRST", 24), std::string::npos) << text;
    EXPECT_NE(text.find("[wan-vae-slice]   src0 "), std::string::npos) << text;
    std::remove(path.c_str());
}

// Runs in a child because the switch is a process-wide reading. Each step has its own exit code,
// so the parent's single comparison tells which step failed: 1 no backend, 2 switch ignored, 3
// decode refused, 4 vendor route used, 5 wrong values.
TEST(WanVaeOnce, MpsSwitchOffUsesIm2colOnMetal) {
    const int code = run_in_child([] {
        setenv("VX_VAE_MPS_CONV", "0", 1);
        if (!vxg_test::ensure_test_backend()) return 1;
        if (vxg::fast_conv_enabled(false)) return 2;
        TinyDecoder m(1, 2);
        m.out.assign(m.out.size(), NAN);
        // The counter runs on for the whole process, so it is compared with its reading before the
        // decode and not with zero.
        const int64_t runs = vxg::platform::mps_standin_counts().runs;
        if (!VXGgml_WanVaeDecode(&m.d)) return 3;
        if (vxg::platform::mps_standin_counts().runs != runs) return 4;
        // A comparison with NaN is false, so an error that comes out as NaN falls into the failing
        // branch and gives 5.
        return rel_rms(m.out, ref::decode(m.d)) < kModelTol ? 0 : 5;
    });
    EXPECT_EQ(code, 0);
}

// Sets an environment variable for one scope. The destructor removes the variable and does not
// bring back a value it had before. The guard keeps the name's pointer without copying the text,
// so the name must outlive it; the literals used here do.
struct EnvGuard {
    const char* name;
    EnvGuard(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
    ~EnvGuard() { unsetenv(name); }
};

class WanVae : public vxg_test::BackendTest {};

// Fills out with NaN: a computing call must write every value.
void poison(std::vector<float>& out) { out.assign(out.size(), NAN); }

// Runs both variants, and two models whose temporal kernel is changed in the descriptor alone,
// without data behind the larger size. Those two work only with a single latent frame: temporal_up
// returns its input for chunk 0 before it looks at the kernel extent. With two latent frames the
// same kernels are refused, as BadDescriptorsAreRefused expects.
TEST_F(WanVae, DecodeMatchesReference) {
    struct Case {
        const char* name;
        int variant, T;
        int temporal_k;  // of upsampler 0's temporal convolution
    };
    const Case cases[] = {
        {"variant 1", 1, 2, 1},
        {"variant 2", 2, 2, 1},
        // The first latent frame is not doubled in time: its kernel meets no frame.
        {"one latent frame, temporal kernel 2", 1, 1, 2},
        {"one latent frame, temporal kernel INT32_MAX", 2, 1, INT32_MAX},
    };
    for (const Case& c : cases) {
        TinyDecoder m(c.variant, c.T);
        m.d.upsamplers[0].conv[0].k = c.temporal_k;
        poison(m.out);
        const int64_t runs = vxg::platform::mps_standin_counts().runs;
        ASSERT_EQ(VXGgml_WanVaeDecode(&m.d), 1) << std::string(VXGgml_GetLastError()) << " " << c.name;
        EXPECT_LT(rel_rms(m.out, ref::decode(m.d)), kModelTol) << c.name;
        // The stand-in Metal device runs the convolutions through the vendor route.
        EXPECT_EQ(vxg::platform::mps_standin_counts().runs > runs, vxg::fast_conv_enabled(false));
        EXPECT_EQ(vxg::fast_conv_enabled(false), vxg_test::backend_type() == 1);
    }
}

TEST_F(WanVae, BudgetZeroSelectsDirectConvolutions) {
    // The value 0 lies outside the range 1 to 383 that scales the estimate in wan_vae_node_budget,
    // so the graph gets the same node budget as without the variable while the convolutions take
    // another route.
    EnvGuard g("VX_WAN_VAE_GEMM_MAX_MB", "0");
    TinyDecoder m(2, 2);
    poison(m.out);
    ASSERT_EQ(VXGgml_WanVaeDecode(&m.d), 1) << std::string(VXGgml_GetLastError());
    EXPECT_LT(rel_rms(m.out, ref::decode(m.d)), kModelTol);
}

// Checks that decoding is causal in time: the first k latent frames alone must give the same
// pixels as the start of a longer decode. The comparison needs both models to carry the same
// weights, so they are built from the same variant and only the latent is cut.
TEST_F(WanVae, FirstLatentFramesDecodeToFirstFrames) {
    TinyDecoder whole(1, 3);
    poison(whole.out);
    ASSERT_EQ(VXGgml_WanVaeDecode(&whole.d), 1) << std::string(VXGgml_GetLastError());
    EXPECT_LT(rel_rms(whole.out, ref::decode(whole.d)), kModelTol);
    // The 4 x 4 latent passes three spatial doublings, 4 to 8 to 16 to 32, and the head
    // convolution makes 3 channels.
    const size_t per_frame = 32 * 32 * 3;
    for (int k = 1; k <= 2; ++k) {
        TinyDecoder part(1, k);
        // Frames are the slowest dimension, so the first k frames of 4 x 4 x 4 values are a plain
        // prefix of the whole latent.
        std::copy(whole.latent.begin(), whole.latent.begin() + 4 * 4 * 4 * k, part.latent.begin());
        poison(part.out);
        ASSERT_EQ(VXGgml_WanVaeDecode(&part.d), 1) << std::string(VXGgml_GetLastError());
        // The first latent frame gives one output frame and each later one gives four, as two
        // upsamplers double in time: k = 1 gives 1 frame, k = 2 gives 5.
        ASSERT_EQ(part.out.size(), per_frame * size_t(1 + 4 * (k - 1)));
        double err = 0.0;
        for (size_t i = 0; i < part.out.size(); ++i) {
            const double e = std::fabs(double(part.out[i]) - double(whole.out[i]));
            if (!(e <= err)) err = e;  // NaN sticks
        }
        // The first chunks are the same nodes over the same shapes in both graphs.
        EXPECT_LT(err, 1e-5) << k << " latent frames";
    }
}

// Needs no backend, as the ranges are pure integer arithmetic. The first chunk is a single frame
// and the following ones hold up to four, the last being cut at T: two frames give [0, 1) and [1,
// 2).
TEST(WanVaeChunks, EncoderFrameRanges) {
    struct Case {
        int T;
        std::vector<std::pair<int, int>> ranges;
    };
    const Case cases[] = {
        {1, {{0, 1}}}, {2, {{0, 1}, {1, 2}}}, {5, {{0, 1}, {1, 5}}}, {9, {{0, 1}, {1, 5}, {5, 9}}}};
    for (const Case& c : cases) {
        // Asserted and not merely expected, because the loop below indexes by the expected number
        // of chunks.
        ASSERT_EQ(vxg::wan::wan_vae_encode_chunk_count(c.T), int(c.ranges.size())) << c.T;
        for (size_t g = 0; g < c.ranges.size(); ++g) {
            const vxg::wan::WanFrameRange r = vxg::wan::wan_vae_encode_chunk(c.T, int(g));
            EXPECT_EQ(r.first, c.ranges[g].first) << c.T;
            EXPECT_EQ(r.end, c.ranges[g].second) << c.T;
        }
    }
}

// Covers one, two and three chunks: T = 1, 5 and 9. In each later chunk the two temporal
// downsamplers reduce four frames to two and then to one, so T = 5 gives 2 latent frames and T = 9
// gives 3.
TEST_F(WanVae, EncodeMatchesReference) {
    struct Case {
        int variant, T;
        bool temporal;
        int temporal_k = 1;  // of downsampler 0's temporal convolution
    };
    // A one-frame video passes the temporal convolutions by: their kernels meet no frame.
    for (const Case& c : {Case{1, 1, true}, Case{1, 5, true}, Case{1, 9, true}, Case{2, 5, true}, Case{1, 2, false},
                          Case{1, 1, true, 2}, Case{1, 1, true, INT32_MAX}}) {
        TinyEncoder m(c.variant, c.T);
        // The changed kernel is harmless with T = 1 only: the first chunk leaves temporal_down
        // before the kernel is checked or bound.
        m.d.downsamplers[0].conv[1].k = c.temporal_k;
        if (!c.temporal) {
            // Without temporal downsampling every chunk keeps its frames: [0, 1) and [1, 2).
            for (VXGWanVaeResample& r : m.d.downsamplers) r.conv[1] = VXGWanVaeConv{};
            // Width 2, height 2, 4 latent channels and 2 frames make 32 values. Both one-frame
            // chunks keep their frame because an empty conv[1] has no tap 0, which makes
            // wan_vae_encode skip the temporal step.
            m.d.expected_elements = 2 * 2 * 4 * 2;
            m.out.assign(size_t(m.d.expected_elements), 0.0f);
            // Resizing the vector may move its storage, so the descriptor must be pointed at it
            // again.
            m.d.out = m.out.data();
        }
        poison(m.out);
        ASSERT_EQ(VXGgml_WanVaeEncode(&m.d), 1) << std::string(VXGgml_GetLastError()) << " variant " << c.variant << " T " << c.T;
        EXPECT_LT(rel_rms(m.out, ref::encode(m.d)), kModelTol) << "variant " << c.variant << " T " << c.T;
    }
}

// The count given by the caller is compared with the shape of the built graph. A mismatch has to
// return 0 and leave the output as the fixture filled it, which the value -7 in its first element
// shows.
TEST_F(WanVae, WrongExpectedCountFailsBeforeAllocation) {
    TinyDecoder dec(1, 2);
    dec.d.expected_elements -= 1;
    EXPECT_EQ(VXGgml_WanVaeDecode(&dec.d), 0);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), std::string("WanVaeDecode: output shape mismatch."));
    EXPECT_EQ(dec.out[0], -7.0f);

    TinyEncoder enc(1, 5);
    enc.d.expected_elements = 3;
    int rc = -1;
    // The last error holds just the short sentence. The shape that was found goes to stderr, so
    // that stream is captured to check the numbers: 2 x 2 x 4 x 2 = 32 against 3.
    const std::string err = vxg_test::capture_output(stderr, [&] { rc = VXGgml_WanVaeEncode(&enc.d); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), std::string("WanVaeEncode: output shape mismatch."));
    EXPECT_NE(err.find("[wan] vae encode: got [2, 2, 4, 2] = 32, expected 3\n"), std::string::npos) << err;
}

TEST_F(WanVae, BadDescriptorsAreRefused) {
    // Each case changes one field of an otherwise valid descriptor. The spoilers capture nothing,
    // so the lambdas convert to plain function pointers, and a case without a message of its own
    // expects the general one.
    struct DecCase {
        const char* name;
        void (*spoil)(VXGgmlWanVaeDecodeDesc&);
        const char* message = "WanVaeDecode: bad descriptor.";
    };
    // The sizes in the messages show why the kernels are refused: 2147483647 squared is just under
    // 2^62 and would still fit, but 4 x 4 channels bring it to about 2^66. In the last case a
    // frame has about 2^33 positions, and scores for each pair of them come to about 2^66.
    const DecCase dec_cases[] = {
        {"size", [](VXGgmlWanVaeDecodeDesc& d) { d.size = 3424; }},
        {"latent", [](VXGgmlWanVaeDecodeDesc& d) { d.latent = nullptr; }},
        {"out", [](VXGgmlWanVaeDecodeDesc& d) { d.out = nullptr; }},
        {"T 0", [](VXGgmlWanVaeDecodeDesc& d) { d.T = 0; }},
        {"post kt 3", [](VXGgmlWanVaeDecodeDesc& d) { d.post_conv.kt = 3; }},
        {"input kt 2", [](VXGgmlWanVaeDecodeDesc& d) { d.input_conv.kt = 2; }},
        {"tap 2 of a kt 3 convolution", [](VXGgmlWanVaeDecodeDesc& d) { d.stages[1][2].conv2.tap[2] = nullptr; }},
        {"temporal resampler tap 1", [](VXGgmlWanVaeDecodeDesc& d) { d.upsamplers[1].conv[0].tap[1] = nullptr; }},
        {"spatial resampler", [](VXGgmlWanVaeDecodeDesc& d) { d.upsamplers[0].conv[1].tap[0] = nullptr; }},
        {"norm gamma", [](VXGgmlWanVaeDecodeDesc& d) { d.mid_block1.norm2.gamma = nullptr; }},
        {"attention array", [](VXGgmlWanVaeDecodeDesc& d) { d.mid_attn.proj_b = nullptr; }},
        {"channels", [](VXGgmlWanVaeDecodeDesc& d) { d.C = 3; }},
        {"kernel", [](VXGgmlWanVaeDecodeDesc& d) { d.input_conv.k = 5; }},
        // Kernels whose values leave 64 bits, each where the graph meets it.
        {"post convolution kernel INT32_MAX", [](VXGgmlWanVaeDecodeDesc& d) { d.post_conv.k = INT32_MAX; },
         "WanVaeDecode: post convolution kernel of 2147483647 x 2147483647 x 4 x 4 values is past 64 bits."},
        {"input convolution kernel INT32_MAX", [](VXGgmlWanVaeDecodeDesc& d) { d.input_conv.k = INT32_MAX; },
         "WanVaeDecode: input convolution kernel of 2147483647 x 2147483647 x 4 x 8 values is past 64 bits."},
        {"middle block 0 shortcut kernel INT32_MAX",
         [](VXGgmlWanVaeDecodeDesc& d) { d.mid_block0.shortcut.k = INT32_MAX; },
         "WanVaeDecode: middle block 0 shortcut kernel of 2147483647 x 2147483647 x 8 x 8 values is past 64 bits."},
        {"middle block 1 conv 2 kernel INT32_MAX", [](VXGgmlWanVaeDecodeDesc& d) { d.mid_block1.conv2.k = INT32_MAX; },
         "WanVaeDecode: middle block 1 conv 2 kernel of 2147483647 x 2147483647 x 8 x 8 values is past 64 bits."},
        {"stage 2 block 1 conv 1 kernel INT32_MAX",
         [](VXGgmlWanVaeDecodeDesc& d) { d.stages[2][1].conv1.k = INT32_MAX; },
         "WanVaeDecode: stage 2 block 1 conv 1 kernel of 2147483647 x 2147483647 x 8 x 8 values is past 64 bits."},
        {"spatial upsampler kernel INT32_MAX", [](VXGgmlWanVaeDecodeDesc& d) { d.upsamplers[0].conv[1].k = INT32_MAX; },
         "WanVaeDecode: upsampler 0 spatial convolution kernel of 2147483647 x 2147483647 x 8 x 8 values is past 64 "
         "bits."},
        {"head convolution kernel INT32_MAX", [](VXGgmlWanVaeDecodeDesc& d) { d.head_conv.k = INT32_MAX; },
         "WanVaeDecode: head convolution kernel of 2147483647 x 2147483647 x 4 x 3 values is past 64 bits."},
        // A terabyte kernel over the wrong channels, refused before it is bound (read).
        {"cin INT32_MAX", [](VXGgmlWanVaeDecodeDesc& d) { d.stages[0][0].conv2.cin = INT32_MAX; }},
        // Frames after the first latent frame's must join it: a temporal kernel larger than
        // 1 x 1 shrinks them (its taps are not padded).
        {"temporal upsampler kernel 2", [](VXGgmlWanVaeDecodeDesc& d) { d.upsamplers[1].conv[0].k = 2; },
         "WanVaeDecode: upsampler 1 temporal convolution kernel is not 1 x 1."},
        {"temporal upsampler kernel INT32_MAX",
         [](VXGgmlWanVaeDecodeDesc& d) { d.upsamplers[0].conv[0].k = INT32_MAX; },
         "WanVaeDecode: upsampler 0 temporal convolution kernel is not 1 x 1."},
        {"temporal upsampler without channels", [](VXGgmlWanVaeDecodeDesc& d) { d.upsamplers[0].conv[0].cout = 0; }},
        {"temporal upsampler channels", [](VXGgmlWanVaeDecodeDesc& d) { d.upsamplers[0].conv[0].cout = 8; },
         "WanVaeDecode: upsampler 0 temporal convolution makes 8 channels, not twice its 8 input channels."},
        // A frame of 2147483647 x 4 positions attends to each: its scores leave 64 bits. The
        // latent is never read.
        {"W INT32_MAX", [](VXGgmlWanVaeDecodeDesc& d) { d.W = INT32_MAX; },
         "WanVaeDecode: middle attention scores of 2147483647 x 4 x 2147483647 x 4 x 1 values is past 64 bits."},
    };
    for (const DecCase& c : dec_cases) {
        // Two latent frames are needed here. The checks of the temporal upsamplers run from the
        // second chunk on, so with one frame those cases would decode without complaint.
        TinyDecoder m(1, 2);
        c.spoil(m.d);
        EXPECT_EQ(VXGgml_WanVaeDecode(&m.d), 0) << c.name;
        EXPECT_EQ(std::string(VXGgml_GetLastError()), std::string(c.message)) << c.name;
        // The fixture's fill value must survive in the first output element, whatever the stage at
        // which the refusal came.
        EXPECT_EQ(m.out[0], -7.0f) << c.name;
    }
    EXPECT_EQ(VXGgml_WanVaeDecode(nullptr), 0);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), std::string("WanVaeDecode: bad descriptor."));

    struct EncCase {
        const char* name;
        // Video length of the case. One frame is enough for faults that the first chunk meets; the
        // temporal downsampler cases take 5, because it is the second chunk that checks those
        // convolutions.
        int T;
        void (*spoil)(VXGgmlWanVaeEncodeDesc&);
        const char* message = "WanVaeEncode: bad descriptor.";
    };
    // The quant convolution makes 8 channels, so z = 9 asks for one more than there are.
    const EncCase enc_cases[] = {
        {"size", 1, [](VXGgmlWanVaeEncodeDesc& d) { d.size = 0; }},
        {"video", 1, [](VXGgmlWanVaeEncodeDesc& d) { d.video = nullptr; }},
        {"T 0", 1, [](VXGgmlWanVaeEncodeDesc& d) { d.T = 0; }},
        {"z", 1, [](VXGgmlWanVaeEncodeDesc& d) { d.z = 9; }},
        {"head kt", 1, [](VXGgmlWanVaeEncodeDesc& d) { d.head_conv.kt = 4; }},
        {"quant tap", 1, [](VXGgmlWanVaeEncodeDesc& d) { d.quant_conv.tap[0] = nullptr; }},
        // A two-frame video leaves a one-frame chunk: two frames for three temporal taps.
        {"T 2 with temporal downsampling", 2, [](VXGgmlWanVaeEncodeDesc&) {}},
        {"input convolution kernel INT32_MAX", 1, [](VXGgmlWanVaeEncodeDesc& d) { d.input_conv.k = INT32_MAX; },
         "WanVaeEncode: input convolution kernel of 2147483647 x 2147483647 x 3 x 4 values is past 64 bits."},
        {"stage 0 block 1 conv 2 kernel INT32_MAX", 1,
         [](VXGgmlWanVaeEncodeDesc& d) { d.stages[0][1].conv2.k = INT32_MAX; },
         "WanVaeEncode: stage 0 block 1 conv 2 kernel of 2147483647 x 2147483647 x 4 x 4 values is past 64 bits."},
        {"spatial downsampler kernel INT32_MAX", 1,
         [](VXGgmlWanVaeEncodeDesc& d) { d.downsamplers[1].conv[0].k = INT32_MAX; },
         "WanVaeEncode: downsampler 1 spatial convolution kernel of 2147483647 x 2147483647 x 8 x 8 values is past 64 "
         "bits."},
        {"middle block 0 shortcut kernel INT32_MAX", 1,
         [](VXGgmlWanVaeEncodeDesc& d) { d.mid_block0.shortcut.k = INT32_MAX; },
         "WanVaeEncode: middle block 0 shortcut kernel of 2147483647 x 2147483647 x 8 x 8 values is past 64 bits."},
        {"quant convolution kernel INT32_MAX", 1, [](VXGgmlWanVaeEncodeDesc& d) { d.quant_conv.k = INT32_MAX; },
         "WanVaeEncode: quant convolution kernel of 2147483647 x 2147483647 x 8 x 8 values is past 64 bits."},
        // Chunks after the first must join it, which passes the temporal steps by.
        {"temporal downsampler kernel 2", 5, [](VXGgmlWanVaeEncodeDesc& d) { d.downsamplers[0].conv[1].k = 2; },
         "WanVaeEncode: downsampler 0 temporal convolution kernel is not 1 x 1."},
        {"temporal downsampler kernel INT32_MAX", 5,
         [](VXGgmlWanVaeEncodeDesc& d) { d.downsamplers[1].conv[1].k = INT32_MAX; },
         "WanVaeEncode: downsampler 1 temporal convolution kernel is not 1 x 1."},
        {"temporal downsampler channels", 5, [](VXGgmlWanVaeEncodeDesc& d) { d.downsamplers[1].conv[1].cout = 4; },
         "WanVaeEncode: downsampler 1 temporal convolution makes 4 channels, not its 8 input channels."},
    };
    for (const EncCase& c : enc_cases) {
        // A fresh model for each case, so that a spoiled field cannot carry over into the next
        // one.
        TinyEncoder m(1, c.T);
        c.spoil(m.d);
        EXPECT_EQ(VXGgml_WanVaeEncode(&m.d), 0) << c.name;
        EXPECT_EQ(std::string(VXGgml_GetLastError()), std::string(c.message)) << c.name;
        EXPECT_EQ(m.out[0], -7.0f) << c.name;
    }
}

// The setting changes how the graph is computed, not what it computes, so each sliced result is
// held against the one reference of the unsliced model. This relies on TinyDecoder(1, 1) making
// the same weights and latent each time.
TEST_F(WanVae, SlicedComputeEqualsWhole) {
    TinyDecoder whole(1, 1);
    poison(whole.out);
    ASSERT_EQ(VXGgml_WanVaeDecode(&whole.d), 1) << std::string(VXGgml_GetLastError());
    const ref::Vid want = ref::decode(whole.d);
    ASSERT_LT(rel_rms(whole.out, want), kModelTol);
    for (const char* slice : {"3", "3nosync", "500nosync"}) {
        // Lives for one pass of the loop, so the variable is removed before the next setting is
        // made.
        EnvGuard g("VX_WAN_VAE_SLICE", slice);
        TinyDecoder m(1, 1);
        poison(m.out);
        ASSERT_EQ(VXGgml_WanVaeDecode(&m.d), 1) << std::string(VXGgml_GetLastError()) << " " << slice;
        // Slices run every node on the backend (no vendor convolutions): equal up to rounding.
        EXPECT_LT(rel_rms(m.out, want), kModelTol) << slice;
    }
}

// Both decodes run in this process and must give different reports, so unlike the slice scan the
// trace is not limited to one report per process.
TEST_F(WanVae, TraceReportsNonFiniteNodes) {
    const std::string path = temp_path("wan_trace");
    std::remove(path.c_str());
    EnvGuard g("VX_WAN_VAE_TRACE", path.c_str());
    TinyDecoder clean(1, 1);
    ASSERT_EQ(VXGgml_WanVaeDecode(&clean.d), 1) << std::string(VXGgml_GetLastError());
    std::string text = read_file(path);
    EXPECT_EQ(text.rfind("[wan-vae-trace] no NaN in any of ", 0), 0u) << text;
    // Removed between the runs, so that the text read next comes from the second decode alone.
    std::remove(path.c_str());

    TinyDecoder bad(1, 1);
    // Spoils the last of the three output channels. As with the slice scan, the call still has to
    // succeed and the NaN shows in the report alone.
    const_cast<float*>(bad.d.head_conv.bias)[2] = NAN;
    ASSERT_EQ(VXGgml_WanVaeDecode(&bad.d), 1) << std::string(VXGgml_GetLastError());
    text = read_file(path);
    EXPECT_EQ(text.rfind("[wan-vae-trace] node ", 0), 0u) << text;
    EXPECT_EQ(text.find("no NaN"), std::string::npos) << text;
    size_t nodes = 0;
    // Counts the node lines; starting one past the last hit keeps the search from finding it
    // again. The NaN has to show in at least one node, and the report must stay within twelve
    // lines.
    for (size_t at = text.find("[wan-vae-trace] node "); at != std::string::npos;
         at = text.find("[wan-vae-trace] node ", at + 1))
        ++nodes;
    EXPECT_GE(nodes, 1u);
    EXPECT_LE(nodes, 12u);
    std::remove(path.c_str());
}

}  // namespace
