// The multi-token-prediction drafter: a token's embedding joined with the model's last
// hidden streams, one attention layer over the drafter's own device cache, one
// feed-forward block and optionally the head. One executor per model and rank keeps its
// cache and one graph, rebuilt only when the call's shape changes.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "ggml-alloc.h"
#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_binder.h"
#include "runners/qwen4exp/q4e_mtp_check.h"
#include "runners/qwen4exp/q4e_nodes.h"
#include "runners/qwen4exp/q4e_row_kernels.h"
#include "runners/qwen4exp/q4e_stream_mixer.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/handles.h"
#include "runtime/core/last_error.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/memory/cache_pins.h"

using namespace vxg;
using namespace vxg::q4e;

namespace {

// Base budgets for q4e_graph_size; build_graph adds 2 * K to the tensor budget.
constexpr int kGraphNodes = 2048;
constexpr int kGraphTensors = 1024;
// Half-precision negative infinity: sign bit set, exponent all ones, fraction zero. Added to an
// attention score, it gives that column zero weight after softmax.
constexpr uint16_t kF16MinusInfinity = 0xFC00;

// Holds two lifetimes. The key/value cache and its context are made once in create and last until
// deletion, while the graph, its allocator, bindings and pins are replaced together whenever
// graph_fits says no. The records are shallow copies, so each rebuild goes back to the caller's
// weight pointers, which must stay usable while the executor serves forwards.
struct Q4eMtpExecutor {
    VXGgmlQwen4ExpMtpConfig cfg{};
    VXGgmlQwen4ExpAttnArgs attn{};
    VXGgmlQwen4ExpFfnArgs ffn{};
    VXGgmlQwen4ExpHeadArgs head{};
    ContextHandle cache_ctx;
    BufferHandle cache_buffer;
    ggml_tensor *key_cache = nullptr, *value_cache = nullptr;

    // The kept graph and what it was built for.
    ContextHandle ctx;
    ggml_cgraph* graph = nullptr;
    ggml_gallocr_t galloc = nullptr;
    ggml_tensor *embeddings = nullptr, *hidden = nullptr, *mask = nullptr, *positions = nullptr, *rows = nullptr;
    ggml_tensor *out = nullptr, *logits = nullptr;
    std::vector<Q4eCachedBind> cached;
    CachePins pins;
    int T = 0, L = 0;
    bool multi_axis = false, with_logits = false;

    // Set when a forward throws and not cleared afterwards; forward and the KV export both refuse
    // from then on.
    bool failed = false;

    Q4eMtpExecutor() = default;
    Q4eMtpExecutor(const Q4eMtpExecutor&) = delete;
    Q4eMtpExecutor& operator=(const Q4eMtpExecutor&) = delete;
    ~Q4eMtpExecutor() { drop_graph(); }

    // Releases the graph side and leaves the key/value cache alone. The backend must be idle
    // first, which forward and Free ensure by synchronizing. Handles are nulled after release, so
    // a repeated call does nothing harmful, and T = 0 can match no later request because forward
    // demands T of at least 1.
    void drop_graph() {
        if (galloc) ggml_gallocr_free(galloc);
        galloc = nullptr;
        ctx.reset();
        graph = nullptr;
        embeddings = hidden = mask = positions = rows = out = logits = nullptr;
        cached.clear();
        pins.release();
        T = L = 0;
    }

    // T, L and the position kind fix tensor shapes, and the logits flag decides whether the head
    // is in the graph, so a difference in one of them needs a rebuild. So does a cached weight
    // binding that is no longer current.
    bool graph_fits(int t, int l, bool mrope, bool heads) const {
        return graph && T == t && L == l && multi_axis == mrope && with_logits == heads && q4e_bindings_current(cached);
    }
};

[[noreturn]] void refuse(const char* what) { throw std::runtime_error(what); }

// Expects drop_graph to have run. The context holds metadata only; tensor memory comes from the
// graph allocator near the end, and input values are uploaded later by forward.
void build_graph(Q4eMtpExecutor& ex, int T, int L, bool multi_axis, bool with_logits) {
    const VXGgmlQwen4ExpMtpConfig& c = ex.cfg;
    const int64_t H = c.H, n = c.n, nH = n * H;
    // The routed outputs are added one view at a time.
    const Q4eGraphSize size = q4e_graph_size(kGraphNodes, kGraphTensors + 2 * int64_t(c.K));
    if (!size.fits()) refuse("qwen4exp MTP: the graph needs more metadata than one context holds");
    ex.ctx.reset(ggml_init({size_t(size.bytes), nullptr, true}));
    if (!ex.ctx) throw std::bad_alloc();
    ggml_context* ctx = ex.ctx.get();
    ex.embeddings = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T);
    ex.hidden = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nH, T);
    ex.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, L, T);
    ex.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, multi_axis ? 4 * int64_t(T) : T);
    ex.rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T);
    for (ggml_tensor* t : {ex.embeddings, ex.hidden, ex.mask, ex.positions, ex.rows}) ggml_set_input(t);

    Q4eBinder b;
    // Per stream, the normed embedding followed by the normed stream goes through the
    // input projection.
    ggml_tensor* e = ggml_mul(ctx, ggml_rms_norm(ctx, ex.embeddings, c.eps), q4e_vector(ctx, b, c.embedding_norm, H));
    ggml_tensor* hn = ggml_reshape_2d(ctx, q4e_vector(ctx, b, c.hidden_norm, nH), H, n);
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, ggml_reshape_3d(ctx, ex.hidden, H, n, T), c.eps), hn);
    // The embedding is repeated for each of the n streams and joined along the first dimension.
    // With H = 4, n = 2, T = 3 the result is [8, 2, 3], flattened to [8, 6] for the projection,
    // which yields [4, 6], and reshaped to [8, 3].
    ggml_tensor* joined = ggml_concat(ctx, ggml_repeat(ctx, ggml_reshape_3d(ctx, e, H, 1, T), h), h, 0);
    ggml_tensor* wp =
        q4e_weight(ctx, b, c.input_projection, c.input_projection_type, c.input_projection_bytes, 2 * H, H);
    ggml_tensor* x = ggml_reshape_2d(ctx, q4e_mul_mat(ctx, wp, ggml_reshape_2d(ctx, joined, 2 * H, n * T)), nH, T);

    Q4eAttnGeometry g{H, n, c.M, T, c.D, c.Hq, c.Hkv, c.R, L, c.rotary_width, c.rope_base, c.rope_scale,
                      c.attention_scale, c.eps, q4e_flash_attn_ok(ex.attn.cache_type, c.D)};
    g.sections = multi_axis ? c.rotary_sections : nullptr;
    x = q4e_nodes_attn(ctx, b, ex.attn, x, ex.mask, ex.positions, ex.rows, g, nullptr, nullptr, ex.key_cache,
                       ex.value_cache);
    ex.out = q4e_nodes_ffn(ctx, b, ex.ffn, x, H, n, c.M, T, c.E, c.K, c.F, c.S, c.eps);
    // The head also consumes this tensor. Without the output mark the allocator could reuse its
    // memory before forward reads it back.
    ggml_set_output(ex.out);
    ex.logits = nullptr;
    if (with_logits) {
        // The head runs on the last token alone, taken from row T - 1, so its cost does not grow
        // with T.
        ggml_tensor* last = ggml_cont(ctx, ggml_view_2d(ctx, ex.out, nH, 1, ex.out->nb[1], (T - 1) * ex.out->nb[1]));
        ex.logits = q4e_nodes_head(ctx, b, ex.head, last, H, n, c.M, 1, c.eps);
        ggml_set_output(ex.logits);
    }
    ex.graph = ggml_new_graph_custom(ctx, size.nodes, false);
    ggml_build_forward_expand(ex.graph, ex.out);
    if (ex.logits) ggml_build_forward_expand(ex.graph, ex.logits);
    ex.galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(active_backend()));
    // The order matters: bindings are flushed only after the allocator has placed the graph.
    if (!ex.galloc || !ggml_gallocr_alloc_graph(ex.galloc, ex.graph) || !b.flush())
        refuse("qwen4exp MTP graph allocation failed");
    ex.cached = std::move(b.cached);
    // The shape is recorded last, so a build that throws leaves T at 0 and cannot pass for a
    // usable graph.
    ex.T = T;
    ex.L = L;
    ex.multi_axis = multi_axis;
    ex.with_logits = with_logits;
}

int forward(Q4eMtpExecutor* ex, const float* embeddings, const float* hidden, int T, int start, int position,
            const int* multi_axis_positions, float* hidden_out, float* logits_out) {
    // start + T must stay within the R slots of the cache. The cap on T keeps the multi-axis
    // position count inside int32: 4 * 536870911 = 2147483644.
    if (!ex || ex->failed || !embeddings || !hidden || start < 0 || T < 1 || position < 0 ||
        int64_t(start) + T > ex->cfg.R || int64_t(position) + T > INT32_MAX || T > 536870911 ||
        int64_t(T) * ex->cfg.n > INT32_MAX)
        refuse("qwen4exp MTP: invalid forward or failed executor");
    const VXGgmlQwen4ExpMtpConfig& c = ex->cfg;
    const bool multi_axis = multi_axis_positions != nullptr;
    if (multi_axis && std::all_of(c.rotary_sections, c.rotary_sections + 4, [](int32_t s) { return s == 0; }))
        refuse("qwen4exp MTP: multi-axis positions require active rotary sections");
    ActiveRankScope rank(c.device);
    // Returning 0 here, rather than throwing, leaves the executor usable for a later call.
    if (!ensure_backend()) return 0;
    ggml_backend_t backend = active_backend();
    int64_t L = int64_t(start) + T;
    // Rounding up to 256 columns lets successive calls share one graph: start 10 with T = 1 needs
    // 11 columns and gets 256, as does start 11. R caps the result. Without flash attention L is
    // exact, so advancing start forces a rebuild.
    if (q4e_flash_attn_ok(ex->attn.cache_type, c.D)) L = std::min<int64_t>((L + 255) / 256 * 256, c.R);

    CachePinScope pins;
    const bool with_logits = logits_out != nullptr;
    if (!ex->graph_fits(T, static_cast<int>(L), multi_axis, with_logits)) {
        // The old graph may still be in flight.
        synchronize_checked(backend);
        ex->drop_graph();
        build_graph(*ex, T, static_cast<int>(L), multi_axis, with_logits);
        // The pins move to the executor and are held until drop_graph, as long as the graph that
        // needs them.
        ex->pins = pins.take();
    }
    // Slot 0 means a new sequence, so both caches are wiped, including what create uploaded.
    // Continuing from uploaded keys and values takes a start above 0.
    if (start == 0) {
        ggml_backend_tensor_memset(ex->key_cache, 0, 0, ggml_nbytes(ex->key_cache));
        ggml_backend_tensor_memset(ex->value_cache, 0, 0, ggml_nbytes(ex->value_cache));
    }
    std::vector<uint16_t> mask(size_t(L) * T, kF16MinusInfinity);
    // Token i may see the slots before start plus the batch up to itself. With start = 3 and T =
    // 2, row 0 opens 4 columns and row 1 opens 5; the rest, padding included, stay at minus
    // infinity.
    for (int i = 0; i < T; ++i) std::fill_n(mask.begin() + size_t(i) * L, start + i + 1, uint16_t(0));
    std::vector<int32_t> pos(ggml_nelements(ex->positions));
    std::vector<int64_t> rows(T);
    // Positions count from position and cache rows from start, in separate calls, so a token's
    // rotary position need not equal its cache slot.
    q4e_set_attn_indices(pos.data(), int64_t(pos.size()), nullptr, T, position, multi_axis_positions);
    q4e_set_attn_indices(nullptr, 0, rows.data(), T, start, nullptr);
    const int64_t nH = int64_t(c.n) * c.H;
    ggml_backend_tensor_set(ex->embeddings, embeddings, 0, ggml_nbytes(ex->embeddings));
    ggml_backend_tensor_set(ex->hidden, hidden, 0, ggml_nbytes(ex->hidden));
    ggml_backend_tensor_set(ex->mask, mask.data(), 0, ggml_nbytes(ex->mask));
    ggml_backend_tensor_set(ex->positions, pos.data(), 0, ggml_nbytes(ex->positions));
    ggml_backend_tensor_set(ex->rows, rows.data(), 0, ggml_nbytes(ex->rows));
    if (graph_compute_profiled(backend, ex->graph, "qwen4exp MTP") != GGML_STATUS_SUCCESS)
        refuse("qwen4exp MTP: graph execution failed");
    // Only the last token's streams are returned. With T = 3 and nH = 8, that is 32 bytes from
    // offset 64.
    if (hidden_out) ggml_backend_tensor_get(ex->out, hidden_out, size_t(T - 1) * nH * 4, size_t(nH) * 4);
    if (logits_out) ggml_backend_tensor_get(ex->logits, logits_out, 0, size_t(ex->head.vocabulary) * 4);
    return 1;
}

// Checks the records before allocating, then uploads the caller's keys and values into a device
// cache. The unique_ptr cleans up on a throw or early return; on success the raw pointer passes to
// the caller, who returns it through VXGgml_Qwen4ExpMtpFree.
void* create(const VXGgmlQwen4ExpMtpConfig* config, const VXGgmlQwen4ExpAttnArgs* attn,
             const VXGgmlQwen4ExpFfnArgs* ffn, const VXGgmlQwen4ExpHeadArgs* head) {
    clear_last_error();
    q4e_mtp_check(config, attn, ffn, head);
    auto ex = std::make_unique<Q4eMtpExecutor>();
    ex->cfg = *config;
    ex->attn = *attn;
    ex->ffn = *ffn;
    ex->head = *head;
    ActiveRankScope rank(config->device);
    if (!ensure_backend()) return nullptr;
    // q4e_mtp_check has already limited cache_type to 0 and 1, so the other case is F32.
    const ggml_type ct = attn->cache_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ex->cache_ctx.reset(ggml_init({2 * ggml_tensor_overhead(), nullptr, true}));
    if (!ex->cache_ctx) throw std::bad_alloc();
    ex->key_cache = ggml_new_tensor_3d(ex->cache_ctx.get(), ct, config->D, config->R, config->Hkv);
    ex->value_cache = ggml_new_tensor_3d(ex->cache_ctx.get(), ct, config->D, config->R, config->Hkv);
    ex->cache_buffer.reset(ggml_backend_alloc_ctx_tensors(ex->cache_ctx.get(), active_backend()));
    if (!ex->cache_buffer) throw std::bad_alloc();
    // cache_bytes was checked to equal D * R * Hkv elements, exactly this tensor's size.
    ggml_backend_tensor_set(ex->key_cache, attn->key_cache, 0, attn->cache_bytes);
    ggml_backend_tensor_set(ex->value_cache, attn->value_cache, 0, attn->cache_bytes);
    return ex.release();
}

}  // namespace

extern "C" void* VXGgml_Qwen4ExpMtpCreate(const VXGgmlQwen4ExpMtpConfig* config, const VXGgmlQwen4ExpAttnArgs* attn,
                                          const VXGgmlQwen4ExpFfnArgs* ffn, const VXGgmlQwen4ExpHeadArgs* head) {
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "qwen4exp MTP: creation failed"},
                         static_cast<void*>(nullptr), [&] { return create(config, attn, ffn, head); });
}

// An exception from forward retires the executor, even one raised for a refused argument.
extern "C" int VXGgml_Qwen4ExpMtpForward(void* executor, const float* embeddings, const float* hidden, int T, int start,
                                         int position, const int* multi_axis_positions, float* hidden_out,
                                         float* logits_out) {
    auto* ex = static_cast<Q4eMtpExecutor*>(executor);
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "qwen4exp MTP: forward failed"}, 0, [&]() -> int {
        clear_last_error();
        try {
            return forward(ex, embeddings, hidden, T, start, position, multi_axis_positions, hidden_out, logits_out);
        } catch (...) {
            // Its cache may be half written: the executor serves no more forwards or exports.
            if (ex) ex->failed = true;
            throw;
        }
    });
}

// Exports the whole cache, all R slots and not just the filled ones. bytes is the size of each
// output buffer, not of both together.
extern "C" int VXGgml_Qwen4ExpMtpCopyKv(void* executor, void* keys_out, void* values_out, uint64_t bytes) {
    auto* ex = static_cast<Q4eMtpExecutor*>(executor);
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "qwen4exp MTP: KV export failed"}, 0, [&]() -> int {
        if (!ex || ex->failed || !keys_out || !values_out || bytes != ex->attn.cache_bytes)
            return fail("qwen4exp MTP: invalid KV export");
        ActiveRankScope rank(ex->cfg.device);
        if (ggml_backend_t backend = active_backend()) synchronize_checked(backend);
        ggml_backend_tensor_get(ex->key_cache, keys_out, 0, bytes);
        ggml_backend_tensor_get(ex->value_cache, values_out, 0, bytes);
        return succeed();
    });
}

// Waits for the backend so that no running graph loses its memory. If the wait throws, the
// executor is left undeleted, because the device may still be using it.
extern "C" void VXGgml_Qwen4ExpMtpFree(void* executor) {
    auto* ex = static_cast<Q4eMtpExecutor*>(executor);
    if (!ex) return;
    try {
        ActiveRankScope rank(ex->cfg.device);
        if (ggml_backend_t backend = active_backend()) synchronize_checked(backend);
    } catch (...) {
        set_last_error("qwen4exp MTP: release failed");
        return;
    }
    delete ex;
}
