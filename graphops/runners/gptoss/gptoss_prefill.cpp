// Whole-model prefill of a chunk of prompt positions in one graph; keys and values of the
// chunk stay in the device windows. In plan mode the graph is kept for the
// tensor-parallel driver instead of being run.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "graphops/gptoss.h"
#include "runners/gptoss/gptoss_expert_shards.h"
#include "runners/gptoss/gptoss_graph.h"
#include "runners/gptoss/gptoss_layer_check.h"
#include "runners/gptoss/gptoss_prefill_tp.h"
#include "runners/gptoss/gptoss_window_mask.h"
#include "runners/shared/graph_context.h"
#include "runtime/core/backend.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/core/entry.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/kv_window.h"
#include "runtime/core/phase_timer.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/core/runtime_state.h"
#include "runtime/tensor_parallel/tp_setup.h"

namespace vxg_gptoss {

namespace {

// Prefix of the messages built by msg, and also handed to the shared helpers so that their
// refusals read the same. The tests compare whole messages, so changing it changes visible
// behaviour.
constexpr const char* kLabel = "GPT-OSS model prefill";
constexpr uint64_t kContextBytes = 33554432;
// Per-layer node budget that goes into the graph's capacity. A ggml graph cannot grow past the
// size it was created with, so operations added to a layer must still fit.
constexpr int kNodesPerLayer = 192;

// Both C entry points fill this by position, so the field order must match their initializer
// lists. A null plan_out selects the run-now mode, in which tp_degree is not read.
struct PrefillArgs {
    const VXGgmlGptOssLayerDesc* layers;
    int n_layers;
    const float* hidden_in;
    int hidden, n_tokens, start_pos;
    float* logits;
    int vocab;
    const void* lm_head;
    int lm_head_type;
    int64_t lm_head_ne0, lm_head_ne1, lm_head_bytes;
    const float* final_norm;
    int tp_degree;
    void** plan_out;
};

std::string msg(const char* tail) { return std::string(kLabel) + ": " + tail; }

// Layers with the same window geometry share one mask.
struct MaskEntry {
    // Cache rows the mask covers: its columns stand for rows start to start + rows - 1.
    int32_t start, rows;
    bool sliding;
    int32_t window;
    ggml_tensor* tensor;
    // An index into the host mask list rather than a pointer to the entry, because that list can
    // reallocate while masks are still being added.
    int32_t host_index;
};

struct Sharding {
    int rank = 0;
    int64_t local = 0;   // experts per rank
    bool remap = false;  // the rank owns only some experts
};

// Returns nonzero when planning may go on and 0 when it is refused. The caller's plan pointer is
// cleared first, so a refusal from here on leaves null there and not an earlier plan.
int refuse_plan(const PrefillArgs& a, Sharding& s) {
    *a.plan_out = nullptr;
    s.rank = vxg::g_active_rank;
    if (a.tp_degree < 1 || s.rank > 15) return vxg::fail(msg("invalid tensor-parallel rank/degree."));
    if (!refuse_host_experts(a.layers, a.n_layers, kLabel)) return 0;
    // Frees the rank's previous graph, buffer and pins before a new plan claims memory. A plan
    // pointer handed out earlier for this rank must not be used after this.
    g_gptoss_prefill_tp[s.rank].reset();
    s.local = a.layers[0].n_experts;
    // Narrows local from all experts to this rank's share, and refuses counts that do not divide:
    // 6 experts over 4 ranks fail.
    return shard_experts(a.layers[0], a.tp_degree, kLabel, s.local, s.remap);
}

// Checks all arguments, brings the device KV windows up to date, builds one graph over all layers,
// binds weights, allocates, uploads the inputs, and then either runs the graph or parks it in the
// rank's slot. Returns 0 on failure and 1 on success. The order matters: bindings must precede
// allocation, and uploads must follow it.
int prefill(const PrefillArgs& a) {
    vxg::PhaseTimer timer(kLabel);
    if (!vxg::ensure_backend()) return 0;
    const VXGgmlGptOssLayerDesc* L = a.layers;
    if (!L || a.n_layers < 1 || !a.hidden_in || a.n_tokens < 1) return vxg::fail(msg("invalid arguments."));
    // Must come before any other field is read, since with a different layout the other offsets
    // would yield unrelated values.
    if (L[0].size != kLayerDescBytes) return vxg::fail(msg("descriptor size mismatch (C#/native struct layout drift)."));
    if (a.vocab < 1 || !a.logits || !a.lm_head || !a.final_norm) return vxg::fail(msg("the folded LM head is required."));
    const bool plan_mode = a.plan_out != nullptr;
    Sharding shard;
    shard.local = L[0].n_experts;
    if (plan_mode && !refuse_plan(a, shard)) return 0;
    // Only the first layer's type is tested here; a layer with a different type is refused with
    // the geometry checks below, which lets one kv_type serve the whole graph.
    if (L[0].kv_type != GGML_TYPE_F32 && L[0].kv_type != GGML_TYPE_F16)
        return vxg::fail(msg("only F32/F16 KV caches are supported."));
    const int n = a.n_layers, rank = shard.rank;
    if (a.start_pos < 0) return vxg::fail(msg("invalid arguments."));
    // Widened before the addition so that a start near the int32 limit cannot wrap. The range is
    // half open: start 3 with 4 tokens covers rows 3 to 6 and ends at 7.
    const int64_t start = a.start_pos, end = start + a.n_tokens;
    const LayerCheckArgs check{a.hidden, plan_mode ? shard.local : 0, true};
    std::string refusal = layer_refusal(L, n, check, kLabel);
    if (refusal.empty()) refusal = lm_head_refusal(a.hidden, a.vocab, a.lm_head_type, a.lm_head_ne0, a.lm_head_ne1,
                                                   a.lm_head_bytes, kLabel);
    if (!refusal.empty()) return vxg::fail(refusal);
    // Done for all layers before the first window is acquired, so a refused call leaves no window
    // behind. Start 62 with 4 tokens needs 66 rows and fails on a 64-row cache.
    for (int i = 0; i < n; ++i)
        if (end > L[i].cache_rows) return vxg::fail(msg("failed to acquire a device KV window."));

    // Held until return, because the window pointers below refer to shared entries whose
    // valid_rows is read here and raised at the end.
    std::lock_guard<std::mutex> lock(kv_mutex());
    std::vector<KvWindow*> kw(n), vw(n);
    for (int i = 0; i < n; ++i)
        if (!kv_acquire_pair(L[i], end, kw[i], vw[i])) return vxg::fail(msg("failed to acquire a device KV window."));
    for (int i = 0; i < n; ++i) {
        // Sends only the earlier rows the device lacks. A fresh window at start 3 gets rows 0 to
        // 2; after a chunk that ended at 3 the range is empty. The min keeps the range from
        // running backwards when more rows than start are already valid.
        kv_upload(kw[i], L[i].k_cache, L[i].cache_rows, std::min(kw[i]->valid_rows, start), start);
        kv_upload(vw[i], L[i].v_cache, L[i].cache_rows, std::min(vw[i]->valid_rows, start), start);
    }
    std::vector<int32_t> ws(n), kv(n);
    for (int i = 0; i < n; ++i) {
        const VXGgmlGptOssLayerDesc& l = L[i];
        // Oldest row that the chunk's first position may see; later positions never look further
        // back. With window 8, start 20 gives 13, so that rows 13 to 20 make eight, while start 7
        // gives 0. It has to agree with the lower bound used by the mask filler.
        const int64_t w0 = l.sliding && l.window >= 1 && start >= l.window ? start - l.window + 1 : 0;
        const int64_t cap = std::min(kw[i]->capacity, vw[i]->capacity);
        // Rows from w0 to the chunk's end: start 20 with 4 tokens and w0 13 gives 11, provided the
        // smaller of the two windows reaches that far.
        const int64_t rows = std::min(end - w0, cap - w0);
        if (rows < 1 || w0 + rows > cap) return vxg::fail(msg("invalid attention window geometry."));
        ws[i] = int32_t(w0);
        kv[i] = int32_t(rows);
    }

    const uint64_t graph_size = graph_nodes(L, n, kNodesPerLayer);
    vxg::PooledContextHandle pooled;
    if (!pooled.init(vxg::graph_context_bytes(graph_size, kContextBytes)))
        return vxg::fail(msg("failed to acquire ggml context."));
    ggml_context* ctx = pooled.get();
    ggml_tensor* x_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.hidden, a.n_tokens);
    ggml_tensor* positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, a.n_tokens);

    const auto kv_type = ggml_type(L[0].kv_type);
    std::vector<LayerTensors> lt(n);
    std::vector<LayerBuild> builds(n);
    for (int i = 0; i < n; ++i) {
        // Kept per layer because the same build values are needed again when the weights are
        // bound. In plan mode the expert tensors are sized for the rank's share only.
        builds[i] = LayerBuild{kv_type, a.hidden, kw[i]->capacity, vw[i]->capacity,
                               plan_mode ? shard.local : L[i].n_experts, true};
        if (!create_layer_tensors(ctx, L[i], builds[i], lt[i])) return vxg::fail(msg("failed to acquire ggml context."));
    }

    std::vector<MaskEntry> masks;
    // Owns the mask data until the uploads are done. Growing the outer vector moves the inner ones
    // without moving their elements, and their data pointers are taken only after the last mask is
    // added.
    std::vector<std::vector<uint16_t>> mask_hosts;
    for (int i = 0; i < n; ++i) {
        const bool sliding = L[i].sliding != 0;
        auto it = std::find_if(masks.begin(), masks.end(), [&](const MaskEntry& m) {
            // The window length is compared even for layers that do not slide; a difference there
            // costs a second identical mask, never a wrong one.
            return m.start == ws[i] && m.rows == kv[i] && m.sliding == sliding && m.window == L[i].window;
        });
        if (it == masks.end()) {
            mask_hosts.emplace_back();
            gptoss_fill_window_masks(mask_hosts.back(), ws[i], kv[i], a.start_pos, a.n_tokens, sliding, L[i].window);
            ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kv[i], a.n_tokens, 1, 1);
            masks.push_back({ws[i], kv[i], sliding, L[i].window, m, int32_t(mask_hosts.size() - 1)});
            // The push_back may have reallocated the list, so the old iterator cannot be reused.
            it = masks.end() - 1;
        }
        lt[i].mask = it->tensor;
    }

    ExpertMap map;
    if (plan_mode && shard.remap) {
        // First global expert owned by this rank: with offset 2, rank 1 and 4 experts per rank it
        // is 12, so the rank holds experts 12 to 15.
        const int64_t first = (int64_t(vxg::g_tp_rank_offset.load()) + rank) * shard.local;
        create_expert_map(ctx, L[0].n_experts, first, shard.local, map);
    }

    ggml_backend_t backend = vxg::active_backend();
    // In plan mode, collects the tensors that hold only a rank's partial result, in graph order.
    // The plan is cut at these points so that the ranks can be summed there.
    std::vector<ggml_tensor*> boundary;
    std::vector<vxg::HostMoeSegment> segments;
    ggml_tensor* h = x_in;
    for (int i = 0; i < n; ++i) {
        const VXGgmlGptOssLayerDesc& l = L[i];
        LayerTensors& t = lt[i];
        // Taken before the last layer drops rows, so attention and the cache writes cover the
        // whole chunk in every layer.
        const int64_t rows = h->ne[1];
        const Qkv qkv = attention_inputs(ctx, h, positions, l, t);
        // The attention views below read the window tensor and not this result, so nothing
        // downstream depends on the write. It is kept in the layer record to be added to the graph
        // explicitly.
        t.k_write = write_cache_rows(ctx, t.k_win, as_cache_rows(ctx, qkv.k), start);
        t.v_write = write_cache_rows(ctx, t.v_win, as_cache_rows(ctx, qkv.v), start);
        ggml_tensor* kview = vxg::view_kv_cache_window(ctx, t.k_win, l.head_dim, int32_t(kw[i]->capacity),
                                                       l.n_kv_heads, ws[i], kv[i], kv_type, int32_t(rows), 0);
        ggml_tensor* vview = vxg::view_kv_cache_window(ctx, t.v_win, l.head_dim, int32_t(vw[i]->capacity),
                                                       l.n_kv_heads, ws[i], kv[i], kv_type, int32_t(rows), 0);
        if (!kview || !vview) return vxg::fail(msg("failed to build KV cache views."));
        ggml_tensor* o = attention_projection(ctx, backend, kLabel, qkv.q, kview, vview, t.mask, l, t);
        // Recorded before the bias is added: the heads of all ranks are summed first, and the bias
        // is then added once. Adding it earlier would count it twice with two ranks.
        if (plan_mode) boundary.push_back(o);
        if (t.bo) o = ggml_add(ctx, o, t.bo);
        h = ggml_add(ctx, h, o);
        // Only the last position's logits are wanted, so the final layer's experts and the head
        // run on a single row. For 5 tokens the view starts 4 rows in. This must stay after the
        // attention step, whose keys and values are needed for all positions.
        if (i == n - 1 && rows > 1)
            h = ggml_cont(ctx, ggml_view_2d(ctx, h, a.hidden, 1, h->nb[1], size_t(rows - 1) * h->nb[1]));
        const Routing r = route_tokens(ctx, h, l, t, map.ids ? &map : nullptr);
        ggml_tensor* ffn;
        if (l.host_moe) {
            // Global expert ids are enough here, because plan mode has already refused layers with
            // host experts.
            ggml_tensor* ref = t.gate_exps ? experts_on_device(ctx, r.input, r.ids, r.weights, l, t) : nullptr;
            // Takes the row count from h and not from rows, since the last layer may just have
            // been cut to one position.
            segments.push_back(host_experts_segment(ctx, r, l, i, a.hidden, int(h->ne[1]), ref));
            ffn = segments.back().output;
        } else {
            // Uses the rank's local numbering, so under sharding the result is only this rank's
            // part of the expert sum and becomes a boundary.
            ffn = experts_on_device(ctx, r.input, r.local_ids, r.local_weights, l, t);
            if (plan_mode) boundary.push_back(ffn);
        }
        h = ggml_add(ctx, h, ffn);
    }
    ggml_tensor* norm_w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a.hidden);
    ggml_tensor* head = ggml_new_tensor_2d(ctx, ggml_type(a.lm_head_type), a.lm_head_ne0, a.lm_head_ne1);
    // By now h has one row, either cut in the last layer or because the chunk had one token, so
    // the product holds exactly vocab values and the reshape below fits.
    ggml_tensor* y = ggml_mul_mat(ctx, head, norm_scaled(ctx, h, norm_w, L[0].rms_eps));
    ggml_tensor* out = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a.vocab);
    ggml_tensor* copy = ggml_cpy(ctx, ggml_reshape_1d(ctx, y, a.vocab), out);
    ggml_set_output(copy);
    timer.mark("build");

    ggml_cgraph* graph = ggml_new_graph_custom(ctx, size_t(graph_size), false);
    size_t next_segment = 0;
    // Expansion order decides execution order here. Adding a layer's cache writes first places
    // them ahead of the attention that reads the same window, a dependency the graph itself does
    // not express; otherwise attention could read stale rows.
    for (int i = 0; i < n; ++i) {
        ggml_build_forward_expand(graph, lt[i].k_write);
        ggml_build_forward_expand(graph, lt[i].v_write);
        // Segments were appended in ascending layer order, so one cursor is enough to match them
        // up.
        if (next_segment < segments.size() && segments[next_segment].layer == i) {
            const vxg::HostMoeSegment& s = segments[next_segment++];
            ggml_build_forward_expand(graph, s.input);
            ggml_build_forward_expand(graph, s.ids);
            ggml_build_forward_expand(graph, s.weights);
            if (s.reference) ggml_build_forward_expand(graph, s.reference);
        }
    }
    ggml_build_forward_expand(graph, copy);
    std::vector<int> ends;
    if (!vxg::host_moe_build_segment_ends(graph, segments, ends, kLabel)) return 0;

    vxg::CachePinScope pins;
    vxg::HostBindContext bind;
    constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
    // Must run before allocation: ggml's context allocator skips tensors that already have memory,
    // which keeps bound weights and windows from getting new storage.
    for (int i = 0; i < n; ++i) {
        bind_layer_weights(bind, L[i], builds[i], lt[i]);
        if (!place_layer_windows(lt[i], *kw[i], *vw[i])) return vxg::fail(msg("failed to bind a KV window."));
    }
    vxg::bind_host_tensor(bind, head, a.lm_head, size_t(a.lm_head_bytes), true, kWeights);
    vxg::bind_host_tensor(bind, norm_w, a.final_norm, size_t(a.hidden) * sizeof(float), true, kWeights);
    for (const MaskEntry& m : masks) {
        const std::vector<uint16_t>& host = mask_hosts[size_t(m.host_index)];
        // A plan runs after this call has returned and the host masks are gone, so plan mode
        // queues their contents for copying into the plan's own buffer.
        if (plan_mode)
            bind.uploads.push_back({m.tensor, host.data(), host.size() * sizeof(uint16_t)});
        else
            vxg::bind_host_tensor(bind, m.tensor, host.data(), host.size() * sizeof(uint16_t), false, kWeights);
    }
    timer.mark("bind");

    vxg::BufferHandle buffer;
    // The plan needs memory that its slot can own beyond this call, so it does not go through the
    // reusing allocator. That one serves only graphs that finish here, with a plain buffer as
    // fallback.
    if (plan_mode) {
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend));
        if (!buffer) return vxg::fail(msg("failed to allocate the tensor-parallel buffer."));
    } else if (!vxg::alloc_graph_reuse_gallocr(graph)) {
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend));
        if (!buffer) return vxg::fail(msg("failed to allocate backend buffer."));
    }
    timer.mark("alloc");

    vxg::host_read_barrier();
    if (!vxg::perform_host_uploads(bind)) return vxg::fail(msg("failed to allocate backend buffer."));
    ggml_backend_tensor_set(x_in, a.hidden_in, 0, size_t(a.n_tokens) * size_t(a.hidden) * sizeof(float));
    std::vector<int32_t> pos(size_t(a.n_tokens));
    // Positions are absolute in the sequence: start 3 with 4 tokens gives 3, 4, 5 and 6.
    for (int q = 0; q < a.n_tokens; ++q) pos[size_t(q)] = a.start_pos + q;
    ggml_backend_tensor_set(positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    upload_expert_map(map);

    // Never lowers the count: redoing a chunk that ends at 7 in a window with 10 valid rows leaves
    // 10. In the run-now mode it is called only after the graph has succeeded, so a failed run
    // does not mark its rows as valid.
    auto raise_valid = [&] {
        for (int i = 0; i < n; ++i) {
            kw[i]->valid_rows = std::max(kw[i]->valid_rows, end);
            vw[i]->valid_rows = std::max(vw[i]->valid_rows, end);
        }
    };
    if (plan_mode) {
        GptOssPrefillTpSlot& slot = g_gptoss_prefill_tp[rank];
        slot.plan.reset();
        slot.plan.graph = graph;
        slot.plan.boundary = boundary;
        if (!vxg::tp_plan_segments(slot.plan, boundary)) {
            slot.reset();
            return vxg::fail(msg("could not segment the tensor-parallel plan."));
        }
        // One copy of the logits is enough once the ranks are summed. The caller's buffer is only
        // recorded here, so it must stay alive until the plan has been executed.
        if (rank == 0) {
            slot.plan.output_tensor = out;
            slot.plan.output_host = a.logits;
            slot.plan.output_bytes = size_t(a.vocab) * sizeof(float);
        }
        slot.graph = graph;
        // Ownership moves to the slot, because the handles would otherwise release the graph's
        // memory and pins on return.
        slot.buffer = std::move(buffer);
        slot.ctx = std::move(pooled);
        slot.pins = pins.take();
        // The rows are marked valid at hand-over, before the executor has filled them, so the plan
        // has to run before another call relies on them.
        raise_valid();
        *a.plan_out = &slot.plan;
        return vxg::succeed();
    }

    // Without host expert layers the graph runs in one go; otherwise the executor works through it
    // segment by segment, using the ends computed above.
    if (segments.empty()) {
        if (vxg::graph_compute_profiled(backend, graph, kLabel) != GGML_STATUS_SUCCESS)
            return vxg::fail(msg("graph execution failed."));
    } else if (!vxg::host_moe_execute_segments(graph, segments, ends, kLabel, backend)) {
        return 0;
    }
    timer.mark("compute");
    vxg::finalize_compute_with_download(out, a.logits, size_t(a.vocab) * sizeof(float));
    vxg::host_read_barrier();
    timer.mark("download");
    raise_valid();
    return vxg::succeed();
}

// Keeps C++ exceptions from crossing the C boundary: the caller gets 0 and an error message
// instead.
int guarded_prefill(const PrefillArgs& a) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in GPT-OSS model prefill."},
                              0, [&] { return prefill(a); });
}

}  // namespace

}  // namespace vxg_gptoss

extern "C" {

// Runs the chunk at once and writes vocab floats for its last position. Chunks of one prompt are
// passed in order, each start_pos continuing where the previous one ended.
int VXGgml_GptOssModelPrefill(const VXGgmlGptOssLayerDesc* layers, int n_layers, const float* hidden_in, int hidden,
                              int n_tokens, int start_pos, float* logits, int vocab, const void* lm_head,
                              int lm_head_type, int64_t lm_head_ne0, int64_t lm_head_ne1, int64_t lm_head_bytes,
                              const float* final_norm) {
    return vxg_gptoss::guarded_prefill({layers, n_layers, hidden_in, hidden, n_tokens, start_pos, logits, vocab,
                                        lm_head, lm_head_type, lm_head_ne0, lm_head_ne1, lm_head_bytes, final_norm,
                                        1, nullptr});
}

// Prepares the plan of the currently active rank, so the caller selects the device before each
// call. The returned pointer belongs to the rank's slot and must not be freed. With a null
// plan_out this behaves like the plain entry.
int VXGgml_GptOssModelPrefillTP(const VXGgmlGptOssLayerDesc* layers, int n_layers, const float* hidden_in, int hidden,
                                int n_tokens, int start_pos, float* logits, int vocab, const void* lm_head,
                                int lm_head_type, int64_t lm_head_ne0, int64_t lm_head_ne1, int64_t lm_head_bytes,
                                const float* final_norm, int tp_degree, void** plan_out) {
    return vxg_gptoss::guarded_prefill({layers, n_layers, hidden_in, hidden, n_tokens, start_pos, logits, vocab,
                                        lm_head, lm_head_type, lm_head_ne0, lm_head_ne1, lm_head_bytes, final_norm,
                                        tp_degree, plan_out});
}

}  // extern "C"
