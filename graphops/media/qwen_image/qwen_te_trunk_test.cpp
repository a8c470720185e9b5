// The text-encoder trunk against the same trunk in double: weight types, the prescale
// switch, one addition, the trace files and the refusals.
#include "graphops/qwen_text_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "graphops/control.h"
#include "media/qwen_image/qwen_te_check.h"
#include "platform/metal_backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/conv_reference.h"
#include "testing/fused_block_fixtures.h"
#include "testing/graph_test_util.h"
#include "testing/layer_reference.h"
#include "testing/qwen_te_trunk_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::CallerWeight;
using vxg_test::QwenTeGeometry;
using vxg_test::QwenTeLayerData;
using vxg_test::Vec;
using Trunk = vxg_test::QwenTeTrunkModel;

// What the reference keeps of every layer: the scaled scores [heads][query][key] in the
// trace's order and the output before any addition.
struct Reference {
    // Both are indexed by layer. A layer_out entry holds T rows of hidden values, one after
    // another; out has the same row layout but is taken after the last layer, with any addition
    // included.
    std::vector<Vec> scores, layer_out;
    Vec out;
};

// Adds the bias only as far as b reaches, so an empty b means a projection without one; the O, up
// and down projections are called that way.
Vec project(const CallerWeight& w, const std::vector<float>& b, const Vec& x) {
    Vec y = vxg_test::mat_vec(w.values, w.k, w.n, x);
    for (size_t i = 0; i < b.size(); ++i) y[i] += b[i];
    return y;
}

// Runs the layers one position at a time on plain vectors, so nothing is shared with the graph
// under test. It reads the geometry, eps and addition_count from the model when called, so a test
// has to finish editing those before it asks for a reference. No norm follows the last layer: out
// is that layer's output plus any addition.
Reference reference_trunk(const Trunk& m) {
    const QwenTeGeometry& g = m.g;
    // group is how many query heads share one key/value head, and half is the distance between the
    // two members of a rotary pair.
    const int64_t h = g.hidden(), hd = g.head_dim, half = hd / 2, T = g.T, group = g.heads / g.kv_heads;
    const double eps = m.eps, scale = 1.0 / std::sqrt(double(hd));
    std::vector<Vec> x(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) x[size_t(t)] = Vec(m.input.begin() + t * h, m.input.begin() + (t + 1) * h);
    Reference ref;
    for (int64_t l = 0; l < g.layers; ++l) {
        const QwenTeLayerData& d = m.layers[size_t(l)];
        std::vector<Vec> q(static_cast<size_t>(T)), k(static_cast<size_t>(T)), v(static_cast<size_t>(T));
        // Normalises each head on its own, with the same head_dim weights for all heads, then
        // rotates it by the angles of position t. y is taken by value and head is a separate copy,
        // so writing y in place can't disturb the values the rotation still has to read.
        auto heads_normed = [&](Vec y, int64_t n, const std::vector<float>& w, int64_t t) {
            for (int64_t a = 0; a < n; ++a) {
                Vec head = vxg_test::rms_norm(&y[size_t(a * hd)], hd, eps, w.data());
                for (int64_t i = 0; i < hd; ++i) {
                    // Pairs element i with i + half, not with its neighbour: for head_dim 4 the
                    // rotated head is [-h2, -h3, h0, h1].
                    const double rot = i < half ? -head[size_t(i + half)] : head[size_t(i - half)];
                    y[size_t(a * hd + i)] = head[size_t(i)] * m.cos[size_t(t * hd + i)] + rot * m.sin[size_t(t * hd + i)];
                }
            }
            return y;
        };
        for (int64_t t = 0; t < T; ++t) {
            const Vec y1 = vxg_test::rms_norm(x[size_t(t)].data(), h, eps, d.attn_norm.data());
            q[size_t(t)] = heads_normed(project(d.q, d.bq, y1), g.heads, d.q_norm, t);
            k[size_t(t)] = heads_normed(project(d.k, d.bk, y1), g.kv_heads, d.k_norm, t);
            // Values get neither a head norm nor a rotation; those apply to queries and keys
            // alone.
            v[size_t(t)] = project(d.v, d.bv, y1);
        }
        Vec scores(static_cast<size_t>(T * T * g.heads));
        std::vector<Vec> next(static_cast<size_t>(T));
        for (int64_t t = 0; t < T; ++t) {
            Vec merged(static_cast<size_t>(h));
            for (int64_t a = 0; a < g.heads; ++a) {
                // With 4 query heads and 2 key/value heads group is 2, so heads 0 and 1 read
                // key/value head 0, and heads 2 and 3 read head 1.
                const int64_t kv = a / group;
                const Vec qa(q[size_t(t)].begin() + a * hd, q[size_t(t)].begin() + (a + 1) * hd);
                std::vector<Vec> keys, values;
                for (int64_t j = 0; j < T; ++j) {
                    const Vec kj(k[size_t(j)].begin() + kv * hd, k[size_t(j)].begin() + (kv + 1) * hd);
                    double dot = 0.0;
                    for (int64_t i = 0; i < hd; ++i) dot += qa[size_t(i)] * kj[size_t(i)];
                    // Stored before the causal cut, so keys later than the query have a score too
                    // and the array fills the whole T x T of each head, as the traced scores do.
                    // The key runs fastest: for T 3, key 2 of query 1 in head 1 lands at 2 + 3 *
                    // (1 + 3 * 1) = 14.
                    scores[size_t(j + T * (t + T * a))] = dot * scale;
                    // Leaving a key out of the soft-max equals giving it a score of minus
                    // infinity. Query t keeps keys 0 to t, so the list holds at least one entry.
                    if (j > t) continue;  // causal
                    keys.push_back(kj);
                    values.emplace_back(v[size_t(j)].begin() + kv * hd, v[size_t(j)].begin() + (kv + 1) * hd);
                }
                const Vec o = vxg_test::attend(qa, keys, values, scale);
                for (int64_t i = 0; i < hd; ++i) merged[size_t(a * hd + i)] = o[size_t(i)];
            }
            Vec h1 = project(d.o, {}, merged);
            // The residual is the layer's input before attn_norm, not the normed y1.
            for (int64_t i = 0; i < h; ++i) h1[size_t(i)] += x[size_t(t)][size_t(i)];
            const Vec y2 = vxg_test::rms_norm(h1.data(), h, eps, d.mlp_norm.data());
            const Vec gate = project(d.gate, d.bgate, y2), up = project(d.up, {}, y2);
            Vec act(gate.size());
            // SiLU of the gate, gate * sigmoid(gate), times the up projection element by element.
            // The gate and up projections must therefore have the same output size.
            for (size_t i = 0; i < act.size(); ++i) act[i] = gate[i] / (1.0 + std::exp(-gate[i])) * up[i];
            const Vec down = project(d.down, {}, act);
            for (int64_t i = 0; i < h; ++i) h1[size_t(i)] += down[size_t(i)];
            next[size_t(t)] = h1;
        }
        ref.scores.push_back(scores);
        Vec layer_out;
        for (int64_t t = 0; t < T; ++t) {
            // Copied before the addition goes in, because the traced output is compared with this
            // value; the addition only shows in the next layer's input or in out.
            layer_out.insert(layer_out.end(), next[size_t(t)].begin(), next[size_t(t)].end());
            // Additions lie as [layer][position][hidden]: with hidden 16 and T 3, layer 1 at
            // position 2 starts at (1 * 3 + 2) * 16 = 80.
            if (l < m.desc.addition_count)
                for (int64_t i = 0; i < h; ++i) next[size_t(t)][size_t(i)] += m.additions[size_t((l * T + t) * h + i)];
        }
        ref.layer_out.push_back(layer_out);
        x = next;
    }
    for (const Vec& row : x) ref.out.insert(ref.out.end(), row.begin(), row.end());
    return ref;
}

class QwenTeTrunk : public vxg_test::BackendTest {
protected:
    // Environment variables and refused ops outlive a test in the same process, so each is cleared
    // here; a leftover trace directory would make later tests write files.
    void TearDown() override {
        unsetenv("VX_QWEN21_TE_PRESCALE");
        unsetenv("VX_QWEN_TE_TRACE_DIR");
        unsetenv("VX_QWEN_TE_TRACE_LAYER");
        if (vxg_test::backend_type() == vxg::kBackendMetal) vxg::platform::metal_standin_reset_refusals();
        BackendTest::TearDown();
    }

    // Expects the call to succeed and to leave an empty error text, so it does not suit refusals.
    // The output is filled with NaN first, so values from an earlier run on the same model can't
    // pass for this one's. The result is a copy and stays valid after the next run.
    static std::vector<float> run(Trunk& m, bool prescale) {
        setenv("VX_QWEN21_TE_PRESCALE", prescale ? "1" : "0", 1);
        std::fill(m.output.begin(), m.output.end(), NAN);
        EXPECT_EQ(VXGgml_QwenTeTrunk(&m.desc), 1) << VXGgml_GetLastError();
        EXPECT_STREQ(VXGgml_GetLastError(), "");
        return m.output;
    }
};

TEST_F(QwenTeTrunk, MatchesTheReferenceForEachWeightType) {
    // F16: the CPU product rounds activations to F16; Q8_0: to Q8_0 (head_dim 8, so every
    // projection's rows are whole blocks of 32). F32: products of at most 64 terms, 1e-4.
    // Seven products a layer round their inputs: F16 4.9e-4 each, some sqrt(14) * 4.9e-4 over
    // two layers, 5e-3; Q8_0 up to 1/254 of a block's largest each, 7/254 = 2.8e-2 a layer
    // if they add up: 5e-2 for one layer, 8e-2 for two.
    const struct {
        const char* name;
        ggml_type type;
        // In order heads, kv_heads, head_dim, T and layers: {4, 2, 8, 3, 1} is one layer with
        // hidden 4 * 8 = 32 over 3 positions. Empty braces take the defaults of the type.
        QwenTeGeometry g;
        double tolerance;
    } cases[] = {
        {"F32", GGML_TYPE_F32, {}, 1e-4},
        {"F32 T 1", GGML_TYPE_F32, {4, 2, 4, 1, 2}, 1e-4},
        {"F32 head_dim 8", GGML_TYPE_F32, {4, 2, 8, 3, 2}, 1e-4},
        {"F16", GGML_TYPE_F16, {}, 5e-3},
        {"Q8_0", GGML_TYPE_Q8_0, {4, 2, 8, 3, 2}, 8e-2},
        {"Q8_0 one layer", GGML_TYPE_Q8_0, {4, 2, 8, 3, 1}, 5e-2},
    };
    for (const auto& c : cases) {
        Trunk m(c.type, c.g);
        const Reference ref = reference_trunk(m);
        const std::vector<float> plain = run(m, false);
        EXPECT_LE(vxg_test::max_rel_diff(plain, ref.out), c.tolerance) << c.name << " " << vxg_test::max_rel_diff(plain, ref.out);
        const std::vector<float> scaled = run(m, true);
        EXPECT_LE(vxg_test::max_rel_diff(scaled, ref.out), c.tolerance) << c.name << " prescaled";
        // Only quantized projections are prescaled.
        if (c.type != GGML_TYPE_Q8_0) EXPECT_EQ(plain, scaled) << c.name;  // the same graph: bit for bit
    }
}

TEST_F(QwenTeTrunk, AdditionGoesToTheFirstLayersOnly) {
    Trunk m(GGML_TYPE_F32, {});
    // Two layers of additions need 2 * T * hidden values.
    m.additions = vxg_test::seeded_values(m.additions.size() * 2, 77, -0.5f, 0.5f);
    // Assigning the vector can move its storage, so the descriptor has to be pointed at it again.
    m.desc.additions = m.additions.data();
    m.desc.addition_count = 2;
    const Reference two = reference_trunk(m);
    EXPECT_LE(vxg_test::max_rel_diff(run(m, false), two.out), 1e-4);  // F32, as above
    m.desc.additions = nullptr;  // no arrays: nothing added
    // The count is zero just while the reference runs, as the reference goes by the count and
    // would still add m.additions. It is back at 2 before the call, which then sees a count with a
    // null array.
    m.desc.addition_count = 0;
    const Reference none = reference_trunk(m);
    m.desc.addition_count = 2;
    EXPECT_LE(vxg_test::max_rel_diff(run(m, false), none.out), 1e-4);  // F32, as above
}

// Reads raw floats in the host's byte order. A file that can't be opened gives an empty vector, so
// a missing trace shows up as a size mismatch.
std::vector<float> read_floats(const std::string& path) {
    std::vector<float> v;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        float x;
        while (std::fread(&x, sizeof x, 1, f) == 1) v.push_back(x);
        std::fclose(f);
    }
    return v;
}

TEST_F(QwenTeTrunk, TraceFilesOfTheChosenLayer) {
    Trunk m(GGML_TYPE_F32, {});
    const Reference ref = reference_trunk(m);
    // mkdtemp replaces the six X in place, so this has to be a writable array.
    char dir_template[] = "/tmp/qwen_te_trace_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    setenv("VX_QWEN_TE_TRACE_DIR", dir.c_str(), 1);
    // The query width equals hidden because hidden is heads * head_dim; keys and values are
    // narrower when there are fewer key/value heads.
    const int64_t h = m.g.hidden(), T = m.g.T, qd = h, kvd = m.g.kv_heads * m.g.head_dim, f = m.g.ffn();
    const struct {
        const char* name;
        int64_t values;
    } points[] = {{"input", h * T},      {"norm1", h * T},         {"q", qd * T},     {"k", kvd * T},
                  {"v", kvd * T},        {"qnorm", qd * T},        {"knorm", kvd * T}, {"qrope", qd * T},
                  {"krope", kvd * T},    {"scores", T * T * 4},    {"probs", T * T * 4}, {"merged", h * T},
                  {"attn_out", h * T},   {"attn_residual", h * T}, {"norm2", h * T},  {"gate", f * T},
                  {"up", f * T},         {"activated", f * T},     {"down", h * T},   {"output", h * T}};
    for (int layer : {1, 0}) {
        setenv("VX_QWEN_TE_TRACE_LAYER", std::to_string(layer).c_str(), 1);
        const std::vector<float> out = run(m, false);
        EXPECT_LE(vxg_test::max_rel_diff(out, ref.out), 1e-4) << "tracing changes nothing";  // F32, as above
        char prefix[32];
        // The layer number is padded to two digits: layer 1 gives /fused.L01. and its scores end
        // up in fused.L01.scores.f32.
        std::snprintf(prefix, sizeof prefix, "/fused.L%02d.", layer);
        for (const auto& p : points) {
            const std::string path = dir + prefix + p.name + ".f32";
            EXPECT_EQ(int64_t(read_floats(path).size()), p.values) << path;
        }
        // Scores already carry 1/sqrt(head_dim); the output is the layer's before the addition.
        EXPECT_LE(vxg_test::max_rel_diff(read_floats(dir + prefix + "scores.f32"), ref.scores[size_t(layer)]), 1e-4);
        EXPECT_LE(vxg_test::max_rel_diff(read_floats(dir + prefix + "output.f32"), ref.layer_out[size_t(layer)]),
                  1e-4);
        // rmdir removes only an empty directory, so every traced file has to go before the end of
        // the test.
        for (const auto& p : points) std::remove((dir + prefix + p.name + ".f32").c_str());
    }
    // A directory that is not there: the output is written, the call fails.
    const std::string missing = dir + "/missing";
    setenv("VX_QWEN_TE_TRACE_DIR", missing.c_str(), 1);
    setenv("VX_QWEN_TE_TRACE_LAYER", "0", 1);
    // Calls the entry directly from here, since run() expects success. The NaN fill shows that the
    // output checked below was written by this failing call and not by the loop above.
    std::fill(m.output.begin(), m.output.end(), NAN);
    EXPECT_EQ(VXGgml_QwenTeTrunk(&m.desc), 0);
    // The error names the input file, the first trace point of the layer.
    EXPECT_EQ(std::string(VXGgml_GetLastError()), "QwenTeTrunk: cannot create trace file " + missing + "/fused.L00.input.f32");
    EXPECT_LE(vxg_test::max_rel_diff(m.output, ref.out), 1e-4);  // F32, as above
    rmdir(dir.c_str());
}

// Needs no backend. The rows pin three rules: hidden is heads * head_dim (28 * 128 = 3584, while
// 15 is not 4 * 4), heads is a positive multiple of kv (4 over 8 fails), and head_dim is even, so
// 3 fails although 4 * 3 = 12.
TEST(QwenTeGeometry, Table) {
    const struct {
        int64_t hidden, heads, kv, hd;
        bool ok;
    } rows[] = {{3584, 28, 4, 128, true}, {3584, 28, 3, 128, false}, {16, 4, 2, 4, true},  {16, 4, 4, 4, true},
                {16, 4, 8, 4, false},     {15, 4, 2, 4, false},      {12, 4, 2, 3, false}, {0, 0, 1, 4, false},
                {16, 4, 0, 4, false}};
    for (const auto& r : rows)
        EXPECT_EQ(vxg::te_geometry_ok(r.hidden, r.heads, r.kv, r.hd), r.ok)
            << r.hidden << " " << r.heads << " " << r.kv << " " << r.hd;
}

// Each row breaks one thing in an otherwise valid model, so the message tells which check fired.
TEST_F(QwenTeTrunk, Refusals) {
    using Edit = std::function<void(VXGgmlQwenTeTrunkDesc&, std::vector<VXGgmlQwenTeLayer>&)>;
    const char* bad = "QwenTeTrunk: bad descriptor.";
    const char* geometry = "QwenTeTrunk: bad head geometry.";
    const char* missing = "QwenTeTrunk: every layer needs its weights and norms.";
    const char* sizes = "QwenTeTrunk: projection sizes do not fit the head geometry.";
    const char* bytes = "QwenTeTrunk: weight bytes differ from the tensor size.";
    // With 4 heads, T 2^30 gives 2^62 scores, which fit int64, but 2^64 bytes, which don't. The
    // odd head_dim row also sets hidden to 12 so that only the oddness is wrong. The rows for up
    // out and down in change a size and leave bytes alone, yet expect the size message, so sizes
    // have to be checked before bytes.
    const struct {
        const char* name;
        Edit edit;
        const char* message;
    } rows[] = {
        {"size 80", [](auto& d, auto&) { d.size = 80; }, bad},
        {"null input", [](auto& d, auto&) { d.input = nullptr; }, bad},
        {"null output", [](auto& d, auto&) { d.output = nullptr; }, bad},
        {"null cos", [](auto& d, auto&) { d.rope_cos = nullptr; }, bad},
        {"null sin", [](auto& d, auto&) { d.rope_sin = nullptr; }, bad},
        {"null layers", [](auto& d, auto&) { d.layers = nullptr; }, bad},
        {"no layers", [](auto& d, auto&) { d.layer_count = 0; }, bad},
        {"T 0", [](auto& d, auto&) { d.T = 0; }, bad},
        // The scores [T, T, heads]: past int64 elements, then past int64 bytes.
        {"T INT32_MAX", [](auto& d, auto&) { d.T = INT32_MAX; }, "QwenTeTrunk: T is too large."},
        {"T 2^30", [](auto& d, auto&) { d.T = 1 << 30; }, "QwenTeTrunk: T is too large."},
        {"kv heads 3", [](auto& d, auto&) { d.kv_heads = 3; }, geometry},
        {"hidden", [](auto& d, auto&) { d.hidden = 15; }, geometry},
        {"heads 0", [](auto& d, auto&) { d.heads = 0; }, geometry},
        {"odd head_dim", [](auto& d, auto&) { d.head_dim = 3, d.hidden = 12; }, geometry},
        {"k head norm", [](auto&, auto& l) { l[1].k_norm = nullptr; }, "QwenTeTrunk: every layer needs its Q/K head norms."},
        {"attention norm", [](auto&, auto& l) { l[1].attn_norm = nullptr; }, missing},
        {"mlp norm", [](auto&, auto& l) { l[0].mlp_norm = nullptr; }, missing},
        {"down data", [](auto&, auto& l) { l[1].down.data = nullptr; }, missing},
        {"q bytes short", [](auto&, auto& l) { l[0].q.bytes -= 4; }, bytes},
        {"v bytes long", [](auto&, auto& l) { l[0].v.bytes += 64; }, bytes},
        {"gate bytes all ones", [](auto&, auto& l) { l[1].gate.bytes = UINT64_MAX; }, bytes},
        {"q out", [](auto&, auto& l) { l[0].q.out = 12; }, sizes},
        {"k in", [](auto&, auto& l) { l[1].k.in = 8; }, sizes},
        {"o in", [](auto&, auto& l) { l[0].o.in = 8; }, sizes},
        {"up out", [](auto&, auto& l) { l[0].up.out -= 1; }, sizes},
        {"down in", [](auto&, auto& l) { l[0].down.in += 1; }, sizes},
        {"q type", [](auto&, auto& l) { l[0].q.type = 99; }, "QwenTeTrunk: unsupported weight type."},
    };
    for (const auto& r : rows) {
        // A new model for every row keeps one edit from reaching the next.
        Trunk m(GGML_TYPE_F32, {});
        r.edit(m.desc, m.records);
        EXPECT_EQ(VXGgml_QwenTeTrunk(&m.desc), 0) << r.name;
        EXPECT_STREQ(VXGgml_GetLastError(), r.message) << r.name;
        // Nothing here fills the output, so this check relies on a new Trunk starting with NaN in
        // it.
        for (float v : m.output) ASSERT_TRUE(std::isnan(v)) << r.name << ": output written";
    }
    EXPECT_EQ(VXGgml_QwenTeTrunk(nullptr), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), bad);
    if (vxg_test::backend_type() == vxg::kBackendMetal) {
        // Refusing one op the trunk's graph uses is enough to reject the whole call; TearDown
        // lifts the refusal.
        vxg::platform::metal_standin_set_op_refused(GGML_OP_CONCAT, true);
        Trunk m(GGML_TYPE_F32, {});
        EXPECT_EQ(VXGgml_QwenTeTrunk(&m.desc), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), "QwenTeTrunk: op unsupported by backend.");
    }
}

}  // namespace
