/*
 * Checks the vision encoder against a separate double-precision model, and checks how loading and
 * encoding refuse bad input. The tests write a tiny generated companion file to a temporary
 * directory, load it and encode random patches. Reference recomputes the merged tokens from the
 * same kit values, and results are compared within a relative tolerance. Further tests cover graph
 * reuse through graphs_built, trace files, error texts and shared ownership. Environment switches
 * are held by EnvGuard around the encodes that need them, because the encoder reads them while it
 * builds and runs a graph.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "deepseek/dsv41_vision_encoder.h"
#include "graphops/control.h"
#include "graphops/dsv4.h"
#include "runtime/core/last_error.h"
#include "testing/dsv4_kit.h"
#include "testing/gguf_kit.h"
#include "testing/h3_dit_model.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::GgufKit;

// 2 layers, width 8, 2 heads (head width 4), patch 2, ratio 2.
vxg_test::Dsv4KitConfig companion_config(bool bf16) {
    // Head width 8 / 2 = 4 is the smallest that the rotary split can use: h / 4 = 1 angle for the
    // row and one for the column. The matrix type also decides whether the encoder rounds, so it
    // has to agree with the flag given to Reference.
    vxg_test::Dsv4KitConfig c = vxg_test::dsv4_tiny_config(true);
    c.vision_layers = 2;
    c.vision_width = 8;
    c.vision_heads = 2;
    c.vision_ff = 12;
    c.vision_patch = 2;
    c.vision_downsample = 2;
    c.matrix_type = bf16 ? GGML_TYPE_BF16 : GGML_TYPE_F32;
    return c;
}

const char* backend_name() { return vxg_test::backend_type() == 1 ? "MTL" : "CPU"; }

// Sets a variable for one scope, or clears it when given null. Leaving the scope unsets the
// variable rather than bringing back an earlier value.
struct EnvGuard {
    std::string name;
    EnvGuard(const char* n, const char* v) : name(n) {
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    ~EnvGuard() { unsetenv(name.c_str()); }
};

// A plain double ViT of the companion, rounding through BF16 where the encoder does.
class Reference {
public:
    // Geometry comes from the kit's metadata, so the model follows whatever companion_config
    // wrote. The kit is kept by reference and must outlive this object.
    Reference(const GgufKit& kit, bool bf16) : kit_(kit), bf16_(bf16) {
        auto num = [&](const std::string& k) { return int(kit.number(k)); };
        const std::string v = "deepseek41.vision.";
        L = num(v + "num_hidden_layers");
        W = num(v + "hidden_size");
        H = num(v + "num_attention_heads");
        F = num(v + "intermediate_size");
        P = num(v + "patch_size");
        r = num(v + "downsample_ratio");
        T = num("deepseek41.hidden_size");
        theta = double(kit.number(v + "rope_theta"));
    }

    // Merged tokens [M][T], row-major by merged row then column.
    std::vector<std::vector<double>> tokens(const std::vector<float>& patches, int R, int C) const {
        // in is the number of floats per patch, 2 * 2 * 3 = 12 for the test kit. half and q divide
        // a head the same way as the encoder's rotary tables.
        const int N = R * C, h = W / H, half = h / 2, q = h / 4, in = P * P * 3;
        std::vector<std::vector<double>> x(static_cast<size_t>(N));
        for (int n = 0; n < N; ++n)
            x[size_t(n)] = linear(round_all(std::vector<double>(patches.begin() + n * in, patches.begin() + (n + 1) * in)),
                                  "vision.patch_embed.proj", true);
        for (int l = 0; l < L; ++l) {
            const std::string p = "vision.blocks." + std::to_string(l);
            // Queries, keys and values of the whole grid are computed before the next loop changes
            // x in place. Merging the two loops would let later patches attend to inputs that were
            // already updated.
            std::vector<std::vector<double>> qs(static_cast<size_t>(N)), ks(static_cast<size_t>(N)), vs(static_cast<size_t>(N));
            for (int n = 0; n < N; ++n) {
                const auto t = linear(norm(x[size_t(n)], p + ".norm1.weight"), p + ".attn.wqkv", true);
                const int i = n / C, j = n % C;
                // base selects the part of wqkv to rotate: 0 for queries, W for keys. Values start
                // at 2 * W and are copied without rotation.
                auto rot = [&](int base) {
                    std::vector<double> o(static_cast<size_t>(W));
                    for (int hh = 0; hh < H; ++hh)
                        for (int k = 0; k < half; ++k) {
                            // The frequency and the angle are computed in float, as in the
                            // encoder's tables, so the comparison does not pick up a difference in
                            // angles. Cosine and sine are then taken in double.
                            const float inv = 1.0f / std::pow(float(theta), float(2 * (k % q)) / float(half));
                            const double angle = double(float(k < q ? i : j) * inv);
                            // Element k pairs with k + half inside the same head. For head 1 of
                            // width 4 and k = 0, those are offsets 4 and 6 from base.
                            const double a = t[size_t(base + hh * h + k)], b = t[size_t(base + hh * h + half + k)];
                            o[size_t(hh * h + k)] = rb(a * std::cos(angle) - b * std::sin(angle));
                            o[size_t(hh * h + half + k)] = rb(b * std::cos(angle) + a * std::sin(angle));
                        }
                    return o;
                };
                qs[size_t(n)] = rot(0);
                ks[size_t(n)] = rot(W);
                vs[size_t(n)].assign(t.begin() + 2 * W, t.end());
            }
            for (int n = 0; n < N; ++n) {
                std::vector<double> ctxv(static_cast<size_t>(W));
                for (int hh = 0; hh < H; ++hh) {
                    std::vector<double> s(static_cast<size_t>(N));
                    double mx = -1e300, sum = 0;
                    for (int m = 0; m < N; ++m) {
                        double d = 0;
                        for (int k = 0; k < h; ++k) d += qs[size_t(n)][size_t(hh * h + k)] * ks[size_t(m)][size_t(hh * h + k)];
                        s[size_t(m)] = d / std::sqrt(double(h));
                        mx = std::max(mx, s[size_t(m)]);
                    }
                    // Subtracting the largest score keeps exp at or below 1, so it cannot
                    // overflow, and the common factor cancels in the division by sum. The loop
                    // stores the exponentials back into s while adding them up.
                    for (double& e : s) sum += (e = std::exp(e - mx));
                    for (int m = 0; m < N; ++m)
                        for (int k = 0; k < h; ++k) ctxv[size_t(hh * h + k)] += s[size_t(m)] / sum * vs[size_t(m)][size_t(hh * h + k)];
                }
                ctxv = round_all(ctxv);
                const auto o = linear(ctxv, p + ".attn.wo", true);
                // From here on a patch depends on its own row alone, so the feed-forward half can
                // finish inside the same loop.
                auto& xn = x[size_t(n)];
                for (int c = 0; c < W; ++c) xn[size_t(c)] = rb(xn[size_t(c)] + o[size_t(c)]);
                const auto u = linear(norm(xn, p + ".norm2.weight"), p + ".mlp.w1", false);
                std::vector<double> s(static_cast<size_t>(F));
                for (int f = 0; f < F; ++f) {
                    const double g = u[size_t(f)];
                    // SiLU of the first F outputs gates the second F. The activation and the
                    // product are each rounded, at the same two points as in the graph.
                    s[size_t(f)] = rb(rb(g / (1.0 + std::exp(-g))) * u[size_t(F + f)]);
                }
                const auto d = linear(s, p + ".mlp.w2", false);
                for (int c = 0; c < W; ++c) xn[size_t(c)] = rb(xn[size_t(c)] + d[size_t(c)]);
            }
        }
        for (auto& xn : x) xn = norm(xn, "vision.norm.weight");
        const int Rm = (R + r - 1) / r, Cm = (C + r - 1) / r;
        std::vector<std::vector<double>> out;
        for (int I = 0; I < Rm; ++I)
            for (int J = 0; J < Cm; ++J) {
                // Starts at zero, so places skipped below as outside the grid hold the same zeros
                // as the encoder's padding row.
                std::vector<double> merged(static_cast<size_t>(r * r * W), 0.0);
                for (int n = 0; n < r; ++n)
                    for (int z = 0; z < r; ++z) {
                        const int pi = I * r + n, pj = J * r + z;
                        if (pi >= R || pj >= C) continue;
                        // The r * r slots of one channel lie together. With r = 2, channel 1 of
                        // the patch at offset (0, 1) goes to 1 * 4 + 0 * 2 + 1 = 5.
                        for (int c = 0; c < W; ++c) merged[size_t(c * r * r + n * r + z)] = x[size_t(pi * C + pj)][size_t(c)];
                    }
                auto a1 = linear(merged, "aligner.w1", true);
                // The erf form of GELU, to match ggml_gelu_erf in the graph. It is rounded here,
                // and the aligner.w2 result is rounded again inside linear.
                for (double& a : a1) a = rb(0.5 * a * (1.0 + std::erf(a / std::sqrt(2.0))));
                out.push_back(linear(a1, "aligner.w2", true));
            }
        return out;
    }

    int L, W, H, F, P, r, T;
    double theta;

private:
    // Without bf16 nothing is rounded, so the F32 encoder is measured against a more precise
    // model. With it, the value is narrowed to float first because the BF16 conversion takes a
    // float.
    double rb(double v) const {
        if (!bf16_) return v;
        return double(ggml_bf16_to_fp32(ggml_fp32_to_bf16(float(v))));
    }
    std::vector<double> round_all(std::vector<double> v) const {
        for (double& e : v) e = rb(e);
        return v;
    }
    const std::vector<double>& values(const std::string& name) const { return kit_.find_tensor(name)->values; }
    // The output size follows from the weight count: the patch embedding has 96 weights for 12
    // inputs, which gives 8 outputs. Weights are read as one run of in values per output. The sum
    // is rounded once, after the bias, as in the graph.
    std::vector<double> linear(const std::vector<double>& x, const std::string& name, bool bias) const {
        const auto& w = values(name + ".weight");
        const size_t in = x.size(), out = w.size() / in;
        std::vector<double> y(out);
        for (size_t o = 0; o < out; ++o) {
            double s = bias ? values(name + ".bias")[o] : 0.0;
            for (size_t k = 0; k < in; ++k) s += w[o * in + k] * x[k];
            y[o] = rb(s);
        }
        return y;
    }
    // The epsilon sits inside the root, as in ggml_rms_norm, so an all-zero vector gives zeros
    // instead of dividing by zero. Normalising and weighting share one rounding.
    std::vector<double> norm(const std::vector<double>& x, const std::string& name) const {
        double ms = 0;
        for (double v : x) ms += v * v;
        const double s = 1.0 / std::sqrt(ms / double(x.size()) + 1e-6);
        std::vector<double> y(x.size());
        for (size_t c = 0; c < x.size(); ++c) y[c] = rb(x[c] * s * values(name)[c]);
        return y;
    }

    const GgufKit& kit_;
    bool bf16_;
};

// n counts floats, so callers pass the patch count times 12. The seed fixes the sequence, which
// lets a test encode the same image more than once.
std::vector<float> random_patches(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> p(static_cast<size_t>(n));
    for (float& v : p) v = u(rng);
    return p;
}

// Reads b.size() floats starting at a, so a pointer to one row inside a larger buffer is enough.
double rel_diff(const float* a, const std::vector<double>& b) {
    return vxg_test::relative_error(std::vector<float>(a, a + b.size()), b);
}

class Dsv41Vision : public vxg_test::BackendTest {
protected:
    vxg_test::TempDir dir;

    // Writing again under the same stem replaces the earlier file; pass another stem to keep both.
    std::string write(const GgufKit& kit, const std::string& stem = "companion") {
        const std::string path = dir.file(stem + ".gguf");
        EXPECT_TRUE(kit.write(path));
        return path;
    }
    std::shared_ptr<vxg_dsv41_vision::encoder> load(const std::string& path) {
        return vxg_dsv41_vision::encoder::load(path, backend_name(), 0, 2);
    }
};

TEST_F(Dsv41Vision, EncodesLikeTheDoubleViT) {
    for (bool bf16 : {false, true}) {
        SCOPED_TRACE(bf16 ? "BF16" : "F32");
        const GgufKit kit = vxg_test::make_dsv41_vision_kit(companion_config(bf16));
        auto enc = load(write(kit));
        const Reference ref(kit, bf16);
        // Neither side is a multiple of the ratio, so padding is exercised at the bottom and at
        // the right edge.
        const int R = 3, C = 5, T = ref.T;
        ASSERT_EQ(enc->span_rows(R, C), 10);
        const auto patches = random_patches(R * C * 12, 3);
        std::vector<float> out(static_cast<size_t>(10 * T), -7.0f);
        ASSERT_EQ(enc->encode(patches.data(), R, C, out.data(), int(out.size())), 10);
        const auto tokens = ref.tokens(patches, R, C);
        ASSERT_EQ(tokens.size(), 6u);
        auto row = [&](int i) { return out.data() + size_t(i) * T; };
        // Rows 0, 4, 8 and 9 hold markers, so the six tokens land on the remaining rows in
        // row-major order.
        const int token_rows[6] = {1, 2, 3, 5, 6, 7};
        // F32: products of K <= 32 over two blocks and the aligner, ~100 * 6e-8. BF16 weights
        // round the activations to BF16 as well: 2^-8 ~ 3.9e-3 a term.
        for (int m = 0; m < 6; ++m) EXPECT_LT(rel_diff(row(token_rows[m]), tokens[size_t(m)]), bf16 ? 1e-2 : 1e-5) << m;
        // Marker rows are copied as stored.
        auto expect_row = [&](int i, const char* name) {
            EXPECT_LT(rel_diff(row(i), kit.find_tensor(name)->values), 1e-7) << name << " at row " << i;
        };
        expect_row(0, "image_start");
        expect_row(4, "image_newline");
        expect_row(8, "image_newline");
        expect_row(9, "image_end");

        // Reuse equals rebuild.
        EXPECT_EQ(enc->graphs_built(), 1);
        std::vector<float> again(out.size());
        enc->encode(patches.data(), R, C, again.data(), int(again.size()));
        EXPECT_EQ(enc->graphs_built(), 1);
        EXPECT_EQ(again, out);
        // A 2 x 2 grid gives 1 * (1 + 1) + 2 = 4 rows. The encoder keeps one graph, so this encode
        // replaces the 3 x 5 graph and going back builds a third. The output must still match bit
        // for bit.
        std::vector<float> small(static_cast<size_t>(enc->span_rows(2, 2) * T));
        enc->encode(patches.data(), 2, 2, small.data(), int(small.size()));
        enc->encode(patches.data(), R, C, again.data(), int(again.size()));
        EXPECT_EQ(enc->graphs_built(), 3);
        EXPECT_EQ(again, out);
    }
}

TEST_F(Dsv41Vision, FlashAttentionMatchesExplicitForm) {
    const GgufKit kit = vxg_test::make_dsv41_vision_kit(companion_config(false));
    auto enc = load(write(kit));
    const int T = int(kit.number("deepseek41.hidden_size"));
    const auto patches = random_patches(4 * 3 * 12, 5);
    // Two merged rows of two tokens each give 2 * (2 + 1) + 2 = 8 rows. Here padding occurs in the
    // column direction alone.
    const int rows = enc->span_rows(4, 3);
    std::vector<float> plain(static_cast<size_t>(rows * T), NAN), flash(plain.size(), NAN);
    enc->encode(patches.data(), 4, 3, plain.data(), int(plain.size()));
    {
        // The switch is read when a graph is built, so it must be set before the encode. A fresh
        // encoder has no cached graph and therefore has to build one under the guard.
        EnvGuard fa("VX_DSV41_VISION_FA", "1");
        enc.reset();
        enc = load(write(kit, "again"));
        enc->encode(patches.data(), 4, 3, flash.data(), int(flash.size()));
    }
    std::vector<double> want(plain.begin(), plain.end());
    const double d = rel_diff(flash.data(), want);
    EXPECT_LT(d, 5e-3);  // Q, K and V in F16: 2^-11 a term, through two blocks
    // The CPU runs flash attention for this head width (K and V go through F16); the
    // Metal rule refuses it, so the explicit form runs there.
    if (vxg_test::backend_type() == 2) EXPECT_GT(d, 0.0);
}

TEST_F(Dsv41Vision, TraceFilesAndMergedTokenContents) {
    const GgufKit kit = vxg_test::make_dsv41_vision_kit(companion_config(false));
    auto enc = load(write(kit));
    const Reference ref(kit, false);
    const int R = 3, C = 5, W = ref.W, T = ref.T, r = ref.r;
    const auto patches = random_patches(R * C * 12, 9);
    std::vector<float> out(static_cast<size_t>(10 * T), NAN), traced(out.size(), NAN);
    enc->encode(patches.data(), R, C, out.data(), int(out.size()));
    const std::string tdir = dir.file("trace/deeper");
    {
        EnvGuard trace("VX_DSV41_VISION_TRACE_DIR", tdir.c_str());
        enc->encode(patches.data(), R, C, traced.data(), int(traced.size()));
        // Tracing is part of the cache key, so switching it on builds a second graph for an
        // unchanged grid. Once the guard's scope ends, the next encode builds a third graph
        // without traces.
        EXPECT_EQ(enc->graphs_built(), 2);
    }
    // Another graph (its intermediates kept) over the same operators and shapes: a backend
    // may fuse less, a few ulps.
    EXPECT_LT(rel_diff(traced.data(), std::vector<double>(out.begin(), out.end())), 1e-6);
    enc->encode(patches.data(), R, C, traced.data(), int(traced.size()));
    EXPECT_EQ(enc->graphs_built(), 3);

    // One name for the patch embedding, ten for block 0 and four for block 1, the final norm and
    // the aligner make the 15 files counted below. Inner steps are traced for block 0 alone, and
    // the empty suffix names that block's output.
    std::vector<std::string> names = {"vision.patch_embed"};
    for (const char* s : {".norm1", ".attn.wqkv", ".attn.context", ".attn.wo", ".attn", ".norm2", ".mlp.w1",
                          ".mlp.w2", ".mlp", ""})
        names.push_back(std::string("vision.blocks.0") + s);
    for (const char* s : {"vision.blocks.1", "vision.norm", "aligner.w1", "aligner.w2"}) names.push_back(s);
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(tdir)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 15u);
    // A file that cannot be opened yields an empty vector, which the loop below reports by name.
    auto read = [&](const std::string& name) {
        std::ifstream f(tdir + "/" + name + ".f32", std::ios::binary);
        std::vector<float> v;
        float x;
        while (f.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
        return v;
    };
    for (const auto& n : names) EXPECT_FALSE(read(n).empty()) << n;

    // Merged token (1, 2) holds patch (2, 4) at offset (0, 0) and three zero rows.
    const auto norm = read("vision.norm");
    const auto a1 = read("aligner.w1");
    // One vector of 8 channels for each of the 15 patches makes 120 floats, still before merging.
    // aligner.w1 has one row for each of the 6 merged tokens.
    ASSERT_EQ(norm.size(), size_t(W * R * C));
    ASSERT_EQ(a1.size(), size_t(T * 6));
    const auto& w1 = kit.find_tensor("aligner.w1.weight")->values;
    const auto& b1 = kit.find_tensor("aligner.w1.bias")->values;
    std::vector<double> want(static_cast<size_t>(T));
    for (int o = 0; o < T; ++o) {
        double s = b1[size_t(o)];
        // Weight row o has W * r * r = 32 values, and slot (0, 0) of channel c is at c * 4. Patch
        // (2, 4) has index 2 * 5 + 4 = 14. The other three slots are zero, so the bias and 8
        // products make up the whole sum.
        for (int c = 0; c < W; ++c) s += w1[size_t(o * W * r * r + c * r * r)] * norm[size_t((2 * C + 4) * W + c)];
        want[size_t(o)] = s;
    }
    // Merged token (1, 2) has index 1 * 3 + 2 = 5.
    EXPECT_LT(rel_diff(&a1[size_t(5 * T)], want), 1e-5);  // F32 over K = W = 8 products
    // The newest trace set replaces the files.
    EXPECT_EQ(read("aligner.w2").size(), size_t(T * 6));
}

TEST_F(Dsv41Vision, GridAndCapacityRefusalsLeaveOutputAlone) {
    const GgufKit kit = vxg_test::make_dsv41_vision_kit(companion_config(false));
    // The C functions turn failures into return values plus a last-error text: loading gives null,
    // encoding and info give -1.
    void* h = VXGgml_Dsv41VisionLoad(write(kit).c_str(), backend_name(), 0, 1);
    ASSERT_NE(h, nullptr) << VXGgml_GetLastError();
    const int T = int(kit.number("deepseek41.hidden_size"));
    // Large enough for a grid of 65537 patches, so reads would stay in bounds even if such a grid
    // were accepted. The constant fill of out exposes a write made by a refused call.
    std::vector<float> patches = random_patches(65537 * 12, 1), out(size_t(64 * T), 3.0f);
    struct Row {
        int R, C, capacity;
        const char* text;
    };
    const std::vector<Row> rows = {
        {0, 5, int(out.size()), "invalid patch grid"},
        {65537, 1, int(out.size()), "invalid patch grid"},
        {1, 65537, int(out.size()), "invalid patch grid"},
        {16, 16, int(out.size()), "image exceeds companion token budget"},  // 8 x 9 + 2 rows > 64
        {3, 5, 10 * T - 1, "invalid image buffers/capacity"},
    };
    // The last row is one float short of what a 3 x 5 grid needs. The exact capacity, 10 * T, is
    // accepted further down.
    for (const Row& r : rows) {
        EXPECT_EQ(VXGgml_Dsv41VisionEncode(h, patches.data(), r.R, r.C, out.data(), r.capacity), -1);
        EXPECT_EQ(std::string(VXGgml_GetLastError()), std::string("DeepSeek V4.1 vision: ") + r.text);
        for (float v : out) ASSERT_EQ(v, 3.0f);
    }
    EXPECT_EQ(VXGgml_Dsv41VisionEncode(h, nullptr, 3, 5, out.data(), int(out.size())), -1);
    EXPECT_EQ(VXGgml_Dsv41VisionEncode(nullptr, patches.data(), 3, 5, out.data(), int(out.size())), -1);
    EXPECT_STREQ(VXGgml_GetLastError(), "DeepSeek V4.1 vision: null encoder handle");
    EXPECT_EQ(VXGgml_Dsv41VisionEncode(h, patches.data(), 3, 5, out.data(), 10 * T), 10);

    int32_t info[8];
    // The fill shows that a capacity of 7 writes nothing, not even the values that would fit.
    std::fill(std::begin(info), std::end(info), -5);
    EXPECT_EQ(VXGgml_Dsv41VisionInfo(h, info, 7), -1);
    EXPECT_STREQ(VXGgml_GetLastError(), "DeepSeek V4.1 vision: info requires eight integers");
    for (int32_t v : info) EXPECT_EQ(v, -5);
    EXPECT_EQ(VXGgml_Dsv41VisionInfo(nullptr, info, 8), -1);
    EXPECT_STREQ(VXGgml_GetLastError(), "DeepSeek V4.1 vision: null encoder handle");
    EXPECT_EQ(VXGgml_Dsv41VisionInfo(h, info, 8), 0);
    const std::vector<int32_t> want = {2, 2, T, 64, 16, 4, 5, 8};
    EXPECT_EQ(std::vector<int32_t>(info, info + 8), want);

    // enc is a second owner obtained from the handle. Called directly, its methods throw instead
    // of returning a code, and the exception text carries the same prefix as the C error.
    auto enc = vxg_dsv41_vision::from_handle(h);
    EXPECT_EQ(enc->router_bias(3).size(), size_t(enc->params().router_bias_width));
    EXPECT_EQ(enc->router_bias(0), std::vector<float>(kit.find_tensor("layers.0.ffn.gate.bias_vl")->values.begin(),
                                                      kit.find_tensor("layers.0.ffn.gate.bias_vl")->values.end()));
    try {
        // Layers 0 and 3 were accepted above, so 4 is the first index past the end.
        enc->router_bias(4);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DeepSeek V4.1 vision: router layer is out of range");
    }
    // enc still shares ownership at this point, so freeing the handle does not destroy the
    // encoder. Freeing null must be harmless as well.
    VXGgml_Dsv41VisionFree(h);
    VXGgml_Dsv41VisionFree(nullptr);
}

TEST_F(Dsv41Vision, LoadRefusals) {
    using Mutate = std::function<void(GgufKit&)>;
    // mutate damages one aspect of a valid kit, and text is the error expected after the common
    // prefix.
    struct Row {
        const char* what;
        Mutate mutate;
        std::string text;
    };
    const auto base = companion_config(false);
    const std::string v = "deepseek41.vision.";
    const int E = base.n_embd;
    // Two geometry cases follow from the encoding itself. Width 20 over 2 heads gives heads of 10
    // floats, which do not split into the four equal parts that rotary needs. A budget of 3 rows
    // is below the smallest image, where a start, one token, its newline and an end make 4.
    const std::vector<Row> rows = {
        {"architecture", [](GgufKit& k) { k.set_str("general.architecture", "deepseek41"); }, "invalid companion architecture"},
        {"missing key", [&](GgufKit& k) { k.drop_key(v + "patch_size"); }, "missing metadata " + v + "patch_size"},
        {"string key", [&](GgufKit& k) { k.set_str(v + "hidden_size", "8"); }, "invalid metadata " + v + "hidden_size"},
        {"negative key", [&](GgufKit& k) { k.set_i32(v + "min_pixels", -1); }, "invalid metadata " + v + "min_pixels"},
        {"theta type", [&](GgufKit& k) { k.retype_key(v + "rope_theta", GGUF_TYPE_FLOAT64); }, "missing or invalid vision rope theta"},
        {"fingerprint", [](GgufKit& k) { k.retype_key("deepseek41.tokenizer_hash", GGUF_TYPE_UINT32); },
         "missing or invalid parent tokenizer fingerprint"},
        {"head width", [&](GgufKit& k) { k.set_u32(v + "hidden_size", 20); }, "invalid companion geometry"},
        {"tokens", [&](GgufKit& k) { k.set_u32(v + "max_image_tokens", 3); }, "invalid companion geometry"},
        {"ratio", [&](GgufKit& k) { k.set_u32(v + "downsample_ratio", 9); }, "invalid companion geometry"},
        {"newline", [&](GgufKit& k) { k.reshape_tensor("image_newline", {E - 1}); }, "delimiter dimensions do not match text model"},
        {"missing vector", [](GgufKit& k) { k.drop_tensor("image_end"); }, "missing vector image_end"},
        {"bias width", [](GgufKit& k) { k.reshape_tensor("layers.0.ffn.gate.bias_vl", {4097}); }, "inconsistent router bias dimensions"},
        {"bias layer", [](GgufKit& k) { k.reshape_tensor("layers.2.ffn.gate.bias_vl", {3}); }, "inconsistent router bias dimensions"},
        {"F16 matrix", [](GgufKit& k) {
             // The 12 x 8 shape is the right one for this matrix, so its type alone causes the
             // refusal.
             k.drop_tensor("vision.blocks.1.mlp.w2.weight");
             k.add_tensor("vision.blocks.1.mlp.w2.weight", GGML_TYPE_F16, {12, 8});
         }, "vision matrix must be BF16 or F32: vision.blocks.1.mlp.w2.weight"},
        {"missing tensor", [](GgufKit& k) { k.drop_tensor("aligner.w1.bias"); }, "missing tensor aligner.w1.bias"},
        {"dimensions", [](GgufKit& k) { k.reshape_tensor("vision.norm.weight", {8, 2}); }, "unexpected tensor dimensions for vision.norm.weight"},
    };
    for (const Row& r : rows) {
        // A fresh kit for each row keeps one case's damage out of the next.
        GgufKit kit = vxg_test::make_dsv41_vision_kit(base);
        r.mutate(kit);
        // Cleared first, so a message left by an earlier case cannot satisfy the comparison.
        vxg::clear_last_error();
        EXPECT_EQ(VXGgml_Dsv41VisionLoad(write(kit).c_str(), backend_name(), 0, 1), nullptr) << r.what;
        EXPECT_EQ(std::string(VXGgml_GetLastError()), "DeepSeek V4.1 vision: " + r.text) << r.what;
    }
    const GgufKit kit = vxg_test::make_dsv41_vision_kit(base);
    const std::string good = write(kit);
    struct Call {
        const char* path;
        const char* backend;
        int device;
        std::string text;
        int threads = 1;
    };
    // Kept in a named string because the table stores its c_str pointer, which must stay valid
    // through the loop.
    const std::string missing = dir.file("none.gguf");
    for (const Call& c : std::vector<Call>{
             {nullptr, "CPU", 0, "null companion path"},
             {missing.c_str(), "CPU", 0, "cannot open companion " + missing},
             {good.c_str(), "CPU", -1, "negative backend device index"},
             {good.c_str(), "cpu", 1, "CPU encoder requires device zero"},
             {good.c_str(), nullptr, 0, "requested backend device is unavailable"},
             {good.c_str(), "Metal", 0, "requested backend device is unavailable"},
             {good.c_str(), "MTL", 5, "requested backend device is unavailable"},
         }) {
        vxg::clear_last_error();
        EXPECT_EQ(VXGgml_Dsv41VisionLoad(c.path, c.backend, c.device, c.threads), nullptr) << c.text;
        // ggml's own reason for a file it cannot open follows the message.
        EXPECT_EQ(std::string(VXGgml_GetLastError()).rfind("DeepSeek V4.1 vision: " + c.text, 0), 0u)
            << VXGgml_GetLastError();
        // Compares pointers, not text. It picks out the row built from missing.c_str(), the one
        // case where extra text may follow; the others must match in full.
        if (c.path != missing.c_str()) EXPECT_EQ(std::string(VXGgml_GetLastError()), "DeepSeek V4.1 vision: " + c.text);
    }
    // A file cut short is refused before the weights are allocated.
    const std::string cut = write(kit, "cut");
    // The cut leaves the metadata readable, so loading gets as far as comparing tensor extents
    // with the file and can name the tensor that runs past its end.
    ASSERT_TRUE(vxg_test::truncate_file(cut, 4));
    vxg::clear_last_error();
    EXPECT_EQ(VXGgml_Dsv41VisionLoad(cut.c_str(), "CPU", 0, 1), nullptr);
    EXPECT_STREQ(VXGgml_GetLastError(), "DeepSeek V4.1 vision: truncated tensor aligner.w2.bias");
    // With image_end moved to the end, the same cut falls inside a delimiter instead of a weight,
    // and the refusal has a different message.
    GgufKit last = kit;  // a delimiter as the file's last tensor
    last.drop_tensor("image_end");
    last.add_tensor("image_end", GGML_TYPE_F32, {E});
    const std::string cut_vector = write(last, "cut_vector");
    ASSERT_TRUE(vxg_test::truncate_file(cut_vector, 4));
    vxg::clear_last_error();
    EXPECT_EQ(VXGgml_Dsv41VisionLoad(cut_vector.c_str(), "CPU", 0, 1), nullptr);
    EXPECT_STREQ(VXGgml_GetLastError(), "DeepSeek V4.1 vision: cannot read image_end");

    // Names select registries case-insensitively, with or without the ggml_ prefix.
    for (const char* name : {"ggml_cpu", "CPU"}) {
        // A thread count of zero is accepted too.
        void* h = VXGgml_Dsv41VisionLoad(good.c_str(), name, 0, 0);
        EXPECT_NE(h, nullptr) << name;
        VXGgml_Dsv41VisionFree(h);
    }
    // Thread counts have no upper bound: past what ggml pools, the encoder runs ggml's largest.
    for (const int threads : {513, INT32_MAX}) {
        void* h = VXGgml_Dsv41VisionLoad(good.c_str(), "CPU", 0, threads);
        EXPECT_NE(h, nullptr) << threads << ": " << VXGgml_GetLastError();
        VXGgml_Dsv41VisionFree(h);
    }
    if (vxg_test::backend_type() == 1)
        for (const char* name : {"MTL", "mtl", "ggml_mtl", ""}) {
            void* h = VXGgml_Dsv41VisionLoad(good.c_str(), name, 0, 0);
            EXPECT_NE(h, nullptr) << name << ": " << VXGgml_GetLastError();
            VXGgml_Dsv41VisionFree(h);
        }
}

TEST_F(Dsv41Vision, FreeingDuringAnEncodeKeepsTheEncoder) {
    const GgufKit kit = vxg_test::make_dsv41_vision_kit(companion_config(false));
    void* h = VXGgml_Dsv41VisionLoad(write(kit).c_str(), backend_name(), 0, 1);
    ASSERT_NE(h, nullptr);
    const int T = int(kit.number("deepseek41.hidden_size"));
    const auto patches = random_patches(3 * 5 * 12, 2);
    // NaN compares unequal even to itself, so a float left unwritten in either buffer would fail
    // the final comparison.
    std::vector<float> a(static_cast<size_t>(10 * T), NAN), b(a.size(), NAN);
    VXGgml_Dsv41VisionEncode(h, patches.data(), 3, 5, a.data(), int(a.size()));
    // Taken while the handle is still valid, then moved into the thread. That share keeps the
    // encoder alive however the free below interleaves with the encodes.
    auto owner = vxg_dsv41_vision::from_handle(h);
    std::thread t([&, keep = std::move(owner)]() mutable {
        for (int i = 0; i < 3; ++i) keep->encode(patches.data(), 3, 5, b.data(), int(b.size()));
        keep.reset();
    });
    // May run before, during or after the thread's encodes. Whichever share is released last
    // destroys the encoder.
    VXGgml_Dsv41VisionFree(h);
    // The thread writes b through a reference, so b can be read only after the join.
    t.join();
    EXPECT_EQ(a, b);
}

}  // namespace
