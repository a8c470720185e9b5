// Dense Gemma 4 verification: N candidate rows through the whole model in one transient
// graph, or (tensor-parallel degree 2 or more) the rank's plan kept for the driver.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "graphops/gemma4.h"
#include "runners/gemma4/gemma4_decode_check.h"
#include "runners/gemma4/gemma4_verify_graph.h"
#include "runners/gemma4/gemma4_verify_tp_pending.h"
#include "runners/shared/graph_context.h"
#include "runners/shared/model_arg_check.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/env_settings.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/reuse_buffers.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_setup.h"

namespace vxg_gemma4 {

namespace {

// 32 MiB, given to graph_context_bytes together with the node count estimated from padded rows,
// tile and layers.
constexpr uint64_t kContextBytes = 33554432;
// Names this entry point in the refusals of both argument checks, the decode's and the one here,
// so a message reads "Gemma4 model verify: position past the largest position."
constexpr const char* kLabel = "Gemma4 model verify";

// The variable is read once, on the first call, and the answer holds for the life of the process.
// Only the first character counts, so "1" and "10" both turn profiling on, while unset or empty
// leaves it off.
bool native_profile() {
    static const bool on = [] {
        const auto v = vxg::env_value("VX_GMTP_NATIVE_PROFILE");
        return v && !v->empty() && (*v)[0] == '1';
    }();
    return on;
}

// Read on every call: a value beginning with "0" turns reuse off.
bool reuse_kv() {
    // Unset and empty both keep reuse on. Nothing is cached here, so a process may switch the
    // setting between two calls.
    const auto v = vxg::env_value("VX_GMTP_REUSE_KV");
    return !(v && !v->empty() && (*v)[0] == '0');
}

using Clock = std::chrono::steady_clock;
double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Refusals beyond the decode's: the rows' tokens and the cache rows they reach.
std::string verify_refusal(const Gemma4VerifyArgs& va) {
    // The rows (padded as the graph pads them) take positions up to the int32 top; nothing rounds them.
    const int rows = verify_graph_rows(va.n_rows, vxg::g_backend_type.load());
    // The third argument is the largest first position allowed. With 3 rows it is 2147483647 - 3 +
    // 1 = 2147483645, which puts the last row exactly on the int32 top. The sum is done in int64,
    // and the padded row count is used because padding rows take positions too.
    std::string r = gemma4_decode_refusal(va.d, kLabel, int64_t(INT32_MAX) - rows + 1);
    if (!r.empty()) return r;
    vxg::ModelArgCheck c(kLabel);
    const Gemma4DecodeArgs& a = va.d;
    for (int l = 0; l < a.n_layers; ++l) {
        // The decode's refusal must run before this loop: s indexes the per-layer arrays below
        // with no range check of its own.
        const int s = a.kv_sources[l];
        if (s == l) continue;
        const std::string at = "layer " + std::to_string(l);
        // Sharing goes one level deep: a source has to own its caches, so layer 4 may read layer 0
        // but not layer 2 if layer 2 itself reads layer 0. The || stops at the first failed
        // requirement, and its message is the one returned.
        if (!c.require(a.kv_sources[s] == s, at + " reads the caches of layer " + std::to_string(s) +
                                                 ", which reads another layer's.") ||
            !c.require(a.n_kv_heads[l] == a.n_kv_heads[s],
                       at + " key/value heads differ from the layer whose caches it reads."))
            return c.refusal();
    }
    // Each real row brings its own token id, checked against the row count of the embedding table.
    // Padding rows have no entry in tokens, so the loop ends at n_rows.
    if (va.token_mode())
        for (int j = 0; j < va.n_rows; ++j)
            if (!c.token("per-layer input token", va.tokens[j], va.d.ple_tok_embd.ne1)) return c.refusal();
    return c.refusal();
}

// Moves everything the plan needs into the active rank's record, then publishes the plan's
// address. Returns 1 when the record has taken ownership. On 0 the handles are still the caller's
// and are released when verify returns.
int hand_over_plan(const Gemma4VerifyArgs& va, vxg::PooledContextHandle& pooled, vxg::BufferHandle& buffer,
                   vxg::HostBindContext& bc, G4VerifyGraph& g) {
    G4VerifyTpPending& rec = g_g4_verify_tp_pending[vxg::g_active_rank];
    rec.plan.graph = g.graph;
    rec.plan.boundary = g.boundary;
    // Segmenting comes before any move, so a failure only has to empty the record, and the out
    // pointer keeps the null that verify stored in it.
    if (!vxg::tp_plan_segments(rec.plan, g.boundary)) {
        rec.reset();
        return 0;
    }
    // Only rank 0 gets a host destination, so the hidden rows reach the caller's memory once. The
    // size covers the real rows without padding: 3 rows of width 256 are 3 * 256 * 4 = 3072 bytes.
    if (vxg::g_active_rank == 0) {
        rec.plan.output_tensor = g.hidden_out;
        rec.plan.output_host = va.d.hidden;
        rec.plan.output_bytes = size_t(va.n_rows) * size_t(va.d.n_embd) * sizeof(float);
    }
    // The graph's tensors live in this context and these buffers, so the record must hold them for
    // as long as the plan can be executed. The bound buffers are appended, which relies on verify
    // having reset the record at the start of the call.
    rec.ctx = std::move(pooled);
    rec.buffer = std::move(buffer);
    for (vxg::BufferHandle& b : bc.buffers) rec.buffers.push_back(std::move(b));
    *va.d.tp_plan_out = &rec.plan;
    return vxg::succeed();
}

// Checks the arguments, builds the graph, binds host data, allocates, uploads, then either
// computes and downloads or hands the plan over. The order is fixed: tensors have no storage until
// allocation, so uploads and inputs must follow it. A return of 0 comes with or without a new
// error message, depending on the step.
int verify(const Gemma4VerifyArgs& va) {
    const Clock::time_point t_start = Clock::now();
    // Must precede the reading of g_backend_type, which decides how the rows are padded.
    if (!vxg::ensure_backend()) return 0;
    const Gemma4DecodeArgs& a = va.d;
    const bool plan_mode = gemma4_plan_mode(a.tp_degree, a.tp_plan_out);
    // The old plan is dropped before any check, so a call that fails later leaves a null out
    // pointer and no stale record for this rank. A computing call skips this block and keeps the
    // rank's pending plan.
    if (plan_mode) {
        *a.tp_plan_out = nullptr;
        g_g4_verify_tp_pending[vxg::g_active_rank].reset();
    }
    // A plan delivers hidden states only, so the head is folded in just when this call computes
    // the graph itself.
    const bool fold = !plan_mode && a.head_in_graph();
    const int N = va.n_rows;
    // One row is not an error: the call returns 0 and sets no message here.
    if (N < 2) return 0;
    const bool profile = native_profile() && N <= 16 && !plan_mode;
    const int type = vxg::g_backend_type.load();
    // Callers rely on a silent 0 for a global cache too short for the rows.
    if (a.n_layers > 0 && a.kv_rows && a.swa_layers && a.kv_sources)
        for (int l = 0; l < a.n_layers; ++l) {
            // This runs ahead of verify_refusal, so the source index is range-checked here and a
            // bad one is left for the refusal to report. Ring layers are passed over because their
            // rows wrap. For a global cache of 31 rows at position 28 with 4 rows, 31 < 32 and the
            // call returns 0.
            const int s = a.kv_sources[l];
            if (s >= 0 && s < a.n_layers && a.swa_layers[s] == 0 && int64_t(a.kv_rows[s]) < int64_t(a.position) + N)
                return 0;
        }
    const std::string refusal = verify_refusal(va);
    if (!refusal.empty()) return vxg::fail(refusal);
    const std::vector<LayerGeometry> geo = layer_geometry(
        {a.n_layers, a.head_dims, a.n_kv_heads, a.kv_rows, a.swa_layers, a.kv_sources, a.n_heads, a.position, 1});

    vxg::PooledContextHandle pooled;
    // Sized for the padded row count, since padding rows add to the graph like real ones.
    const uint64_t bytes =
        vxg::graph_context_bytes(verify_graph_nodes(verify_graph_rows(N, type), verify_swa_tile(), a.n_layers),
                                 kContextBytes);
    if (!pooled.init(bytes)) return vxg::fail("Failed to create ggml context for Gemma4 model verify.");
    G4VerifyGraph g;
    g.rows = verify_graph_rows(N, type);
    const VerifyBuild mode{plan_mode, fold, reuse_kv(), type, verify_swa_tile()};
    if (!build_g4_verify_graph(pooled.get(), va, geo, mode, g)) return 0;
    const Clock::time_point t_built = Clock::now();

    // When the graph is computed here, the scope lasts until the return. A plan runs after the
    // return, so its pins are moved into the record further down.
    vxg::CachePinScope pins;
    vxg::HostBindContext bc;
    bind_g4_verify_graph(bc, va, g);
    // A cache held only in call memory would lose the rows the plan's execution writes.
    if (plan_mode && !bc.write_backs.empty())
        return vxg::fail("Gemma4 model verify: tensor-parallel mode needs the caches held by the device.");
    const Clock::time_point t_bound = Clock::now();

    vxg::BufferHandle buffer;
    if (plan_mode) {
        // The plan outlives the call: its tensors must not sit in the rank's reusable
        // buffers, which the rank's next call takes over.
        buffer.reset(ggml_backend_alloc_ctx_tensors(pooled.get(), vxg::active_backend()));
        if (!buffer) return vxg::fail("Failed to allocate backend buffer for Gemma4 model verify.");
    } else if (N <= 16) {
        // Short spans try the reusable buffers first and fall back to a buffer owned by this call.
        // That fallback leaves buffer set, which matters for the barrier at the end. Spans over 16
        // rows go through the graph allocator instead and have no fallback.
        if (!vxg::alloc_ctx_tensors_reuse(pooled.get(), g.graph)) {
            buffer.reset(ggml_backend_alloc_ctx_tensors(pooled.get(), vxg::active_backend()));
            if (!buffer) return vxg::fail("Failed to allocate backend buffer for Gemma4 model verify.");
        }
    } else if (!vxg::alloc_graph_reuse_gallocr(g.graph)) {
        return vxg::fail("Failed to allocate backend buffer for Gemma4 model verify (gallocr).");
    }
    const Clock::time_point t_alloc = Clock::now();

    // The storage may be a buffer that an earlier call used, so the barrier stands before the
    // first write into it.
    vxg::host_read_barrier();
    if (!vxg::perform_host_uploads(bc)) return vxg::fail("Failed to allocate backend buffer for Gemma4 model verify.");
    feed_g4_verify_inputs(va, g);
    const Clock::time_point t_upload = Clock::now();

    if (plan_mode) {
        const int ok = hand_over_plan(va, pooled, buffer, bc, g);
        // Pins are taken only once the record holds the plan. After a failed hand-over they stay
        // with the scope and end with the call.
        if (ok) g_g4_verify_tp_pending[vxg::g_active_rank].pins = pins.take();
        return ok;
    }
    // A failed graph returns before the cache write-back and the downloads, so the caller's hidden
    // and logits arrays are not filled from it.
    if (vxg::graph_compute_profiled(vxg::active_backend(), g.graph, "gemma4 model verify") != GGML_STATUS_SUCCESS)
        return vxg::fail("ggml backend graph execution failed for Gemma4 model verify.");
    // Waits for the device so that its work is timed as compute and not as download.
    if (profile) vxg::synchronize_checked(vxg::active_backend());
    const Clock::time_point t_compute = Clock::now();
    vxg::write_back_call_caches(bc);
    const size_t e = size_t(a.n_embd);
    // Copies N rows, not g.rows, so results of padding rows never reach the caller's array.
    vxg::finalize_compute_with_download(g.hidden_out, a.hidden, size_t(N) * e * sizeof(float));
    if (fold) {
        // The caller's logits array must hold N * n_vocab floats, one full vocabulary row per
        // candidate.
        vxg::finalize_compute_with_download(g.logits_out, a.logits, size_t(N) * size_t(a.n_vocab) * sizeof(float));
        vxg::host_read_barrier();
    }
    // A buffer owned by this call is freed on return, so reads from it have to finish first. When
    // profiling, the barrier also makes the download time complete.
    if (buffer || profile) vxg::host_read_barrier();
    if (profile) {
        const Clock::time_point t_end = Clock::now();
        // Neighbouring phases share a time stamp, so the six add up to the total. Build includes
        // the argument checks, upload includes the barrier before it, and download includes the
        // cache write-back. The rows printed are the real ones, while the node count is that of
        // the padded graph.
        std::fprintf(stderr,
                     "[gemma4 verify phases] rows=%d pos=%d nodes=%d uploads=%zu fold=%d ms: build=%.3f bind=%.3f "
                     "alloc=%.3f upload=%.3f compute=%.3f download=%.3f total=%.3f\n",
                     N, a.position, ggml_graph_n_nodes(g.graph), bc.uploads.size(), fold ? 1 : 0,
                     ms(t_start, t_built), ms(t_built, t_bound), ms(t_bound, t_alloc), ms(t_alloc, t_upload),
                     ms(t_upload, t_compute), ms(t_compute, t_end), ms(t_start, t_end));
    }
    return vxg::succeed();
}

}  // namespace

}  // namespace vxg_gemma4

// Packs the flat C arguments into Gemma4VerifyArgs and runs verify. Returns 1 on success and 0
// otherwise. The hidden array is both input and output: it brings in n_rows rows of n_embd floats
// and receives the results in place.
extern "C" int VXGgml_Gemma4ModelVerify(
    float* hidden, int n_embd, int n_layers, int n_rows, const float* const* attn_norm, const void* const* wq,
    const float* const* attn_q_norm, const float* const* attn_k_norm, const void* const* wo,
    const float* const* attn_post_norm, const float* const* ffn_norm, const void* const* ffn_gate_up,
    const void* const* ffn_down, const float* const* ffn_post_norm, void* const* k_caches, void* const* v_caches,
    const int* head_dims, const int* n_kv_heads, const int* kv_rows, const int* swa_layers, const float* rope_bases,
    const float* layer_scales, const int* wq_type, const int64_t* wq_ne0, const int64_t* wq_ne1,
    const uint64_t* wq_bytes, const int* wo_type, const int64_t* wo_ne0, const int64_t* wo_ne1,
    const uint64_t* wo_bytes, const int* ffn_gate_up_type, const int64_t* ffn_gate_up_ne0,
    const int64_t* ffn_gate_up_ne1, const uint64_t* ffn_gate_up_bytes, const int* ffn_down_type,
    const int64_t* ffn_down_ne0, const int64_t* ffn_down_ne1, const uint64_t* ffn_down_bytes, int n_heads,
    int position, const float* rope_freqs, int n_rope_freqs, const int* n_rots, int kv_type, const void* const* wk,
    const int* wk_type, const int64_t* wk_ne0, const int64_t* wk_ne1, const uint64_t* wk_bytes,
    const void* const* wv, const int* wv_type, const int64_t* wv_ne0, const int64_t* wv_ne1,
    const uint64_t* wv_bytes, const int* kv_sources, const float* ple_inputs, int ple_dim,
    const void* const* ple_gate, const int* ple_gate_type, const int64_t* ple_gate_ne0,
    const int64_t* ple_gate_ne1, const uint64_t* ple_gate_bytes, const void* const* ple_proj,
    const int* ple_proj_type, const int64_t* ple_proj_ne0, const int64_t* ple_proj_ne1,
    const uint64_t* ple_proj_bytes, const float* const* ple_post_norm, const uint8_t* bidir_rows,
    const void* ple_tok_embd, int ple_tok_embd_type, int64_t ple_tok_embd_ne0, int64_t ple_tok_embd_ne1,
    int64_t ple_tok_embd_bytes, const int* tokens, const void* ple_model_proj, int ple_model_proj_type,
    int64_t ple_model_proj_ne0, int64_t ple_model_proj_ne1, int64_t ple_model_proj_bytes,
    const float* ple_proj_norm, int tp_degree, void** tp_plan_out, const void* const* ffn_gate,
    const int* ffn_gate_type, const int64_t* ffn_gate_ne0, const int64_t* ffn_gate_ne1,
    const uint64_t* ffn_gate_bytes, const void* const* ffn_up, const int* ffn_up_type, const int64_t* ffn_up_ne0,
    const int64_t* ffn_up_ne1, const uint64_t* ffn_up_bytes, float* logits, int n_vocab, const void* output,
    int output_type, int64_t output_ne0, int64_t output_ne1, int64_t output_bytes, const float* output_norm,
    float eps, float final_softcap) {
    using vxg_gemma4::LayerMatrix;
    // Every layer reads its own caches unless told otherwise.
    std::vector<int> own;
    if (!kv_sources && n_layers > 0) {
        // Four layers give {0, 1, 2, 3}. The vector is declared outside this block because
        // kv_sources points into it until verify returns.
        for (int l = 0; l < n_layers; ++l) own.push_back(l);
        kv_sources = own.data();
    }
    // All three are needed to look up per-layer inputs from token ids. The result goes into the
    // decode arguments as 0 or -1, and the real ids of the rows travel separately in tokens.
    const bool token_mode = ple_tok_embd && tokens && ple_dim > 0;
    // The fields are filled by position, and many neighbours share a type, so two swapped
    // arguments would still compile. Keep this order in step with the struct declarations.
    const vxg_gemma4::Gemma4VerifyArgs va{
        {hidden, n_embd, n_layers, attn_norm, LayerMatrix{wq, wq_type, wq_ne0, wq_ne1, wq_bytes}, attn_q_norm,
         attn_k_norm, LayerMatrix{wo, wo_type, wo_ne0, wo_ne1, wo_bytes}, attn_post_norm, ffn_norm,
         LayerMatrix{ffn_gate_up, ffn_gate_up_type, ffn_gate_up_ne0, ffn_gate_up_ne1, ffn_gate_up_bytes},
         LayerMatrix{ffn_down, ffn_down_type, ffn_down_ne0, ffn_down_ne1, ffn_down_bytes}, ffn_post_norm, k_caches,
         v_caches, head_dims, n_kv_heads, kv_rows, swa_layers, kv_sources, rope_bases, layer_scales, n_heads,
         position, 1, rope_freqs, n_rope_freqs, n_rots, ple_inputs, ple_dim,
         LayerMatrix{ple_gate, ple_gate_type, ple_gate_ne0, ple_gate_ne1, ple_gate_bytes},
         LayerMatrix{ple_proj, ple_proj_type, ple_proj_ne0, ple_proj_ne1, ple_proj_bytes}, ple_post_norm, kv_type,
         LayerMatrix{wk, wk_type, wk_ne0, wk_ne1, wk_bytes}, LayerMatrix{wv, wv_type, wv_ne0, wv_ne1, wv_bytes},
         logits, n_vocab, {output, output_type, output_ne0, output_ne1, vxg::signed_bytes(output_bytes)}, output_norm,
         {ple_tok_embd, ple_tok_embd_type, ple_tok_embd_ne0, ple_tok_embd_ne1, vxg::signed_bytes(ple_tok_embd_bytes)},
         token_mode ? 0 : -1,
         {ple_model_proj, ple_model_proj_type, ple_model_proj_ne0, ple_model_proj_ne1,
          vxg::signed_bytes(ple_model_proj_bytes)},
         ple_proj_norm, tp_degree, tp_plan_out,
         LayerMatrix{ffn_gate, ffn_gate_type, ffn_gate_ne0, ffn_gate_ne1, ffn_gate_bytes},
         LayerMatrix{ffn_up, ffn_up_type, ffn_up_ne0, ffn_up_ne1, ffn_up_bytes}, eps, final_softcap},
        n_rows,
        bidir_rows,
        tokens};
    // Keeps C++ exceptions from crossing the C boundary: the call then returns the 0 given here.
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Gemma4 model verify."},
                              0, [&] { return vxg_gemma4::verify(va); });
}
