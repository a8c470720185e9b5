// Single-head attention over all N positions of a VAE feature map, in query blocks so
// the score matrix never holds more than one block's rows.
#include "media/qwen_image/qwen_vae_attention.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ggml-backend.h"
#include "graphops/qwen_vae.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/graph_support.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/graph/thread_graph_sessions.h"

namespace vxg {

// The two rules meet at 16384, where 256 * 16384 = 4194304. One position more gives 4194304 /
// 16385 = 255, and past 4194304 the quotient is 0 and is raised to 1. Callers need n of at least
// 1, or the block is not a usable divisor.
int64_t vae_attention_block(int64_t n) {
    const int64_t b = n <= 16384 ? 256 : std::max<int64_t>(1, 4194304 / n);
    return std::min(b, n);
}

// The limit is 2^31 / 3 rounded up: 3 * 715827882 = 2147483646 still fits, 3 * 715827883 =
// 2147483649 does not. Signs are checked before the casts, and the 64-bit product can't wrap.
bool vae_attention_shape_ok(const float* qkv, const float* out, int32_t c, int32_t n) {
    if (!qkv || !out || c < 1 || n < 1) return false;
    return uint64_t(c) * uint64_t(n) < 715827883ull;
}

namespace {

// Writes out only after the compute has succeeded, so a refused or failed call leaves the caller's
// buffer as it was.
int vae_attention(const float* qkv, float* out, int32_t c, int32_t n) {
    if (!vae_attention_shape_ok(qkv, out, c, n)) return fail("QwenVaeAttention: invalid shape or pointers");
    if (!ensure_backend()) return 0;
    const int64_t block = vae_attention_block(n);
    // Rounds up: 300 positions make 2 blocks, of 256 and 44 queries.
    const int64_t blocks = (n + block - 1) / block;
    // A block creates six tensors (two views, two products, a soft-max, a copy), so 12 leaves
    // room; the extra 64 covers the tensors shared by all blocks.
    const size_t budget = size_t(12 * blocks);
    // Blocks of one query make the graph large: past ggml's int size, or metadata memory
    // that cannot be had, it is refused here rather than by ggml's assertion.
    const char* no_context = "QwenVaeAttention: context allocation failed";
    if (budget + 64 > size_t(std::numeric_limits<int32_t>::max())) return fail(no_context);
    GraphResources g;
    if (const char* e = init_session_context(
            g, ggml_graph_overhead_custom(budget + 64, false) + (budget + 128) * ggml_tensor_overhead(), no_context,
            no_context))
        return fail(e);
    ggml_context* ctx = g.context.get();

    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, 3 * int64_t(c));
    ggml_set_input(x);
    auto rows = [&](int64_t first) { return ggml_view_2d(ctx, x, n, c, x->nb[1], size_t(first) * x->nb[1]); };
    // ggml_mul_mat sums over the first dimension, so queries and keys need C first, and it rejects
    // a transposed first operand, hence the copy. v keeps N first because the weights are summed
    // over keys.
    ggml_tensor* q = ggml_cont(ctx, ggml_transpose(ctx, rows(0)));  // [C, N]
    ggml_tensor* k = ggml_cont(ctx, ggml_transpose(ctx, rows(c)));
    ggml_tensor* v = rows(2 * int64_t(c));  // [N, C]
    ggml_tensor* o = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, c);
    // Keeps the allocator from reusing this memory while later blocks still run.
    ggml_set_output(o);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, budget + 64, false);
    const float scale = 1.0f / std::sqrt(float(c));
    for (int64_t q0 = 0; q0 < n; q0 += block) {
        const int64_t m = std::min(block, n - q0);
        ggml_tensor* qb = ggml_view_2d(ctx, q, c, m, q->nb[1], size_t(q0) * q->nb[1]);
        ggml_tensor* s = ggml_mul_mat(ctx, k, qb);  // [N keys, m queries]
        ggml_prec_set_acc(s, GGML_PREC_F32);
        ggml_tensor* p = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
        ggml_tensor* r = ggml_mul_mat(ctx, p, v);  // [m, C]
        ggml_prec_set_acc(r, GGML_PREC_F32);
        // Offsets along N, so block two of 300 fills columns 256 to 299 in every channel row.
        ggml_tensor* dst = ggml_view_2d(ctx, o, m, c, o->nb[1], size_t(q0) * o->nb[0]);
        // Only these copies tie the blocks to the graph; no node computes o itself.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, r, dst));
    }
    if (!graph_nodes_supported(graph)) return fail("QwenVaeAttention: operation unsupported by backend");
    if (!alloc_graph_reuse_gallocr(graph)) return fail("QwenVaeAttention: graph allocation failed");
    host_read_barrier();
    ggml_backend_tensor_set(x, qkv, 0, ggml_nbytes(x));
    if (graph_compute_checked(active_backend(), graph) != GGML_STATUS_SUCCESS)
        return fail("QwenVaeAttention: graph compute failed");
    // The compute may still be running on the device, so wait before reading o.
    synchronize_checked(active_backend());
    ggml_backend_tensor_get(o, out, 0, ggml_nbytes(o));
    return succeed();
}

}  // namespace

}  // namespace vxg

extern "C" int32_t VXGgml_QwenVaeAttention(const float* qkv, float* out, int32_t C, int32_t N) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "QwenVaeAttention: unknown error"}, 0,
                              [&] { return vxg::vae_attention(qkv, out, C, N); });
}
