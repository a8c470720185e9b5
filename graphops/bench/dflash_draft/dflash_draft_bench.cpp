// One DFlash draft block of a small draft model (argmax head) through the library, whose
// graph is kept and replayed, against the same graph built once and driven by hand
// (inputs up, compute, outputs down), the two interleaved block by block.
// Usage: graphops_bench_dflash_draft [backend type: 1 Metal (default), 2 CPU] [blocks]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/support/bench_data.h"
#include "bench/support/paired_timing.h"
#include "ggml-backend.h"
#include "graphops.h"
#include "runners/dflash/dflash_binder.h"
#include "runners/dflash/dflash_draft_graph.h"
#include "runtime/core/backend.h"
#include "runtime/core/handles.h"
#include "runtime/graph/compute.h"

namespace {

// Sixteen query heads of 64 make 1024, the same as kEmbd, while four key/value heads give 256, so
// four query heads share each key/value head.
constexpr int kLayers = 2, kEmbd = 1024, kHeadDim = 64, kHeads = 16, kKvHeads = 4, kFf = 2816;
constexpr int kVocab = 8192, kCtx = 512, kBlock = 16;

// The fixed seed repeats the same data from run to run. It must stay above g_store, which takes a
// reference to it while globals are initialised in order of declaration.
std::mt19937 g_rng(5);
// Page-aligned, as a mapped model file is: the CPU device reads such weights and caches in
// place, where it copies what sits off its alignment into every call.
vxg_bench::HostStore g_store(g_rng);

// A borrowed pointer into g_store with its shape: ne0 is the length of a row and ne1 the number of
// rows. A 1024 by 256 matrix is 1048576 bytes.
struct Weight {
    const float* v;
    int64_t ne0, ne1;
    size_t bytes() const { return size_t(ne0 * ne1) * sizeof(float); }
};

Weight weight(int64_t ne0, int64_t ne1, float scale) { return {g_store.floats(ne0 * ne1, 0.0f, scale), ne0, ne1}; }

const float* floats(int64_t n, float base, float scale) { return g_store.floats(n, base, scale); }

// Per-layer tuple arrays of a list of weights.
struct Tuple {
    // Five parallel arrays, one entry a layer, so index l must mean the same layer in each of
    // them.
    std::vector<const void*> ptr;
    std::vector<int> type;
    std::vector<int64_t> ne0, ne1;
    std::vector<uint64_t> bytes;
    explicit Tuple(const std::vector<Weight>& ws) {
        for (const Weight& w : ws) {
            ptr.push_back(w.v);
            // Type 0 is GGML_TYPE_F32, which agrees with the sizeof(float) in Weight::bytes().
            type.push_back(0);
            ne0.push_back(w.ne0);
            ne1.push_back(w.ne1);
            bytes.push_back(w.bytes());
        }
    }
    // The result points into this object's vectors, so the Tuple has to outlive it and must not
    // grow afterwards.
    vxg::LayerMatrix matrix() const { return {ptr.data(), type.data(), ne0.data(), ne1.data(), bytes.data()}; }
};


}  // namespace

int main(int argc, char** argv) {
    const int backend = argc > 1 ? std::atoi(argv[1]) : 1;
    // atoi yields 0 for text that is not a number, and max turns that or a negative count into one
    // block.
    const int blocks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
    if (!vxg::ensure_backend(backend)) {
        std::printf("no backend: %s\n", VXGgml_GetLastError());
        return 1;
    }
    std::vector<Weight> wq, wk, wv, wo, gate, up, down;
    std::vector<const float*> an, fn, qnp, knp;
    std::vector<void*> kcp, vcp;
    for (int l = 0; l < kLayers; ++l) {
        wq.push_back(weight(kEmbd, kHeads * kHeadDim, 0.03f));
        wk.push_back(weight(kEmbd, kKvHeads * kHeadDim, 0.03f));
        wv.push_back(weight(kEmbd, kKvHeads * kHeadDim, 0.03f));
        wo.push_back(weight(kHeads * kHeadDim, kEmbd, 0.03f));
        gate.push_back(weight(kEmbd, kFf, 0.03f));
        up.push_back(weight(kEmbd, kFf, 0.03f));
        down.push_back(weight(kFf, kEmbd, 0.02f));
        an.push_back(floats(kEmbd, 1.0f, 0.1f));
        fn.push_back(floats(kEmbd, 1.0f, 0.1f));
        qnp.push_back(floats(kHeadDim, 1.0f, 0.1f));
        knp.push_back(floats(kHeadDim, 1.0f, 0.1f));
        // Each cache holds 64 * 512 * 4 = 131072 floats, or 524288 bytes a layer. The pointer
        // stored is the one keep() returns, because rows is destroyed at the end of each pass.
        for (std::vector<void*>* cache : {&kcp, &vcp}) {
            const std::vector<float> rows = vxg_bench::random_floats(g_rng, size_t(kHeadDim) * kCtx * kKvHeads, 0.0f, 1.0f);
            cache->push_back(g_store.keep(rows.data(), rows.size() * sizeof(float)));
        }
    }
    const Weight tok = weight(kEmbd, kVocab, 1.0f), head = weight(kEmbd, kVocab, 0.03f);
    const float* out_norm = floats(kEmbd, 1.0f, 0.1f);
    // Built only once the per-layer lists are complete, and named so that the pointers taken by
    // matrix() below stay valid for the whole run.
    const Tuple twq(wq), twk(wk), twv(wv), two(wo), tg(gate), tu(up), td(down);
    std::vector<int32_t> ctx_pos(kCtx), tokens(kBlock, 7), positions(kBlock), ids(kBlock);
    std::vector<float> probs(kBlock);
    // Rows 0 to 447 carry their own index as position and the last 64 carry -1. The block then
    // takes positions 448 to 463, directly after the last numbered context row.
    for (int j = 0; j < kCtx; ++j) ctx_pos[size_t(j)] = j < kCtx - 64 ? j : -1;
    for (int i = 0; i < kBlock; ++i) positions[size_t(i)] = kCtx - 64 + i;

    // The initialiser is positional, so its order must follow the fields of DraftArgs. The
    // pointers in it refer to the vectors above, which must not be resized from here on; a change
    // to tokens is seen through a.tokens.
    const vxg_dflash::DraftArgs a{
        tokens.data(), kBlock, positions.data(), kLayers, kEmbd, kHeadDim, kHeads, kKvHeads, 1e-6f, 1e6f, 1.0f,
        0.125f, 1.0f, 0.0f, kCtx, ctx_pos.data(), 0, an.data(), twq.matrix(), twk.matrix(), twv.matrix(),
        qnp.data(), knp.data(), two.matrix(), fn.data(), tg.matrix(), tu.matrix(), td.matrix(), kcp.data(),
        vcp.data(), 0, out_norm,
        {tok.v, 0, kEmbd, kVocab, tok.bytes()}, {head.v, 0, kEmbd, kVocab, head.bytes()},
        kVocab, ids.data(), probs.data(), 0, 0, 0, nullptr, {}, nullptr, {}, 0, 0, {}, {}, {}, nullptr, nullptr};

    // Both callbacks advance the same tokens[0], so successive runs differ: the first uses 8, the
    // next 9. The modulo keeps the id inside the 8192 rows of the token table.
    auto library = [&] {
        tokens[0] = (tokens[0] + 1) % kVocab;
        return VXGgml_DFlashDraftBlock(
                   a.tokens, a.n_block, a.positions, a.n_layers, a.n_embd, a.head_dim, a.n_heads, a.n_kv_heads, a.eps,
                   a.freq_base, a.freq_scale, a.attn_scale, a.logit_scale, a.logit_softcap, a.ctx_rows,
                   a.ctx_positions, a.sliding_window, a.attn_norm, a.wq.ptr, a.wq.type, a.wq.ne0, a.wq.ne1,
                   a.wq.bytes, a.wk.ptr, a.wk.type, a.wk.ne0, a.wk.ne1, a.wk.bytes, a.wv.ptr, a.wv.type, a.wv.ne0,
                   a.wv.ne1, a.wv.bytes, a.q_norm, a.k_norm, a.wo.ptr, a.wo.type, a.wo.ne0, a.wo.ne1, a.wo.bytes,
                   a.ffn_norm, a.ffn_gate.ptr, a.ffn_gate.type, a.ffn_gate.ne0, a.ffn_gate.ne1, a.ffn_gate.bytes,
                   a.ffn_up.ptr, a.ffn_up.type, a.ffn_up.ne0, a.ffn_up.ne1, a.ffn_up.bytes, a.ffn_down.ptr,
                   a.ffn_down.type, a.ffn_down.ne0, a.ffn_down.ne1, a.ffn_down.bytes, a.k_cache, a.v_cache,
                   a.kv_type, a.output_norm, a.tok_embd.ptr, 0, kEmbd, kVocab, a.tok_embd.bytes, a.lm_head.ptr, 0,
                   kEmbd, kVocab, a.lm_head.bytes, kVocab, ids.data(), probs.data(), 0, 0, 0, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                   nullptr, 0, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr) == 1;
    };

    // The bare graph: the same builder, bound and allocated once.
    vxg::ContextHandle ctx(ggml_init({size_t(64) << 20, nullptr, true}));
    vxg_dflash::DfBinder binder;
    vxg_dflash::DraftGraph g;
    // The context was created without data memory, so this only describes tensors, and fills
    // binder with the host data to bind and g with the tensors used below.
    vxg_dflash::build_draft_graph(ctx.get(), a, binder, g);
    vxg::BufferHandle buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), vxg::active_backend()));
    // Uploads need tensors that already have memory, hence allocation first; the short circuit
    // skips them when there is no buffer.
    if (!buffer || !vxg::perform_host_uploads(binder.bc)) {
        std::printf("bare graph: allocation failed\n");
        return 1;
    }
    // Written once, outside the timed callback: the mask is computed from a, and neither the
    // context positions nor the block's positions change between runs. Its elements are two bytes
    // wide, hence the factor 2.
    const std::vector<uint16_t> mask = vxg_dflash::df_draft_mask(a);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * 2);
    auto bare = [&] {
        tokens[0] = (tokens[0] + 1) % kVocab;
        ggml_backend_tensor_set(g.tokens, tokens.data(), 0, tokens.size() * 4);
        ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * 4);
        // A failed compute returns before the reads below, so stale outputs are not taken for a
        // result.
        if (vxg::graph_compute_checked(vxg::active_backend(), g.graph) != GGML_STATUS_SUCCESS) return false;
        // Both outputs hold 16 four-byte values, and they land in the same ids and probs that the
        // library call fills. Reading them back belongs to the bare side's work, as the library
        // also delivers its results to host memory.
        ggml_backend_tensor_get(g.outputs[0], ids.data(), 0, ids.size() * 4);
        ggml_backend_tensor_get(g.outputs[1], probs.data(), 0, probs.size() * 4);
        return true;
    };
    vxg_bench::print_header();
    vxg_bench::print_row("DFlash draft block, 16 rows over 512 context rows", backend,
                         vxg_bench::time_pairs(blocks, library, bare));
    // g_store is a global and is destroyed after main returns, so this reset runs while the
    // weights and caches given to the library still exist.
    VXGgml_DFlashResetCaches();
    return 0;
}
