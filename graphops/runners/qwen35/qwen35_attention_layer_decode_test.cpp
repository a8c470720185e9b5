// The Qwen 3.5 one-layer attention decode against the double model's attention layer:
// the residual output and the cache rows written, for wide heads (masked 256-row
// window) and narrow ones, the rotary width rules, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "testing/qwen35_model.h"
#include "testing/qwen35_verify_call.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::max_abs_diff;
using vxg_test::Qwen35Geometry;
using vxg_test::Qwen35Model;
using vxg_test::Qwen35Reference;

// A static initialiser, so the variable is set before any test body runs. The final 0 keeps a
// value already present in the environment.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

// Absolute bound on the gap between the float kernel and the double reference, used for the output
// and the cache rows alike.
constexpr double kTol = 2e-4;

std::vector<vxg_test::Qwen35LayerSpec> one_attention_layer() {
    std::vector<vxg_test::Qwen35LayerSpec> l(1);
    l[0].kind = 0;
    return l;
}

// Owns the model whose weights and caches the kernel works on, so successive run calls on one
// Layer build up the same caches.
struct Layer {
    Qwen35Model m;
    explicit Layer(const Qwen35Geometry& g) : m(g, one_attention_layer(), 31) {}

    // n_rot_arg: what the call passes (the geometry holds the width it means).
    int run(std::vector<float>& hidden, int position, int n_rot_arg) {
        // Taken by reference on each call, so an edit a test makes to the record reaches the
        // kernel.
        VXGgmlQwen35LayerDesc& d = m.records()[0];
        const Qwen35Geometry& g = m.geometry();
        return VXGgml_Qwen35AttentionLayerDecode(
            hidden.data(), g.n_embd, d.attn_norm, d.wq, d.wq_type, d.wq_shape.ne0, d.wq_shape.ne1, d.wq_shape.bytes,
            d.q_norm, d.k_norm, g.head_dim, d.wo, d.wo_type, d.wo_shape.ne0, d.wo_shape.ne1, d.wo_shape.bytes,
            m.k_cache(0), m.v_cache(0), g.n_heads, g.n_kv_heads, g.kv_rows, position, n_rot_arg, g.rope_mode,
            GGML_TYPE_F32, g.eps, g.freq_base, g.freq_scale);
    }
};

class Qwen35AttentionLayer : public vxg_test::BackendTest {};

// Runs two consecutive positions per case on the same caches. The second call attends to the row
// the first one wrote, so a misplaced write can show in the output as well as in the row
// comparison.
TEST_F(Qwen35AttentionLayer, MatchesTheDoubleLayer) {
    struct Case {
        int head_dim, n_rot, n_rot_arg, kv_rows, position;
        bool counts_past = false;  // byte counts of all ones: only the tensors are bound
    };
    const Case cases[] = {
        {512, 64, 64, 1024, 300},  // window 512, the rows past the token masked
        {128, 128, 0, 400, 300},   // window 301, no mask; 0 rotates the whole head
        {128, 128, 500, 64, 5},    // wider than the head: clamped
        {128, 128, 0, 64, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("head_dim " + std::to_string(c.head_dim) + " position " + std::to_string(c.position));
        Qwen35Geometry g;
        g.head_dim = c.head_dim;
        // The reference takes its rotary width from the geometry, while the kernel gets n_rot_arg.
        // Arguments 0 and 500 must both behave as 128 here.
        g.n_rot = c.n_rot;
        g.kv_rows = c.kv_rows;
        Layer L(g);
        if (c.counts_past) L.m.records()[0].wq_shape.bytes = L.m.records()[0].wo_shape.bytes = ~uint64_t(0);
        // Built once per case and carried across both positions, so its own caches gain rows in
        // step with the kernel's.
        Qwen35Reference ref(L.m);
        for (int p : {c.position, c.position + 1}) {
            std::vector<float> h(size_t(g.n_embd));
            // The phase depends on the position, so the two tokens differ and a row written by one
            // cannot pass for the other's.
            for (size_t i = 0; i < h.size(); ++i) h[i] = float(std::cos(0.3 * double(i) + p));
            // Computed before the call, because run overwrites h with the layer's output.
            const auto want = ref.attention_layer(0, p, std::vector<double>(h.begin(), h.end()));
            ASSERT_EQ(L.run(h, p, c.n_rot_arg), 1) << VXGgml_GetLastError();
            EXPECT_STREQ(VXGgml_GetLastError(), "");
            EXPECT_LT(max_abs_diff(h.data(), want, h.size()), kTol) << "position " << p;
            const size_t hd = size_t(g.head_dim);
            for (bool values : {false, true}) {
                const auto got = vxg_test::qwen35_written(values ? L.m.v_cache(0) : L.m.k_cache(0), L.m.cache_floats());
                const auto& w = values ? ref.v_cache(0) : ref.k_cache(0);
                double worst = 0;
                // Only the row of the current position is compared, in each key/value head.
                for (size_t kh = 0; kh < size_t(g.n_kv_heads); ++kh)
                    for (size_t i = 0; i < hd; ++i) {
                        // Head-major offset: for head 1, 64 rows, position 5 and head_dim 128, the
                        // row starts at (64 + 5) * 128 = 8832.
                        const size_t at = (kh * size_t(g.kv_rows) + size_t(p)) * hd + i;
                        const double d = std::fabs(double(got[at]) - w[at]);
                        // std::max(worst, d) would return worst for a NaN d and hide it. Once
                        // worst is infinite, later finite differences cannot lower it.
                        worst = std::isnan(d) ? INFINITY : std::max(worst, d);  // NaN: never close
                    }
                EXPECT_LT(worst, kTol) << (values ? "value" : "key") << " row " << p;
            }
        }
        // Called while L still owns its weights and caches. They are freed at the end of this
        // round, and the next case may get the same addresses with other contents.
        VXGgml_ClearHostBufferCache();
    }
}

// Each case spoils an otherwise valid call, then expects 0, the exact message, and an untouched
// hidden vector and key cache.
TEST_F(Qwen35AttentionLayer, RefusesBeforeWritingAnything) {
    constexpr const char* kNull = "Null pointer passed to Qwen3.5 attention layer decode kernel.";
    constexpr const char* kDims = "Invalid dimensions passed to Qwen3.5 attention layer decode kernel.";
    struct Refusal {
        const char* name;
        // The lambdas capture nothing, so they convert to this plain function pointer. Edits work
        // through references to the arguments about to be passed.
        void (*edit)(VXGgmlQwen35LayerDesc& d, Qwen35Geometry& g, int& position, void*& v_cache);
        const char* message;
    };
    // The null cases expect kNull because the kernel tests pointers before dimensions. A position
    // equal to kv_rows is the smallest one past the end, and 3 query heads over 2 key/value heads
    // leave a remainder of 1.
    const Refusal cases[] = {
        {"null value cache", [](auto&, auto&, int&, void*& v) { v = nullptr; }, kNull},
        {"null query norm", [](auto& d, auto&, int&, void*&) { d.q_norm = nullptr; }, kNull},
        {"negative position", [](auto&, auto&, int& p, void*&) { p = -1; }, kDims},
        {"position past the cache", [](auto&, auto& g, int& p, void*&) { p = g.kv_rows; }, kDims},
        {"query heads not a multiple", [](auto&, auto& g, int&, void*&) { g.n_heads = 3; g.n_kv_heads = 2; }, kDims},
        {"projection width off", [](auto& d, auto&, int&, void*&) { d.wq_shape.ne1 -= 8; }, kDims},
        {"output projection off", [](auto& d, auto&, int&, void*&) { d.wo_shape.ne0 += 8; }, kDims},
        {"projection bytes short", [](auto& d, auto&, int&, void*&) { d.wq_shape.bytes /= 2; }, kDims},
        {"odd rotary mode", [](auto&, auto& g, int&, void*&) { g.rope_mode = 1; }, kDims},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Layer L(Qwen35Geometry{});
        // Record and geometry are copies, so an edit changes what is passed while the model keeps
        // its real sizes for the snapshots.
        VXGgmlQwen35LayerDesc d = L.m.records()[0];
        Qwen35Geometry g = L.m.geometry();
        int position = 3;
        void* v_cache = L.m.v_cache(0);
        c.edit(d, g, position, v_cache);
        std::vector<float> h(size_t(g.n_embd), 0.5f);
        const std::vector<float> k0(L.m.k_cache(0), L.m.k_cache(0) + L.m.cache_floats());
        // Called directly instead of through Layer::run, which would read the model's unedited
        // record and geometry.
        EXPECT_EQ(VXGgml_Qwen35AttentionLayerDecode(
                      h.data(), g.n_embd, d.attn_norm, d.wq, d.wq_type, d.wq_shape.ne0, d.wq_shape.ne1,
                      d.wq_shape.bytes, d.q_norm, d.k_norm, g.head_dim, d.wo, d.wo_type, d.wo_shape.ne0,
                      d.wo_shape.ne1, d.wo_shape.bytes, L.m.k_cache(0), v_cache, g.n_heads, g.n_kv_heads, g.kv_rows,
                      position, g.n_rot, g.rope_mode, GGML_TYPE_F32, g.eps, g.freq_base, g.freq_scale),
                  0);
        EXPECT_STREQ(VXGgml_GetLastError(), c.message);
        EXPECT_EQ(h, std::vector<float>(size_t(g.n_embd), 0.5f));
        EXPECT_EQ(std::vector<float>(L.m.k_cache(0), L.m.k_cache(0) + L.m.cache_floats()), k0);
    }
}

}  // namespace
