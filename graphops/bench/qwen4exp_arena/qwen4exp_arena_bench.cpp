// Step time of VXGgml_Qwen4ExpArenaDecodeBatched, the greedy step of 4 and of 16
// sequences at unequal positions on the rank's arena, over a random hybrid model (three
// GDN layers and one attention layer over half caches, expert feed-forward blocks with a
// shared expert, two residual streams, Q8_0 matrices and token table), interleaved step
// by step with the same batched model as one ggml graph: the arena's own graph built once
// into an entry of its own (never the library's pool), seeded with the same prefilled
// rows and states, whose inputs for every step are made before the timing, so that a step
// only uploads them, runs and reads the tokens back. Also the weight bytes a step reads
// (each matrix once for all sequences, the experts the step is expected to select)
// against the machine's read bandwidth. Every sequence is prefilled through the token
// span first, as the arena requires of its recurrent states.
// Usage: graphops_bench_qwen4exp_arena [backend type: 2 CPU (default), 1 Metal, 3 CUDA on the CPU] [steps]
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/support/arena_run.h"
#include "bench/support/bare_graph.h"
#include "bench/support/bench_data.h"
#include "bench/support/paired_timing.h"
#include "bench/support/q4e_bench_model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/qwen4exp/q4e_arena.h"
#include "runners/qwen4exp/q4e_arena_args.h"
#include "runners/qwen4exp/q4e_arena_build.h"
#include "runners/qwen4exp/q4e_arena_call.h"
#include "runners/qwen4exp/q4e_devs.h"
#include "runners/shared/arena_host_source.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/host_moe/host_moe_segment.h"

namespace {

using M = vxg_bench::Q4eBenchModel;
using vxg::q4e::Q4abCall;
using vxg::q4e::Q4abEntry;

// Sequence s starts at kFirst + 3 s: every position of the run stays below 256, so each
// slot keeps its 256-row span and neither side ever rebuilds.
constexpr int kFirst = 8, kMaxSteps = 200;
constexpr const char* kTag = "qwen4exp arena benchmark";

std::mt19937 g_rng(7);
const vxg_bench::ArenaSchedule kSchedule{kFirst, M::kVocab};

// n sequences, each prefilled through the span with the rows before its first step
// (the same seeded rows on both sides), their caches and states in the arena's order:
// sequence s of the a-th layer of a kind at a x n + s.
struct Batch {
    int n;
    bool ok = true;
    std::vector<M::Sequence> seqs;
    std::vector<void*> k, v, conv, delta;
    std::vector<const void*> attn_records, gdn_records;
    std::vector<int32_t> rows;

    Batch(M& m, int count) : n(count), rows(size_t(count), M::kR) {
        seqs.reserve(size_t(n));
        std::vector<float> logits(M::kVocab);
        for (int s = 0; s < n; ++s) {
            seqs.push_back(m.sequence());
            std::mt19937 rng(uint32_t(100 + s));
            const int T = kSchedule.position(0, s);
            std::vector<float> hidden = vxg_bench::random_floats(rng, size_t(M::kHN) * size_t(T), 0.0f, 1.0f);
            ok = ok && m.span(seqs.back(), hidden.data(), logits.data(), T, 0) == 1;
            attn_records.push_back(seqs.back().attn.data());
            gdn_records.push_back(seqs.back().gdn.data());
        }
        for (int l = 0; l < M::kLayers; ++l)
            for (int s = 0; s < n; ++s) {
                const M::Sequence& q = seqs[size_t(s)];
                if (m.kinds()[size_t(l)] == 0) {
                    k.push_back(q.attn[size_t(l)].key_cache);
                    v.push_back(q.attn[size_t(l)].value_cache);
                } else {
                    conv.push_back(q.gdn[size_t(l)].conv_state);
                    delta.push_back(q.gdn[size_t(l)].delta_state);
                }
            }
    }
};

// The model, its token table and the batch as the arena reads them.
Q4abCall arena_call(M& m, const Batch& b, const int32_t* tokens, const int32_t* positions) {
    Q4abCall c;
    const M::Sequence& w = b.seqs.front();
    c.ffn = w.ffn.data();
    c.gdn = w.gdn.data();
    c.attn = w.attn.data();
    c.head = &m.head();
    c.kinds = m.kinds().data();
    c.layers = M::kLayers;
    c.ple_layer = -1;
    c.N = b.n;
    c.tokens = tokens;
    c.positions = c.rope_positions = positions;
    c.cache_rows = b.rows.data();
    c.key_caches = b.k.data();
    c.value_caches = b.v.data();
    c.conv_states = b.conv.data();
    c.delta_states = b.delta.data();
    c.seq_attn = b.attn_records.data();
    c.seq_gdn = b.gdn_records.data();
    c.H = M::kH;
    c.n = M::kN;
    c.M = M::kM;
    c.D = M::kD;
    c.Hq = M::kHq;
    c.Hkv = M::kHkv;
    c.rot = M::kRot;
    c.Dk = c.Dv = M::kDk;
    c.Hk = M::kHk;
    c.Hv = M::kHv;
    c.C = M::kC;
    c.E = M::kE;
    c.K = M::kK;
    c.F = M::kF;
    c.S = M::kS;
    c.cache_type = 1;
    c.embedding = m.token_table(c.embedding_bytes);
    c.embedding_type = M::kType;
    c.embedding_width = M::kH;
    c.vocab_rows = M::kVocab;
    c.rope_base = M::kRopeBase;
    c.rope_scale = M::kRopeScale;
    c.attention_scale = M::kAttnScale;
    c.eps = M::kEps;
    return c;
}

// The arena's graph for the same sequences, built once into an entry of its own with the
// sequences on slots 0.. as a fresh arena places them, seeded with their prefilled rows
// and states, and the inputs of every step staged before the timing.
class BareArena {
public:
    BareArena(const Q4abCall& c, int steps) : n_(c.N) {
        int64_t needed = 0;
        for (int s = 0; s < n_; ++s) needed = std::max<int64_t>(needed, int64_t(c.positions[s]) + 1);
        e_.geometry = vxg::q4e::q4ab_geometry(c);
        e_.row_capacity = vxg::q4e::q4ab_roundup256(needed);
        e_.slot_stride = e_.row_capacity * c.Hkv;
        e_.slots.assign(size_t(n_), {});
        e_.row_spans.resize(size_t(n_));
        for (int s = 0; s < n_; ++s) e_.row_spans[size_t(s)] = vxg::q4e::q4ab_row_span(c, s);
        ok_ = vxg::q4e::q4ab_build(e_, c) == 1 && seed(c);
        if (!ok_) return;
        inputs_ = vxg_bench::arena_step_inputs(kSchedule, steps, n_, n_, e_.row_capacity);
        for (const vxg_bench::ArenaStepInputs& in : inputs_) rows_.emplace_back(in.positions.begin(), in.positions.end());
    }
    ~BareArena() { e_.release_graph(); }
    bool ok() const { return ok_; }

    // Step t's tokens of the sequences into tokens.
    bool step(int t, int32_t* tokens) {
        const vxg_bench::ArenaStepInputs& in = inputs_[size_t(t)];
        vxg_bench::BareGraph::set(e_.tokens, in.tokens.data());
        vxg_bench::BareGraph::set(e_.rope_pos, in.positions.data());
        vxg_bench::BareGraph::set(e_.cache_pos, rows_[size_t(t)].data());
        vxg_bench::BareGraph::set(e_.mask, in.mask.data());
        ggml_backend_t backend = vxg::active_backend();
        const bool ok = e_.segments.empty()
                            ? ggml_backend_graph_compute(backend, e_.graph) == GGML_STATUS_SUCCESS
                            : vxg::host_moe_execute_segments(e_.graph, e_.segments, e_.segment_ends, kTag, backend);
        if (!ok) return false;
        vxg_bench::arena_read_tokens(e_.device_argmax ? e_.argmax : nullptr, e_.logits, n_, logits_, tokens);
        return true;
    }

private:
    // The rows [0, p) of every sequence from its host caches (or the runtime's newer
    // device copy of them), its GDN states from their resident device states.
    bool seed(const Q4abCall& c) {
        vxg::synchronize_checked(vxg::active_backend());
        const size_t rb = e_.row_bytes(), whole = rb * size_t(c.Hkv) * M::kR;
        const size_t conv = e_.conv_bytes(), padded = e_.conv_padded(), delta = e_.delta_bytes();
        std::vector<uint8_t> staging;
        for (int s = 0; s < n_; ++s) {
            const int64_t p = c.positions[s];
            staging.resize(size_t(p) * rb);
            int a = 0, g = 0;
            for (int l = 0; l < c.layers; ++l) {
                if (c.attention(l)) {
                    void* hosts[2] = {c.key_cache(a, s), c.value_cache(a, s)};
                    ggml_tensor* arenas[2] = {e_.k[size_t(l)], e_.v[size_t(l)]};
                    for (int kv = 0; kv < 2; ++kv)
                        for (int h = 0; h < c.Hkv; ++h) {
                            if (!vxg::arena_read_host_source(hosts[kv], size_t(h) * M::kR * rb, staging.size(), whole,
                                                             staging.data(), false))
                                return false;
                            ggml_backend_tensor_set(arenas[kv], staging.data(), size_t(e_.row(s, h, 0)) * rb,
                                                    staging.size());
                        }
                    ++a;
                    continue;
                }
                const vxg::q4e::Q4eSeqStateEntry* r = vxg::q4e::q4e_seq_state_find(c.conv_state(g++, s));
                if (!r || !r->valid || r->bytes < padded + delta) return false;
                uint8_t* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(r->buffer));
                uint8_t* conv_at = static_cast<uint8_t*>(e_.conv[size_t(l)]->data) + size_t(s) * conv;
                uint8_t* delta_at = static_cast<uint8_t*>(e_.delta[size_t(l)]->data) + size_t(s) * delta;
                if (!vxg::q4e::q4ab_dev_copy(r->buffer, base, e_.buffer, conv_at, conv) ||
                    !vxg::q4e::q4ab_dev_copy(r->buffer, base + padded, e_.buffer, delta_at, delta))
                    return false;
            }
        }
        return true;
    }

    int n_;
    Q4abEntry e_;
    bool ok_ = false;
    std::vector<vxg_bench::ArenaStepInputs> inputs_;
    std::vector<std::vector<int64_t>> rows_;
    std::vector<float> logits_;
};

// One row: n sequences stepped `steps` times by each side.
bool run_batch(M& m, int n, const vxg_bench::ArenaRun& run) {
    Batch lib_batch(m, n), bare_batch(m, n);
    if (!vxg_bench::arena_ready(lib_batch.ok && bare_batch.ok, "prefill")) return false;
    const vxg_bench::ArenaBatchStep first(kSchedule, n);
    BareArena bare(arena_call(m, bare_batch, first.tokens.data(), first.positions.data()), run.steps + 1);
    if (!vxg_bench::arena_ready(bare.ok(), "bare graph")) return false;
    Q4abCall lib = arena_call(m, lib_batch, nullptr, nullptr);
    return vxg_bench::time_arena_row(
        "Qwen4 exp. arena step, %d sequences", n, run, kSchedule, m.bytes_per_step(n),
        [&](const vxg_bench::ArenaBatchStep& in, int32_t* tokens) {
            lib.tokens = in.tokens.data();
            lib.positions = lib.rope_positions = in.positions.data();
            lib.tokens_out = tokens;
            return vxg::q4e::q4ab_decode_batched(lib) == 1;
        },
        [&](int t, int32_t* tokens) { return bare.step(t, tokens); });
}

}  // namespace

int main(int argc, char** argv) {
    vxg_bench::ArenaRun run;
    if (!vxg_bench::start_arena_run(argc, argv, {vxg::kBackendCpu, vxg::kBackendMetal, vxg::kBackendCuda}, 16,
                                    kMaxSteps, run))
        return 1;
    vxg_bench::print_header();
    M m(g_rng);
    bool ok = true;
    for (int n : {4, 16}) ok = ok && run_batch(m, n, run);
    // Writes the arenas back and frees them with every kept graph and resident state.
    VXGgml_Shutdown();
    return ok ? 0 : 1;
}
