// Attention-aware allocation: which flash-attention outputs share memory, that sharing
// never overlaps lifetimes, and that results match a plain allocation bit for bit.
#include "runtime/attention/attention_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/handles.h"
#include "testing/fake_backend.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

using vxg::BufferHandle;
using vxg::BufferProvider;
using vxg_test::download_bytes;

constexpr int kHeadDim = 16;
constexpr int kHeads = 2;
// Has to equal heads times head size, because attention() splits an activation into heads by
// reshaping it.
constexpr int kEmbd = kHeadDim * kHeads;
constexpr int kTokens = 4;
constexpr int kKv = 8;

// Flash attention over activation a ([kEmbd, kTokens]) with fresh key/value inputs;
// the output has dv values per head.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* a, int dv = kHeadDim) {
    // [32, 4] becomes [16, 2, 4], and the permute swaps the middle axes to give [16, 4, 2]: head
    // values, tokens, heads. Both steps make views, so reading q counts as reading the memory of
    // a.
    ggml_tensor* q = ggml_permute(ctx, ggml_reshape_3d(ctx, a, kHeadDim, kHeads, kTokens), 0, 2, 1, 3);
    ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, kHeadDim, kKv, kHeads);
    ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, dv, kKv, kHeads);
    ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, kKv, kTokens);
    return ggml_flash_attn_ext(ctx, q, k, v, mask, 0.25f, 0.0f, 0.0f);
}

ggml_tensor* activation(ggml_context* ctx) { return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kEmbd, kTokens); }

// Output projection of an attention output back to [kEmbd, kTokens].
ggml_tensor* project(ggml_context* ctx, ggml_tensor* fa) {
    // ggml returns the attention result as [dv, heads, tokens], so the first two axes merge into
    // one row per token; dv 8 with 2 heads gives width 16.
    const int64_t width = fa->ne[0] * fa->ne[1];
    ggml_tensor* wo = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, kEmbd);
    // The product contracts width, so the result is [kEmbd, kTokens] whatever dv was. Its src[1]
    // is the reshape of fa, which one of the no-share cases picks out.
    return ggml_mul_mat(ctx, wo, ggml_reshape_2d(ctx, fa, width, kTokens));
}

struct LayerStack {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* out = nullptr;
    std::vector<ggml_tensor*> fa;
};

// Layers whose attention reads the previous layer's projection; value widths per layer.
LayerStack build_stack(ggml_context* ctx, const std::vector<int>& value_dims) {
    LayerStack s;
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kEmbd, kTokens);
    // Each fa is read only by its own projection, and the sum carries that projection into the
    // next layer's query. The last reader is thus an ancestor of the next attention node, which is
    // the condition for sharing.
    for (int dv : value_dims) {
        ggml_tensor* fa = attention(ctx, x, dv);
        s.fa.push_back(fa);
        x = ggml_add(ctx, x, project(ctx, fa));
    }
    s.out = x;
    ggml_set_output(x);
    s.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(s.graph, x);
    return s;
}

// A provider that owns what it hands out and remembers the requests.
struct RecordingProvider {
    ggml_backend_buffer_type_t buft;
    bool refuse = false;
    std::vector<uint64_t> requests;
    std::vector<BufferHandle> buffers;

    BufferProvider fn() {
        // The lambda keeps a pointer to this object, so the provider must stay in place while the
        // function is in use. The request is recorded before refuse is looked at, so a refusing
        // provider still reveals the size asked for.
        return [this](uint64_t n) -> ggml_backend_buffer_t {
            requests.push_back(n);
            if (refuse) return nullptr;
            buffers.emplace_back(ggml_backend_buft_alloc_buffer(buft, n));
            return buffers.back().get();
        };
    }
};

uint64_t padded(uint64_t n, uint64_t a) { return (n + a - 1) / a * a; }

std::vector<uint8_t> compute_and_read(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* out, uint32_t seed) {
    vxg_test::fill_inputs(ctx, seed);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(vxg::graph_compute_checked(vxg::active_backend(), graph), GGML_STATUS_SUCCESS);
    return download_bytes(out);
}

class AttentionAllocTest : public vxg_test::BackendTest {
protected:
    ggml_backend_t backend() { return vxg::active_backend(); }
    ggml_backend_buffer_type_t buft() { return ggml_backend_get_default_buffer_type(backend()); }
};

// The slot must grow once, from width 8 to 16, and then keep its size for 4 and 12. With 4-byte
// floats, 2 heads and 4 tokens, the output data grows from 256 to 512 bytes.
TEST_F(AttentionAllocTest, SuccessiveLayersShareOneRegionAsLargeAsTheLargestOutput) {
    auto ctx = vxg_test::make_graph_context();
    LayerStack s = build_stack(ctx.get(), {8, 16, 4, 12});
    RecordingProvider provider{buft()};
    ggml_backend_buffer_t buf = vxg::alloc_ctx_tensors_with_attention_reuse(ctx.get(), s.graph, backend(), provider.fn());
    ASSERT_NE(buf, nullptr);
    for (ggml_tensor* fa : s.fa) EXPECT_EQ(fa->data, s.fa[0]->data);

    const uint64_t a = ggml_backend_buft_get_alignment(buft());
    // Starts with one extra alignment unit, which the allocator requests so that it can align the
    // base of the buffer.
    uint64_t expected = a, largest = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx.get()); t; t = ggml_get_next_tensor(ctx.get(), t)) {
        if (t->view_src) continue;
        const uint64_t size = ggml_backend_buft_get_alloc_size(buft(), t);
        if (t->op == GGML_OP_FLASH_ATTN_EXT)
            largest = std::max(largest, size);
        else
            expected += padded(size, a);
    }
    ASSERT_EQ(provider.requests.size(), 1u);
    EXPECT_EQ(provider.requests[0], expected + padded(largest, a));
}

// Overwriting data that is still needed would change the results, so both contexts use the same
// widths and the same seed.
TEST_F(AttentionAllocTest, SharedAllocationComputesTheSameBitsAsPlainAllocation) {
    for (bool with_provider : {false, true}) {
        SCOPED_TRACE(with_provider ? "provider" : "own buffer");
        auto plain_ctx = vxg_test::make_graph_context();
        LayerStack plain = build_stack(plain_ctx.get(), {8, 16, 4});
        BufferHandle plain_buf(ggml_backend_alloc_ctx_tensors(plain_ctx.get(), backend()));
        ASSERT_TRUE(plain_buf);

        auto ctx = vxg_test::make_graph_context();
        LayerStack s = build_stack(ctx.get(), {8, 16, 4});
        RecordingProvider provider{buft()};
        ggml_backend_buffer_t buf = vxg::alloc_ctx_tensors_with_attention_reuse(
            ctx.get(), s.graph, backend(), with_provider ? provider.fn() : BufferProvider());
        ASSERT_NE(buf, nullptr);
        // With a provider the buffer already has an owner, and a second handle would free it
        // again.
        BufferHandle owned(with_provider ? nullptr : buf);
        // Shows that memory was in fact shared; otherwise the comparison below could pass on a
        // plain allocation.
        EXPECT_EQ(s.fa[0]->data, s.fa[2]->data);
        EXPECT_EQ(compute_and_read(ctx.get(), s.graph, s.out, 3), compute_and_read(plain_ctx.get(), plain.graph, plain.out, 3));
    }
}

// Fewer than two attention nodes and no provider send the call straight to ggml, so the buffer has
// no extra alignment unit.
TEST_F(AttentionAllocTest, OneAttentionNodeWithoutProviderIsAPlainAllocation) {
    auto ctx = vxg_test::make_graph_context();
    LayerStack s = build_stack(ctx.get(), {16});
    // Taken before allocation, because ggml counts only tensors that have no memory yet.
    const size_t plain_size = ggml_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), buft());
    BufferHandle buf(vxg::alloc_ctx_tensors_with_attention_reuse(ctx.get(), s.graph, backend(), BufferProvider()));
    ASSERT_TRUE(buf);
    EXPECT_EQ(ggml_backend_buffer_get_size(buf.get()), plain_size);

    auto ctx2 = vxg_test::make_graph_context();
    ggml_tensor* lone = ggml_new_tensor_1d(ctx2.get(), GGML_TYPE_F32, 64);
    ggml_cgraph* g = ggml_new_graph(ctx2.get());
    ggml_build_forward_expand(g, ggml_scale(ctx2.get(), lone, 2.0f));
    // There is no attention node here at all, yet the memory must still come from the provider, in
    // one request.
    RecordingProvider provider{buft()};
    EXPECT_NE(vxg::alloc_ctx_tensors_with_attention_reuse(ctx2.get(), g, backend(), provider.fn()), nullptr);
    EXPECT_EQ(provider.requests.size(), 1u);
}

// Graphs in which two attention outputs must not share, by the reason named.
struct NoShareCase {
    const char* name;
    // Returns the two outputs that must stay apart; the graph is built in ctx.
    std::pair<ggml_tensor*, ggml_tensor*> (*build)(ggml_context* ctx, ggml_cgraph* g);
};

// In each graph a stands before b, so a already has a slot when b is placed. The builders capture
// nothing, as the plain function pointer in NoShareCase requires.
const NoShareCase kNoShareCases[] = {
    {"parallel branches read by one node",
     [](ggml_context* ctx, ggml_cgraph* g) {
         // The projection of a is expanded before b, so by position a is dead when b is produced.
         // No path leads from that projection to b, and only the ancestor test keeps the two
         // apart.
         ggml_tensor* x = activation(ctx);
         ggml_tensor* a = attention(ctx, x);
         ggml_tensor* b = attention(ctx, x);
         ggml_build_forward_expand(g, ggml_add(ctx, project(ctx, a), project(ctx, b)));
         return std::make_pair(a, b);
     }},
    {"read by the node that produces the next",
     [](ggml_context* ctx, ggml_cgraph* g) {
         ggml_tensor* x = activation(ctx);
         ggml_tensor* a = attention(ctx, x);
         // The query of b is a chain of views of a, so the last use of a is at b's own position.
         // Equal is not earlier, and the slot is still taken.
         ggml_tensor* b = attention(ctx, ggml_reshape_2d(ctx, a, kEmbd, kTokens));
         ggml_build_forward_expand(g, project(ctx, b));
         return std::make_pair(a, b);
     }},
    {"flagged as graph output",
     [](ggml_context* ctx, ggml_cgraph* g) {
         ggml_tensor* x = activation(ctx);
         ggml_tensor* a = attention(ctx, x);
         // Without this flag the two outputs would share like those of build_stack(). The flag
         // moves the last use of a to the end of the graph.
         ggml_set_output(a);
         x = ggml_add(ctx, x, project(ctx, a));
         ggml_tensor* b = attention(ctx, x);
         ggml_build_forward_expand(g, project(ctx, b));
         return std::make_pair(a, b);
     }},
    {"reached through a flagged view",
     [](ggml_context* ctx, ggml_cgraph* g) {
         ggml_tensor* x = activation(ctx);
         ggml_tensor* a = attention(ctx, x);
         ggml_tensor* p = project(ctx, a);
         // The flag sits on a view, which owns no memory, so the allocator has to carry it over to
         // a.
         ggml_set_output(p->src[1]);  // the reshape of a
         ggml_tensor* b = attention(ctx, ggml_add(ctx, x, p));
         ggml_build_forward_expand(g, project(ctx, b));
         return std::make_pair(a, b);
     }},
    {"flagged as graph input",
     [](ggml_context* ctx, ggml_cgraph* g) {
         ggml_tensor* x = activation(ctx);
         ggml_tensor* a = attention(ctx, x);
         // Here a is dead in time, and it is b that may not move in, because as a flagged input it
         // is pinned to a slot of its own.
         ggml_tensor* b = attention(ctx, ggml_add(ctx, x, project(ctx, a)));
         b->flags |= GGML_TENSOR_FLAG_INPUT;  // ggml_set_input takes leaves only
         ggml_build_forward_expand(g, project(ctx, b));
         return std::make_pair(a, b);
     }},
    {"never read",
     [](ggml_context* ctx, ggml_cgraph* g) {
         ggml_tensor* x = activation(ctx);
         ggml_tensor* a = attention(ctx, x);
         // Puts a in the graph although nothing reads it. Its first and last use coincide, which
         // the allocator treats as live to the end.
         ggml_build_forward_expand(g, a);
         ggml_tensor* b = attention(ctx, ggml_scale(ctx, x, 2.0f));
         ggml_build_forward_expand(g, project(ctx, b));
         return std::make_pair(a, b);
     }},
};

TEST_F(AttentionAllocTest, OutputsThatMayStillBeReadKeepTheirOwnMemory) {
    for (const NoShareCase& c : kNoShareCases) {
        SCOPED_TRACE(c.name);
        auto ctx = vxg_test::make_graph_context();
        ggml_cgraph* g = ggml_new_graph(ctx.get());
        auto [a, b] = c.build(ctx.get(), g);
        // Without a provider, a graph that shares nothing goes to ggml's plain allocation, and the
        // check would say nothing about the choice of slots. The provider forces the allocator's
        // own layout.
        RecordingProvider provider{buft()};
        ASSERT_NE(vxg::alloc_ctx_tensors_with_attention_reuse(ctx.get(), g, backend(), provider.fn()), nullptr);
        ASSERT_NE(a->data, nullptr);
        EXPECT_NE(a->data, b->data);
    }
}

TEST_F(AttentionAllocTest, RefusedProviderOrBadArgumentsChangeNothing) {
    auto ctx = vxg_test::make_graph_context();
    LayerStack s = build_stack(ctx.get(), {8, 8});
    // The two outputs can share, so the refusal comes after slots and offsets are worked out, but
    // before any tensor is bound. The three calls after it stop at the argument check.
    RecordingProvider provider{buft(), true};
    EXPECT_EQ(vxg::alloc_ctx_tensors_with_attention_reuse(ctx.get(), s.graph, backend(), provider.fn()), nullptr);
    EXPECT_EQ(vxg::alloc_ctx_tensors_with_attention_reuse(nullptr, s.graph, backend(), BufferProvider()), nullptr);
    EXPECT_EQ(vxg::alloc_ctx_tensors_with_attention_reuse(ctx.get(), nullptr, backend(), BufferProvider()), nullptr);
    EXPECT_EQ(vxg::alloc_ctx_tensors_with_attention_reuse(ctx.get(), s.graph, nullptr, BufferProvider()), nullptr);
    for (ggml_tensor* t = ggml_get_first_tensor(ctx.get()); t; t = ggml_get_next_tensor(ctx.get(), t)) {
        EXPECT_EQ(t->data, nullptr);
        EXPECT_EQ(t->buffer, nullptr);
    }
}

// The failure comes while tensors are being bound, so pointers set up to then have to be taken
// back. With no provider, the call also goes through the branch that frees its own buffer.
TEST_F(AttentionAllocTest, FailedTensorSetUpRestoresEveryTensor) {
    vxg_test::FakeCpuBackend fake;
    fake.set_fail_init_tensor_at(3);
    auto ctx = vxg_test::make_graph_context();
    LayerStack s = build_stack(ctx.get(), {8, 8});
    EXPECT_EQ(vxg::alloc_ctx_tensors_with_attention_reuse(ctx.get(), s.graph, fake.get(), BufferProvider()), nullptr);
    for (ggml_tensor* t = ggml_get_first_tensor(ctx.get()); t; t = ggml_get_next_tensor(ctx.get(), t)) {
        EXPECT_EQ(t->data, nullptr) << t->name;
        EXPECT_EQ(t->buffer, nullptr) << t->name;
    }
}

TEST_F(AttentionAllocTest, TotalAboveTheMaximumFallsBackOnlyWithoutProvider) {
    vxg_test::FakeCpuBackend fake;
    uint64_t total = 0;
    {
        auto ctx = vxg_test::make_graph_context();
        LayerStack s = build_stack(ctx.get(), {8, 8});
        // A refusing provider serves as a probe: it notes the size and leaves the context
        // unallocated.
        RecordingProvider probe{fake.buffer_type(), true};
        vxg::alloc_ctx_tensors_with_attention_reuse(ctx.get(), s.graph, fake.get(), probe.fn());
        ASSERT_EQ(probe.requests.size(), 1u);
        total = probe.requests[0];
    }
    // The request is the very sum that is compared with the maximum, so this is the largest limit
    // that still rejects it. The check precedes the provider call, which is why no request is
    // expected below.
    fake.set_max_size(total - 1);
    {
        auto ctx = vxg_test::make_graph_context();
        LayerStack s = build_stack(ctx.get(), {8, 8});
        RecordingProvider provider{fake.buffer_type()};
        EXPECT_EQ(vxg::alloc_ctx_tensors_with_attention_reuse(ctx.get(), s.graph, fake.get(), provider.fn()), nullptr);
        EXPECT_TRUE(provider.requests.empty());
    }
    {
        auto ctx = vxg_test::make_graph_context();
        LayerStack s = build_stack(ctx.get(), {8, 8});
        BufferHandle buf(vxg::alloc_ctx_tensors_with_attention_reuse(ctx.get(), s.graph, fake.get(), BufferProvider()));
        EXPECT_TRUE(buf);
        EXPECT_NE(s.fa[0]->data, s.fa[1]->data);  // ggml's allocation shares nothing
    }
}

// Random graphs of elementwise nodes and attention, with random flags.
struct RandomGraph {
    ggml_cgraph* graph;
    ggml_tensor* out;
};

// The graph depends only on the seed, so two calls build equal graphs in two contexts, as the
// comparison with a plain allocation needs.
RandomGraph build_random(ggml_context* ctx, uint32_t seed) {
    std::mt19937 rng(seed);
    // Yields 0 to n - 1. n must not be 0, since n - 1 would wrap, which is why fas is tested for
    // being empty before it is picked from.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    std::vector<ggml_tensor*> acts{ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kEmbd, kTokens)};
    std::vector<ggml_tensor*> fas;
    const int steps = 10 + static_cast<int>(pick(12));
    for (int i = 0; i < steps; ++i) {
        ggml_tensor* a = acts[pick(acts.size())];
        ggml_tensor* b = acts[pick(acts.size())];
        // Values 3 and 4 both fall to the default, so on average two steps in five add an
        // attention node.
        switch (pick(5)) {
            case 0: acts.push_back(ggml_add(ctx, a, b)); break;
            case 1: acts.push_back(ggml_mul(ctx, a, b)); break;
            case 2: acts.push_back(ggml_scale(ctx, a, 0.5f)); break;
            default: {
                ggml_tensor* fa = attention(ctx, a);
                fas.push_back(fa);
                // The default value width makes this an activation like the others: 16 values
                // times 2 heads give kEmbd.
                acts.push_back(ggml_reshape_2d(ctx, fa, kEmbd, kTokens));
            }
        }
        if (pick(10) == 0) ggml_set_output(acts[pick(acts.size())]);
        if (!fas.empty() && pick(20) == 0) fas[pick(fas.size())]->flags |= GGML_TENSOR_FLAG_INPUT;
    }
    // Everything feeds the output, so the graph holds every node.
    ggml_tensor* out = acts[0];
    for (size_t i = 1; i < acts.size(); ++i) out = ggml_add(ctx, out, acts[i]);
    ggml_set_output(out);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    return {g, out};
}

// Lifetimes in node positions: produced at first, read until last (n = to the end).
struct Lifetime {
    int first;
    int last;
};

// Rebuilds lifetimes and ancestry from the graph without using the allocator's code, then checks
// each pair of tensors whose memory overlaps.
void expect_no_overlapping_lifetimes(ggml_context* ctx, ggml_cgraph* g) {
    const int n = ggml_graph_n_nodes(g);
    std::unordered_map<const ggml_tensor*, int> pos;
    for (int i = 0; i < n; ++i) pos.emplace(ggml_graph_node(g, i), i);
    // ancestors[i][j]: node j is node i or one of its ancestors.
    std::vector<std::vector<bool>> ancestors(n, std::vector<bool>(n, false));
    for (int i = 0; i < n; ++i) {
        ancestors[i][i] = true;
        // Sources come earlier in node order, so their rows are complete and copying them brings
        // in the indirect ancestors too.
        for (ggml_tensor* src : ggml_graph_node(g, i)->src) {
            auto it = src ? pos.find(src) : pos.end();
            if (it == pos.end()) continue;
            for (int j = 0; j < n; ++j)
                if (ancestors[it->second][j]) ancestors[i][j] = true;
        }
    }
    std::unordered_map<const ggml_tensor*, Lifetime> life;
    auto root = [](ggml_tensor* t) { return t->view_src ? t->view_src : t; };
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (t->view_src) continue;
        auto it = pos.find(t);
        // A tensor that is not a node, such as a leaf, may hold data before the graph starts,
        // hence -1, and counts as live to the end.
        life[t] = it == pos.end() ? Lifetime{-1, n} : Lifetime{it->second, it->second};
    }
    for (int i = 0; i < n; ++i) {
        ggml_tensor* node = ggml_graph_node(g, i);
        life[root(node)].last = std::max(life[root(node)].last, i);
        for (ggml_tensor* src : node->src)
            if (src) life[root(src)].last = std::max(life[root(src)].last, i);
    }
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t))
        if (t->flags & (GGML_TENSOR_FLAG_INPUT | GGML_TENSOR_FLAG_OUTPUT)) life[root(t)].last = n;
    for (auto& [t, l] : life)
        if (l.last == l.first) l.last = n;

    std::vector<const ggml_tensor*> placed;
    for (auto& [t, l] : life) placed.push_back(t);
    for (size_t i = 0; i < placed.size(); ++i) {
        for (size_t j = i + 1; j < placed.size(); ++j) {
            const ggml_tensor* a = placed[i];
            const ggml_tensor* b = placed[j];
            const char* a0 = static_cast<const char*>(a->data);
            const char* b0 = static_cast<const char*>(b->data);
            // The ranges are half-open: 0 to 64 and 64 to 128 only touch, while 0 to 64 and 32 to
            // 96 overlap because 0 < 96 and 32 < 64.
            if (!(a0 < b0 + ggml_nbytes(b) && b0 < a0 + ggml_nbytes(a))) continue;
            const Lifetime& la = life[a];
            const Lifetime& lb = life[b];
            // Two nodes have different positions. Two leaves tie at -1, and either order then
            // fails the next check, since a leaf lives to n.
            const Lifetime& early = la.first < lb.first ? la : lb;
            const Lifetime& late = la.first < lb.first ? lb : la;
            // Has to be ASSERT: it leaves the function before the next line, where a last of n or
            // a first of -1 would index outside the matrix.
            ASSERT_LT(early.last, late.first) << a->name << " and " << b->name;
            EXPECT_TRUE(ancestors[late.first][early.last]) << a->name << " and " << b->name;
        }
    }
}

TEST_F(AttentionAllocTest, RandomGraphsNeverShareMemoryBetweenLiveTensorsAndMatchPlainResults) {
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE(seed);
        const bool with_provider = seed % 2 == 0;
        auto plain_ctx = vxg_test::make_graph_context();
        RandomGraph plain = build_random(plain_ctx.get(), seed);
        BufferHandle plain_buf(ggml_backend_alloc_ctx_tensors(plain_ctx.get(), backend()));

        auto ctx = vxg_test::make_graph_context();
        RandomGraph r = build_random(ctx.get(), seed);
        RecordingProvider provider{buft()};
        ggml_backend_buffer_t buf = vxg::alloc_ctx_tensors_with_attention_reuse(
            ctx.get(), r.graph, backend(), with_provider ? provider.fn() : BufferProvider());
        ASSERT_NE(buf, nullptr);
        BufferHandle owned(with_provider ? nullptr : buf);
        // A failed ASSERT in the helper returns from the helper only, so the results are still
        // compared.
        expect_no_overlapping_lifetimes(ctx.get(), r.graph);
        EXPECT_EQ(compute_and_read(ctx.get(), r.graph, r.out, seed), compute_and_read(plain_ctx.get(), plain.graph, plain.out, seed));
    }
}

}  // namespace
