// Entries a front-end calls once per token, each against a bare ggml graph of the same
// work built and allocated once (only its inputs and outputs move per run):
// flash-attention decode over a host cache, paged attention for four decoding sequences,
// and the fused RMS-norm + SwiGLU FFN with its residual add.
// Usage: graphops_bench_per_token_entries [backend type: 2 CPU (default), 1 Metal] [pairs]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/support/bare_graph.h"
#include "bench/support/bench_data.h"
#include "bench/support/paired_timing.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runtime/core/backend.h"

namespace {

// Runs three independent rows, each with the same course: make the operands, build a bare graph
// and load its caches or weights once, then time the library entry against a run that uploads the
// inputs, computes and reads back. Both sides of a row work from the same host operands and write
// to the same host output. The rows share this generator, so their order in main decides the data
// they get.
std::mt19937 g_rng(7);

// Successive calls return different data, so a vector that both sides need is drawn once and
// shared.
std::vector<float> random_floats(size_t n, float scale) { return vxg_bench::random_floats(g_rng, n, 0.0f, scale); }

using vxg_bench::BareGraph;

// Four query heads share one key/value head, 32 / 8. A query row is 32 * 64 = 2048 floats and a
// key or value row 8 * 64 = 512.
constexpr int kHeads = 32, kKvHeads = 8, kHeadDim = 64;

// One query at position 511 of a 1024-row F16 cache, head-major [head_dim, rows, kv heads].
void flash_attn_decode_row(int backend, int pairs) {
    constexpr int kRows = 1024, kPos = 511;
    const float scale = 1.0f / std::sqrt(float(kHeadDim));
    const size_t cache_values = size_t(kHeadDim) * kRows * kKvHeads;
    std::vector<uint16_t> kc(cache_values), vc(cache_values);
    // A repeating ramp from -0.5 to about 0.49 fills both caches, 64 * 1024 * 8 = 524288 values
    // each.
    for (size_t i = 0; i < cache_values; ++i) kc[i] = vc[i] = ggml_fp32_to_fp16(float(i % 97) / 97.0f - 0.5f);
    const std::vector<float> q = random_floats(size_t(kHeads) * kHeadDim, 1.0f);
    const std::vector<float> kn = random_floats(size_t(kKvHeads) * kHeadDim, 1.0f), vn = kn;
    std::vector<float> out(q.size());

    BareGraph bare;
    ggml_context* c = bare.ctx();
    // ggml lists the fastest-varying dimension first, so host data laid out as [heads][head_dim]
    // becomes [head_dim, 1, heads].
    ggml_tensor* qt = ggml_new_tensor_3d(c, GGML_TYPE_F32, kHeadDim, 1, kHeads);
    ggml_tensor* knt = ggml_new_tensor_3d(c, GGML_TYPE_F32, kHeadDim, 1, kKvHeads);
    ggml_tensor* vnt = ggml_new_tensor_3d(c, GGML_TYPE_F32, kHeadDim, 1, kKvHeads);
    ggml_tensor* kct = ggml_new_tensor_3d(c, GGML_TYPE_F16, kHeadDim, kRows, kKvHeads);
    ggml_tensor* vct = ggml_new_tensor_3d(c, GGML_TYPE_F16, kHeadDim, kRows, kKvHeads);
    // The slot for the new row in every kv head. A row of 64 F16 values is 128 bytes, so the view
    // starts at 511 * 128 = 65408 and steps a full 1024-row head, 131072 bytes, between heads.
    auto row_view = [&](ggml_tensor* cache) {
        return ggml_view_3d(c, cache, kHeadDim, 1, kKvHeads, cache->nb[1], cache->nb[2], size_t(kPos) * cache->nb[1]);
    };
    // Rows 0 to kPos inclusive, 512 keys, so the query also attends to the row written in this
    // step. The strides stay those of the full cache.
    auto window = [&](ggml_tensor* cache) {
        return ggml_view_3d(c, cache, kHeadDim, kPos + 1, kKvHeads, cache->nb[1], cache->nb[2], 0);
    };
    // The copy also converts the new F32 row to the cache's F16.
    ggml_tensor* kw = ggml_cpy(c, knt, row_view(kct));
    ggml_tensor* vw = ggml_cpy(c, vnt, row_view(vct));
    ggml_tensor* o = ggml_flash_attn_ext(c, qt, window(kct), window(vct), nullptr, scale, 0.0f, 0.0f);
    // The copies are outputs because nothing else in the graph uses them. The windows view the
    // cache and not the copies, so no graph edge puts the writes before the attention; keep kw and
    // vw ahead of o.
    bare.finish({kw, vw, o});
    // The caches are loaded once. A run rewrites row 511 with the same values, so repeated runs do
    // the same work.
    BareGraph::set(kct, kc.data());
    BareGraph::set(vct, vc.data());
    // Page-aligned caches, which the CPU device reads and writes in place; elsewhere the
    // written cache would be copied in and out on every call.
    vxg_bench::AlignedBytes ka(kc.data(), kc.size() * 2), va(vc.data(), vc.size() * 2);

    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        pairs,
        [&] {
            return VXGgml_FlashAttnDecodeF32(q.data(), kn.data(), vn.data(), ka.data(), va.data(), out.data(), kHeads,
                                             kKvHeads, kHeadDim, kRows, kPos, scale, GGML_TYPE_F16) == 1;
        },
        [&] {
            BareGraph::set(qt, q.data()), BareGraph::set(knt, kn.data()), BareGraph::set(vnt, vn.data());
            if (!bare.compute()) return false;
            // ggml returns attention as [head_dim, heads, rows]; with one row its floats already
            // lie in the order of out.
            BareGraph::get(o, out.data());
            return true;
        });
    vxg_bench::print_row("VXGgml_FlashAttnDecodeF32 512 keys", backend, t, "32/8 heads of 64, F16 cache");
}

// Four sequences of 512 keys, one query row each, over 16-row blocks of an F32 cache
// [blocks][16][kv heads][head_dim]; sequence i owns blocks 32 i .. 32 i + 31, so the bare
// graph reads each one as a strided view.
void paged_attention_row(int backend, int pairs) {
    // 512 / 16 = 32 blocks per sequence, 128 in all. kLen must stay a multiple of kBlock, or the
    // division would drop the last keys.
    constexpr int kSeqs = 4, kLen = 512, kBlock = 16, kBlocksPerSeq = kLen / kBlock, kBlocks = kSeqs * kBlocksPerSeq;
    const float scale = 1.0f / std::sqrt(float(kHeadDim));
    const size_t cache_values = size_t(kBlocks) * kBlock * kKvHeads * kHeadDim;
    const std::vector<float> kc = random_floats(cache_values, 1.0f), vc = random_floats(cache_values, 1.0f);
    const std::vector<float> q = random_floats(size_t(kSeqs) * kHeads * kHeadDim, 1.0f);
    std::vector<float> out(q.size());
    // Each sequence has 512 keys and its query sits at the last one, position 511.
    std::vector<int32_t> starts(kSeqs + 1), lens(kSeqs, kLen), positions(kSeqs, kLen - 1), tables(kBlocks),
        offsets(kSeqs);
    // Boundaries, hence one more entry than there are sequences: 0, 1, 2, 3, 4 gives sequence i
    // the single query row i.
    for (int i = 0; i <= kSeqs; ++i) starts[size_t(i)] = i;
    // The identity table keeps a sequence's blocks adjacent in memory. The strided views of the
    // bare graph depend on that; a shuffled table would make them read other keys than the entry
    // does.
    for (int i = 0; i < kBlocks; ++i) tables[size_t(i)] = i;
    // Where each sequence's blocks begin in the table: 0, 32, 64, 96.
    for (int i = 0; i < kSeqs; ++i) offsets[size_t(i)] = i * kBlocksPerSeq;

    BareGraph bare;
    ggml_context* c = bare.ctx();
    // Blocks and the rows in them merge into one outer dimension of 128 * 16 = 2048 rows, as
    // consecutive blocks are contiguous.
    ggml_tensor* kct = ggml_new_tensor_3d(c, GGML_TYPE_F32, kHeadDim, kKvHeads, int64_t(kBlocks) * kBlock);
    ggml_tensor* vct = ggml_new_tensor_3d(c, GGML_TYPE_F32, kHeadDim, kKvHeads, int64_t(kBlocks) * kBlock);
    ggml_tensor* qt = ggml_new_tensor_3d(c, GGML_TYPE_F32, kHeadDim, kHeads, kSeqs);
    std::vector<ggml_tensor*> outs;
    for (int s = 0; s < kSeqs; ++s) {
        // Swapping nb[1] and nb[2] makes the rows the second dimension, as attention expects,
        // without moving data. A cache row is 8 * 64 * 4 = 2048 bytes, so sequence 1 starts at 512
        // * 2048 = 1048576.
        auto keys = [&](ggml_tensor* cache) {
            // [head_dim, keys, kv heads] over the sequence's rows
            return ggml_view_3d(c, cache, kHeadDim, kLen, kKvHeads, cache->nb[2], cache->nb[1],
                                size_t(s) * kLen * cache->nb[2]);
        };
        ggml_tensor* qs = ggml_view_3d(c, qt, kHeadDim, 1, kHeads, qt->nb[2], qt->nb[1], size_t(s) * qt->nb[2]);
        // One attention per sequence keeps a query to its own 512 keys, so no mask is needed.
        outs.push_back(ggml_flash_attn_ext(c, qs, keys(kct), keys(vct), nullptr, scale, 0.0f, 0.0f));
    }
    // The outputs are listed by hand, so this list has to change along with kSeqs.
    bare.finish({outs[0], outs[1], outs[2], outs[3]});
    BareGraph::set(kct, kc.data());
    BareGraph::set(vct, vc.data());
    vxg_bench::AlignedBytes ka(kc.data(), kc.size() * 4), va(vc.data(), vc.size() * 4);

    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        pairs,
        [&] {
            return VXGgml_PagedAttentionForward(q.data(), static_cast<const float*>(ka.data()),
                                                static_cast<const float*>(va.data()), out.data(), starts.data(),
                                                lens.data(), positions.data(), tables.data(), scale, offsets.data(),
                                                kSeqs, kBlocks, kHeads, kKvHeads, kHeadDim, kBlock, 0) == 1;
        },
        [&] {
            BareGraph::set(qt, q.data());
            if (!bare.compute()) return false;
            const size_t per = size_t(kHeads) * kHeadDim;
            // The results are separate tensors, gathered into one array at 2048 floats apiece:
            // sequence 2 lands at float 4096.
            for (int s = 0; s < kSeqs; ++s)
                ggml_backend_tensor_get(outs[size_t(s)], out.data() + size_t(s) * per, 0, per * sizeof(float));
            return true;
        });
    vxg_bench::print_row("VXGgml_PagedAttentionForward 4x512 keys", backend, t, "one query row per sequence");
}

// residual += down . swiglu(gate_up . (rms_norm(x) * g)), one row, Q8_0 weights.
void fused_swiglu_row(int backend, int pairs) {
    // Both widths are multiples of 32, the Q8_0 block size, so rows hold whole blocks.
    constexpr int64_t kHidden = 2048, kFfn = 5632;
    constexpr ggml_type kType = GGML_TYPE_Q8_0;
    const float eps = 1e-5f;
    // Gate and up are stacked in one matrix of 2 * 5632 = 11264 rows, so a single product yields
    // both halves.
    const std::vector<uint8_t> gu = vxg_bench::random_weight(g_rng, kType, kHidden, 2 * kFfn, 0.02f);
    const std::vector<uint8_t> dn = vxg_bench::random_weight(g_rng, kType, kFfn, kHidden, 0.02f);
    vxg_bench::AlignedBytes gate_up(gu.data(), gu.size()), down(dn.data(), dn.size());
    const std::vector<float> x = random_floats(kHidden, 1.0f), g = random_floats(kHidden, 1.0f);
    // Input and output of both sides, and not reset between runs: each run adds to what the one
    // before it left, whichever side that was.
    std::vector<float> residual(kHidden, 0.0f);

    BareGraph bare;
    ggml_context* c = bare.ctx();
    ggml_tensor* xt = ggml_new_tensor_2d(c, GGML_TYPE_F32, kHidden, 1);
    ggml_tensor* rt = ggml_new_tensor_2d(c, GGML_TYPE_F32, kHidden, 1);
    ggml_tensor* gt = ggml_new_tensor_1d(c, GGML_TYPE_F32, kHidden);
    ggml_tensor* gut = ggml_new_tensor_2d(c, kType, kHidden, 2 * kFfn);
    ggml_tensor* dnt = ggml_new_tensor_2d(c, kType, kFfn, kHidden);
    // The input is normalized first and then scaled by g, which is applied here as a separate
    // factor.
    ggml_tensor* h = ggml_mul_mat(c, gut, ggml_mul(c, ggml_rms_norm(c, xt, eps), gt));
    ggml_tensor* gate = ggml_view_2d(c, h, kFfn, 1, h->nb[1], 0);
    // The up half starts after 5632 floats, at byte 22528. The gate half comes first and is the
    // one passed through SiLU, so swapping the views would change the result.
    ggml_tensor* up = ggml_view_2d(c, h, kFfn, 1, h->nb[1], size_t(kFfn) * sizeof(float));
    ggml_tensor* y = ggml_add(c, rt, ggml_mul_mat(c, dnt, ggml_swiglu_split(c, gate, up)));
    bare.finish({y});
    BareGraph::set(gut, gate_up.data());
    BareGraph::set(dnt, down.data());

    VXGgmlTensorView2DDesc rd{residual.data(), 1, int32_t(kHidden), int32_t(kHidden), 1, kHidden * 4};
    // The descriptor takes a mutable pointer, hence the const_cast; x is the source operand of the
    // call.
    VXGgmlTensorView2DDesc xd{const_cast<float*>(x.data()), 1, int32_t(kHidden), int32_t(kHidden), 1, kHidden * 4};
    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        pairs,
        [&] {
            return VXGgml_FusedFFNSwiGLUQuantF32(&rd, &xd, g.data(), int(kHidden), gate_up.data(), kType, kHidden,
                                                 2 * kFfn, eps, gate_up.size(), down.data(), kType, kFfn, kHidden,
                                                 down.size(), kFfn, 1, nullptr) == 1;
        },
        [&] {
            // The residual has to be uploaded each time because the library call changes the host
            // copy in between. The weights stay in the graph.
            BareGraph::set(xt, x.data()), BareGraph::set(rt, residual.data()), BareGraph::set(gt, g.data());
            if (!bare.compute()) return false;
            BareGraph::get(y, residual.data());
            return true;
        });
    vxg_bench::print_row("VXGgml_FusedFFNSwiGLUQuantF32 2048x5632", backend, t, "one row, Q8_0 weights");
}

}  // namespace

int main(int argc, char** argv) {
    const int backend = argc > 1 ? std::atoi(argv[1]) : 2;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 50;
    // The graphs and entries below need a backend, so this comes before any row.
    if (!vxg::ensure_backend(backend)) {
        std::fprintf(stderr, "no backend of type %d: %s\n", backend, VXGgml_GetLastError());
        return 1;
    }
    flash_attn_decode_row(backend, pairs);
    paged_attention_row(backend, pairs);
    fused_swiglu_row(backend, pairs);
    return 0;
}
