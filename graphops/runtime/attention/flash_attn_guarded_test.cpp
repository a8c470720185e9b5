// Guarded flash attention: the flash node where the backend runs it; otherwise the
// explicit graph, counted and warned once per call site, checked against a double
// reference. The Metal stand-in stands for a backend without a kernel: by its own
// answer for a head size, or refusing every flash node through its override table.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "ggml-backend.h"
#include "graphops/attention.h"
#include "platform/metal_backend.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "testing/attention_reference.h"
#include "testing/cpu_graph.h"
#include "testing/graph_test_util.h"

namespace {

using vxg_test::AttnShape;
using vxg_test::CpuGraph;

// A stand-in Metal backend that refuses flash attention while the object lives.
class RefusingBackend {
public:
    RefusingBackend() : backend_(vxg::platform::metal_backend_init()) {
        vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, true);
    }
    ~RefusingBackend() {
        vxg::platform::metal_standin_reset_refusals();
        if (backend_) ggml_backend_free(backend_);
    }
    ggml_backend_t get() const { return backend_; }

private:
    ggml_backend_t backend_;
};

// Standard error written while fn runs.
template <class F>
std::string stderr_of(F&& fn) {
    std::fflush(stderr);
    FILE* tmp = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(tmp), 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(tmp);
    for (int c; (c = std::fgetc(tmp)) != EOF;) text.push_back(char(c));
    std::fclose(tmp);
    return text;
}

struct Inputs {
    AttnShape s;
    std::vector<float> q, k, v, mask, sinks;
    int64_t mask_cols;
};

// F16 K, V and mask (flash attention's types), the mask padded by 16 columns of zeros
// that the explicit form must trim.
Inputs inputs(const AttnShape& s) {
    Inputs in{s, vxg_test::seeded_values(size_t(s.D * s.Nq * s.Hq * s.B), 11),
              vxg_test::round_to_f16(vxg_test::seeded_values(size_t(s.D * s.Nk * s.Hk * s.Bk), 12)),
              vxg_test::round_to_f16(vxg_test::seeded_values(size_t(s.Dv * s.Nk * s.Hv * s.Bk), 13)),
              {},
              vxg_test::seeded_values(size_t(s.Hq), 14),
              s.Nk + 16};
    const vxg_test::AttnMask causal = vxg_test::causal_mask(s.Nk - s.Nq);
    in.mask.assign(size_t(in.mask_cols * s.Nq), 0.0f);
    for (int64_t r = 0; r < s.Nq; ++r)
        for (int64_t j = 0; j < s.Nk; ++j) in.mask[size_t(r * in.mask_cols + j)] = float(causal(j, r, 0, 0));
    return in;
}

struct Built {
    ggml_tensor* out;
    ggml_tensor* q;
};

Built build(CpuGraph& g, const Inputs& in, ggml_backend_t backend, const char* label, float softcap, bool sinks) {
    const AttnShape& s = in.s;
    ggml_tensor* q = g.input(GGML_TYPE_F32, s.D, s.Nq, s.Hq, s.B, in.q);
    ggml_tensor* k = g.input(GGML_TYPE_F16, s.D, s.Nk, s.Hk, s.Bk, in.k);
    ggml_tensor* v = g.input(GGML_TYPE_F16, s.Dv, s.Nk, s.Hv, s.Bk, in.v);
    ggml_tensor* mask = g.input(GGML_TYPE_F16, in.mask_cols, s.Nq, 1, 1, in.mask);
    ggml_tensor* sk = sinks ? g.input(GGML_TYPE_F32, s.Hq, 1, 1, 1, in.sinks) : nullptr;
    ggml_tensor* out =
        vxg_flash_attn_ext_guarded(g.ctx(), backend, label, q, k, v, mask, 0.125f, 0.0f, softcap, sk, GGML_PREC_F32);
    return {out, q};
}

std::vector<double> reference(const Inputs& in, float softcap, bool sinks) {
    return vxg_test::reference_attention(in.s, in.q, in.k, in.v, vxg_test::causal_mask(in.s.Nk - in.s.Nq),
                                         sinks ? &in.sinks : nullptr, 0.125, softcap);
}

const AttnShape kShape{16, 8, 6, 40, 8, 2, 2, 1, 1};

// The CPU flash kernel over F16 keys rounds q to F16 (2^-11 relative) and, below 64 query
// rows, sums the value rows in an F16 accumulator: ~sqrt(40) * 4.9e-4 of values below 1.
constexpr double kFlashF16 = 2e-3;
// The explicit graph casts K and V to F32 first: F32 dots of 16 and a soft-max over 40
// rows, ~1e-6, with margin.
constexpr double kExplicitF32 = 2e-5;

TEST(FlashAttnGuarded, KeepsTheFlashNodeWhereSupported) {
    const int64_t before = VXGgml_FlashAttnFallbackCount();
    for (bool null_backend : {true, false}) {
        CpuGraph g;
        const Inputs in = inputs(kShape);
        const Built b = build(g, in, null_backend ? nullptr : g.backend(), "supported", 0.0f, true);
        ASSERT_EQ(b.out->op, GGML_OP_FLASH_ATTN_EXT);
        EXPECT_EQ(ggml_flash_attn_ext_get_prec(b.out), GGML_PREC_F32);
        EXPECT_NE(b.out->src[4], nullptr);
        EXPECT_LE(vxg_test::max_abs_diff(g.run(b.out), reference(in, 0.0f, true)), kFlashF16);
    }
    EXPECT_EQ(VXGgml_FlashAttnFallbackCount(), before);
}

struct FallbackCase {
    const char* name;
    float softcap;
    bool sinks;
};

class FlashAttnFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FlashAttnFallback, ExplicitGraphMatchesReference) {
    const FallbackCase& c = GetParam();
    RefusingBackend refusing;
    ASSERT_NE(refusing.get(), nullptr);
    CpuGraph g;
    const Inputs in = inputs(kShape);
    const int64_t before = vxg_flash_attn_fallback_count();
    const Built b = build(g, in, refusing.get(), c.name, c.softcap, c.sinks);
    EXPECT_NE(b.out->op, GGML_OP_FLASH_ATTN_EXT);
    EXPECT_EQ(vxg_flash_attn_fallback_count(), before + 1);
    EXPECT_LE(vxg_test::max_abs_diff(g.run(b.out), reference(in, c.softcap, c.sinks)), kExplicitF32);
}

INSTANTIATE_TEST_SUITE_P(Forms, FlashAttnFallback,
                         ::testing::Values(FallbackCase{"plain", 0.0f, false}, FallbackCase{"sinks", 0.0f, true},
                                           FallbackCase{"softcap_30", 30.0f, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no override the stand-in answers as Metal does: it has kernels for head 64 and for
// keys 192 wide over values 128, none for head 16 or keys 128 over values 64.
TEST(FlashAttnGuarded, MetalHeadSizesChooseTheForm) {
    ggml_backend_t metal = vxg::platform::metal_backend_init();
    ASSERT_NE(metal, nullptr);
    struct Case {
        AttnShape shape;
        bool flash;
    };
    const Case cases[] = {{{64, 64, 3, 12, 4, 2, 2, 1, 1}, true},
                          {{192, 128, 3, 12, 4, 2, 2, 1, 1}, true},
                          {{16, 16, 3, 12, 4, 2, 2, 1, 1}, false},
                          {{128, 64, 3, 12, 4, 2, 2, 1, 1}, false}};
    for (const Case& c : cases) {
        CpuGraph g;
        const Inputs in = inputs(c.shape);
        const int64_t before = vxg_flash_attn_fallback_count();
        const Built b = build(g, in, metal, "metal.head", 0.0f, false);
        EXPECT_EQ(b.out->op == GGML_OP_FLASH_ATTN_EXT, c.flash) << c.shape.D << "/" << c.shape.Dv;
        EXPECT_EQ(vxg_flash_attn_fallback_count(), before + (c.flash ? 0 : 1));
        EXPECT_LE(vxg_test::max_abs_diff(g.run(b.out), reference(in, 0.0f, false)), kFlashF16);
    }
    ggml_backend_free(metal);
}

TEST(FlashAttnGuarded, WarnsOncePerCallSiteAndCountsEveryRefusal) {
    RefusingBackend refusing;
    ASSERT_NE(refusing.get(), nullptr);
    const Inputs in = inputs(kShape);
    const int64_t before = VXGgml_FlashAttnFallbackCount();
    std::string first, second, unnamed;
    first = stderr_of([&] { CpuGraph g; build(g, in, refusing.get(), "layer.attn", 0.0f, false); });
    second = stderr_of([&] { CpuGraph g; build(g, in, refusing.get(), "layer.attn", 0.0f, false); });
    unnamed = stderr_of([&] { CpuGraph g; build(g, in, refusing.get(), nullptr, 0.0f, false); });
    EXPECT_EQ(VXGgml_FlashAttnFallbackCount(), before + 3);
    EXPECT_EQ(first,
              "[Vexilon] warning: MTL0 has no flash-attention kernel for layer.attn (K head 16, V head 8, KV rows 40, "
              "query rows 6, heads 8/2, K/V f16/f16, mask yes); running this attention as explicit F32 mul_mat + "
              "soft_max instead (same math, slower, more memory). Reported once per call site.\n");
    EXPECT_EQ(second, "");
    EXPECT_NE(unnamed.find("for (unnamed) ("), std::string::npos) << unnamed;
}

TEST(AttentionExplicit, QueryPiecesMatchTheWholeAndTheReference) {
    const AttnShape s{8, 8, 10, 24, 4, 2, 2, 1, 1};
    const Inputs in = inputs(s);
    const std::vector<double> want = reference(in, 0.0f, true);
    // Budget for three query rows per piece, and the default.
    for (int64_t budget : {int64_t(24 * 4 * 4 * 3), int64_t(0)}) {
        CpuGraph g;
        ggml_tensor* q = g.input(GGML_TYPE_F32, s.D, s.Nq, s.Hq, s.B, in.q);
        ggml_tensor* k = g.input(GGML_TYPE_F16, s.D, s.Nk, s.Hk, s.Bk, in.k);
        ggml_tensor* v = g.input(GGML_TYPE_F16, s.Dv, s.Nk, s.Hv, s.Bk, in.v);
        ggml_tensor* mask = g.input(GGML_TYPE_F16, in.mask_cols, s.Nq, 1, 1, in.mask);
        ggml_tensor* sinks = g.input(GGML_TYPE_F32, s.Hq, 1, 1, 1, in.sinks);
        ggml_tensor* out = vxg_attention_explicit(g.ctx(), q, k, v, mask, 0.125f, 0.0f, 0.0f, sinks, budget);
        EXPECT_EQ(out->op == GGML_OP_CONCAT, budget != 0);
        EXPECT_LE(vxg_test::max_abs_diff(g.run(out), want), kExplicitF32) << budget;
    }
}


// However many pieces the budget asks for, the pieces fit the context and a graph of
// ggml's default size; the result stays the same attention.
TEST(AttentionExplicit, PiecesStayWithinTheContextAndTheGraph) {
    const AttnShape s{8, 8, 300, 320, 2, 1, 1, 1, 1};
    const Inputs in = inputs(s);
    CpuGraph g;
    ggml_tensor* q = g.input(GGML_TYPE_F32, s.D, s.Nq, s.Hq, s.B, in.q);
    ggml_tensor* k = g.input(GGML_TYPE_F16, s.D, s.Nk, s.Hk, s.Bk, in.k);
    ggml_tensor* v = g.input(GGML_TYPE_F16, s.Dv, s.Nk, s.Hv, s.Bk, in.v);
    ggml_tensor* mask = g.input(GGML_TYPE_F16, in.mask_cols, s.Nq, 1, 1, in.mask);
    // A budget of one query row per piece: 300 pieces asked for.
    ggml_tensor* out = vxg_attention_explicit(g.ctx(), q, k, v, mask, 0.125f, 0.0f, 0.0f, nullptr, s.Nk * s.Hq * 4);
    int pieces = 1;
    for (ggml_tensor* t = out; t->op == GGML_OP_CONCAT; t = t->src[0]) ++pieces;
    EXPECT_LE(pieces, GGML_DEFAULT_GRAPH_SIZE / 32);
    EXPECT_GT(pieces, 1);
    EXPECT_LE(vxg_test::max_abs_diff(g.run(out), reference(in, 0.0f, false)), kExplicitF32);

    // A context of 1 MiB, as a cached attention graph has, and four million query rows.
    vxg::ContextHandle small(ggml_init({size_t(1) << 20, nullptr, true}));
    ASSERT_TRUE(small);
    ggml_tensor* bq = ggml_new_tensor_4d(small.get(), GGML_TYPE_F32, 8, 1 << 22, 2, 1);
    ggml_tensor* bk = ggml_new_tensor_4d(small.get(), GGML_TYPE_F32, 8, 4096, 2, 1);
    ggml_tensor* bv = ggml_new_tensor_4d(small.get(), GGML_TYPE_F32, 8, 4096, 2, 1);
    ggml_tensor* big = vxg_attention_explicit(small.get(), bq, bk, bv, nullptr, 0.125f, 0.0f, 0.0f, nullptr, 0);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->ne[2], 1 << 22);
    ggml_cgraph* graph = ggml_new_graph(small.get());
    ggml_build_forward_expand(graph, big);
    EXPECT_LT(ggml_graph_n_nodes(graph), GGML_DEFAULT_GRAPH_SIZE);
}

}  // namespace
