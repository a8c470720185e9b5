// The vision encoder against the same transformer and mergers in double, its probe mode,
// and the descriptors it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/capture_output.h"
#include "testing/h3_encoder_kit.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace {

namespace h3 = vxg_test::h3;

struct VisShape {
    int N = 8, P = 12, H = 2, Dh = 8, F = 24, m = 2, O = 10, Fm = 20, layers = 2;
    std::vector<int32_t> taps = {0, 0};
    ggml_type type = GGML_TYPE_F32;
};

struct VisModel {
    explicit VisModel(const VisShape& s) : w(45, s.type), taps(s.taps) {
        const int64_t D = int64_t(s.H) * s.Dh, m2D = int64_t(s.m) * s.m * D;
        for (int i = 0; i < s.layers; ++i) {
            VXGH3VisBlock b{};
            b.norm1_scale = w.vector(D, 0.8f, 1.2f);
            b.norm1_shift = i == 0 ? w.vector(D, -0.2f, 0.2f) : nullptr;
            b.norm2_scale = w.vector(D, 0.8f, 1.2f);
            b.norm2_shift = w.vector(D, -0.2f, 0.2f);
            b.qkv = w.linear(D, 3 * D, true);
            b.out = w.linear(D, D, true);
            b.fc1 = w.linear(D, s.F, true);
            b.fc2 = w.linear(s.F, D, true);
            blocks.push_back(b);
        }
        for (size_t i = 0; i <= taps.size(); ++i) {
            VXGH3VisMerger mg{};
            mg.norm_before_merge = i % 2 == 0 ? 1 : 0;
            const int64_t n = mg.norm_before_merge ? D : m2D;
            mg.norm_weight = w.vector(n, 0.8f, 1.2f);
            mg.norm_bias = w.vector(n, -0.2f, 0.2f);
            mg.fc1 = w.linear(m2D, s.Fm, true);
            mg.fc2 = w.linear(s.Fm, s.O, true);
            mergers.push_back(mg);
        }
        out.assign(size_t(s.O) * (size_t(s.N) / size_t(s.m * s.m)) * (taps.size() + 1), 0.0f);
        d.size = int32_t(sizeof d), d.layers = s.layers, d.taps = int32_t(taps.size());
        d.patches_in = w.vector(int64_t(s.P) * s.N, -1.0f, 1.0f);
        d.positions_in = w.vector(D * s.N, -0.5f, 0.5f);
        w.rope(s.Dh, s.N, &d.rope_cos, &d.rope_sin);
        d.out = out.data();
        d.patch_embed = w.linear(s.P, D, true);
        d.block_table = blocks.data();
        d.tap_layers = taps.empty() ? nullptr : taps.data();
        d.mergers = mergers.data();
        d.tokens = s.N, d.hidden = int32_t(D), d.heads = s.H, d.head_dim = s.Dh, d.patch_width = s.P;
        d.merge_size = s.m, d.out_width = s.O, d.eps = 1e-6f;
    }

    h3::Rows embedded() const {
        h3::Rows x = h3::linear(d.patch_embed, h3::rows_of(d.patches_in, d.patch_width, d.tokens));
        h3::add(x, h3::rows_of(d.positions_in, d.hidden, d.tokens));
        return x;
    }

    h3::Rows block(const VXGH3VisBlock& b, h3::Rows x) const {
        const int64_t D = d.hidden, Dh = d.head_dim, N = d.tokens;
        const h3::Rows qkv = h3::linear(b.qkv, h3::layer_norm(x, b.norm1_scale, b.norm1_shift, d.eps));
        h3::Rows q(static_cast<size_t>(N)), k(static_cast<size_t>(N)), v(static_cast<size_t>(N));
        for (int64_t t = 0; t < N; ++t) {
            const auto& r = qkv[size_t(t)];
            q[size_t(t)].assign(r.begin(), r.begin() + D);
            k[size_t(t)].assign(r.begin() + D, r.begin() + 2 * D);
            v[size_t(t)].assign(r.begin() + 2 * D, r.end());
            for (int64_t j = 0; j < d.heads; ++j) {
                h3::rope(q[size_t(t)], size_t(j * Dh), Dh, d.rope_cos, d.rope_sin, t);
                h3::rope(k[size_t(t)], size_t(j * Dh), Dh, d.rope_cos, d.rope_sin, t);
            }
        }
        h3::add(x, h3::linear(b.out, h3::attention(q, k, v, d.heads, d.heads, Dh, false)));
        h3::Rows h = h3::linear(b.fc1, h3::layer_norm(x, b.norm2_scale, b.norm2_shift, d.eps));
        for (auto& r : h)
            for (double& e : r) e = h3::gelu_tanh_table(e);
        h3::add(x, h3::linear(b.fc2, h));
        return x;
    }

    h3::Rows merge(const VXGH3VisMerger& mg, h3::Rows x) const {
        const size_t m2 = size_t(d.merge_size) * size_t(d.merge_size);
        if (mg.norm_before_merge) x = h3::layer_norm(x, mg.norm_weight, mg.norm_bias, d.eps);
        h3::Rows g(x.size() / m2);
        for (size_t i = 0; i < x.size(); ++i) g[i / m2].insert(g[i / m2].end(), x[i].begin(), x[i].end());
        if (!mg.norm_before_merge) g = h3::layer_norm(g, mg.norm_weight, mg.norm_bias, d.eps);
        h3::Rows h = h3::linear(mg.fc1, g);
        for (auto& r : h)
            for (double& e : r) e = h3::gelu_erf(e);
        return h3::linear(mg.fc2, h);
    }

    std::vector<double> reference() const {
        h3::Rows x = embedded();
        std::vector<h3::Rows> list(1);
        for (int i = 0; i < d.layers; ++i) {
            x = block(d.block_table[i], x);
            for (int t = 0; t < d.taps; ++t)
                if (d.tap_layers[t] == i) list.push_back(merge(d.mergers[t + 1], x));
        }
        list[0] = merge(d.mergers[0], x);
        std::vector<double> all;
        for (const auto& r : list) {
            const std::vector<double> f = h3::flat(r);
            all.insert(all.end(), f.begin(), f.end());
        }
        return all;
    }
    double error() const { return h3::rel_error(out.data(), reference()); }

    h3::Weights w;
    std::vector<int32_t> taps;
    std::vector<VXGH3VisBlock> blocks;
    std::vector<VXGH3VisMerger> mergers;
    std::vector<float> out;
    VXGgmlMiniMaxH3VisionEncodeDesc d{};
};

class H3VisionTest : public vxg_test::BackendTest {
protected:
    void TearDown() override {
        unsetenv("VX_H3_NO_FLASH");
        unsetenv("VX_H3_VIS_STOP");
        unsetenv("VX_H3_VIS_DUMP");
        BackendTest::TearDown();
    }
};

struct RunCase {
    const char* name;
    std::function<void(VisShape&)> shape;
    bool flash;
    double tolerance;
};

class H3VisionRunTest : public H3VisionTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(H3VisionRunTest, MatchesDoubleReference) {
    VisShape s;
    GetParam().shape(s);
    VisModel m(s);
    if (!GetParam().flash) setenv("VX_H3_NO_FLASH", "1", 1);
    ASSERT_EQ(VXGgml_MiniMaxH3VisionEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_STREQ(VXGgml_GetLastError(), "");
    EXPECT_LT(m.error(), GetParam().tolerance);
}

// Tolerances: F32 products and norms through the layers, 1e-4; flash attention or F16
// weights round K, V or activations to F16 (4.9e-4), 2e-3.
INSTANTIATE_TEST_SUITE_P(
    Shapes, H3VisionRunTest,
    ::testing::Values(RunCase{"two_taps_on_one_layer", [](VisShape&) {}, false, 1e-4},
                      RunCase{"two_taps_flash", [](VisShape&) {}, true, 2e-3},
                      RunCase{"taps_out_of_layer_order", [](VisShape& s) { s.taps = {1, 0}; }, false, 1e-4},
                      RunCase{"no_taps", [](VisShape& s) { s.taps.clear(); }, false, 1e-4},
                      RunCase{"f16", [](VisShape& s) { s.type = GGML_TYPE_F16; }, true, 2e-3}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// Without taps exactly O x R floats are written: the float after them stays untouched.
TEST_F(H3VisionTest, NoTapsWritesOneBlockOfRows) {
    VisShape s;
    s.taps.clear();
    VisModel m(s);
    m.out.assign(m.out.size() + 1, 7.0f);
    m.d.out = m.out.data();
    setenv("VX_H3_NO_FLASH", "1", 1);
    ASSERT_EQ(VXGgml_MiniMaxH3VisionEncode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_EQ(m.out.back(), 7.0f);
    EXPECT_LT(m.error(), 1e-4);  // the F32 bound above
}

// Statistics of the embedded patches in double: rms over every value.
double embedded_rms(const VisModel& m) {
    double ss = 0;
    size_t n = 0;
    for (const auto& r : m.embedded())
        for (double v : r) ss += v * v, ++n;
    return std::sqrt(ss / double(n));
}

TEST_F(H3VisionTest, ProbeZeroPrintsAndAppendsWithoutWriting) {
    VisModel m{VisShape{}};
    vxg_test::TempDir dir;
    const std::string dump = dir.file("probe.txt");
    { std::ofstream(dump) << "earlier\n"; }
    setenv("VX_H3_VIS_STOP", "zero", 1);  // atoi reads 0
    setenv("VX_H3_VIS_DUMP", dump.c_str(), 1);
    int ok = 0;
    const std::string err = vxg_test::capture_output(stderr, [&] { ok = VXGgml_MiniMaxH3VisionEncode(&m.d); });
    ASSERT_EQ(ok, 1) << VXGgml_GetLastError();
    EXPECT_STREQ(VXGgml_GetLastError(), "");
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
    const std::string head = "[h3-vis-probe] stage 0: 16 x 8, nan/inf=0 of 128 rms=";
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    // Printed with six decimals (5e-7); the F32 patch embedding adds ~1e-7.
    EXPECT_NEAR(std::stod(err.substr(head.size())), embedded_rms(m), 1e-4);
    std::ifstream in(dump);
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "earlier\n" + err);
}

TEST_F(H3VisionTest, ProbeAfterLastLayerAndOutsideValues) {
    VisModel m{VisShape{}};
    setenv("VX_H3_VIS_STOP", "2", 1);
    int ok = 0;
    const std::string err = vxg_test::capture_output(stderr, [&] { ok = VXGgml_MiniMaxH3VisionEncode(&m.d); });
    ASSERT_EQ(ok, 1) << VXGgml_GetLastError();
    EXPECT_EQ(err.rfind("[h3-vis-probe] stage 2: 16 x 8, nan/inf=0 of 128 rms=", 0), 0u) << err;
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
    setenv("VX_H3_NO_FLASH", "1", 1);
    for (const char* v : {"3", "-1"}) {
        setenv("VX_H3_VIS_STOP", v, 1);
        ASSERT_EQ(VXGgml_MiniMaxH3VisionEncode(&m.d), 1) << VXGgml_GetLastError();
        EXPECT_LT(m.error(), 1e-4) << v;  // the F32 bound above
    }
}

struct RefuseCase {
    const char* name;
    std::function<void(VisModel&)> change;
    const char* message;
};

const RefuseCase kRefusals[] = {
    {"size", [](VisModel& m) { m.d.size = 159; }, "MiniMaxH3VisionEncode: bad descriptor."},
    {"no mergers", [](VisModel& m) { m.d.mergers = nullptr; }, "MiniMaxH3VisionEncode: bad descriptor."},
    {"no positions", [](VisModel& m) { m.d.positions_in = nullptr; }, "MiniMaxH3VisionEncode: bad descriptor."},
    {"hidden not heads x width", [](VisModel& m) { m.d.head_dim = 4; }, "MiniMaxH3VisionEncode: bad head geometry."},
    {"six tokens in blocks of four", [](VisModel& m) { m.d.tokens = 6; },
     "MiniMaxH3VisionEncode: token count is not a whole number of merge blocks."},
    {"no merge size", [](VisModel& m) { m.d.merge_size = 0; },
     "MiniMaxH3VisionEncode: token count is not a whole number of merge blocks."},
    {"no tap table", [](VisModel& m) { m.d.tap_layers = nullptr; }, "MiniMaxH3VisionEncode: tap layers are missing."},
    {"tap layer never fires", [](VisModel& m) { m.taps[1] = 2; },
     "MiniMaxH3VisionEncode: deepstack tap layers did not all fire."},
    {"negative taps", [](VisModel& m) { m.d.taps = -1; },
     "MiniMaxH3VisionEncode: deepstack tap layers did not all fire."},
    {"merger shape", [](VisModel& m) { m.mergers[2].fc2.out = 9; },
     "MiniMaxH3VisionEncode: merger 2 fc2 is 20 -> 9, expected 20 -> 10."},
    {"block qkv missing", [](VisModel& m) { m.blocks[1].qkv.weight = nullptr; },
     "MiniMaxH3VisionEncode: block 1 qkv projection weight is missing."},
};

class H3VisionRefuseTest : public H3VisionTest, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(H3VisionRefuseTest, Refuses) {
    VisModel m{VisShape{}};
    GetParam().change(m);
    EXPECT_EQ(VXGgml_MiniMaxH3VisionEncode(&m.d), 0);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), GetParam().message);
    EXPECT_EQ(m.out, std::vector<float>(m.out.size(), 0.0f));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, H3VisionRefuseTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefuseCase>& i) { return h3::case_name(i.param.name); });

// The stand-in device refusing unary activations ends the call before anything is computed.
TEST_F(H3VisionTest, RefusedOperatorEndsTheCall) {
    if (vxg_test::backend_type() != vxg::kBackendMetal) GTEST_SKIP() << "the refusal table is the stand-in's";
    VisModel m{VisShape{}};
    const std::vector<float> before = m.out;
    vxg::platform::metal_standin_set_op_refused(GGML_OP_UNARY, true);
    EXPECT_EQ(VXGgml_MiniMaxH3VisionEncode(&m.d), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "MiniMaxH3VisionEncode: op unsupported by backend.");
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_EQ(m.out, before);
}

}  // namespace
