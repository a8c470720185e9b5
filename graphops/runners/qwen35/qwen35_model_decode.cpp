// One token through a whole Qwen 3.5 hybrid model in one graph. On the backend types that
// replay graphs the graph stays in the decode graph cache for a window of positions and
// only the token's inputs change (on Metal the key/value write views move in place);
// on the CPU it is built afresh in a pooled context. Layers whose routed experts stay on
// the CPU split the graph into parts that run around the host's expert sums.
#include <mutex>
#include <string>
#include <vector>

#include "graphops/qwen35.h"
#include "runners/qwen35/qwen35_arena_hooks.h"
#include "runners/qwen35/qwen35_decode_cache.h"
#include "runners/qwen35/qwen35_decode_check.h"
#include "runners/qwen35/qwen35_decode_graph.h"
#include "runners/shared/keyed_slot_pool.h"
#include "runtime/attention/attention_alloc.h"
#include "runtime/attention/flash_attn_mask.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/decode_input.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/graph_reorder.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_setup.h"

namespace vxg_q35 {

namespace {

// 32 MiB, the base amount handed to q35_context_bytes together with the node and layer counts of
// the call.
constexpr size_t kContextBytes = 33554432;
constexpr const char* kPrefix = "Qwen3.5 model decode: ";
constexpr const char* kTag = "Qwen3.5 model decode";

// Sets the prefixed error text and passes on the result of vxg::fail, which callers here return as
// their own failure value of 0.
int refuse(const char* what) { return vxg::fail(std::string(kPrefix) + what); }

// The types whose graphs go into a slot of g_q35dc. For any other type decode builds a graph per
// call and passes no slot to build_and_run.
bool cached_type(int type) {
    return type == vxg::kBackendMetal || type == vxg::kBackendCuda || type == vxg::kBackendVulkan;
}

// The token's values fed to a graph; they stay where an asynchronous upload reads them.
struct TokenValues {
    // The widths matter: feed uploads pos and tok as 4 bytes and row as 8, straight from these
    // members.
    int32_t pos = 0, tok = 0;
    int64_t row = 0;
    std::vector<uint16_t> mask;
};

struct Inputs {
    // A null member is skipped by feed, so a caller can upload a subset. The exception is pos,
    // which is uploaded without a test and must be set.
    ggml_tensor *x, *tok, *pos, *row, *mask;
};

// Fills v from the arguments and starts the uploads from v's own memory, so v must outlive them.
// The hidden vector is uploaded from the caller's buffer without a copy into v.
void feed(const Q35DecodeArgs& a, const Inputs& in, int window, TokenValues& v) {
    // The delta moves only the position value; the cache row and the mask below go by the plain
    // position. With position 10 and delta 3 the graph gets pos 13 and row 10, and the mask is
    // filled for 11 rows.
    v.pos = a.position + a.position_delta;
    v.tok = a.token_id;
    v.row = a.position;
    if (in.tok) vxg::decode_input_set_async(in.tok, &v.tok, sizeof(int32_t));
    if (in.x) vxg::decode_input_set_async(in.x, a.hidden, size_t(a.n_embd) * sizeof(float));
    vxg::decode_input_set_async(in.pos, &v.pos, sizeof(int32_t));
    if (in.row) vxg::decode_input_set_async(in.row, &v.row, sizeof(int64_t));
    if (in.mask) {
        // The count is position + 1 because the token also attends to its own row, which this same
        // graph writes.
        vxg::fill_flash_attn_mask(v.mask, window, a.position + 1);
        vxg::decode_input_set_async(in.mask, v.mask.data(), v.mask.size() * sizeof(uint16_t));
    }
}

size_t out_bytes(const Q35DecodeArgs& a) { return size_t(a.n_out()) * sizeof(float); }

// The slot's kept values stay valid past the call in plan mode.
TokenValues& slot_values(const Q35DecodeCache& slot) {
    // One entry per slot, found by the slot's index in the pool. The argument must therefore be an
    // element of g_q35dc->slots; a reference to a copy would give a meaningless index. The entries
    // are shared by all calls and rely on the mutex that decode holds.
    static TokenValues values[Q35DecodeCachePool::kSlots];
    return values[&slot - g_q35dc->slots.data()];
}

// Tells whether a slot found by its two key pointers also fits the rest of the call. Everything
// that shaped the graph has to be compared here: a property left out would let a graph built for
// other arguments be replayed. keep_in_slot records the same properties.
bool hit(const Q35DecodeCache& s, const Q35DecodeArgs& a, int window) {
    if (!s.graph || s.n_layers != a.n_layers || s.n_embd != a.n_embd || s.window != window) return false;
    // A kept graph writes either logits or the hidden vector; the other needs its own graph.
    if (s.folded != a.folded() || s.n_out != a.n_out()) return false;
    if (s.token_mode != a.token_mode() || s.host_experts != a.host_expert_layers()) return false;
    // The embedding table is part of the graph only with token input, so its address, type and
    // sizes are compared only then.
    return !s.token_mode || (s.tok_embd == a.tok_embd && s.tok_type == a.tok_embd_type &&
                             s.tok_ne0 == a.tok_embd_ne0 && s.tok_rows == a.tok_embd_rows &&
                             s.tok_bytes == a.tok_embd_bytes);
}

// Uploads the host's convolution and recurrent states over the device copies of a kept graph. All
// bindings are checked in a first pass, so a refusal leaves every device state as it was instead
// of some replaced and some not.
int reseed(const Q35DecodeArgs& a, Q35DecodeCache& s) {
    if (s.rec_layers.size() != s.conv_states.size() || s.rec_layers.size() != s.ssm_states.size())
        return refuse("cached recurrent-state handles are inconsistent.");
    for (size_t i = 0; i < s.rec_layers.size(); ++i) {
        // rec_layers, conv_states and ssm_states run in parallel: entry i of each belongs to the
        // same layer.
        const int l = s.rec_layers[i];
        if (l < 0 || l >= a.n_layers || !a.layer(l).conv_state || !a.layer(l).ssm_state || !s.conv_states[i] ||
            !s.ssm_states[i])
            return refuse("invalid recurrent-state reseed binding.");
    }
    for (size_t i = 0; i < s.rec_layers.size(); ++i) {
        const VXGgmlQwen35LayerDesc& d = a.layer(s.rec_layers[i]);
        ggml_backend_tensor_set(s.conv_states[i], d.conv_state, 0, size_t(a.conv_state_bytes()));
        ggml_backend_tensor_set(s.ssm_states[i], d.ssm_state, 0, size_t(a.delta_state_bytes()));
    }
    return 1;
}

// Points every recorded key/value copy at row position of its cache.
int move_write_views(const Q35DecodeArgs& a, Q35DecodeCache& s) {
    // Each node is a copy operation: src[1] is its destination view, and that view's view_src is
    // the whole cache tensor. Moving the destination is what lets one built graph write a
    // different row for each token.
    for (ggml_tensor* node : s.movable) {
        ggml_tensor* view = node ? node->src[1] : nullptr;
        ggml_tensor* cache = view ? view->view_src : nullptr;
        if (!cache || !cache->data) return refuse("invalid movable Metal KV view.");
        // With rows of 64 bytes, position 5 gives offset 320. The offset is absolute from the
        // cache start, so repeated or skipped positions do not accumulate an error.
        const size_t offset = size_t(a.position) * cache->nb[1];
        view->view_offs = offset;
        view->data = static_cast<char*>(cache->data) + offset;
        // The result of a ggml copy is itself a view of the destination, so the node needs the
        // same offset and address as the view or later readers would see the old row.
        node->view_offs = offset;
        node->data = view->data;
    }
    return 1;
}

// The caller receives a pointer into the slot, not a copy. The output address is set anew each
// time because a replay may come with another logits or hidden buffer than the build did.
int hand_over_plan(const Q35DecodeArgs& a, Q35DecodeCache& s) {
    s.plan.output_tensor = s.out;
    s.plan.output_host = s.folded ? static_cast<void*>(a.logits) : static_cast<void*>(a.hidden);
    s.plan.output_bytes = size_t(s.n_out) * sizeof(float);
    *a.tp_plan_out = &s.plan;
    return vxg::succeed();
}

// The graph's parts on the device and the host experts between them.
struct Runnable {
    // segments and ends are references, so the slot or the graph record they come from must
    // outlive this object. Both callers build it as a temporary for one call.
    ggml_cgraph* graph;
    ggml_tensor* out;
    const std::vector<vxg::HostMoeSegment>& segments;
    const std::vector<int>& ends;
};

// The two failures are kept apart because kHostFailed comes with its error text already set:
// callers then return 0 and do not overwrite it, while for kComputeFailed they write their own.
enum class RunResult { kDone, kComputeFailed, kHostFailed };

// Runs the graph and downloads the output. A failed host expert part has set its error.
RunResult compute_and_download(const Runnable& r, const Q35DecodeArgs& a) {
    ggml_backend_t backend = vxg::active_backend();
    // With host expert parts the graph cannot run in one go: the segment runner alternates device
    // parts and host sums, cutting at ends.
    if (!r.segments.empty()) {
        if (!vxg::host_moe_execute_segments(r.graph, r.segments, r.ends, kTag, nullptr)) return RunResult::kHostFailed;
    } else {
        // Only Metal may run asynchronously here. That call can return before the graph has
        // finished, so the output is taken through the finalize step below and not read directly.
        const bool async = vxg::g_backend_type.load() == vxg::kBackendMetal && vxg::g_async_compute_enabled.load();
        const ggml_status st = async ? ggml_backend_graph_compute_async(backend, r.graph)
                                     : vxg::graph_compute_profiled(backend, r.graph, "qwen35 model decode");
        if (st != GGML_STATUS_SUCCESS) return RunResult::kComputeFailed;
    }
    vxg::finalize_compute_with_download(r.out, a.out_dst(), out_bytes(a));
    vxg::host_read_barrier();
    return RunResult::kDone;
}

// Runs a kept graph for a new token: states if asked for, then the inputs, the write views, the
// mask and the run. The failures handled here reset the slot, so the next call with this key
// builds afresh instead of meeting a half-updated graph.
int replay(const Q35DecodeArgs& a, Q35DecodeCache& s) {
    vxg::host_read_barrier();
    const int type = vxg::g_backend_type.load();
    if (a.reseed_state && type == vxg::kBackendMetal && !reseed(a, s)) {
        s.reset();
        return 0;
    }
    TokenValues& v = slot_values(s);
    // The mask is left out here and uploaded by the second feed, after the write views have moved.
    // pos goes up in both calls because feed requires it; both times it has the same value.
    feed(a, {s.x, s.tok, s.pos, s.row, nullptr}, s.window, v);
    if (type == vxg::kBackendMetal && !a.plan_mode() && !move_write_views(a, s)) {
        s.reset();
        return 0;
    }
    feed(a, {nullptr, nullptr, s.pos, nullptr, s.mask}, s.window, v);
    if (a.plan_mode()) {
        // A slot filled by a call without plan mode can match in every property that hit compares
        // and still hold no plan, which is caught here.
        if (!s.plan.graph || s.plan.ends.empty()) {
            s.reset();
            return refuse("cached graph has no tensor-parallel plan.");
        }
        return hand_over_plan(a, s);
    }
    const RunResult run = compute_and_download({s.graph, s.out, s.host_moe, s.host_moe_ends}, a);
    if (run != RunResult::kDone) {
        s.reset();
        return run == RunResult::kHostFailed ? 0 : refuse("cached graph execution failed.");
    }
    return vxg::succeed();
}

// Copies into the slot what hit compares and what replay, reseed and move_write_views use later.
// The state lists are appended to, so the slot must arrive with them empty.
void keep_in_slot(Q35DecodeCache& s, const Q35DecodeArgs& a, const Q35DecodeGraph& g, int window) {
    s.graph = g.graph;
    s.x = g.x;
    s.tok = g.tok;
    s.out = g.out;
    s.pos = g.pos;
    s.row = g.row;
    s.mask = g.mask;
    for (int l = 0; l < a.n_layers; ++l) {
        const Q35LayerTensors& t = g.layers[size_t(l)];
        // Only delta-net layers have a convolution state; attention layers add no entry, so an
        // index into these lists is not a layer number.
        if (!t.conv_state) continue;
        s.rec_layers.push_back(l);
        s.conv_states.push_back(t.conv_state);
        s.ssm_states.push_back(t.ssm_state);
    }
    s.movable = g.movable;
    s.host_moe = g.segments;
    s.host_moe_ends = g.ends;
    s.key_norm = a.key_norm();
    s.key_kv = a.key_kv();
    s.token_mode = a.token_mode();
    if (s.token_mode) {
        s.tok_embd = a.tok_embd;
        s.tok_type = a.tok_embd_type;
        s.tok_ne0 = a.tok_embd_ne0;
        s.tok_rows = a.tok_embd_rows;
        s.tok_bytes = a.tok_embd_bytes;
    }
    s.n_layers = a.n_layers;
    s.n_embd = a.n_embd;
    s.window = window;
    s.folded = a.folded();
    s.n_out = a.n_out();
    s.host_experts = a.host_expert_layers();
    // decode looks at this flag after the build and resets the slot if it is still false.
    s.in_use = true;
}

// Metal gets the allocator that is given the graph and can reuse attention memory; the other
// backends allocate every unallocated tensor of the context.
ggml_backend_buffer_t allocate_own(ggml_context* ctx, ggml_cgraph* graph) {
    ggml_backend_t backend = vxg::active_backend();
    if (vxg::g_backend_type.load() == vxg::kBackendMetal)
        return vxg::alloc_ctx_tensors_with_attention_reuse(ctx, graph, backend, {});
    return ggml_backend_alloc_ctx_tensors(ctx, backend);
}

// Stale rows of the window past the token: explicit attention multiplies them by zero.
void zero_stale_rows(const Q35DecodeArgs& a, const Q35DecodeGraph& g, int window) {
    // With window 256 and position 4, rows 5 to 255 are cleared, 251 per head. Zero weights alone
    // are not enough, since an infinity or NaN times zero is NaN. Nothing is left to clear when
    // the token's row is the last of the window.
    if (window <= a.position + 1) return;
    for (const Q35LayerTensors& t : g.layers)
        for (ggml_tensor* cache : {t.k_cache, t.v_cache}) {
            if (!cache) continue;
            // The rows of one head are contiguous and heads are nb[2] apart, so each head needs
            // its own memset.
            for (int h = 0; h < a.n_kv_heads; ++h)
                ggml_backend_tensor_memset(cache, 0, size_t(h) * cache->nb[2] + size_t(a.position + 1) * cache->nb[1],
                                           size_t(window - a.position - 1) * cache->nb[1]);
        }
}

// Gathers what the graph builder must know beyond the arguments, including which experts this rank
// holds in a tensor-parallel run.
Q35BuildMode build_mode(const Q35DecodeArgs& a, int type, bool kept, int window) {
    Q35BuildMode m;
    m.backend_type = type;
    m.kept = kept;
    m.plan_mode = a.plan_mode();
    m.window = window;
    const Q35ExpertShard shard = q35_plan_expert_shard(a);
    m.n_local_experts = shard.n_local;
    m.rank_first_expert = shard.first;
    return m;
}

// Builds the graph, binds it to host memory, allocates, uploads and runs it. The order is fixed:
// bindings come before allocation so that bound tensors are not allocated again, and uploads come
// after it because they need device memory. slot is null when the graph is not to be kept.
int build_and_run(const Q35DecodeArgs& a, ggml_context* ctx, const Q35BuildMode& mode, Q35DecodeCache* slot) {
    ++g_q35_decode_builds;
    Q35DecodeGraph g;
    if (!build_q35_decode_graph(ctx, a, mode, g)) return 0;

    vxg::CachePinScope pins;
    vxg::HostBindContext bc;
    const bool metal = mode.backend_type == vxg::kBackendMetal;
    bind_q35_decode_graph(bc, a, g, metal && a.reseed_state != 0);
    if (!bind_q35_state_aliases(bc, a, g, metal && a.reseed_state != 0)) return 0;
    // A cache held only in call memory would lose the rows a later replay writes.
    if (mode.plan_mode && !bc.write_backs.empty()) return refuse("tensor-parallel mode requires the persistent decode graph.");

    // Cut points and host expert parts are node indices: the order must stay as built.
    vxg::SuppressGraphReorder no_reorder(mode.plan_mode || !g.segments.empty());
    if (metal) vxg::optimize_graph_for_metal(ctx, g.graph);
    vxg::BufferHandle buffer(allocate_own(ctx, g.graph));
    if (!buffer) return refuse(slot ? "failed to allocate persist backend buffer." : "failed to allocate backend buffer.");

    vxg::host_read_barrier();
    if (!vxg::perform_host_uploads(bc))
        return refuse(slot ? "failed to allocate persist backend buffer." : "failed to allocate backend buffer.");
    for (const Q35LayerTensors& t : g.layers)
        if (t.mask) ggml_backend_tensor_set(t.mask, t.mask_host.data(), 0, ggml_nbytes(t.mask));
    if (mode.backend_type == vxg::kBackendVulkan) zero_stale_rows(a, g, mode.window);
    TokenValues call_values;
    // With a slot the values must survive this call for plan mode. Without one the backend is not
    // Metal, so the run below is not asynchronous and a local is enough.
    TokenValues& values = slot ? slot_values(*slot) : call_values;
    feed(a, {g.x, g.tok, g.pos, g.row, g.mask}, mode.window, values);
    if (g.remap) {
        ggml_backend_tensor_set(g.remap, g.remap_host.data(), 0, ggml_nbytes(g.remap));
        ggml_backend_tensor_set(g.keep, g.keep_host.data(), 0, ggml_nbytes(g.keep));
    }

    // In plan mode nothing is computed here: the inputs are in place and the caller gets the plan
    // to run.
    if (!mode.plan_mode) {
        const RunResult run = compute_and_download({g.graph, g.out, g.segments, g.ends}, a);
        if (run == RunResult::kHostFailed) return 0;
        if (run == RunResult::kComputeFailed) {
            vxg::g_backend_compute_failed.store(true);
            return refuse("graph execution failed.");
        }
        vxg::write_back_call_caches(bc);
    }
    // Only a graph whose written caches and states all stay with their host pointers is kept.
    if (!slot || !bc.write_backs.empty()) return vxg::succeed();

    keep_in_slot(*slot, a, g, mode.window);
    // Only a plan needs the cut points; an ordinary kept graph passes null instead.
    const vxg::KeptPlanCut cut{g.graph, g.boundary, g.cuts, &g.segments};
    if (!vxg::keep_graph_in_slot(*slot, buffer, pins, bc.buffers, mode.plan_mode ? &cut : nullptr)) return 0;
    return mode.plan_mode ? hand_over_plan(a, *slot) : vxg::succeed();
}

// Checks the call, then replays a matching graph or builds one. The checks run from cheap to
// detailed, and each relies on those before it: the pointers are tested before layers[0] is read,
// and the shape is accepted before the window is computed from it.
int decode(const Q35DecodeArgs& a) {
    if (!vxg::ensure_backend()) return 0;
    if ((!a.hidden && !a.tok_embd) || !a.layers || a.n_layers < 1) return refuse("invalid arguments.");
    // The output pointer is cleared first, so a refusal from here on leaves the caller with null
    // and not with an earlier plan.
    if (a.plan_mode()) {
        *a.tp_plan_out = nullptr;
        if (!q35_plan_expert_shard(a).even)
            return refuse("expert count is not shardable across the tensor-parallel ranks.");
    }
    // Only the first record's size is read; the others are taken to have the same layout, since
    // the array is walked with the native stride.
    if (a.layers[0].struct_size != int32_t(sizeof(VXGgmlQwen35LayerDesc)))
        return vxg::fail(std::string(kPrefix) + "descriptor size mismatch (C# " +
                         std::to_string(a.layers[0].struct_size) + " vs native 824).");
    for (int l = 0; l < a.n_layers; ++l) {
        vxg_q35arena::on_external_touch(a.layer(l).k_cache);
        vxg_q35arena::on_external_touch(a.layer(l).conv_state);
        vxg_q35arena::on_external_touch(a.layer(l).ssm_state);
    }
    // Held to the end of the call, because the slots and their static token values are shared
    // between calls.
    std::lock_guard<std::recursive_mutex> lock(q35_decode_mutex());
    if (a.head_k_dim != a.head_v_dim) return refuse("head_k_dim != head_v_dim unsupported.");
    if (a.token_mode()) {
        const std::string r = q35_decode_token_refusal(a);
        if (!r.empty()) return vxg::fail(r);
    }
    const int type = vxg::g_backend_type.load();
    const bool kept = cached_type(type);
    if (!a.token_mode() && a.plan_mode() && !kept)
        return refuse("tensor-parallel mode requires the persistent decode graph.");
    const std::string shape = q35_decode_shape_refusal(a);
    if (!shape.empty()) return vxg::fail(shape);

    const int window = q35_decode_window(type, a.position, a.kv_rows, a.head_dim);
    const Q35BuildMode mode = build_mode(a, type, kept, window);
    // The lookup goes by the two key pointers alone and hit decides on the rest. On a mismatch the
    // claim below asks for the same key again.
    Q35DecodeCache* found = kept ? g_q35dc->find(a.key_norm(), a.key_kv()) : nullptr;
    if (found && hit(*found, a, window)) return replay(a, *found);
    // Sized for a build only: a replay walks no layer records for it.
    const size_t context_bytes = q35_context_bytes(q35_decode_graph_nodes(a), a.n_layers, kContextBytes);
    if (context_bytes == 0) return refuse("failed to acquire ggml context.");
    // The pooled context lasts only for this block, which is enough because no part of the graph
    // is kept.
    if (!kept) {
        vxg::PooledContextHandle pooled;
        if (!pooled.init(context_bytes)) return refuse("failed to acquire ggml context.");
        return build_and_run(a, pooled.get(), mode, nullptr);
    }
    Q35DecodeCache& slot = g_q35dc->claim(a.key_norm(), a.key_kv());
    // The last field is no_alloc: the context holds only tensor and graph records, and the data
    // gets backend memory in build_and_run.
    slot.ctx = ggml_init({context_bytes, nullptr, true});
    if (!slot.ctx) return refuse("failed to init persist ggml context.");
    const int ok = build_and_run(a, slot.ctx, mode, &slot);
    // A failed build, or one whose caches could not stay resident, leaves the slot empty.
    if (!slot.in_use) slot.reset();
    return ok;
}

}  // namespace

// Rounds the rows in use up to a step, so that one graph serves a range of positions. On Metal
// position 63 gives 64 rows and position 64 gives 128; the result is then cut to kv_rows, so 128
// becomes 80 in a cache of 80. On the CPU the window is exactly position + 1, except for head
// widths 512 and 576, the two values that equal 512 once bit 64 is cleared. The sums are 64-bit so
// that large positions do not overflow.
int q35_decode_window(int backend_type, int position, int kv_rows, int head_dim) {
    int64_t w;
    if (backend_type == vxg::kBackendMetal)
        w = 64 * ((int64_t(position) + 64) / 64);
    else if (backend_type == vxg::kBackendCuda || backend_type == vxg::kBackendVulkan)
        w = 256 * ((int64_t(position) + 256) / 256);
    else if ((head_dim & ~64) == 512)
        w = 256 * ((int64_t(position) + 256) / 256);
    else
        w = int64_t(position) + 1;
    return int(w < kv_rows ? w : kv_rows);
}

}  // namespace vxg_q35

namespace {

// Arguments 5 to 36 of the hidden-input decode, which the token-input decode shares.
struct Common {
    // The member order is a contract: both entry points fill this struct by position, and a swap
    // of two neighbours of the same type would compile unnoticed.
    int n_embd, position, position_delta, n_heads, n_kv_heads, head_dim, kv_rows, n_rot, rope_mode, kv_type;
    int d_conv, head_k_dim, head_v_dim, n_k_heads, n_v_heads;
    float eps, freq_base, freq_scale;
    int n_expert, n_expert_used, n_ff_exp, norm_topk;
    float expert_weights_scale;
    float* logits;
    int n_vocab;
    const void* lm_head;
    int lm_head_type;
    int64_t lm_head_ne0, lm_head_ne1, lm_head_bytes;
    const float* output_norm;
};

vxg_q35::Q35DecodeArgs decode_args(const VXGgmlQwen35LayerDesc* layers, int n_layers, int reseed_state,
                                   const Common& c) {
    vxg_q35::Q35DecodeArgs a;
    a.layers = layers;
    a.n_layers = n_layers;
    a.reseed_state = reseed_state;
    a.n_embd = c.n_embd;
    a.position = c.position;
    a.position_delta = c.position_delta;
    // Also positional, in the order of Common up to expert_weights_scale but without n_embd,
    // position and position_delta, which are set above.
    a.set_shape({c.n_heads, c.n_kv_heads, c.head_dim, c.kv_rows, c.n_rot, c.rope_mode, c.kv_type, c.d_conv,
                 c.head_k_dim, c.head_v_dim, c.n_k_heads, c.n_v_heads, c.eps, c.freq_base, c.freq_scale, c.n_expert,
                 c.n_expert_used, c.n_ff_exp, c.norm_topk, c.expert_weights_scale});
    a.logits = c.logits;
    a.n_vocab = c.n_vocab;
    a.lm_head = c.lm_head;
    a.lm_head_type = c.lm_head_type;
    a.lm_head_ne0 = c.lm_head_ne0;
    a.lm_head_ne1 = c.lm_head_ne1;
    a.lm_head_bytes = c.lm_head_bytes;
    a.output_norm = c.output_norm;
    return a;
}

}  // namespace

// Hidden-input entry point. hidden is read as the layer input and, when no logits are asked for,
// overwritten with the result. Returns 1 on success and 0 with an error text otherwise.
extern "C" int VXGgml_Qwen35ModelDecode(
    const VXGgmlQwen35LayerDesc* layers, int n_layers, int reseed_state, float* hidden, int n_embd, int position,
    int position_delta, int n_heads, int n_kv_heads, int head_dim, int kv_rows, int n_rot, int rope_mode,
    int kv_type, int d_conv, int head_k_dim, int head_v_dim, int n_k_heads, int n_v_heads, float eps,
    float freq_base, float freq_scale, int n_expert, int n_expert_used, int n_ff_exp, int /*reserved*/,
    int norm_topk, float expert_weights_scale, float* logits, int n_vocab, const void* lm_head, int lm_head_type,
    int64_t lm_head_ne0, int64_t lm_head_ne1, int64_t lm_head_bytes, const float* output_norm, int tp_degree,
    void** tp_plan_out) {
    vxg_q35::Q35DecodeArgs a = decode_args(
        layers, n_layers, reseed_state,
        {n_embd, position, position_delta, n_heads, n_kv_heads, head_dim, kv_rows, n_rot, rope_mode, kv_type, d_conv,
         head_k_dim, head_v_dim, n_k_heads, n_v_heads, eps, freq_base, freq_scale, n_expert, n_expert_used, n_ff_exp,
         norm_topk, expert_weights_scale, logits, n_vocab, lm_head, lm_head_type, lm_head_ne0, lm_head_ne1,
         lm_head_bytes, output_norm});
    a.hidden = hidden;
    a.tp_degree = tp_degree;
    a.tp_plan_out = tp_plan_out;
    // No C++ exception may cross the C boundary, so the whole decode runs inside the guard.
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Qwen3.5 model decode."}, 0,
        [&] { return vxg_q35::decode(a); });
}

// Token-input entry point: the graph looks the row up in tok_embd, so no hidden vector is passed.
// hidden, tp_degree and tp_plan_out keep their defaults, and the hidden vector cannot be the
// output: without logits the call is refused.
extern "C" int VXGgml_Qwen35ModelDecodeToken(
    const VXGgmlQwen35LayerDesc* layers, int n_layers, int reseed_state, int token_id, const void* tok_embd,
    int tok_embd_type, int64_t tok_embd_ne0, int64_t tok_embd_rows, int64_t tok_embd_bytes, int n_embd,
    int position, int position_delta, int n_heads, int n_kv_heads, int head_dim, int kv_rows, int n_rot,
    int rope_mode, int kv_type, int d_conv, int head_k_dim, int head_v_dim, int n_k_heads, int n_v_heads,
    float eps, float freq_base, float freq_scale, int n_expert, int n_expert_used, int n_ff_exp, int /*reserved*/,
    int norm_topk, float expert_weights_scale, float* logits, int n_vocab, const void* lm_head, int lm_head_type,
    int64_t lm_head_ne0, int64_t lm_head_ne1, int64_t lm_head_bytes, const float* output_norm) {
    vxg_q35::Q35DecodeArgs a = decode_args(
        layers, n_layers, reseed_state,
        {n_embd, position, position_delta, n_heads, n_kv_heads, head_dim, kv_rows, n_rot, rope_mode, kv_type, d_conv,
         head_k_dim, head_v_dim, n_k_heads, n_v_heads, eps, freq_base, freq_scale, n_expert, n_expert_used, n_ff_exp,
         norm_topk, expert_weights_scale, logits, n_vocab, lm_head, lm_head_type, lm_head_ne0, lm_head_ne1,
         lm_head_bytes, output_norm});
    a.token_id = token_id;
    a.tok_embd = tok_embd;
    a.tok_embd_type = tok_embd_type;
    a.tok_embd_ne0 = tok_embd_ne0;
    a.tok_embd_rows = tok_embd_rows;
    a.tok_embd_bytes = tok_embd_bytes;
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Qwen3.5 token-input model decode."}, 0,
        [&] { return vxg_q35::decode(a); });
}
