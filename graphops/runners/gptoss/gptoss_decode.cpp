// Single-sequence decode of one token through the whole model in one graph. On the
// backend types that replay graphs the built graph stays in the rank's pool and only its
// small inputs change per token; elsewhere it is built afresh in a pooled context.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "graphops/gptoss.h"
#include "runners/gptoss/gptoss_decode_cache.h"
#include "runners/gptoss/gptoss_expert_shards.h"
#include "runners/gptoss/gptoss_graph.h"
#include "runners/gptoss/gptoss_layer_check.h"
#include "runners/gptoss/gptoss_window_mask.h"
#include "runners/shared/graph_context.h"
#include "runtime/attention/attention_alloc.h"
#include "runtime/core/backend.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/decode_input.h"
#include "runtime/core/entry.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/kv_window.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/core/runtime_state.h"
#include "runtime/tensor_parallel/tp_setup.h"

namespace vxg_gptoss {

namespace {

// Runs one token through the layers in one ggml graph and yields logits or the final hidden state.
// decode checks the arguments, then under kv_mutex acquires a key and a value window per layer,
// works out the rows each layer attends to and uploads host rows. If a kept graph matches in shape
// and window addresses, replay refreshes its inputs and reuses it; otherwise build_and_run
// creates, binds, allocates and runs a new one. In plan mode the graph is prepared but handed to
// the caller as a tensor-parallel plan instead of being run.
constexpr const char* kLabel = "GPT-OSS model decode";
constexpr uint64_t kContextBytes = 33554432;
constexpr int kNodesPerLayer = 160;
constexpr int64_t kPersistRows = 256;
constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;

struct DecodeArgs {
    const VXGgmlGptOssLayerDesc* layers;
    int n_layers;
    void* hidden;
    int hidden_size, position;
    void* logits;
    int vocab;
    const void* lm_head;
    int lm_head_type;
    int64_t lm_head_ne0, lm_head_ne1, lm_head_bytes;
    const void* final_norm;
    int tp_degree;
    void** plan_out;

    // Logits come out only when the output buffer, head, norm and a positive vocab are all given.
    // Otherwise the head is left out of the graph and the last hidden state overwrites the
    // caller's hidden buffer, which was also the input.
    bool folded() const { return logits && lm_head && final_norm && vocab >= 1; }
    int out_count() const { return folded() ? vocab : hidden_size; }
    void* out_host() const { return folded() ? logits : hidden; }
};

std::string msg(const char* tail) { return std::string(kLabel) + ": " + tail; }

struct Sharding {
    int64_t local = 0;
    bool remap = false;
};

// Everything the call knows before it builds or replays a graph.
struct DecodeState {
    bool persistent = false;
    bool plan_mode = false;
    Sharding shard;
    std::vector<KvWindow*> kw, vw;
    std::vector<int32_t> start, len;
    std::vector<void*> k_data, v_data;
};

struct DecodeGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor *hidden_in = nullptr, *pos_in = nullptr, *out = nullptr;
    std::vector<LayerTensors> layers;
    std::vector<vxg::HostMoeSegment> segments;
    std::vector<int> ends;
    std::vector<ggml_tensor*> boundary;
    ExpertMap map;
    ggml_tensor *head = nullptr, *norm = nullptr;
};

// The per-token inputs of a kept graph; the values stay alive until the compute is done.
struct PersistInputs {
    int64_t row = 0;
    std::vector<std::vector<uint16_t>> masks;
};

// Returns 0 after a refusal and a nonzero value when planning may go on. The backend test matters
// because the plan points into a pooled slot, and only CUDA and Vulkan calls keep one.
int refuse_plan(const DecodeArgs& a, Sharding& s) {
    if (a.tp_degree < 1) return vxg::fail(msg("tensor-parallel degree must be >= 1."));
    const int type = vxg::g_backend_type.load();
    if (type != vxg::kBackendCuda && type != vxg::kBackendVulkan)
        return vxg::fail(msg("tensor-parallel plan mode requires the persistent decode graph - the driver runs the "
                             "graph after this call returns, so ctx/buffer must outlive it."));
    if (!refuse_host_experts(a.layers, a.n_layers, kLabel)) return 0;
    return shard_experts(a.layers[0], a.tp_degree, kLabel, s.local, s.remap);
}

int window_geometry(const DecodeArgs& a, DecodeState& st) {
    const int64_t p = a.position;
    for (int i = 0; i < a.n_layers; ++i) {
        const VXGgmlGptOssLayerDesc& l = a.layers[i];
        const int64_t cap = std::min(st.kw[size_t(i)]->capacity, st.vw[size_t(i)]->capacity);
        // The window counts the current token: at position 700 with a window of 128 the first row
        // is 701 - 128 = 573. Until the window fills, the start is held at 0.
        int64_t s = l.sliding && l.window >= 1 ? std::max<int64_t>(0, p + 1 - l.window) : 0;
        int64_t n;
        if (st.persistent) {
            // Rounding to 256 rows keeps the range, and so the kept graph, unchanged over many
            // tokens. The start 573 drops to 512, and the 189 rows up to position 700 are rounded
            // up to 256; positions 639 to 767 all give this same pair when the capacity allows.
            // The mask is refilled on each call from the true position and window.
            s = s / kPersistRows * kPersistRows;
            // The cap matters when the capacity is not a multiple of 256: with 600 rows, start 512
            // and position 580, 69 rows round up to 256 but only 88 are left.
            n = std::min((p + 1 - s + kPersistRows - 1) / kPersistRows * kPersistRows, cap - s);
        } else {
            n = p + 1 - s;
        }
        if (n < 1 || s + n > cap) return vxg::fail(msg("invalid attention window geometry."));
        st.start[size_t(i)] = int32_t(s);
        st.len[size_t(i)] = int32_t(n);
    }
    return 1;
}

int build_graph(ggml_context* ctx, const DecodeArgs& a, const DecodeState& st, DecodeGraph& g) {
    const VXGgmlGptOssLayerDesc* L = a.layers;
    const int n = a.n_layers;
    const auto kv_type = ggml_type(L[0].kv_type);
    g.hidden_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a.hidden_size);
    g.pos_in = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    if (st.persistent) {
        ggml_set_input(g.hidden_in);
        ggml_set_input(g.pos_in);
    }
    g.layers.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        const LayerBuild b{kv_type, a.hidden_size, st.kw[size_t(i)]->capacity, st.vw[size_t(i)]->capacity,
                           st.plan_mode ? st.shard.local : L[i].n_experts, false};
        if (!create_layer_tensors(ctx, L[i], b, g.layers[size_t(i)])) return vxg::fail(msg("failed to acquire ggml context."));
    }
    if (st.plan_mode && st.shard.remap) {
        // Each rank holds a contiguous run of experts: with local 8 and offset 0, rank 1 starts at
        // 8 and covers experts 8 to 15. The offset shifts the rank before the multiplication, so
        // offset 2 and rank 1 start at 24.
        const int64_t first = (int64_t(vxg::g_tp_rank_offset.load()) + vxg::g_active_rank) * st.shard.local;
        create_expert_map(ctx, L[0].n_experts, first, st.shard.local, g.map);
    }

    ggml_backend_t backend = vxg::active_backend();
    ggml_tensor* x = ggml_reshape_2d(ctx, g.hidden_in, a.hidden_size, 1);
    for (int i = 0; i < n; ++i) {
        const VXGgmlGptOssLayerDesc& l = L[i];
        LayerTensors& t = g.layers[size_t(i)];
        const int32_t s = st.start[size_t(i)], len = st.len[size_t(i)];
        const Qkv qkv = attention_inputs(ctx, x, g.pos_in, l, t);
        ggml_tensor* k_rows = as_cache_rows(ctx, qkv.k);
        ggml_tensor* v_rows = as_cache_rows(ctx, qkv.v);
        t.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, len, 1, 1, 1);
        // A kept graph must serve later positions, so the row to write arrives as an input tensor.
        // The one-call graph fixes a.position in the write itself and fills its mask on the host
        // right here.
        if (st.persistent) {
            t.row_index = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
            ggml_set_input(t.row_index);
            ggml_set_input(t.mask);
            t.k_write = ggml_set_rows(ctx, t.k_win, k_rows, t.row_index);
            t.v_write = ggml_set_rows(ctx, t.v_win, v_rows, t.row_index);
        } else {
            t.k_write = write_cache_rows(ctx, t.k_win, k_rows, a.position);
            t.v_write = write_cache_rows(ctx, t.v_win, v_rows, a.position);
            gptoss_fill_window_mask(t.mask_host, s, len, a.position, l.sliding != 0, l.window);
        }
        // The views are taken from the window tensors rather than from the write nodes, so no
        // graph edge ties this read to the write of the new row; the expansion order below has to
        // supply it.
        ggml_tensor* kview = vxg::view_kv_cache_window(ctx, t.k_win, l.head_dim, int32_t(st.kw[size_t(i)]->capacity),
                                                       l.n_kv_heads, s, len, kv_type, 1, 0);
        ggml_tensor* vview = vxg::view_kv_cache_window(ctx, t.v_win, l.head_dim, int32_t(st.vw[size_t(i)]->capacity),
                                                       l.n_kv_heads, s, len, kv_type, 1, 0);
        if (!kview || !vview) return vxg::fail(msg("failed to build KV cache views."));
        ggml_tensor* o = attention_projection(ctx, backend, kLabel, qkv.q, kview, vview, t.mask, l, t);
        // Boundaries are recorded in execution order, attention before experts, for
        // tp_plan_segments to split the graph by. The attention tensor is recorded before its bias
        // is added, so the bias falls after the cut.
        if (st.plan_mode) g.boundary.push_back(o);
        if (t.bo) o = ggml_add(ctx, o, t.bo);
        ggml_tensor* h = ggml_add(ctx, x, o);
        const Routing r = route_tokens(ctx, h, l, t, g.map.ids ? &g.map : nullptr);
        ggml_tensor* ffn;
        if (l.host_moe) {
            ggml_tensor* ref = t.gate_exps ? experts_on_device(ctx, r.input, r.ids, r.weights, l, t) : nullptr;
            g.segments.push_back(host_experts_segment(ctx, r, l, i, a.hidden_size, 1, ref));
            ffn = g.segments.back().output;
        } else {
            ffn = experts_on_device(ctx, r.input, r.local_ids, r.local_weights, l, t);
            if (st.plan_mode) g.boundary.push_back(ffn);
        }
        x = ggml_add(ctx, h, ffn);
    }

    ggml_tensor* result = x;
    if (a.folded()) {
        g.head = ggml_new_tensor_2d(ctx, ggml_type(a.lm_head_type), a.lm_head_ne0, a.lm_head_ne1);
        g.norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a.hidden_size);
        result = ggml_mul_mat(ctx, g.head, norm_scaled(ctx, x, g.norm, L[0].rms_eps));
    }
    g.out = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a.out_count());
    ggml_tensor* copy = ggml_cpy(ctx, ggml_reshape_1d(ctx, result, a.out_count()), g.out);
    ggml_set_output(copy);

    g.graph = ggml_new_graph_custom(ctx, size_t(graph_nodes(L, n, kNodesPerLayer)), false);
    size_t next = 0;
    for (int i = 0; i < n; ++i) {
        // Writes go in layer by layer, ahead of the attention that reads the windows. Expanding
        // only the final copy would not reach them, since attention reads the window tensors and
        // not the write nodes, and the token would miss its own key and value.
        ggml_build_forward_expand(g.graph, g.layers[size_t(i)].k_write);
        ggml_build_forward_expand(g.graph, g.layers[size_t(i)].v_write);
        if (next < g.segments.size() && g.segments[next].layer == i) {
            const vxg::HostMoeSegment& s = g.segments[next++];
            ggml_build_forward_expand(g.graph, s.input);
            ggml_build_forward_expand(g.graph, s.ids);
            ggml_build_forward_expand(g.graph, s.weights);
            if (s.reference) ggml_build_forward_expand(g.graph, s.reference);
        }
    }
    ggml_build_forward_expand(g.graph, copy);
    return vxg::host_moe_build_segment_ends(g.graph, g.segments, g.ends, kLabel) ? 1 : 0;
}

// Ties tensors to host memory or window storage before allocation. The order is build_graph,
// bind_graph, allocation, uploads; placing the windows later would let the allocator give them
// fresh storage unconnected to the cache.
int bind_graph(const DecodeArgs& a, const DecodeState& st, DecodeGraph& g, vxg::HostBindContext& bind) {
    for (int i = 0; i < a.n_layers; ++i) {
        LayerTensors& t = g.layers[size_t(i)];
        const LayerBuild b{ggml_type(a.layers[0].kv_type), a.hidden_size, 0, 0, 0, false};
        bind_layer_weights(bind, a.layers[i], b, t);
        if (!place_layer_windows(t, *st.kw[size_t(i)], *st.vw[size_t(i)]))
            return vxg::fail(msg("failed to bind a KV window."));
        if (!st.persistent)
            vxg::bind_host_tensor(bind, t.mask, t.mask_host.data(), t.mask_host.size() * sizeof(uint16_t), false,
                                  kWeights);
    }
    if (a.folded()) {
        vxg::bind_host_tensor(bind, g.head, a.lm_head, size_t(a.lm_head_bytes), true, kWeights);
        vxg::bind_host_tensor(bind, g.norm, a.final_norm, size_t(a.hidden_size) * sizeof(float), true, kWeights);
    }
    return 1;
}

// Row index and masks of a kept graph for this call's position.
void set_persist_inputs(const DecodeArgs& a, const std::vector<ggml_tensor*>& rows,
                        const std::vector<ggml_tensor*>& masks, const std::vector<int32_t>& start,
                        const std::vector<int32_t>& len, PersistInputs& in) {
    in.row = a.position;
    in.masks.resize(size_t(a.n_layers));
    for (int i = 0; i < a.n_layers; ++i) {
        const VXGgmlGptOssLayerDesc& l = a.layers[i];
        gptoss_fill_window_mask(in.masks[size_t(i)], start[size_t(i)], len[size_t(i)], a.position, l.sliding != 0,
                                l.window);
        vxg::decode_input_set_async(rows[size_t(i)], &in.row, sizeof(int64_t));
        vxg::decode_input_set_async(masks[size_t(i)], in.masks[size_t(i)].data(),
                                    in.masks[size_t(i)].size() * sizeof(uint16_t));
    }
}

int run(ggml_cgraph* graph, const std::vector<vxg::HostMoeSegment>& segments, const std::vector<int>& ends,
        const char* tag, const char* failure) {
    if (!segments.empty()) return vxg::host_moe_execute_segments(graph, segments, ends, kLabel, nullptr) ? 1 : 0;
    if (vxg::graph_compute_profiled(vxg::active_backend(), graph, tag) != GGML_STATUS_SUCCESS) return vxg::fail(msg(failure));
    return 1;
}

void set_plan_output(const DecodeArgs& a, vxg::TpRankPlan& plan, ggml_tensor* out) {
    // Only rank 0's plan names an output, so the result has a single source; on other ranks the
    // output fields are left as they are.
    if (vxg::g_active_rank != 0) return;
    plan.output_tensor = out;
    plan.output_host = a.out_host();
    plan.output_bytes = size_t(a.out_count()) * sizeof(float);
}

// A kept graph has its row ranges and window addresses built in, so a difference in either rules
// out replay: after a window is reallocated, the graph would still use the old storage. Crossing a
// block edge also forces a build. Without sliding, going from position 255 to 256 changes the
// length from 256 to 512 when the capacity allows.
bool slot_matches(const GptOssDecodeCache& s, const DecodeArgs& a, const DecodeState& st) {
    return s.graph && s.n_layers == a.n_layers && s.hidden == a.hidden_size && s.window_start == st.start &&
           s.window_len == st.len && s.k_data == st.k_data && s.v_data == st.v_data && s.folded == a.folded() &&
           s.out_count == a.out_count();
}

// Reuses the slot's graph: sets the hidden state, position, row index and masks, then runs it or
// hands out its plan. The slot must have passed slot_matches, because shapes and addresses are not
// rechecked here.
int replay(const DecodeArgs& a, GptOssDecodeCache& slot) {
    vxg::host_read_barrier();
    const int32_t pos = a.position;
    vxg::decode_input_set_async(slot.hidden_in, a.hidden, size_t(a.hidden_size) * sizeof(float));
    vxg::decode_input_set_async(slot.pos_in, &pos, sizeof(int32_t));
    PersistInputs in;
    set_persist_inputs(a, slot.row_index_in, slot.mask_in, slot.window_start, slot.window_len, in);
    if (a.plan_out) {
        if (!slot.plan.graph || slot.plan.ends.empty()) {
            slot.reset();
            return vxg::fail(msg("cached graph has no tensor-parallel plan."));
        }
        set_plan_output(a, slot.plan, slot.out);
        *a.plan_out = &slot.plan;
        return 1;
    }
    if (!run(slot.graph, slot.host_moe, slot.host_moe_ends, "gpt-oss model decode", "cached graph execution failed.")) {
        slot.reset();
        return 0;
    }
    vxg::finalize_compute_with_download(slot.out, a.out_host(), size_t(slot.out_count) * sizeof(float));
    vxg::host_read_barrier();
    return 1;
}

// Records what replay needs to refresh the inputs and what slot_matches compares. key_weight and
// key_k_cache are the same pair that claim and find are called with. in_use is set last, and
// build_and_run relies on it to tell a filled slot from one whose build failed.
void store_slot(GptOssDecodeCache& slot, const DecodeArgs& a, const DecodeState& st, const DecodeGraph& g,
                ggml_backend_buffer_t buffer) {
    slot.buffer = buffer;
    slot.graph = g.graph;
    slot.hidden_in = g.hidden_in;
    slot.out = g.out;
    slot.pos_in = g.pos_in;
    slot.row_index_in.clear();
    slot.mask_in.clear();
    for (const LayerTensors& t : g.layers) {
        slot.row_index_in.push_back(t.row_index);
        slot.mask_in.push_back(t.mask);
    }
    slot.window_start = st.start;
    slot.window_len = st.len;
    slot.host_moe = g.segments;
    slot.host_moe_ends = g.ends;
    slot.k_data = st.k_data;
    slot.v_data = st.v_data;
    slot.key_weight = a.layers[0].attn_norm;
    slot.key_k_cache = a.layers[0].k_cache;
    slot.n_layers = a.n_layers;
    slot.hidden = a.hidden_size;
    slot.folded = a.folded();
    slot.out_count = a.out_count();
    slot.in_use = true;
}

// Builds, binds, allocates and runs (or, in plan mode, hands over) a fresh graph in ctx;
// a kept graph goes into slot.
int build_and_run_in(ggml_context* ctx, const DecodeArgs& a, DecodeState& st, GptOssDecodeCache* slot) {
    DecodeGraph g;
    if (!build_graph(ctx, a, st, g)) return 0;

    vxg::CachePinScope pins;
    vxg::HostBindContext bind;
    if (!bind_graph(a, st, g, bind)) return 0;

    ggml_backend_t backend = vxg::active_backend();
    vxg::BufferHandle buffer;
    // A kept graph gets separate storage for every unplaced tensor in the context, so weights and
    // inputs survive from one token to the next. Tensors already placed in a window are skipped.
    // The one-call graph goes through allocate_call_graph instead.
    if (slot) {
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend));
        if (!buffer) return vxg::fail(msg("failed to allocate persist backend buffer."));
    } else if (!allocate_call_graph(ctx, g.graph, backend, buffer)) {
        return vxg::fail(msg("failed to allocate backend buffer."));
    }

    vxg::host_read_barrier();
    // Uploads need the tensors' storage, so they follow allocation, and the graph reads the data,
    // so they precede the run.
    if (!vxg::perform_host_uploads(bind)) return vxg::fail(msg("failed to allocate backend buffer."));
    const int32_t pos = a.position;
    ggml_backend_tensor_set(g.hidden_in, a.hidden, 0, size_t(a.hidden_size) * sizeof(float));
    ggml_backend_tensor_set(g.pos_in, &pos, 0, sizeof(int32_t));
    upload_expert_map(g.map);
    PersistInputs in;
    if (slot) {
        std::vector<ggml_tensor*> rows, masks;
        for (const LayerTensors& t : g.layers) {
            rows.push_back(t.row_index);
            masks.push_back(t.mask);
        }
        set_persist_inputs(a, rows, masks, st.start, st.len, in);
    }
    // In plan mode nothing is computed or downloaded here; the caller gets the graph and, on rank
    // 0, the output tensor to fetch.
    if (!st.plan_mode) {
        if (!run(g.graph, g.segments, g.ends, "gpt-oss model decode (build)", "graph execution failed.")) return 0;
        vxg::finalize_compute_with_download(g.out, a.out_host(), size_t(a.out_count()) * sizeof(float));
    }
    vxg::host_read_barrier();
    if (!slot) return 1;

    // Ownership moves only after the last step that can fail for an ordinary call. Handing the
    // buffer, pins and bound buffers to the slot stops the local owners from freeing memory the
    // graph will use again.
    store_slot(*slot, a, st, g, buffer.release());
    slot->pins = pins.take();
    slot->owned = std::move(bind.buffers);
    if (!st.plan_mode) return 1;
    slot->plan.reset();
    slot->plan.graph = g.graph;
    slot->plan.boundary = g.boundary;
    if (!vxg::tp_plan_segments(slot->plan, g.boundary)) {
        slot->reset();
        return vxg::fail(msg("could not segment the tensor-parallel plan."));
    }
    set_plan_output(a, slot->plan, g.out);
    *a.plan_out = &slot->plan;
    return 1;
}

int build_and_run(const DecodeArgs& a, DecodeState& st) {
    const uint64_t bytes = vxg::graph_context_bytes(graph_nodes(a.layers, a.n_layers, kNodesPerLayer), kContextBytes);
    if (!st.persistent) {
        vxg::PooledContextHandle pooled;
        if (!pooled.init(bytes)) return vxg::fail(msg("failed to acquire ggml context."));
        return build_and_run_in(pooled.get(), a, st, nullptr);
    }
    // The claimed slot owns the context from here on and stays empty unless the build succeeds.
    GptOssDecodeCache& slot = g_gptoss_dc_pools[vxg::g_active_rank].claim(a.layers[0].attn_norm, a.layers[0].k_cache);
    // A size of 0 counts as failure and does not reach ggml_init. The last field makes the context
    // hold only metadata; tensor data comes from the windows and backend buffers.
    slot.ctx = bytes ? ggml_init({size_t(bytes), nullptr, true}) : nullptr;
    if (!slot.ctx) return vxg::fail(msg("failed to init persist ggml context."));
    const int ok = build_and_run_in(slot.ctx, a, st, &slot);
    // A build that failed before store_slot leaves in_use false with the context already attached,
    // so the reset clears it out of the pool.
    if (!ok && !slot.in_use) slot.reset();
    return ok;
}

int decode(const DecodeArgs& a) {
    if (!vxg::ensure_backend()) return 0;
    // Cleared before the argument checks so that a refused call leaves no stale plan pointer with
    // the caller.
    if (a.plan_out) *a.plan_out = nullptr;
    const VXGgmlGptOssLayerDesc* L = a.layers;
    if (!a.hidden || !L || a.n_layers < 1) return vxg::fail(msg("invalid arguments."));
    if (L[0].size != kLayerDescBytes) return vxg::fail(msg("descriptor size mismatch (C#/native struct layout drift)."));
    if (L[0].kv_type != GGML_TYPE_F32 && L[0].kv_type != GGML_TYPE_F16)
        return vxg::fail(msg("only F32/F16 KV caches are supported."));
    DecodeState st;
    const int type = vxg::g_backend_type.load();
    st.persistent = type == vxg::kBackendCuda || type == vxg::kBackendVulkan;
    st.plan_mode = a.plan_out != nullptr;
    if (st.plan_mode && !refuse_plan(a, st.shard)) return 0;
    if (a.position < 0) return vxg::fail(msg("invalid arguments."));
    const LayerCheckArgs check{a.hidden_size, st.plan_mode ? st.shard.local : 0, false};
    std::string refusal = layer_refusal(L, a.n_layers, check, kLabel);
    if (refusal.empty() && a.folded())
        refusal = lm_head_refusal(a.hidden_size, a.vocab, a.lm_head_type, a.lm_head_ne0, a.lm_head_ne1,
                                  a.lm_head_bytes, kLabel);
    if (!refusal.empty()) return vxg::fail(refusal);
    // Widened before adding, so the largest int position does not overflow. Position 5 needs 6
    // rows, and each layer's host cache must have that many.
    const int64_t rows_needed = int64_t(a.position) + 1;
    for (int i = 0; i < a.n_layers; ++i)
        if (rows_needed > L[i].cache_rows) return vxg::fail(msg("failed to acquire a device KV window."));

    // Held from here to the return, across the run itself, because the windows, their valid counts
    // and the graph pool are shared between calls, and another call could replace a window whose
    // address this graph uses.
    std::lock_guard<std::mutex> lock(kv_mutex());
    const size_t n = size_t(a.n_layers);
    st.kw.resize(n);
    st.vw.resize(n);
    st.start.resize(n);
    st.len.resize(n);
    for (size_t i = 0; i < n; ++i)
        if (!kv_acquire_pair(L[i], rows_needed, st.kw[i], st.vw[i]))
            return vxg::fail(msg("failed to acquire a device KV window."));
    if (!window_geometry(a, st)) return 0;
    for (size_t i = 0; i < n; ++i) {
        st.k_data.push_back(st.kw[i]->tensor->data);
        st.v_data.push_back(st.vw[i]->tensor->data);
        // Row a.position is produced by the graph, so neither the valid count nor the limit passed
        // goes beyond it. With 10 valid rows and position 7 the count passed is 7; with 4 valid
        // rows it is 4.
        kv_upload(st.kw[i], L[i].k_cache, L[i].cache_rows, std::min<int64_t>(st.kw[i]->valid_rows, a.position),
                  a.position);
        kv_upload(st.vw[i], L[i].v_cache, L[i].cache_rows, std::min<int64_t>(st.vw[i]->valid_rows, a.position),
                  a.position);
    }

    int ok;
    GptOssDecodeCache* hit = nullptr;
    // The lookup uses only the first layer's norm weight and key cache; slot_matches then settles
    // whether the graph found fits this call.
    if (st.persistent) hit = g_gptoss_dc_pools[vxg::g_active_rank].find(L[0].attn_norm, L[0].k_cache);
    if (hit && slot_matches(*hit, a, st))
        ok = replay(a, *hit);
    else
        ok = build_and_run(a, st);
    if (!ok) return 0;
    // Counts are raised only after success, so a failed call does not raise them here. The max
    // keeps them from shrinking: after position 7, a window with 10 valid rows still has 10.
    for (size_t i = 0; i < n; ++i) {
        st.kw[i]->valid_rows = std::max(st.kw[i]->valid_rows, rows_needed);
        st.vw[i]->valid_rows = std::max(st.vw[i]->valid_rows, rows_needed);
    }
    return vxg::succeed();
}

int guarded_decode(const DecodeArgs& a) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in GPT-OSS model decode."},
                              0, [&] { return decode(a); });
}

}  // namespace

}  // namespace vxg_gptoss

extern "C" {

// Passes degree 1 and a null plan pointer, so decode stays out of plan mode and the result is in
// logits or hidden on return.
int VXGgml_GptOssModelDecode(const VXGgmlGptOssLayerDesc* layers, int n_layers, void* hidden, int hidden_size,
                             int position, void* logits, int vocab, const void* lm_head, int lm_head_type,
                             int64_t lm_head_ne0, int64_t lm_head_ne1, int64_t lm_head_bytes, const void* final_norm) {
    return vxg_gptoss::guarded_decode({layers, n_layers, hidden, hidden_size, position, logits, vocab, lm_head,
                                       lm_head_type, lm_head_ne0, lm_head_ne1, lm_head_bytes, final_norm, 1, nullptr});
}

// Plan mode is switched on by a non-null plan_out, not by the degree; with null the call runs like
// the ordinary decode and the degree is not looked at. The plan handed back points into the pooled
// slot, so it is valid only until that slot is reset or rebuilt.
int VXGgml_GptOssModelDecodeTP(const VXGgmlGptOssLayerDesc* layers, int n_layers, void* hidden, int hidden_size,
                               int position, void* logits, int vocab, const void* lm_head, int lm_head_type,
                               int64_t lm_head_ne0, int64_t lm_head_ne1, int64_t lm_head_bytes, const void* final_norm,
                               int tp_degree, void** plan_out) {
    return vxg_gptoss::guarded_decode({layers, n_layers, hidden, hidden_size, position, logits, vocab, lm_head,
                                       lm_head_type, lm_head_ne0, lm_head_ne1, lm_head_bytes, final_norm, tp_degree,
                                       plan_out});
}

}  // extern "C"
