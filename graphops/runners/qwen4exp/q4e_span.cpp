/*
 * Runs a range of layers over T token rows as one ggml graph that is kept in a slot and replayed
 * while its key still matches. A call is copied into a plan, checked, bound to a rank, given its
 * row-kernel mode, index plans and resident states, and then either replayed or built. The key is
 * computed from the plan, so these derived values must be settled before the slot is compared.
 * Resident states live in backend buffers that the graph updates in place, so a replay uploads no
 * more than the per-token inputs. With plan_out set, the graph is handed back as a plan and not
 * computed here.
 */
#include "runners/qwen4exp/q4e_span.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runners/qwen4exp/q4e_arena_hooks.h"
#include "runners/qwen4exp/q4e_block_check.h"
#include "runners/qwen4exp/q4e_devs.h"
#include "runners/qwen4exp/q4e_nodes.h"
#include "runners/qwen4exp/q4e_qsa_plan.h"
#include "runners/qwen4exp/q4e_row_kernels.h"
#include "runners/qwen4exp/q4e_span_check.h"
#include "runners/qwen4exp/q4e_span_trace.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/graph_reorder.h"
#include "runtime/host_moe/host_moe_segment.h"
#include "runtime/memory/buffer_placement.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/memory/tensor_upload.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg::q4e {

// Metal answers yes before the backend is asked for; otherwise there must be an active backend and
// it must be the CPU one, so a missing backend gives false.
bool q4e_row_kernels_enabled() {
    if (g_backend_type.load() == kBackendMetal) return true;
    ggml_backend_t backend = active_backend();
    return backend && ggml_backend_is_cpu(backend);
}

namespace {

constexpr const char* kTag = "qwen4exp fused token span";

std::string span_msg(const std::string& what) { return "qwen4exp token span: " + what; }

uint64_t fbits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Appends a record's raw bytes, rounded up to whole 64-bit words: a 20-byte record takes (20 + 7)
// / 8 = 3 words, the last 4 bytes staying zero. A null record still takes its words, all zero, so
// later entries keep their positions.
template <class Rec>
void push_bytes(std::vector<uint64_t>& sig, const Rec* r) {
    const size_t words = (sizeof(Rec) + 7) / 8, at = sig.size();
    sig.resize(at + words, 0);
    if (r) std::memcpy(sig.data() + at, r, sizeof(Rec));
}

// The thread's switches and reorder suppression as the caller had them, on every exit.
class SwitchScope {
public:
    SwitchScope() : rows_(g_q4e_row_kernels), partials_(g_q4e_tp_partials), combine_(g_q4e_prefill_combine) {}
    ~SwitchScope() {
        g_q4e_row_kernels = rows_;
        g_q4e_tp_partials = partials_;
        g_q4e_prefill_combine = combine_;
    }
    SwitchScope(const SwitchScope&) = delete;
    SwitchScope& operator=(const SwitchScope&) = delete;

private:
    Q4eRowKernels rows_;
    std::vector<ggml_tensor*>* partials_;
    bool combine_;
};

// A slot not made valid by the end of the call holds nothing.
struct ReleaseUnlessKept {
    // Relies on build() setting valid as its very last step, so an early return or an exception
    // halfway through a build is covered as well.
    Qwen4ExpFfnCache& s;
    ~ReleaseUnlessKept() {
        if (!s.valid) s.reset_graph();
    }
};

// One resident state the graph reads and writes in place.
struct Resident {
    // The host address that identifies the state; find_resident() looks entries up by it.
    const void* holder;
    Q4eSeqStateEntry* entry;
    // Host bytes filling a state that is not valid: (tensor filled after placement, host, bytes).
    std::vector<std::pair<const void*, size_t>> host_parts;
};

// The call plus everything derived from it. validate(), validate_on_rank(), set_row_kernels(),
// plan_qsa() and take_residents() fill it in that order, and later steps read what earlier ones
// wrote.
struct Plan {
    Q4eSpanCall c;
    std::vector<int> host_layers;
    bool has_attn = false, flash = false, ple_applies = false, one_by_one = false, multi_axis = false;
    // Cache rows the attention graph spans: visible_end itself, or a padded length with flash
    // attention. It stays 0 when the range has no attention layer.
    int64_t L = 0;
    std::vector<int32_t> row_lengths;
    std::map<int32_t, Q4eQsaPlan> qsa_plans;
    std::vector<Resident> residents;
    // A GDN layer keeps two states in one buffer: the conv state at offset 0 and the delta state
    // at gdn_delta_at.
    size_t gdn_delta_at = 0, gdn_bytes = 0, ple_bytes = 0;
    int64_t ple_rows_state = 0;
    bool tp() const { return c.plan_out != nullptr; }
    int64_t hn() const { return int64_t(c.H) * c.n; }
};

bool is_attn(const Plan& p, int l) { return p.c.kinds[l] == 0; }

// A null result means no state was registered. build() uses the result unchecked, which holds
// because it asks under the same conditions under which take_residents() adds entries.
Q4eSeqStateEntry* find_resident(const Plan& p, const void* holder) {
    for (const Resident& r : p.residents)
        if (r.holder == holder) return r.entry;
    return nullptr;
}

// Everything that shapes the graph, flattened to words for one vector comparison. Lists are
// preceded by their length or a flag, so neighbouring fields cannot be mistaken for each other.
// The start row is left out because it reaches the graph through uploaded inputs; visible_end
// counts through L and the row lengths, which lets a padded graph serve many successive calls.
std::vector<uint64_t> span_key(const Plan& p) {
    const Q4eSpanCall& c = p.c;
    std::vector<uint64_t> k = {uint64_t(p.tp()), uint64_t(g_q4e_row_kernels.on), p.row_lengths.size()};
    for (int32_t v : p.row_lengths) k.push_back(uint64_t(uint32_t(v)));
    for (int v : {c.T, c.H, c.n, c.M, c.Dk, c.Dv, c.Hk, c.Hv, c.C, c.D, c.Hq, c.Hkv, c.R, c.rotary_width, c.E, c.K,
                  c.F, c.S, c.first, c.end, c.logit_rows, c.ple_layer, g_device_count.load()})
        k.push_back(uint64_t(uint32_t(v)));
    for (float f : {c.rope_base, c.rope_scale, c.attention_scale, c.eps}) k.push_back(fbits(f));
    k.push_back(uint64_t(p.L));
    // The PLE pointer counts as null when its layer is outside the range, so passing an unused PLE
    // record does not cost a rebuild.
    for (const void* ptr : {static_cast<const void*>(c.ffn), static_cast<const void*>(c.gdn),
                            static_cast<const void*>(c.attn), static_cast<const void*>(c.qsa),
                            static_cast<const void*>(c.head), static_cast<const void*>(p.ple_applies ? c.ple : nullptr)})
        k.push_back(reinterpret_cast<uintptr_t>(ptr));
    // Whether the hidden rows are wanted changes the graph; where they go does not, since that
    // address is used at download time.
    k.push_back(c.final_hidden != nullptr);
    k.push_back(p.multi_axis);
    if (p.multi_axis)
        for (int i = 0; i < 4; ++i) k.push_back(uint64_t(uint32_t(c.sections[i])));
    k.push_back(p.host_layers.size());
    for (int l : p.host_layers) k.push_back(uint64_t(l));
    // What the records say is baked into the graph as much as where they are.
    for (int l = c.first; l < c.end; ++l) {
        k.push_back(c.kinds[l] == 0);
        push_bytes(k, c.ffn + l);
        if (is_attn(p, l)) {
            push_bytes(k, c.attn + l);
            if (c.qsa) push_bytes(k, c.qsa + l);
        } else {
            push_bytes(k, c.gdn + l);
        }
    }
    if (c.head) push_bytes(k, c.head);
    if (p.ple_applies) push_bytes(k, c.ple);
    // Resident tensors are bound to fixed addresses inside the entry's buffer, so a graph built on
    // an earlier generation must not be replayed.
    for (const Resident& r : p.residents) k.push_back(r.entry->generation);
    return k;
}

// Argument checks in the order callers rely on; fills the call's derived values.
int validate(Plan& p) {
    Q4eSpanCall& c = p.c;
    if (c.first < 0 || !c.ffn || !c.gdn || !c.attn || !c.kinds || !c.hidden || c.first >= c.end || c.end > kQ4eSlots)
        return fail(span_msg("bad args."));
    // Settled first, because the cache bounds below matter just for ranges that contain an
    // attention layer.
    for (int l = c.first; l < c.end; ++l) p.has_attn = p.has_attn || c.kinds[l] == 0;
    // New rows and every visible row must lie inside the caches.
    if (p.has_attn && (c.R < 1 || c.start < 0 || int64_t(c.start) + c.T > c.R || c.visible_end > c.R ||
                       c.visible_end < int64_t(c.start) + c.T))
        return fail(span_msg("bad args."));
    // Logits come for the last row or for all T rows, nothing between. Hidden rows can be asked
    // for separately only with a head, because without one the result already goes back into
    // hidden.
    if (c.n < 1 || c.H < 1 || c.T < 1 || (c.logit_rows != 1 && c.logit_rows != c.T) || (c.final_hidden && !c.head))
        return fail(span_msg("invalid speculative output shape."));
    // Cleared before the remaining checks, so a call refused by one of them does not leave the
    // caller with an old plan pointer.
    if (c.plan_out) *c.plan_out = nullptr;
    for (int l = c.first; l < c.end; ++l)
        if (c.ffn[l].host_experts) p.host_layers.push_back(l);
    if (p.tp() && !p.host_layers.empty())
        return fail(span_msg("host-offloaded experts (--n-cpu-moe) and tensor parallelism cannot be combined."));
    return 1;
}

// The checks that come after the rank is active and its backend exists. They also fix flash, L,
// multi_axis and ple_applies, which the key, the index plans and the graph depend on.
int validate_on_rank(Plan& p) {
    Q4eSpanCall& c = p.c;
    for (int l = c.first; l < c.end; ++l)
        vxg_q4earena::on_external_touch(is_attn(p, l) ? c.attn[l].key_cache : static_cast<const void*>(c.gdn[l].conv_state));
    if (c.ple) vxg_q4earena::on_external_touch(c.ple->state);
    // The two negations turn the pointers into booleans, so this fires when exactly one of them is
    // null.
    if (!c.head != !c.logits) return fail(span_msg("head and logits_out come together."));
    p.ple_applies = c.ple && c.ple_layer >= c.first && c.ple_layer < c.end;
    if (p.ple_applies && !c.ple_rows) return fail(span_msg("the PLE block needs the gathered rows."));
    if (p.has_attn) {
        if (!c.mask) return fail(span_msg("an attention layer needs the mask."));
        // The search cannot run past the range, since has_attn says that at least one attention
        // layer is in it.
        int first_attn = c.first;
        while (!is_attn(p, first_attn)) ++first_attn;
        // One decision for the whole range, taken from the cache type of its first attention
        // layer.
        p.flash = q4e_flash_attn_ok(c.attn[first_attn].cache_type, c.D);
        // Padding keeps the graph's shape constant while the sequence grows: visible_end = 300
        // gives (300 + 255) / 256 * 256 = 512, and so does every length from 257 to 512, unless R
        // is smaller and caps it. The caller's mask must have L columns per row, because
        // upload_inputs() reads that many.
        p.L = p.flash ? std::min<int64_t>((int64_t(c.visible_end) + 255) / 256 * 256, c.R) : c.visible_end;
    }
    p.multi_axis = c.positions && c.sections;
    if (const std::string e = q4e_span_geometry_error(c, p.has_attn, p.ple_applies, p.tp()); !e.empty())
        return fail(span_msg(e));
    if (c.qsa)
        if (const std::string e = q4e_span_qsa_error(c); !e.empty()) return fail(span_msg(e));
    if (c.slot < 0 || c.slot >= kQ4eSlots) return fail(span_msg("bad cache slot."));
    return 1;
}

// One position plan per block size of the range's indexed layers; throws on a history
// the plan cannot take.
void plan_qsa(Plan& p) {
    const Q4eSpanCall& c = p.c;
    if (!c.qsa) return;
    for (int l = c.first; l < c.end; ++l) {
        const int32_t B = c.qsa[l].block_size;
        // Layers with the same block size share a plan. It is computed from L, so
        // validate_on_rank() has to come first.
        if (B > 0 && !p.qsa_plans.count(B))
            p.qsa_plans.emplace(B, q4e_qsa_plan(c.history, c.visible_end, p.L, c.start, c.T, B));
    }
}

// The resident states of the range, allocated before the slot is looked up so that a
// regrown or recreated state rebuilds the graph.
int take_residents(Plan& p) {
    const Q4eSpanCall& c = p.c;
    const int64_t channels = 2 * int64_t(c.Hk) * c.Dk + int64_t(c.Hv) * c.Dv;
    const size_t conv_bytes = size_t(c.C - 1) * size_t(channels) * 4;
    const size_t delta_bytes = size_t(c.Dv) * c.Dv * c.Hv * 4;
    // The delta state starts at the next multiple of 256 bytes. With Hk = Hv = 2, Dk = Dv = 16 and
    // C = 4 there are 2*2*16 + 2*16 = 96 channels, so the conv state takes 3 * 96 * 4 = 1152
    // bytes, the delta state begins at 1280 and adds 16*16*2*4 = 2048, for 3328 in total.
    p.gdn_delta_at = (conv_bytes + 255) / 256 * 256;
    p.gdn_bytes = p.gdn_delta_at + delta_bytes;
    if (p.ple_applies) {
        // The rows of history the taps reach back over. A single tap gives 0, and then no state is
        // allocated and build() passes a null one.
        p.ple_rows_state = int64_t(c.ple->gap) * (c.ple->taps - 1);
        if (p.ple_rows_state >= 1) {
            p.ple_bytes = size_t(p.ple_rows_state) * size_t(p.hn()) * 4;
            Q4eSeqStateEntry* e = q4e_seq_state(c.ple->state, p.ple_bytes);
            if (!e) return fail(span_msg("ple state alloc failed."));
            p.residents.push_back({c.ple->state, e, {{c.ple->state, p.ple_bytes}}});
        }
    }
    for (int l = c.first; l < c.end; ++l) {
        if (is_attn(p, l)) {
            // Attention layers without a block index own no resident state; their key and value
            // caches are handled by q4e_nodes_attn() in build().
            if (!c.qsa || c.qsa[l].block_size <= 0) continue;
            const VXGgmlQwen4ExpQsaArgs& q = c.qsa[l];
            Q4eSeqStateEntry* e = q4e_seq_state(q.index_cache, size_t(q.index_cache_bytes));
            if (!e) return fail(span_msg("qwen4exp QSA: cache allocation failed"));
            p.residents.push_back({q.index_cache, e, {{q.index_cache, size_t(q.index_cache_bytes)}}});
        } else {
            const VXGgmlQwen4ExpGdnArgs& g = c.gdn[l];
            Q4eSeqStateEntry* e = q4e_seq_state(g.conv_state, p.gdn_bytes);
            if (!e) return fail(span_msg("state buffer alloc failed."));
            // The conv state's address stands for both states, so they become valid together and
            // are filled together.
            p.residents.push_back({g.conv_state, e, {{g.conv_state, conv_bytes}, {g.delta_state, delta_bytes}}});
        }
    }
    return 1;
}

// Chooses how rows are computed: up to 8 rows use the row kernels where supported, and 2 to 8 rows
// are also taken one by one. It must run before span_key() and build(), which both depend on the
// result.
void set_row_kernels(Plan& p) {
    const Q4eSpanCall& c = p.c;
    const bool supported = q4e_row_kernels_enabled();
    // Starts from a clean value so that nothing set by the caller leaks into this call;
    // SwitchScope puts the caller's setting back.
    g_q4e_row_kernels = {};
    g_q4e_row_kernels.on = c.T <= 8 && supported;
    p.one_by_one = c.T >= 2 && c.T <= 8 && supported;
    if (!p.one_by_one) return;
    g_q4e_row_kernels.rows = c.T;
    g_q4e_row_kernels.base = c.visible_end;
    if (!p.has_attn) return;
    const int64_t P = p.flash ? 256 : 1;
    // Row i sees visible_end - T + i + 1 cache rows, rounded up to P and capped at R. For
    // visible_end = 514, T = 4 and P = 256 the rows see 511, 512, 513 and 514, giving 512, 512,
    // 768 and 768. These lengths go into the key, so a row crossing a padding step forces a
    // rebuild.
    for (int i = 0; i < c.T; ++i)
        p.row_lengths.push_back(
            static_cast<int32_t>(std::min<int64_t>((int64_t(c.visible_end) + P - c.T + i) / P * P, c.R)));
}

template <class V>
void upload(ggml_tensor* t, const V& v) {
    // An input that no node uses gets no buffer from the allocator and is skipped. The byte count
    // comes from the tensor, so the vector must hold at least that much.
    if (t && t->buffer) ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// The call's per-token inputs: hidden, gathered rows, mask, positions and rows, plan arrays.
void upload_inputs(const Plan& p, Qwen4ExpFfnCache& s) {
    const Q4eSpanCall& c = p.c;
    ggml_backend_tensor_set(s.input, c.hidden, 0, size_t(p.hn()) * c.T * 4);
    if (s.gathered) ggml_backend_tensor_set(s.gathered, c.ple_rows, 0, size_t(c.H) * c.T * 4);
    if (s.mask) {
        ggml_backend_tensor_set(s.mask, c.mask, 0, size_t(p.L) * c.T * 2);
        // Sized from the tensor, since multi-axis positions take 4 entries per token and plain
        // ones take 1.
        std::vector<int32_t> pos(size_t(ggml_nelements(s.positions)));
        std::vector<int64_t> rows(size_t(c.T));
        q4e_set_attn_indices(pos.data(), int64_t(pos.size()), rows.data(), c.T, c.start,
                             p.multi_axis ? c.positions : nullptr, c.position_base);
        upload(s.positions, pos);
        upload(s.rows, rows);
    }
    for (const Q4eQsaInputs& in : s.qsa_inputs) {
        // The block sizes are part of the key through the index records, so a replayed graph finds
        // its plan here; a missing one would throw.
        const Q4eQsaPlan& q = p.qsa_plans.at(in.block_size);
        upload(in.row_blocks, q.row_blocks);
        upload(in.gather, q.gather);
        upload(in.block_pos, q.block_pos);
        upload(in.query_pos, q.query_pos);
        upload(in.bias, q.bias);
    }
}

// A graph with host-run experts is executed in pieces, cut at the recorded ends, with the host
// segments in between; any other graph runs in one go.
bool compute(Qwen4ExpFfnCache& s) {
    ggml_backend_t backend = active_backend();
    if (!s.host_segments.empty()) return host_moe_execute_segments(s.graph, s.host_segments, s.host_ends, kTag, backend);
    return graph_compute_profiled(backend, s.graph, kTag) == GGML_STATUS_SUCCESS;
}

// With a head the caller gets logits and hidden stays untouched; without one the result overwrites
// the hidden rows that were the input.
void download(const Plan& p, Qwen4ExpFfnCache& s) {
    const Q4eSpanCall& c = p.c;
    if (c.head) {
        ggml_backend_tensor_get(s.output, c.logits, 0, size_t(c.head->vocabulary) * c.logit_rows * 4);
        if (c.final_hidden && s.final_hidden)
            ggml_backend_tensor_get(s.final_hidden, c.final_hidden, 0, size_t(p.hn()) * c.T * 4);
    } else {
        ggml_backend_tensor_get(s.output, c.hidden, 0, size_t(p.hn()) * c.T * 4);
    }
}

// Rank 0 downloads the outputs of the plan; the other ranks none.
void register_outputs(const Plan& p, Qwen4ExpFfnCache& s) {
    const Q4eSpanCall& c = p.c;
    TpRankPlan& plan = s.plan;
    // The plan is kept in the slot across calls while the host addresses belong to one call, so
    // leftovers are cleared first; otherwise a replay would write to an earlier caller's memory
    // and the extra downloads would pile up.
    plan.output_tensor = nullptr;
    plan.output_host = nullptr;
    plan.output_bytes = 0;
    plan.extra_downloads.clear();
    if (g_active_rank != 0) return;
    plan.output_tensor = s.output;
    if (c.head) {
        plan.output_host = c.logits;
        plan.output_bytes = size_t(c.head->vocabulary) * c.logit_rows * 4;
        if (c.final_hidden && s.final_hidden)
            plan.extra_downloads.push_back({s.final_hidden, c.final_hidden, size_t(p.hn()) * c.T * 4});
    } else {
        plan.output_host = c.hidden;
        plan.output_bytes = size_t(p.hn()) * c.T * 4;
    }
}

// A state that is not valid has to be filled from host bytes, which build() does and replay() does
// not, so one such state rules out a replay.
bool residents_valid(const Plan& p) {
    for (const Resident& r : p.residents)
        if (!r.entry->valid) return false;
    return true;
}

int replay(const Plan& p, Qwen4ExpFfnCache& s) {
    upload_inputs(p, s);
    q4e_note(kQ4eSpan, false);
    if (p.tp()) {
        // The caller receives a pointer into the slot, which keeps ownership of both the plan and
        // its graph.
        register_outputs(p, s);
        *p.c.plan_out = &s.plan;
        return 1;
    }
    if (!compute(s)) {
        // A graph that failed to compute is dropped, so the next call on this slot builds again.
        s.reset_graph();
        return fail(span_msg("replay failed."));
    }
    download(p, s);
    q4e_span_report_gdn_probes(s.gdn_probes, "replay", p.c.start);
    return 1;
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Binds a tensor to a byte offset in the state's buffer. Failure throws, which lets build() use
// the result inline; q4e_token_span_impl() turns the exception into an error return.
ggml_tensor* place_at(Q4eSeqStateEntry* e, ggml_tensor* t, size_t offset, const char* what) {
    char* base = static_cast<char*>(ggml_backend_buffer_get_base(e->buffer));
    if (!place_tensor(e->buffer, t, base + offset)) throw std::runtime_error(what);
    return t;
}

// Makes the graph in a strict order: record nodes, cut host segments, allocate, flush weight
// bindings, fill states, upload inputs, then compute or plan. The slot's key and valid flag are
// written at the end, so a failure on the way leaves nothing that could be replayed.
int build(Plan& p, Qwen4ExpFfnCache& s, std::vector<ggml_tensor*>& partials) {
    const Q4eSpanCall& c = p.c;
    const Clock::time_point t0 = Clock::now();
    s.reset_graph();
    CachePinScope pins;
    const int layers = c.end - c.first;
    // Besides the fixed share: the routed outputs of every layer are added one view at a
    // time, and the per-layer embedding adds one product per tap.
    const int64_t extra = int64_t(layers) * 2 * c.K + (c.ple ? 4 * int64_t(c.ple->taps) : 0);
    // For 2 layers with T = 4 one by one, K = 8 and no PLE this gives (4*48 + 256) * 2 + 1024 +
    // 2*2*8 = 1952 tensors.
    const int64_t tensors = int64_t(p.one_by_one ? c.T * 48 + 256 : 256) * layers + 1024 + extra;
    const Q4eGraphSize size = q4e_graph_size(p.one_by_one ? 65536 : 16384, tensors);
    if (!size.fits()) return fail(span_msg("the graph needs more metadata than one context holds."));
    const size_t nodes = size.nodes;
    // The last argument stops the context from allocating tensor data; it holds metadata, and the
    // data lives in backend buffers.
    s.ctx = ggml_init({size_t(size.bytes), nullptr, true});
    if (!s.ctx) return fail(span_msg("ggml_init failed."));
    ggml_context* ctx = s.ctx;
    s.graph = ggml_new_graph_custom(ctx, nodes, false);
    s.graph_uid = q4e_next_graph_uid();
    Q4eBinder binder;
    const int64_t hn = p.hn(), T = c.T;
    auto input = [&](ggml_type type, int64_t ne0, int64_t ne1 = 1) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
        ggml_set_input(t);
        return t;
    };
    s.input = input(GGML_TYPE_F32, hn, T);
    if (p.has_attn) {
        s.mask = input(GGML_TYPE_F16, p.L, T);
        s.positions = input(GGML_TYPE_I32, p.multi_axis ? 4 * T : T);
        s.rows = input(GGML_TYPE_I64, T);
    }
    if (p.ple_applies) s.gathered = input(GGML_TYPE_F32, c.H, T);
    // One set of index inputs per distinct block size, shared by the layers that use it. The
    // fields follow the order row_blocks, gather, block_pos, query_pos, bias.
    for (const auto& [B, q] : p.qsa_plans) {
        const int64_t N = q.n_blocks;
        s.qsa_inputs.push_back({B, input(GGML_TYPE_I32, p.L), input(GGML_TYPE_I32, B * N),
                                input(GGML_TYPE_I32, 4 * N), input(GGML_TYPE_I32, 4 * T),
                                input(GGML_TYPE_F32, N, T)});
    }
    auto qsa_inputs = [&](int32_t B) {
        for (const Q4eQsaInputs& in : s.qsa_inputs)
            if (in.block_size == B) return in;
        return Q4eQsaInputs{};
    };
    // Host bytes to fill resident states that are not valid, once the graph is allocated.
    std::vector<Q4eHostBinding> state_uploads;
    auto need_fill = [&](const void* holder, ggml_tensor* t, const void* host, size_t bytes) {
        if (!find_resident(p, holder)->valid) state_uploads.push_back({t, host, bytes});
    };
    const bool trace = q4e_span_trace_on();
    std::vector<ggml_tensor*> caches, attn_probes;
    bool attn_probed = false;
    ggml_tensor* x = s.input;
    const int64_t channels = 2 * int64_t(c.Hk) * c.Dk + int64_t(c.Hv) * c.Dv;
    for (int l = c.first; l < c.end; ++l) {
        // The embedding is mixed into the stream just before the layer whose number it carries.
        if (p.ple_applies && l == c.ple_layer) {
            ggml_tensor* state = nullptr;
            if (p.ple_rows_state >= 1) {
                state = place_at(find_resident(p, c.ple->state),
                                 ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hn, p.ple_rows_state), 0,
                                 "ple state bind failed.");
                need_fill(c.ple->state, state, c.ple->state, p.ple_bytes);
            }
            x = q4e_nodes_ple(ctx, s.graph, binder, *c.ple, x, s.gathered, state, c.H, c.n, T, 1, c.eps, nullptr);
        }
        if (!is_attn(p, l)) {
            const VXGgmlQwen4ExpGdnArgs& g = c.gdn[l];
            Q4eSeqStateEntry* e = find_resident(p, g.conv_state);
            ggml_tensor* conv = place_at(e, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.C - 1, channels, 1), 0,
                                         "state buffer bind failed.");
            ggml_tensor* delta = place_at(e, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.Dv, c.Dv, c.Hv, 1),
                                          p.gdn_delta_at, "state buffer bind failed.");
            need_fill(g.conv_state, conv, g.conv_state, size_t(c.C - 1) * size_t(channels) * 4);
            need_fill(g.conv_state, delta, g.delta_state, size_t(c.Dv) * c.Dv * c.Hv * 4);
            const bool probes = c.slot == 0 && T == 1 && l == c.first && trace;
            Q4eGdnWriteback wb;
            x = q4e_nodes_gdn(ctx, binder, g, x, conv, delta, c.H, c.n, c.M, T, c.Dk, c.Dv, c.Hk, c.Hv, c.C, c.eps,
                              wb, probes ? &s.gdn_probes : nullptr);
            // Nothing downstream reads these copies, so without expanding them here they would
            // never enter the graph and the next call would start from stale states.
            ggml_build_forward_expand(s.graph, ggml_cpy(ctx, wb.conv_state, conv));
            ggml_build_forward_expand(s.graph, ggml_cpy(ctx, wb.delta_state, delta));
        } else {
            const VXGgmlQwen4ExpAttnArgs& a = c.attn[l];
            Q4eQsaGraph qsa;
            const bool indexed = c.qsa && c.qsa[l].block_size > 0;
            if (indexed) {
                const VXGgmlQwen4ExpQsaArgs& q = c.qsa[l];
                const ggml_type it = q.index_cache_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
                ggml_tensor* ic = place_at(find_resident(p, q.index_cache),
                                           ggml_new_tensor_2d(ctx, it, q.index_width, c.R), 0,
                                           "qwen4exp QSA: cache binding failed");
                need_fill(q.index_cache, ic, q.index_cache, size_t(q.index_cache_bytes));
                qsa.args = &q;
                qsa.inputs = qsa_inputs(q.block_size);
                qsa.index_cache = ic;
                qsa.graph = s.graph;
            }
            const Q4eAttnGeometry geo{c.H, c.n, c.M, T, c.D, c.Hq, c.Hkv, c.R, p.L, c.rotary_width, c.rope_base,
                                      c.rope_scale, c.attention_scale, c.eps, p.flash,
                                      p.multi_axis ? c.sections : nullptr};
            // At most the first attention layer of the range is probed, and just for single-token
            // calls with tracing on.
            const bool probes = T == 1 && trace && !attn_probed;
            attn_probed = true;
            x = q4e_nodes_attn(ctx, binder, a, x, s.mask, s.positions, s.rows, geo, &caches, indexed ? &qsa : nullptr,
                               nullptr, nullptr, probes ? &attn_probes : nullptr);
        }
        if (trace) {
            // Marking a traced tensor as output stops the allocator from reusing its memory for
            // later nodes, so it can still be read after the compute.
            ggml_set_output(x);
            s.trace.push_back(x);
        }
        x = q4e_nodes_ffn(ctx, binder, c.ffn[l], x, c.H, c.n, c.M, T, c.E, c.K, c.F, c.S, c.eps, s.graph,
                          &s.host_segments, l);
        if (trace) {
            ggml_set_output(x);
            s.trace.push_back(x);
        }
    }
    if (c.head) {
        ggml_tensor* rows = x;
        // The head then runs on the last row alone: for T = 4 the view starts 3 rows in, and the
        // copy makes it contiguous.
        if (c.logit_rows == 1 && T > 1)
            rows = ggml_cont(ctx, ggml_view_2d(ctx, x, hn, 1, x->nb[1], size_t(T - 1) * x->nb[1]));
        s.output = q4e_nodes_head(ctx, binder, *c.head, rows, c.H, c.n, c.M, c.logit_rows, c.eps);
        if (c.final_hidden) {
            // These are the rows as they enter the head, all T of them even when one row of logits
            // is wanted. The output mark keeps their memory intact until download.
            s.final_hidden = x;
            ggml_set_output(x);
            ggml_build_forward_expand(s.graph, x);
        }
    } else {
        s.output = x;
    }
    ggml_set_output(s.output);
    ggml_build_forward_expand(s.graph, s.output);
    const double t_nodes = ms_since(t0);

    Clock::time_point t1 = Clock::now();
    // The ends are places in the node list, so they can be found only after the last node has been
    // added.
    if (!s.host_segments.empty() && !host_moe_build_segment_ends(s.graph, s.host_segments, s.host_ends, kTag))
        return 0;
    const double t_binder = ms_since(t1);
    t1 = Clock::now();
    // Finds room for tensors that have no memory yet; resident states were already placed in their
    // own buffers.
    s.galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(active_backend()));
    if (!s.galloc || !ggml_gallocr_alloc_graph(s.galloc, s.graph))
        return fail(span_msg("failed to allocate graph tensors."));
    const double t_alloc = ms_since(t1);
    t1 = Clock::now();
    if (!binder.flush()) return fail(span_msg("failed to allocate graph tensors."));
    // States are marked valid after every upload has succeeded, so a failed one makes the next
    // call fill them again.
    for (const Q4eHostBinding& u : state_uploads)
        if (!upload_to_tensor(u.tensor, u.host, u.bytes)) return fail(span_msg("state buffer bind failed."));
    for (const Resident& r : p.residents) r.entry->valid = true;
    // A sequence that starts over must not see rows of an earlier one.
    if (c.start == 0)
        for (ggml_tensor* t : caches) ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
    upload_inputs(p, s);
    const double t_upload = ms_since(t1);
    q4e_note(kQ4eSpan, true);

    if (!p.tp()) {
        t1 = Clock::now();
        if (!compute(s)) return fail(span_msg("graph compute failed."));
        if (q4e_span_phase_on() && T > 1) {
            // Waits for the backend so that the printed compute time covers all of the work.
            synchronize_checked(active_backend());
            std::fprintf(stderr,
                         "[q4e-phase] span %d..%d T=%d: nodes=%.1fms binder=%.1fms gallocr=%.1fms uploads=%.1fms "
                         "compute=%.1fms\n",
                         c.first, c.end, c.T, t_nodes, t_binder, t_alloc, t_upload, ms_since(t1));
        }
        download(p, s);
        q4e_span_report_gdn_probes(s.gdn_probes, "build", c.start);
        if (trace) {
            q4e_span_report_attn_probes(attn_probes);
            if (p.has_attn && T == 1) q4e_span_scan_kv_padding(caches, c.visible_end, static_cast<int>(p.L));
            q4e_span_report_trace(s.trace, c.first, c.end, c.T, c.start);
        }
    } else {
        s.plan.reset();
        s.plan.graph = s.graph;
        // run() pointed g_q4e_tp_partials at this list before the nodes were made; its tensors are
        // where the ranks' partial results must be reduced between plan segments.
        s.plan.boundary = partials;
        if (!tp_plan_segments(s.plan, partials))
            return fail("qwen4exp TP: failed to locate FFN reduction boundaries");
        register_outputs(p, s);
        *c.plan_out = &s.plan;
    }
    s.T = c.T;
    s.hn = static_cast<int32_t>(hn);
    s.record = c.ffn;
    s.span_attn = c.attn;
    s.span_gdn = c.gdn;
    s.span_ple = p.ple_applies ? c.ple : nullptr;
    s.signature = span_key(p);
    // Kept for replays, where q4e_refresh_bindings() must accept these bindings before the graph
    // is used again.
    s.cached = std::move(binder.cached);
    for (const Resident& r : p.residents) s.holders.push_back(r.holder);
    s.padded_len = static_cast<int32_t>(p.L);
    // Moves the pins gathered during the build into the slot, so they last beyond this function.
    s.pins = pins.take();
    s.valid = true;
    return 1;
}

int run(Plan& p) {
    // Declared before the switch scope and thus destroyed after it, so g_q4e_tp_partials is
    // restored before the list it points to goes away.
    std::vector<ggml_tensor*> partials;
    SwitchScope switches;
    if (!validate(p)) return 0;
    const Q4eSpanCall& c = p.c;
    // Plans and host segments cut the graph by node order, which a reorder would upset. validate()
    // has to run first because it fills host_layers.
    SuppressGraphReorder no_reorder(p.tp() || !p.host_layers.empty());
    if (p.tp()) g_q4e_tp_partials = &partials;
    // Stays in force to the end of the call, so the backend, the states and the slot below are all
    // taken with this rank active.
    ActiveRankScope rank(q4e_resolve_device(c.device));
    if (!ensure_backend()) return 0;
    if (!validate_on_rank(p)) return 0;
    set_row_kernels(p);
    plan_qsa(p);
    if (!take_residents(p)) return 0;
    Qwen4ExpFfnCache& s = q4e_dev().slots[kQ4eSpan][c.slot];
    ReleaseUnlessKept release{s};
    if (s.valid && residents_valid(p) && s.signature == span_key(p)) {
        CachePinScope pins;
        // If a binding can no longer be refreshed, control falls through to a full build.
        if (q4e_refresh_bindings(s.use_count, s.cached)) return replay(p, s);
    }
    return build(p, s, partials);
}

}  // namespace

// Works on a copy of the call, so the caller's struct is never changed. Standard exceptions from
// planning or placement become a normal error return here; anything else is left to
// guarded_entry(), which is given 0 as its result.
int q4e_token_span_impl(const Q4eSpanCall& call) {
    return guarded_entry(EntryName{UnknownErrorForm::kEntrySuffix, "qwen4exp token span"}, 0, [&]() -> int {
        try {
            Plan p;
            p.c = call;
            return run(p);
        } catch (const std::exception& e) {
            return fail(span_msg(e.what()));
        }
    });
}

}  // namespace vxg::q4e
