// The single-block entry points: one feed-forward, GDN or attention block over a host
// hidden buffer, kept per rank in the caller's slot and replayed while the key matches.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_arena_hooks.h"
#include "runners/qwen4exp/q4e_block_check.h"
#include "runners/qwen4exp/q4e_devs.h"
#include "runners/qwen4exp/q4e_nodes.h"
#include "runners/qwen4exp/q4e_row_kernels.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/memory/buffer_placement.h"
#include "runtime/memory/tensor_upload.h"

using namespace vxg;
using namespace vxg::q4e;

namespace {

// What one entry point hands to run_block: the parts of the replay key, the host buffer and three
// callbacks. The callbacks may capture the entry's locals by reference, so a BlockCall must not
// outlive the entry that filled it.
struct BlockCall {
    // First index into the rank's slot table, so equal slot numbers of different block kinds do
    // not collide.
    int kind;
    const char* label;  // "qwen4exp FFN block"
    const char* tag;
    const void* record;
    size_t record_bytes;
    int T, hn;
    // Geometry and float bits that the graph is built with. T, hn and padded_len are compared
    // separately; a value that may change between replays must stay out of here and be uploaded in
    // before.
    std::vector<uint64_t> signature;
    // A value outside 0..kQ4eSlots-1 is accepted and means build, run once and discard.
    int slot;
    // Tensors the build makes per expert or row, beyond the fixed share of every block.
    int64_t extra_tensors = 0;
    // Cache length the attention graph reads; the other blocks leave it at -1.
    int32_t padded_len = -1;
    // Generation of the resident GDN state the graph is bound to, or 0 when there is none.
    uint64_t state_generation = 0;
    // Both input and output: T rows of hn floats, overwritten only after a successful compute.
    float* hidden;
    // Adds the block's nodes over input; returns the output.
    std::function<ggml_tensor*(ggml_context*, Q4eBinder&, ggml_tensor*, Qwen4ExpFfnCache&)> build;
    // After allocation and flush, before the first compute (build) or every compute (replay).
    std::function<bool(Qwen4ExpFfnCache&, bool built)> before;
    // After each successful compute.
    std::function<void(Qwen4ExpFfnCache&)> after;
};

constexpr size_t kGraphNodes = 8192;
// Base tensor count, to which run_block adds extra_tensors. A feed-forward block with K = 1400
// asks for 2048 + 2800 = 4848.
constexpr int64_t kGraphTensors = 2048;

std::string msg(const BlockCall& c, const char* what) { return std::string(c.label) + ": " + what; }

// Record contents and the call's values: everything a build bakes in.
std::vector<uint64_t> full_signature(const BlockCall& c) {
    std::vector<uint64_t> s = c.signature;
    // Row-independent products and per-row attention change the graph.
    s.push_back(uint64_t(uint32_t(g_q4e_row_kernels.rows)) << 32 | uint32_t(g_q4e_row_kernels.base));
    s.push_back(g_q4e_row_kernels.on);
    // Rounds up to whole 64-bit words: a 20-byte record takes 3 words, and the zero fill of the
    // resize keeps the last 4 bytes equal from call to call.
    const size_t words = (c.record_bytes + 7) / 8;
    const size_t at = s.size();
    s.resize(at + words, 0);
    // Copying the contents, not just the address, makes a caller who edits a pointer, type or byte
    // count inside the same record get a rebuild.
    std::memcpy(s.data() + at, c.record, c.record_bytes);
    return s;
}

// A kept graph may run again only if all of these agree. The generation matters because a state
// buffer can be replaced while the record stays the same, which would leave the graph's tensors
// pointing into the old buffer.
bool slot_hit(const Qwen4ExpFfnCache& s, const BlockCall& c, const std::vector<uint64_t>& sig) {
    return s.valid && s.T == c.T && s.hn == c.hn && s.record == c.record && s.padded_len == c.padded_len &&
           s.state_generation == c.state_generation && s.signature == sig;
}

// Runs the steps shared by build and replay in a fixed order: upload inputs, compute, carry state
// over, read the result. Returning before the last step leaves hidden as the caller passed it. The
// result is 1 or -1; the caller resets the graph on -1.
int compute_and_read(const BlockCall& c, Qwen4ExpFfnCache& s, bool built) {
    if (!c.before(s, built)) return -1;
    if (graph_compute_profiled(active_backend(), s.graph, c.tag) != GGML_STATUS_SUCCESS) return -1;
    c.after(s);
    ggml_backend_tensor_get(s.output, c.hidden, 0, ggml_nbytes(s.output));
    return 1;
}

// Success leaves the last error as it was.
int run_block(BlockCall& c) {
    const std::vector<uint64_t> sig = full_signature(c);
    const bool keep = c.slot >= 0 && c.slot < kQ4eSlots;
    Qwen4ExpFfnCache local;
    // Kept and one-off calls share the code below; the difference is whether s outlives the call.
    Qwen4ExpFfnCache& s = keep ? q4e_dev().slots[c.kind][c.slot] : local;
    // Widened before multiplying, since hn * T * 4 can exceed an int.
    const size_t hidden_bytes = static_cast<size_t>(c.hn) * c.T * 4;
    if (keep && slot_hit(s, c, sig)) {
        CachePinScope pins;
        // When the bindings cannot be refreshed, control falls out of this block to the full build
        // below instead of failing.
        if (q4e_refresh_bindings(s.use_count, s.cached)) {
            // Needed on every replay: hidden has new values, and the graph allocator may have
            // given the input's memory to later nodes during the last run.
            ggml_backend_tensor_set(s.input, c.hidden, 0, hidden_bytes);
            q4e_note(c.kind, false);
            if (compute_and_read(c, s, false) > 0) return 1;
            // A failed replay is not retried as a build within this call. The slot is emptied, so
            // the next call with it builds.
            s.reset_graph();
            return fail(msg(c, "replay failed."));
        }
    }
    // Drops whatever the slot held before. valid is set again only at the very end, so a build
    // that stops halfway is not mistaken for a usable graph.
    s.reset_graph();
    CachePinScope pins;
    const Q4eGraphSize size = q4e_graph_size(kGraphNodes, kGraphTensors + c.extra_tensors);
    if (!size.fits()) return fail(msg(c, "the graph needs more metadata than one context holds."));
    const size_t nodes = size.nodes;
    // The last field is no_alloc: this context holds tensor and graph metadata only, and data
    // memory comes from the allocator, the binder or a state buffer.
    s.ctx = ggml_init({size_t(size.bytes), nullptr, true});
    if (!s.ctx) return fail(msg(c, "ggml_init failed."));
    Q4eBinder binder;
    s.input = ggml_new_tensor_2d(s.ctx, GGML_TYPE_F32, c.hn, c.T);
    ggml_set_input(s.input);
    // Besides returning the output, the callback may store its own tensors in s, which before and
    // after then use.
    s.output = c.build(s.ctx, binder, s.input, s);
    if (!s.output) {
        s.reset_graph();
        return fail(msg(c, "failed to build the graph."));
    }
    // Keeps the allocator from reusing the output's memory for another node before it is read
    // back.
    ggml_set_output(s.output);
    s.graph = ggml_new_graph_custom(s.ctx, nodes, false);
    s.graph_uid = q4e_next_graph_uid();
    ggml_build_forward_expand(s.graph, s.output);
    // Set by the GDN build only. Nothing guarantees that the output depends on these tensors, so
    // without expanding them the new state might not be computed.
    if (s.conv_out) ggml_build_forward_expand(s.graph, s.conv_out);
    if (s.delta_out) ggml_build_forward_expand(s.graph, s.delta_out);
    s.galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(active_backend()));
    if (!s.galloc || !ggml_gallocr_alloc_graph(s.galloc, s.graph)) {
        s.reset_graph();
        return fail(msg(c, "failed to allocate graph tensors."));
    }
    if (!binder.flush()) {
        s.reset_graph();
        return fail(msg(c, "failed to allocate graph tensors."));
    }
    // Must follow the allocation above; until then the input has no memory to write to.
    ggml_backend_tensor_set(s.input, c.hidden, 0, hidden_bytes);
    q4e_note(c.kind, true);
    if (compute_and_read(c, s, true) < 0) {
        s.reset_graph();
        return fail(msg(c, "graph compute failed."));
    }
    // A one-off graph is released at once, after its result has already reached hidden.
    if (!keep) {
        s.reset_graph();
        return 1;
    }
    // The key is recorded only after a successful compute, and valid goes last, once everything a
    // replay relies on is in place.
    s.T = c.T;
    s.hn = c.hn;
    s.record = c.record;
    s.signature = sig;
    s.padded_len = c.padded_len;
    s.state_generation = c.state_generation;
    // The next hit passes this list to q4e_refresh_bindings.
    s.cached = std::move(binder.cached);
    // Moves the pins out of the local scope object, so that they last as long as the kept graph
    // and not just this call.
    s.pins = pins.take();
    s.valid = true;
    return 1;
}

// Keys floats by exact bits, with no tolerance: 1.0f becomes 0x3F800000, and 0.0f and -0.0f count
// as different.
uint64_t fbits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

template <class F>
int block_entry(const char* label, F&& body) {
    // The inner catch puts the block's label before a std::exception's text; anything else thrown
    // is left to guarded_entry, which is given 0 as the failure result.
    return guarded_entry(EntryName{UnknownErrorForm::kEntrySuffix, label}, 0, [&]() -> int {
        try {
            return body();
        } catch (const std::exception& e) {
            return fail(std::string(label) + ": " + e.what());
        }
    });
}

}  // namespace

extern "C" int VXGgml_Qwen4ExpFfnBlock(const VXGgmlQwen4ExpFfnArgs* args, float* hidden, int H, int n, int M, int T,
                                       int E, int K, float eps, int F, int S, int slot) {
    static const char* kLabel = "qwen4exp FFN block";
    return block_entry(kLabel, [&]() -> int {
        if (!args || !hidden) return fail("qwen4exp FFN block: null args.");
        // Refused before the backend is touched, since this entry has no path that runs experts on
        // the host.
        if (args->host_experts)
            return fail("qwen4exp FFN block: a layer whose experts run on the host (--n-cpu-moe) runs only inside "
                        "the token span.");
        if (!ensure_backend()) return 0;
        const VXGgmlQwen4ExpFfnArgs& a = *args;
        // E < K together with K >= 1 also rules out an empty expert set. Bounding H * n in 64 bits
        // is what makes the later cast of hn to int lossless.
        if (H < 1 || n < 1 || M < 1 || T < 1 || F < 1 || S < 1 || K < 1 || E < K || int64_t(H) * n > INT32_MAX ||
            !std::isfinite(eps) || !a.ffn_norm || !a.shared_gate_vec)
            return fail("qwen4exp FFN block: invalid geometry.");
        const int64_t hn = int64_t(H) * n;
        // Passing false for sliced demands the full expert and shared matrices, as this entry runs
        // the whole layer.
        if (!q4e_ffn_weights_ok(a, H, n, M, E, F, S, false))
            return fail("qwen4exp FFN block: invalid weight storage.");
        BlockCall c{kQ4eFfn, kLabel, "qwen4exp fused FFN block", args, sizeof(*args), T, static_cast<int>(hn),
                    {uint64_t(H), uint64_t(n), uint64_t(M), uint64_t(E), uint64_t(K), uint64_t(F), uint64_t(S), fbits(eps)},
                    slot};
        c.hidden = hidden;
        // The routed outputs are added one view at a time.
        c.extra_tensors = 2 * int64_t(K);
        // Called on a miss only, so every argument used here other than T must be in the signature
        // or the record, or a replay would run with an old value.
        c.build = [&](ggml_context* ctx, Q4eBinder& b, ggml_tensor* in, Qwen4ExpFfnCache&) {
            return q4e_nodes_ffn(ctx, b, a, in, H, n, M, T, E, K, F, S, eps);
        };
        // This block has no inputs besides hidden and no state to carry, so both hooks do nothing.
        c.before = [](Qwen4ExpFfnCache&, bool) { return true; };
        c.after = [](Qwen4ExpFfnCache&) {};
        return run_block(c);
    });
}

extern "C" int VXGgml_Qwen4ExpGdnBlock(const VXGgmlQwen4ExpGdnArgs* args, float* hidden, int H, int n, int M, int T,
                                       int Dk, int Dv, float eps, int Hk, int Hv, int C, int slot) {
    static const char* kLabel = "qwen4exp GDN block";
    return block_entry(kLabel, [&]() -> int {
        if (!args || !hidden) return fail("qwen4exp GDN block: null args.");
        if (!ensure_backend()) return 0;
        const VXGgmlQwen4ExpGdnArgs& a = *args;
        vxg_q4earena::on_external_touch(a.conv_state);
        const int64_t hn = int64_t(H) * n;
        // C >= 2 leaves at least one step of convolution state, as that tensor is C - 1 long.
        // q4e_gdn_sizes_fit has to pass before the channel and byte products below are formed.
        if (H < 1 || n < 1 || M < 1 || T < 1 || Dk < 1 || Dv != Dk || Hk < 1 || Hv < Hk || Hv % Hk != 0 || C < 2 ||
            hn > INT32_MAX || !q4e_gdn_sizes_fit(C, Dk, Dv, Hk, Hv) || !std::isfinite(eps) || !a.gdn_norm ||
            !a.conv_weight || !a.dt_bias || !a.decay || !a.out_norm || !a.conv_state || !a.delta_state)
            return fail("qwen4exp GDN block: invalid geometry.");
        const int64_t channels = 2 * int64_t(Hk) * Dk + int64_t(Hv) * Dv;
        if (!q4e_gdn_weights_ok(a, H, n, M, Dv, Hk, Dk, Hv))
            return fail("qwen4exp GDN block: invalid weight storage.");
        // Must stay the same test as in run_block: a kept graph needs the resident state, and a
        // one-off graph must not create one.
        const bool keep = slot >= 0 && slot < kQ4eSlots;
        const size_t conv_bytes = static_cast<size_t>(C - 1) * channels * 4;
        const size_t delta_bytes = static_cast<size_t>(Dv) * Dv * Hv * 4;
        // Both states share one buffer, and the delta state starts at the next multiple of 256:
        // 1200 bytes of convolution state put it at 1280.
        const size_t delta_at = (conv_bytes + 255) / 256 * 256;
        Q4eSeqStateEntry* state = nullptr;
        if (keep) {
            // Looked up by the host conv_state pointer and not by slot, so a prefill graph in one
            // slot and a decode graph in another continue the same sequence.
            state = q4e_seq_state(a.conv_state, delta_at + delta_bytes);
            if (!state) return fail("qwen4exp GDN block: failed to allocate the state buffer.");
        }
        BlockCall c{kQ4eGdn, kLabel, "qwen4exp fused GDN block", args, sizeof(*args), T, static_cast<int>(hn),
                    {uint64_t(H), uint64_t(n), uint64_t(M), uint64_t(Dk), uint64_t(Dv), uint64_t(Hk), uint64_t(Hv),
                     uint64_t(C), fbits(eps)},
                    slot};
        c.hidden = hidden;
        // Read after the lookup, which may have grown the buffer; graphs built over the previous
        // one then miss in slot_hit.
        c.state_generation = state ? state->generation : 0;
        c.build = [&](ggml_context* ctx, Q4eBinder& b, ggml_tensor* in, Qwen4ExpFfnCache& s) -> ggml_tensor* {
            s.conv_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C - 1, channels, 1);
            s.delta_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Dv, Dv, Hv, 1);
            // With a resident state the inputs are views straight into its buffer, which the graph
            // allocator leaves alone. A failed placement throws, and block_entry turns that into
            // an error.
            if (state) {
                char* base = static_cast<char*>(ggml_backend_buffer_get_base(state->buffer));
                if (!place_tensor(state->buffer, s.conv_in, base) ||
                    !place_tensor(state->buffer, s.delta_in, base + delta_at))
                    throw std::runtime_error("failed to bind the state buffer.");
            } else {
                // Without a resident state the allocator provides the memory, and before fills it
                // from the host arrays.
                ggml_set_input(s.conv_in);
                ggml_set_input(s.delta_in);
            }
            Q4eGdnWriteback wb;
            ggml_tensor* out = q4e_nodes_gdn(ctx, b, a, in, s.conv_in, s.delta_in, H, n, M, T, Dk, Dv, Hk, Hv, C,
                                             eps, wb);
            s.conv_out = wb.conv_state;
            s.delta_out = wb.delta_state;
            // The new states are read after the compute, so their memory must survive to the end
            // of the graph.
            ggml_set_output(s.conv_out);
            ggml_set_output(s.delta_out);
            return out;
        };
        // Host state is uploaded only by a build that finds no valid resident state. For T = 5, 1,
        // 1 in one slot, the first call builds and uploads, the second builds but keeps the device
        // state, and the third replays. A replay continues from the device state even after an
        // invalidation.
        c.before = [&](Qwen4ExpFfnCache& s, bool built) {
            if (!built || (state && state->valid)) return true;
            if (!upload_to_tensor(s.conv_in, a.conv_state, conv_bytes) ||
                !upload_to_tensor(s.delta_in, a.delta_state, delta_bytes))
                return false;
            // Set only once both uploads have succeeded, so a half-filled state is uploaded again
            // by the next build.
            if (state) state->valid = true;
            return true;
        };
        // Copies the new state over the inputs for the next call to start from. The compute must
        // have finished first, hence the synchronize. The host arrays are not written, and a
        // one-off call drops its new state.
        c.after = [&](Qwen4ExpFfnCache& s) {
            synchronize_checked(active_backend());
            if (!state && !keep) return;
            ggml_backend_tensor_copy(s.conv_out, s.conv_in);
            ggml_backend_tensor_copy(s.delta_out, s.delta_in);
        };
        return run_block(c);
    });
}

extern "C" int VXGgml_Qwen4ExpAttnBlock(const VXGgmlQwen4ExpAttnArgs* args, float* hidden, const uint16_t* mask,
                                        int H, int n, int M, int T, int D, float rope_base, float rope_scale,
                                        float attention_scale, float eps, int Hq, int Hkv, int R, int visible_end,
                                        int start, int rotary_width, int slot) {
    static const char* kLabel = "qwen4exp attn block";
    return block_entry(kLabel, [&]() -> int {
        if (!args || !hidden) return fail("qwen4exp attn block: null args.");
        if (!ensure_backend()) return 0;
        const VXGgmlQwen4ExpAttnArgs& a = *args;
        vxg_q4earena::on_external_touch(a.key_cache);
        vxg_q4earena::on_external_touch(a.value_cache);
        const int64_t hn = int64_t(H) * n;
        // Query heads must divide evenly among the key/value heads, and the rotated width must be
        // even because rotary embedding turns dimensions in pairs.
        if (H < 1 || n < 1 || M < 1 || T < 1 || D < 1 || Hkv < 1 || Hq < Hkv || Hq % Hkv != 0 || R < 1 ||
            hn > INT32_MAX || rotary_width < 0 || rotary_width > D || rotary_width % 2 != 0 || !std::isfinite(eps) ||
            !std::isfinite(rope_base) || !std::isfinite(rope_scale) || !std::isfinite(attention_scale) ||
            !a.attn_norm || !a.q_norm || !a.k_norm || !mask || (a.cache_type != 0 && a.cache_type != 1))
            return fail("qwen4exp attn block: invalid geometry.");
        // The new rows and every visible row must lie inside the caches.
        if (start < 0 || int64_t(start) + T > R || visible_end < int64_t(start) + T || visible_end > R)
            return fail("qwen4exp attn block: cache rows out of range.");
        if (!q4e_attn_weights_ok(a, H, n, M, D, Hq, Hkv, R))
            return fail("qwen4exp attn block: invalid weight storage.");
        const bool flash = q4e_flash_attn_ok(a.cache_type, D);
        // Flash attention reads a length rounded up to 256 but capped at the cache: 5 visible rows
        // give 256, and 257 with R = 300 give 300. The decode steps within one such range can
        // therefore replay one graph, while without flash each new visible_end rebuilds. The
        // caller's mask must have this padded width.
        const int64_t L = flash ? std::min<int64_t>((int64_t(visible_end) + 255) / 256 * 256, R) : visible_end;
        // start and the mask are left out of the key on purpose: they reach the graph as uploaded
        // tensors, so a decode step at another row does not need a rebuild for them.
        BlockCall c{kQ4eAttn, kLabel, "qwen4exp fused attention block", args, sizeof(*args), T, static_cast<int>(hn),
                    {uint64_t(H), uint64_t(n), uint64_t(M), uint64_t(D), uint64_t(Hq), uint64_t(Hkv), uint64_t(R),
                     uint64_t(rotary_width), fbits(rope_base), fbits(rope_scale), fbits(attention_scale), fbits(eps)},
                    slot};
        c.padded_len = static_cast<int32_t>(L);
        c.hidden = hidden;
        // Independent rows attend one at a time.
        if (T > 1 && g_q4e_row_kernels.rows == T) c.extra_tensors = 16 * int64_t(T);
        // Filled by build and read by before within the same call. On a replay it stays empty, so
        // before must not rely on it then.
        std::vector<ggml_tensor*> caches;
        c.build = [&](ggml_context* ctx, Q4eBinder& b, ggml_tensor* in, Qwen4ExpFfnCache& s) -> ggml_tensor* {
            // One row of L half-precision values for each new token, copied unchanged from the
            // caller's mask.
            s.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, L, T);
            s.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
            s.rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T);
            for (ggml_tensor* t : {s.mask, s.positions, s.rows}) ggml_set_input(t);
            const Q4eAttnGeometry g{H,  n,  M, T, D, Hq, Hkv, R, L, rotary_width, rope_base, rope_scale,
                                    attention_scale, eps, flash};
            return q4e_nodes_attn(ctx, b, a, in, s.mask, s.positions, s.rows, g, &caches);
        };
        // Runs ahead of every compute, replays included, because the mask, positions and target
        // rows differ from step to step while the graph stays the same.
        c.before = [&](Qwen4ExpFfnCache& s, bool built) {
            ggml_backend_tensor_set(s.mask, mask, 0, ggml_nbytes(s.mask));
            std::vector<int32_t> pos(T);
            std::vector<int64_t> rows(T);
            q4e_set_attn_indices(pos.data(), T, rows.data(), T, start, nullptr);
            // Without a rotated dimension the graph reads no positions.
            if (s.positions->buffer) ggml_backend_tensor_set(s.positions, pos.data(), 0, ggml_nbytes(s.positions));
            ggml_backend_tensor_set(s.rows, rows.data(), 0, ggml_nbytes(s.rows));
            // A sequence that starts over must not see rows of an earlier one.
            if (built && start == 0)
                for (ggml_tensor* t : caches) ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
            return true;
        };
        c.after = [](Qwen4ExpFfnCache&) {};
        return run_block(c);
    });
}

extern "C" void VXGgml_Qwen4ExpResetFfnCache(void) {
    guarded_void_entry(EntryName{UnknownErrorForm::kEntrySuffix, "qwen4exp reset"}, [] {
        // Walks the slots of all ranks, not just the caller's. The next call to any of them builds
        // from scratch; resident GDN states are not touched here.
        for_each_rank([](int rank) {
            for (auto& table : g_q4e_devs[rank].slots)
                for (Qwen4ExpFfnCache& s : table) s.reset_graph();
        });
    });
}
