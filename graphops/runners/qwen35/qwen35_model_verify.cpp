// Candidate rows of one Qwen 3.5 sequence through the whole model in one graph, on behalf
// of an owner. Kept graphs are replayed with only the rows, positions, mask and (unless
// the state is already on the device) the recurrent states refilled; the delta-net states
// live in the owner's double-buffered device buffer: read from the live half, written to
// the other half and, per row, into snapshots the caller commits or fetches afterwards.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "graphops/qwen35_verify.h"
#include "runners/qwen35/qwen35_arena_hooks.h"
#include "runners/qwen35/qwen35_decode_check.h"
#include "runners/qwen35/qwen35_verify_budget.h"
#include "runners/qwen35/qwen35_verify_graph.h"
#include "runners/qwen35/qwen35_verify_records.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/phase_timer.h"
#include "runtime/core/runtime_state.h"
#include "runtime/core/vram_log.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/graph_reorder.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/memory/buffer_placement.h"
#include "runtime/memory/cache_pins.h"

namespace vxg_q35 {

namespace {

// The exported entry point packs its arguments into one struct, takes the verify mutex and runs
// verify, which checks the call and settles a Plan before any graph work. A kept graph that
// matches is refilled and computed by replay; if none matches, or the replay fails, build makes a
// new graph. Build then either hands a tensor-parallel plan back to the caller or computes at once
// and, if the plan allows, stores the graph for later replays. Both computing paths finish in
// settle_owner, which records the half of the state buffer the next call may read. The kept
// entries and the owner records are shared between calls.
constexpr size_t kContextBytes = 33554432;
constexpr const char* kTag = "Qwen3.5 model verify";
constexpr const char* kPrefix = "Qwen3.5 model verify: ";

// The result of vxg::fail is passed on so that a caller can write the refusal as its return
// statement; the int functions here treat 0 as failure.
int refuse(const std::string& what) { return vxg::fail(kPrefix + what); }

bool env_starts_with(const char* name, char c) {
    const char* v = std::getenv(name);
    return v && v[0] == c;
}

// The static makes this a one-time read per process, so changing the variable later has no effect.
// An unset variable or any value not starting with 0 leaves snapshots on.
bool snapshots_disabled() {
    static const bool off = env_starts_with("VX_Q35_VERIFY_SNAPSHOTS", '0');
    return off;
}

bool packing_disabled() {
    static const bool off = env_starts_with("VX_Q35_VERIFY_PACK", '0');
    return off;
}

// Everything a call decided before building or replaying.
struct Plan {
    Q35VerifyMode mode;
    // keep_requested can be true while mode.snapshots is false, namely for in-place states.
    // device_advance needs fewer logit rows than rows, while a kept graph needs them equal, so
    // device_advance and mode.persistent are never both true.
    bool keep_requested = false, device_advance = false;
    int n_rec = 0;
    // This is the value written to status_out: -1 when the state advances on the device, the
    // snapshot row count when it is 2 or more, 0 for snapshots with a smaller count, and 1 when
    // neither applies.
    int status = 1;
    int rank = 0;
    Q35StateGeometry geometry;
};

const VXGgmlQwen35LayerDesc* first_delta_net(const Q35DecodeArgs& a) {
    for (int l = 0; l < a.n_layers; ++l)
        if (a.layer(l).kind != 0) return &a.layer(l);
    return nullptr;
}

// The layer count and geometry are compared along with the key because the offsets of both halves
// are computed from them; a record made under another layout would point at the wrong bytes.
bool live_matches(const Q35RankRecord& r, const void* key, int n_rec, const Q35StateGeometry& geom) {
    return r.live && r.live_key == key && r.live_count == n_rec && r.live_geometry == geom;
}

// Compares whatever is fixed in a kept graph: its shapes, window, captures, snapshot layout and
// host expert layers. The position is not compared, because set_inputs refills everything that
// depends on it.
bool hit(const Q35VerifyCache& e, const Q35VerifyArgs& va, const Plan& p, const Q35RankRecord& r) {
    const Q35DecodeArgs& a = va.d;
    if (!e.in_use || e.owner != va.owner || e.rank != p.rank || e.n_rows != va.n_rows ||
        e.window != p.mode.window || e.model_key != a.key_norm() || e.n_layers != a.n_layers ||
        e.n_vocab != a.n_vocab || e.n_logit_rows != va.n_logit_rows || e.hidden_out != (va.hidden_out != nullptr) ||
        e.n_capture != va.n_capture || e.k != p.mode.k || e.snapshots != p.mode.snapshots ||
        e.host_experts != a.host_expert_layers())
        return false;
    // A changed capture list reads other layers' residuals.
    for (int c = 0; c < va.n_capture; ++c)
        if (e.capture_layers[size_t(c)] != va.capture_layers[c]) return false;
    // A kept graph reads its states from fixed addresses, so it only fits when the live half is
    // the half it was built to read. If the entry reads half 0 and the live half is 1, the call
    // must build. When the states come from the host this does not matter, as replay uploads them
    // to whichever half the graph reads.
    if (va.state_on_device && p.n_rec > 0 && !p.mode.in_place)
        return r.live && r.live_key == a.key_norm() && r.live_half == e.input_half;
    return true;
}

// Refills the inputs that change from call to call, for both a fresh build and a replay. The
// buffer tests skip an input that this graph lacks or that was given no memory.
void set_inputs(const Q35VerifyArgs& va, ggml_tensor* x, ggml_tensor* pos, ggml_tensor* row, ggml_tensor* mask,
                int window) {
    const Q35DecodeArgs& a = va.d;
    const int n = va.n_rows;
    ggml_backend_tensor_set(x, a.hidden, 0, size_t(a.n_embd) * size_t(n) * sizeof(float));
    if (pos && pos->buffer) {
        if (va.mrope()) {
            // Multi-section positions hold four integers per row, so 3 rows take 12 values.
            ggml_backend_tensor_set(pos, va.mrope_positions, 0, size_t(4 * n) * sizeof(int32_t));
        } else {
            std::vector<int32_t> v(static_cast<size_t>(n));
            // Rotary positions include the caller's delta, while the cache rows below do not. With
            // position 100, delta -3 and 3 rows, the positions are 97, 98, 99 and the rows written
            // are 100, 101, 102.
            for (int i = 0; i < n; ++i) v[size_t(i)] = a.position + a.position_delta + i;
            ggml_backend_tensor_set(pos, v.data(), 0, v.size() * sizeof(int32_t));
        }
    }
    if (row && row->buffer) {
        std::vector<int64_t> v(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) v[size_t(i)] = int64_t(a.position) + i;
        ggml_backend_tensor_set(row, v.data(), 0, v.size() * sizeof(int64_t));
    }
    if (mask && mask->buffer) {
        std::vector<uint16_t> m;
        fill_verify_causal_mask(m, window, n, a.position);
        ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(uint16_t));
    }
}

// The tensor lists hold recurrent layers only, in layer order, so i moves on only past a layer
// whose kind is not 0. With kinds 0, 1, 0, 1, layer 1 uses index 0 and layer 3 uses index 1.
void upload_states(const Q35DecodeArgs& a, const std::vector<ggml_tensor*>& conv,
                   const std::vector<ggml_tensor*>& state) {
    size_t i = 0;
    for (int l = 0; l < a.n_layers && i < conv.size(); ++l) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        if (d.kind == 0) continue;
        ggml_backend_tensor_set(conv[i], d.conv_state, 0, size_t(a.conv_state_bytes()));
        ggml_backend_tensor_set(state[i], d.ssm_state, 0, size_t(a.delta_state_bytes()));
        ++i;
    }
}

void download_states(const Q35DecodeArgs& a, const std::vector<ggml_tensor*>& conv,
                     const std::vector<ggml_tensor*>& state) {
    size_t i = 0;
    for (int l = 0; l < a.n_layers && i < conv.size(); ++l) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        if (d.kind == 0) continue;
        // A null output pointer skips the copy, but i must still advance below, or every later
        // layer would receive its neighbour's state.
        if (d.conv_state_out) vxg::finalize_compute_with_download(conv[i], d.conv_state_out, size_t(a.conv_state_bytes()));
        if (d.ssm_state_out) vxg::finalize_compute_with_download(state[i], d.ssm_state_out, size_t(a.delta_state_bytes()));
        ++i;
    }
}

void download_outputs(const Q35VerifyArgs& va, ggml_tensor* hidden, const std::vector<ggml_tensor*>& captures,
                      ggml_tensor* logits) {
    const Q35DecodeArgs& a = va.d;
    // The block is counted in floats here because capture_out is a float pointer. With n_embd 4
    // and 3 rows a block is 12 floats, so capture 2 starts at float 24.
    const size_t block = size_t(a.n_embd) * size_t(va.n_rows);
    if (hidden && va.hidden_out) vxg::finalize_compute_with_download(hidden, va.hidden_out, block * sizeof(float));
    for (size_t c = 0; c < captures.size(); ++c)
        vxg::finalize_compute_with_download(captures[c], va.capture_out + c * block, block * sizeof(float));
    vxg::finalize_compute_with_download(logits, a.logits,
                                        size_t(va.n_logit_rows) * size_t(a.n_vocab) * sizeof(float));
    // Both computing paths run download_states before this function, so this single barrier comes
    // after the state downloads as well as the ones above.
    vxg::host_read_barrier();
}

// The live-state record and snapshot link after a computed call.
void settle_owner(Q35VerifyOwnerState& o, Q35RankRecord& r, const Q35VerifyArgs& va, const Plan& p, int half,
                  Q35VerifyCache* entry) {
    // A model without recurrent layers has no halves and no snapshot to link, so the owner's
    // record stays untouched.
    if (p.n_rec == 0) return;
    o.snapshot = p.mode.snapshots ? entry : nullptr;
    if (p.device_advance || p.mode.snapshots) {
        r.live = true;
        r.live_key = va.d.key_norm();
        r.live_count = p.n_rec;
        r.live_geometry = p.geometry;
        // With device_advance the freshly written half becomes the live one: reading half 0 leaves
        // half 1 live. With snapshots the half that was read stays live, because the caller has
        // yet to choose how many rows to accept.
        r.live_half = p.device_advance ? 1 - half : half;
    } else {
        // The results went to the host or were updated in place, so the next call may not claim
        // that the state is already in the owner's buffer.
        r.clear_live();
    }
}

// 1: replayed; 0: the entry failed and was reset (the caller builds).
int replay(const Q35VerifyArgs& va, const Plan& p, Q35VerifyCache& e, Q35VerifyOwnerState& o) {
    ggml_backend_t backend = vxg::active_backend();
    // The count is taken before waiting so that an error raised by work still running from an
    // earlier call, such as an asynchronous Metal graph, shows up as a difference and is recorded.
    // The wait also has to come before the inputs are overwritten.
    const int64_t errors = vxg::g_ggml_error_count.load();
    ggml_backend_synchronize(backend);
    if (vxg::g_ggml_error_count.load() != errors) vxg::g_backend_compute_failed.store(true);
    set_inputs(va, e.x, e.pos, e.row, e.mask, e.window);
    // The upload targets are the graph's own live tensors, so they already lie in the half this
    // entry reads. In-place graphs skip this step.
    if (!va.state_on_device && !p.mode.in_place) upload_states(va.d, e.live_conv, e.live_state);
    if (!e.host_moe.empty()) {
        // A failed host expert part has set its error; the caller rebuilds.
        if (!vxg::host_moe_execute_segments(e.graph, e.host_moe, e.host_moe_ends, kTag, nullptr)) {
            reset_q35v_cache_entry(e);
            return 0;
        }
    } else if (vxg::graph_compute_profiled(backend, e.graph, "qwen35 verify replay") != GGML_STATUS_SUCCESS) {
        reset_q35v_cache_entry(e);
        return 0;
    }
    ++g_q35_verify_replays;
    // An entry with snapshots leaves its results on the device for a later commit or fetch, so
    // nothing is copied to the caller's state arrays.
    if (!p.mode.in_place && !e.snapshots) download_states(va.d, e.conv_result, e.state_result);
    download_outputs(va, e.hidden, e.captures, e.logits);
    settle_owner(o, o.ranks[size_t(p.rank)], va, p, e.input_half, &e);
    // The stamp orders entries by last use; pick_entry gives up the one with the lowest stamp
    // first.
    e.stamp = ++g_q35vc->counter;
    return vxg::succeed();
}

bool any_host_experts(const Q35DecodeArgs& a) {
    for (int l = 0; l < a.n_layers; ++l)
        if (a.layer(l).is_moe && a.layer(l).experts_on_host) return true;
    return false;
}

// Every caller address a kept graph reads: an invalidation of one resets the entry.
std::vector<const void*> bound_hosts(const Q35DecodeArgs& a) {
    std::vector<const void*> out;
    for (int l = 0; l < a.n_layers; ++l) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        for (const void* p :
             {static_cast<const void*>(d.attn_norm), static_cast<const void*>(d.post_attn_norm), d.wq,
              static_cast<const void*>(d.q_norm), static_cast<const void*>(d.k_norm), d.wo,
              static_cast<const void*>(d.k_cache), static_cast<const void*>(d.v_cache), d.ssm_in_qkv, d.ssm_in_z,
              d.ssm_in_beta, d.ssm_in_alpha, static_cast<const void*>(d.ssm_conv1d),
              static_cast<const void*>(d.ssm_dt_bias), static_cast<const void*>(d.ssm_a),
              static_cast<const void*>(d.ssm_norm), d.ssm_out, static_cast<const void*>(d.conv_state),
              static_cast<const void*>(d.ssm_state), d.ffn_gate_up, d.ffn_down, d.wk, d.wv, d.ffn_gate_inp,
              d.ffn_gate_exps, d.ffn_up_exps, d.ffn_down_exps, d.ffn_gate_shexp, d.ffn_up_shexp, d.ffn_down_shexp,
              static_cast<const void*>(d.ffn_gate_inp_shexp), d.ffn_gate, d.ffn_up,
              static_cast<const void*>(d.scale2)})
            if (p) out.push_back(p);
    }
    // These two are added without a null test because verify has already refused a call that lacks
    // either.
    out.push_back(a.lm_head);
    out.push_back(a.output_norm);
    return out;
}

// The packed persistent allocation: one graph allocator places every tensor a replay
// keeps (inputs, weights uploaded once, outputs) and reuses the rest.
int allocate_packed(ggml_context* ctx, ggml_cgraph* graph, ggml_backend_t backend, ggml_gallocr_t& galloc,
                    uint64_t& bytes) {
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (t->op == GGML_OP_NONE && !t->view_src && !t->data) {
            // The allocator reuses the memory of a tensor after its last reader. The output flag
            // prevents that, so a weight uploaded once is not overwritten by a later intermediate
            // result and is still there at the next replay. Tensors that already have data, such
            // as the placed state slices, are left alone.
            ggml_set_input(t);
            ggml_set_output(t);
        }
        if ((t->flags & GGML_TENSOR_FLAG_OUTPUT) && t->view_src) {
            // A view owns no memory, so flagging the view alone would not keep its bytes. The loop
            // climbs to the tensor that holds them and flags that one.
            ggml_tensor* root = t->view_src;
            while (root->view_src) root = root->view_src;
            ggml_set_output(root);
        }
    }
    galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (!galloc || !ggml_gallocr_alloc_graph(galloc, graph)) return refuse("failed to allocate packed persist buffer.");
    bytes = ggml_gallocr_get_buffer_size(galloc, 0);
    // The graph allocator only sets up tensors it meets in the graph. Views that exist in the
    // context alone, but that are kept for later use, are bound here once their parent has a
    // buffer.
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t))
        if (t->view_src && t->view_src->buffer && !t->buffer && ggml_backend_view_init(t) != GGML_STATUS_SUCCESS)
            return refuse("failed to bind a retained packed view.");
    return 1;
}

// Binds each recurrent layer's input and result tensors to opposite halves of the owner's buffer
// and reports the half that is read. It has to run before allocation, so that the allocators find
// these tensors already placed.
int place_states(const Q35VerifyArgs& va, const Plan& p, Q35VerifyOwnerState& o, Q35VerifyGraph& g, int& half) {
    Q35RankRecord& r = o.ranks[size_t(p.rank)];
    if (!ensure_q35v_state_buf(va.owner, o, p.rank, p.geometry.stride * uint64_t(p.n_rec)))
        return refuse("failed to allocate the shared GDN state buffer.");
    // States uploaded from the host can go in either half, so half 0 is used.
    half = 0;
    if (va.state_on_device) {
        const Q35VerifyCache* s = o.snapshot;
        if (live_matches(r, va.d.key_norm(), p.n_rec, p.geometry)) {
            half = r.live_half;
        } else if (s && s->in_use && s->owner == va.owner && s->rank == p.rank && s->snapshots &&
                   s->model_key == va.d.key_norm() && int(s->live_conv.size()) == p.n_rec) {
            // Without a matching live record, the owner's linked snapshot entry can still tell
            // where the state is: the half that entry read holds the state from before its rows.
            half = s->input_half;
        } else {
            return refuse("caller marked device state current, but no matching live state exists.");
        }
    }
    char* base = static_cast<char*>(ggml_backend_buffer_get_base(r.buffer));
    const Q35StateGeometry& gm = p.geometry;
    for (size_t d = 0; d < g.rec.size(); ++d) {
        // Each layer's stride starts with two state halves followed by two convolution halves.
        // With an aligned state of 1024 bytes, an aligned convolution state of 256 and half 1, the
        // live state is at 1024, its result at 0, the live convolution state at 2304 and its
        // result at 2048.
        char* b = base + d * gm.stride;
        Q35VerifyLayer& s = g.rec[d];
        const bool ok = vxg::place_tensor(r.buffer, s.live_state, b + size_t(half) * gm.aligned_state) &&
                        vxg::place_tensor(r.buffer, s.state_result, b + size_t(1 - half) * gm.aligned_state) &&
                        vxg::place_tensor(r.buffer, s.live_conv,
                                          b + 2 * gm.aligned_state + size_t(half) * gm.aligned_conv) &&
                        vxg::place_tensor(r.buffer, s.conv_result,
                                          b + 2 * gm.aligned_state + size_t(1 - half) * gm.aligned_conv);
        if (!ok) return refuse("failed to bind GDN state slices.");
    }
    return 1;
}

// The entry a new kept graph goes into, or null when every one holds an uncommitted snapshot.
Q35VerifyCache* pick_entry() {
    for (Q35VerifyCache& e : g_q35vc->entries)
        if (!e.in_use) return &e;
    Q35VerifyCache* pick = nullptr;
    for (Q35VerifyCache& e : g_q35vc->entries)
        if (!q35v_cache_has_uncommitted_snapshot(e) && (!pick || e.stamp < pick->stamp)) pick = &e;
    if (pick) reset_q35v_cache_entry(*pick);
    return pick;
}

template <class T>
std::vector<ggml_tensor*> per_rec(const Q35VerifyGraph& g, T field) {
    std::vector<ggml_tensor*> out;
    for (const Q35VerifyLayer& s : g.rec) out.push_back(s.*field);
    return out;
}

// The plan is taken by value because binding the caches may downgrade it below, and the caller's
// copy should not change with it.
int build(const Q35VerifyArgs& va, Plan p, Q35VerifyOwnerState& o, vxg::PhaseTimer& timer) {
    const Q35DecodeArgs& a = va.d;
    ++g_q35_verify_builds;
    ggml_backend_t backend = vxg::active_backend();
    const bool metal = p.mode.backend_type == vxg::kBackendMetal;
    vxg::PooledContextHandle pooled;
    vxg::ContextHandle own_ctx;
    ggml_context* ctx;
    // Room for every layer's and every capture's tensors and nodes, however many come.
    const size_t ctx_bytes = q35_context_bytes(q35_verify_graph_nodes(va, p.mode), a.n_layers, kContextBytes);
    if (ctx_bytes == 0) return refuse("failed to acquire ggml context.");
    if (p.mode.persistent) {
        // The final true tells ggml to reserve no tensor data in the context, only the
        // descriptions. A kept graph needs a context of its own, since its tensors must outlive
        // this call; a one-time graph borrows a pooled one.
        own_ctx.reset(ggml_init({ctx_bytes, nullptr, true}));
        if (!own_ctx) return refuse("failed to init persist ctx.");
        ctx = own_ctx.get();
    } else {
        if (!pooled.init(ctx_bytes)) return refuse("failed to acquire ggml context.");
        ctx = pooled.get();
    }

    Q35BuildMode layers;
    layers.backend_type = p.mode.backend_type;
    layers.kept = p.mode.persistent;
    layers.plan_mode = p.mode.plan_mode;
    layers.window = p.mode.window;
    const Q35ExpertShard shard = q35_plan_expert_shard(a);
    layers.n_local_experts = shard.n_local;
    layers.rank_first_expert = shard.first;
    Q35VerifyGraph g;
    create_q35_verify_tensors(ctx, va, p.mode, layers, g);
    int half = 0;
    // The states are placed before the graph is built, so that the views and copies made from them
    // refer to tensors that already have an address.
    if (p.n_rec > 0 && !p.mode.in_place && !place_states(va, p, o, g, half)) return 0;
    if (!build_q35_verify_graph(ctx, va, p.mode, g)) return 0;
    timer.mark("build");

    vxg::CachePinScope pins;
    vxg::HostBindContext bc;
    // Binding runs before allocation because it decides what needs fresh memory. It lists the
    // uploads in bc, and perform_host_uploads carries them out once every tensor has a buffer.
    bind_q35_decode_graph(bc, a, g.w, false);
    timer.mark("bind");
    if (!bc.write_backs.empty()) {
        // Caches held only in call memory: nothing may stay on the device past this call.
        if (p.mode.plan_mode) return refuse("tensor-parallel mode requires device-resident key/value caches.");
        // Clearing these flags turns the call into a one-time one: the states are downloaded after
        // the compute, no entry is stored, and own_ctx frees the context on return. The status
        // verify already reported is therefore written again.
        p.mode.persistent = false;
        p.mode.snapshots = false;
        p.keep_requested = false;
        p.status = p.device_advance ? -1 : 1;
        if (va.status_out) *va.status_out = p.status;
    }

    // Cut points and host expert parts are node indices: the order must stay as built.
    vxg::SuppressGraphReorder no_reorder(p.mode.plan_mode || !g.segments.empty());
    if (metal) vxg::optimize_graph_for_metal(ctx, g.graph);
    timer.mark("optimize");

    vxg::BufferHandle buffer;
    ggml_gallocr_t galloc = nullptr;
    uint64_t bytes = 0;
    if (p.mode.persistent && metal && !packing_disabled()) {
        if (!allocate_packed(ctx, g.graph, backend, galloc, bytes)) {
            if (galloc) ggml_gallocr_free(galloc);
            return 0;
        }
    } else if (p.mode.persistent) {
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend));
        if (!buffer) return refuse("failed to allocate persist buffer.");
        bytes = ggml_backend_buffer_get_size(buffer.get());
    } else if (!vxg::alloc_graph_reuse_gallocr(g.graph)) {
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend));
        if (!buffer) return refuse("failed to allocate backend buffer.");
    }
    // The guard holds a reference to the local pointer, so every return below frees the allocator
    // until the kept entry takes it over and the pointer is set to null.
    struct GallocGuard {
        ggml_gallocr_t& g;
        ~GallocGuard() {
            if (g) ggml_gallocr_free(g);
        }
    } galloc_guard{galloc};
    if (p.mode.persistent && vxg::vram_log_enabled()) {
        char label[64];
        std::snprintf(label, sizeof label, "q35-verify-persist(N=%d,w=%d)", va.n_rows, p.mode.window);
        vxg::vram_log(label, int64_t(bytes));
    }
    for (size_t i = 0; i < bc.uploads.size(); ++i) {
        const ggml_tensor* t = bc.uploads[i].tensor;
        // Copying into a tensor without a buffer would make ggml abort the process, so the case is
        // caught first and reported as an ordinary refusal with the tensor's details.
        if (t->buffer) continue;
        char msg[320];
        std::snprintf(msg, sizeof msg,
                      "upload #%zu (tensor '%s' type=%d ne=[%lld,%lld,%lld,%lld], %zu bytes) was never allocated - it "
                      "is in the context but not in the graph.",
                      i, t->name, int(t->type), (long long)t->ne[0], (long long)t->ne[1], (long long)t->ne[2],
                      (long long)t->ne[3], bc.uploads[i].bytes);
        return refuse(msg);
    }

    timer.mark("alloc");

    vxg::host_read_barrier();
    if (!vxg::perform_host_uploads(bc)) return refuse("failed to allocate backend buffer.");
    set_inputs(va, g.x, g.pos, g.row, g.mask, p.mode.window);
    if (!va.state_on_device && !p.mode.in_place && p.n_rec > 0)
        upload_states(a, per_rec(g, &Q35VerifyLayer::live_conv), per_rec(g, &Q35VerifyLayer::live_state));
    // The expert remap and keep tables are filled once, here; set_inputs does not touch them.
    if (g.w.remap) {
        ggml_backend_tensor_set(g.w.remap, g.w.remap_host.data(), 0, ggml_nbytes(g.w.remap));
        ggml_backend_tensor_set(g.w.keep, g.w.keep_host.data(), 0, ggml_nbytes(g.w.keep));
    }

    timer.mark("upload");

    Q35RankRecord& r = o.ranks[size_t(p.rank)];
    if (p.mode.plan_mode) {
        // In plan mode nothing is computed here. The graph, its cut points and every download are
        // described in the rank's pending record, and the caller gets a pointer into it. That
        // pointer holds until the next plan-mode call on this rank resets the record, and the host
        // arrays named in it must stay valid until the plan has run.
        Q35VerifyTpPending& pend = r.pending;
        pend.plan.reset();
        pend.plan.graph = g.graph;
        pend.plan.boundary = g.sums;
        pend.plan.output_tensor = g.logits;
        pend.plan.output_host = a.logits;
        pend.plan.output_bytes = size_t(va.n_logit_rows) * size_t(a.n_vocab) * sizeof(float);
        // This block is counted in bytes, unlike the one in download_outputs, which is why the
        // capture pointer below is cast to char before the offset is added.
        const size_t block = size_t(a.n_embd) * size_t(va.n_rows) * sizeof(float);
        if (g.hidden) pend.plan.extra_downloads.push_back({g.hidden, va.hidden_out, block});
        for (size_t c = 0; c < g.captures.size(); ++c)
            pend.plan.extra_downloads.push_back(
                {g.captures[c], reinterpret_cast<char*>(va.capture_out) + c * block, block});
        size_t i = 0;
        for (int l = 0; l < a.n_layers; ++l) {
            const VXGgmlQwen35LayerDesc& d = a.layer(l);
            if (d.kind == 0 || i >= g.rec.size()) continue;
            if (d.conv_state_out)
                pend.plan.extra_downloads.push_back({g.rec[i].conv_result, d.conv_state_out, size_t(a.conv_state_bytes())});
            if (d.ssm_state_out)
                pend.plan.extra_downloads.push_back({g.rec[i].state_result, d.ssm_state_out, size_t(a.delta_state_bytes())});
            ++i;
        }
        if (!vxg::tp_plan_segments(pend.plan, g.sums)) {
            pend.reset();
            return 0;
        }
        // The context, buffers and cache pins move into the pending record because the plan's
        // graph still needs them after this function returns.
        pend.ctx = std::move(pooled);
        for (vxg::BufferHandle& b : bc.buffers) pend.buffers.push_back(std::move(b));
        if (buffer) pend.buffers.push_back(std::move(buffer));
        pend.pins = pins.take();
        *va.d.tp_plan_out = &pend.plan;
        return vxg::succeed();
    }

    if (!g.segments.empty()) {
        // A failed host expert part has set its error.
        if (!vxg::host_moe_execute_segments(g.graph, g.segments, g.ends, kTag, nullptr)) return 0;
    } else {
        // Node profiling rules out the asynchronous path, as it relies on graph_compute_profiled.
        const bool async = metal && vxg::g_async_compute_enabled.load() && !vxg::graph_node_profile_enabled();
        const ggml_status st = async ? ggml_backend_graph_compute_async(backend, g.graph)
                                     : vxg::graph_compute_profiled(backend, g.graph, "qwen35 model verify");
        if (st != GGML_STATUS_SUCCESS) {
            vxg::g_backend_compute_failed.store(true);
            return refuse("graph execution failed.");
        }
    }
    timer.mark("submit");
    vxg::write_back_call_caches(bc);
    // With snapshots or a device advance the results stay in the owner's buffer and the caller's
    // state arrays are not written.
    if (!p.mode.in_place && !p.keep_requested && !p.device_advance)
        download_states(a, per_rec(g, &Q35VerifyLayer::conv_result), per_rec(g, &Q35VerifyLayer::state_result));
    download_outputs(va, g.hidden, g.captures, g.logits);
    // No entry exists yet, so the snapshot link is passed as null and set only after the graph has
    // been stored.
    settle_owner(o, r, va, p, half, nullptr);
    timer.mark("compute+download");

    if (!p.mode.persistent) {
        if (p.n_rec > 0) o.snapshot = nullptr;
        return vxg::succeed();
    }
    Q35VerifyCache* e = pick_entry();
    if (!e) {
        // The graph has run but cannot be kept, so its snapshots are lost. The record is pointed
        // back at the half this graph read, so that the owner can still continue from the state
        // before this call.
        if (va.state_on_device && p.n_rec > 0) {
            r.live = true;
            r.live_key = a.key_norm();
            r.live_count = p.n_rec;
            r.live_geometry = p.geometry;
            r.live_half = half;
        }
        return refuse("all persistent slots have uncommitted owner snapshots.");
    }
    e->in_use = true;
    e->owner = va.owner;
    e->rank = p.rank;
    e->n_rows = va.n_rows;
    e->window = p.mode.window;
    e->n_layers = a.n_layers;
    e->n_vocab = a.n_vocab;
    e->n_logit_rows = va.n_logit_rows;
    e->hidden_out = va.hidden_out != nullptr;
    e->model_key = a.key_norm();
    // From here the entry owns the context, buffer and allocator. The locals are released or set
    // to null so that they are not freed a second time on return.
    e->ctx = own_ctx.release();
    e->buffer = buffer.release();
    e->galloc = galloc;
    galloc = nullptr;
    e->graph = g.graph;
    e->x = g.x;
    e->pos = g.pos;
    e->row = g.row;
    e->mask = g.mask;
    e->logits = g.logits;
    e->hidden = g.hidden;
    e->captures = g.captures;
    e->host_moe = g.segments;
    e->host_moe_ends = g.ends;
    // Without captures the pointer is null and the count 0, which gives an empty range.
    e->capture_layers.assign(va.capture_layers, va.capture_layers + va.n_capture);
    e->host_experts = a.host_expert_layers();
    e->n_capture = va.n_capture;
    e->live_conv = per_rec(g, &Q35VerifyLayer::live_conv);
    e->live_state = per_rec(g, &Q35VerifyLayer::live_state);
    e->conv_result = per_rec(g, &Q35VerifyLayer::conv_result);
    e->state_result = per_rec(g, &Q35VerifyLayer::state_result);
    e->conv_snap = per_rec(g, &Q35VerifyLayer::conv_snap);
    e->state_snap = per_rec(g, &Q35VerifyLayer::state_snap);
    // The per-row snapshot views are flattened layer by layer, so the views of one layer lie next
    // to each other.
    for (const Q35VerifyLayer& s : g.rec) {
        e->conv_snap_views.insert(e->conv_snap_views.end(), s.conv_views.begin(), s.conv_views.end());
        e->state_snap_views.insert(e->state_snap_views.end(), s.state_views.begin(), s.state_views.end());
    }
    e->k = p.mode.k;
    e->snapshots = p.mode.snapshots;
    e->geometry = p.geometry;
    // This half is fixed for the life of the entry, because its tensors are bound to addresses;
    // hit compares it with the live half.
    e->input_half = half;
    e->bound_hosts = bound_hosts(a);
    e->bytes = bytes;
    e->owned = std::move(bc.buffers);
    e->pins = pins.take();
    e->stamp = ++g_q35vc->counter;
    if (p.n_rec > 0) o.snapshot = p.mode.snapshots ? e : nullptr;
    // Runs last, when the entry's size and stamp are set and the owner already links to it.
    q35_verify_cache_evict_to_budget(e);
    return vxg::succeed();
}

// Every refusal comes before the plan is used, and status_out starts at 1 so that a refused call
// still leaves a defined value there.
int verify(const Q35VerifyArgs& va) {
    const Q35DecodeArgs& a = va.d;
    if (va.status_out) *va.status_out = 1;
    if (!vxg::ensure_backend()) return 0;
    if (!a.layers || a.n_layers < 1 || !a.hidden || va.n_rows < 1) return refuse("invalid arguments.");
    // The size is compared before other descriptor fields are used, because a caller built with a
    // different layout would have them read at wrong offsets.
    if (a.layers[0].struct_size != int32_t(sizeof(VXGgmlQwen35LayerDesc))) return refuse("descriptor size mismatch.");
    if (a.head_k_dim != a.head_v_dim) return refuse("head_k_dim != head_v_dim unsupported.");
    Plan p;
    p.rank = vxg::g_active_rank;
    if (p.rank < 0 || p.rank >= vxg::kMaxRanks) return refuse("active rank is out of range.");
    Q35VerifyOwnerState& o = get_q35v_owner(va.owner);
    Q35RankRecord& r = o.ranks[size_t(p.rank)];
    p.mode.plan_mode = a.plan_mode();
    // The ranks' plans hold device parts only: a host expert part has no place in them.
    if (p.mode.plan_mode && any_host_experts(a)) return refuse("tensor-parallel verification requires device-resident experts.");
    if (p.mode.plan_mode) {
        *a.tp_plan_out = nullptr;
        // The caller's plan pointer is cleared and the rank's previous plan dropped before any
        // further check, so a refusal leaves no old plan behind.
        r.pending.reset();
        if (!q35_plan_expert_shard(a).even)
            return refuse("expert count is not shardable across the tensor-parallel ranks.");
    }
    for (int l = 0; l < a.n_layers; ++l) p.n_rec += a.layer(l).kind != 0;
    // The sum is widened to 64 bits so that a large position cannot overflow. With 4096 cache rows
    // and position 4090, 6 rows fit and 7 are refused.
    if (a.d_conv < 2 || int64_t(a.position) + va.n_rows > a.kv_rows)
        return refuse("bad conv dim or sequence exceeds cache.");
    if (a.position < 0) return refuse("position " + std::to_string(a.position) + " is negative.");
    if (a.n_vocab < 1 || !a.logits || !a.lm_head || !a.output_norm) return refuse("folded lm_head required.");
    const std::string shape = q35_decode_shape_refusal(a, "Qwen3.5 model verify");
    if (!shape.empty()) return vxg::fail(shape);
    if (va.mrope()) {
        // The rotation picks its section per pair of dimensions: none empty overall, none
        // past the rotated width.
        int64_t dims = 0;
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
            ok = ok && va.mrope_sections[i] >= 0;
            dims += va.mrope_sections[i];
        }
        if (!ok || dims < 1 || dims > a.head_dim)
            return refuse("multi-section rotary sections do not fit the rotary dimensions.");
    }

    vxg::PhaseTimer timer(kTag);
    Q35VerifyMode& m = p.mode;
    m.backend_type = vxg::g_backend_type.load();
    const bool metal = m.backend_type == vxg::kBackendMetal;
    // Only single-rank calls with at least two layers, plain positions and logits for every row
    // are kept for replay. hit does not compare the position kind, so it relies on multi-section
    // calls never being stored.
    m.persistent = !m.plan_mode && a.n_layers >= 2 && !va.mrope() && va.n_logit_rows == va.n_rows;
    const VXGgmlQwen35LayerDesc* first = first_delta_net(a);
    // The states count as in place when the caller passes the same address for input and output.
    // Only the first recurrent layer is examined, and its answer applies to the whole graph.
    m.in_place = m.persistent && first && first->conv_state && first->conv_state == first->conv_state_out;
    p.keep_requested = m.persistent && va.want_snapshots && !snapshots_disabled();
    m.snapshots = p.keep_requested && !m.in_place;
    // A snapshot row count outside 2 to n_rows is ignored and k keeps its default.
    if (m.snapshots && va.n_snapshot_rows > 1 && va.n_snapshot_rows <= va.n_rows) m.k = va.n_snapshot_rows;
    // On Metal a long batch keeps at most 3 snapshot rows. With 12 rows and 6 requested, k becomes
    // 3 and the status reports 3, so the caller must go by the status and not by its request. A
    // request for 2 stays 2.
    if (metal && va.n_rows >= 9 && m.k > 2) m.k = 3;
    p.device_advance = va.want_snapshots && va.n_logit_rows < va.n_rows && metal;
    p.status = p.device_advance ? -1 : m.snapshots ? (m.k >= 2 ? m.k : 0) : 1;
    if (va.status_out) *va.status_out = p.status;
    m.window = q35_verify_window(a.position, va.n_rows, a.kv_rows);

    ggml_backend_t backend = vxg::active_backend();
    ggml_backend_buffer_type_t buft = backend ? ggml_backend_get_default_buffer_type(backend) : nullptr;
    // Each state is aligned to what the backend's buffers require, with 256 bytes as the fallback
    // when there is no buffer type to ask.
    p.geometry = q35_state_geometry(uint64_t(a.conv_state_bytes()), uint64_t(a.delta_state_bytes()),
                                    buft ? ggml_backend_buft_get_alignment(buft) : 256);

    if (m.persistent) {
        for (Q35VerifyCache& e : g_q35vc->entries) {
            if (!hit(e, va, p, r)) continue;
            if (replay(va, p, e, o)) return 1;
            // A failed replay has already reset its entry, so the search ends and a new graph is
            // built for the same rows.
            break;
        }
    }
    return build(va, p, o, timer);
}

}  // namespace

}  // namespace vxg_q35

// The C boundary: arguments are normalised here, and guarded_entry supplies 0 as the result when
// something is thrown inside.
extern "C" int VXGgml_Qwen35ModelVerifyOwned(
    const VXGgmlQwen35LayerDesc* layers, int n_layers, const float* hidden, int n_embd, int position, int n_rows,
    int position_delta, int n_heads, int n_kv_heads, int head_dim, int kv_rows, int n_rot, int rope_mode,
    int kv_type, int d_conv, int head_k_dim, int head_v_dim, int n_k_heads, int n_v_heads, float eps,
    float freq_base, float freq_scale, int n_expert, int n_expert_used, int n_ff_exp, int /*reserved*/,
    int norm_topk, float expert_weights_scale, float* logits, int n_vocab, const void* lm_head, int lm_head_type,
    int64_t lm_head_ne0, int64_t lm_head_ne1, int64_t lm_head_bytes, const float* output_norm, float* hidden_out,
    int n_logit_rows, const int* mrope_positions, const int* mrope_sections, int tp_degree, void** tp_plan_out,
    float* capture_out, const int* capture_layers, int n_capture, int n_snapshot_rows, int* status_out,
    int state_on_device, int want_snapshots, uint64_t owner_id) {
    vxg_q35::Q35VerifyArgs va;
    vxg_q35::Q35DecodeArgs& a = va.d;
    a.layers = layers;
    a.n_layers = n_layers;
    a.hidden = const_cast<float*>(hidden);
    a.n_embd = n_embd;
    a.position = position;
    a.position_delta = position_delta;
    a.set_shape({n_heads, n_kv_heads, head_dim, kv_rows, n_rot, rope_mode, kv_type, d_conv, head_k_dim, head_v_dim,
                 n_k_heads, n_v_heads, eps, freq_base, freq_scale, n_expert, n_expert_used, n_ff_exp, norm_topk,
                 expert_weights_scale});
    a.set_head(logits, n_vocab, lm_head, lm_head_type, lm_head_ne0, lm_head_ne1, lm_head_bytes, output_norm);
    a.tp_degree = tp_degree;
    a.tp_plan_out = tp_plan_out;
    va.n_rows = n_rows;
    va.hidden_out = hidden_out;
    // A count below 1 or not below n_rows means logits for every row. With 5 rows, 0 and 9 both
    // become 5, while 2 stays 2 and rules out a kept graph.
    va.n_logit_rows = (n_logit_rows < 1 || n_logit_rows >= n_rows) ? n_rows : n_logit_rows;
    va.mrope_positions = mrope_positions;
    va.mrope_sections = mrope_sections;
    // Captures need a count, an output array and a layer list together. If one is missing all
    // three are cleared, so later code can rely on n_capture alone.
    const bool captures = n_capture > 0 && capture_out && capture_layers;
    va.capture_out = captures ? capture_out : nullptr;
    va.capture_layers = captures ? capture_layers : nullptr;
    va.n_capture = captures ? n_capture : 0;
    va.n_snapshot_rows = n_snapshot_rows;
    va.status_out = status_out;
    va.state_on_device = state_on_device;
    va.want_snapshots = want_snapshots;
    va.owner = owner_id;
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Qwen3.5 model verify."},
                              0, [&] {
                                  // The pointer and count are tested here as well because this
                                  // loop runs before verify has checked its arguments.
                                  if (layers && n_layers >= 1)
                                      for (int l = 0; l < n_layers; ++l) {
                                          vxg_q35arena::on_external_touch(layers[l].k_cache);
                                          vxg_q35arena::on_external_touch(layers[l].conv_state);
                                          vxg_q35arena::on_external_touch(layers[l].ssm_state);
                                      }
                                  // The lock is held for the whole of verify, since matching,
                                  // replaying and storing all work on the same entries and owner
                                  // records. The mutex is recursive, so a thread that already
                                  // holds it can enter again.
                                  std::lock_guard<std::recursive_mutex> lock(vxg_q35::q35_verify_mutex());
                                  return vxg_q35::verify(va);
                              });
}
