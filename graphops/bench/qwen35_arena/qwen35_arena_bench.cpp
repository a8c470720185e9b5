// Step time of VXGgml_Qwen35ArenaDecodeBatched, the greedy step of 4 and of 16 sequences
// at unequal positions on the device arena, over a random hybrid model (three delta-net
// layers and one attention layer, expert feed-forward blocks, Q8_0 matrices, F16 caches),
// interleaved step by step with the same batched model as one ggml graph built once over
// a buffer of its own, whose inputs for every step are made before the timing, so that
// a step only uploads them, runs and reads the tokens back. Also the weight bytes a step
// reads (each matrix once for all sequences, the experts the step is expected to
// select) against the machine's read bandwidth. The arena serves backend types 1 and 3
// only: type 3 runs here through its CPU stand-in.
// Usage: graphops_bench_qwen35_arena [backend type: 1 Metal (default), 3 CUDA on the CPU] [steps]
#include <algorithm>
#include <random>
#include <vector>

#include "bench/support/arena_run.h"
#include "bench/support/bare_graph.h"
#include "bench/support/paired_timing.h"
#include "bench/support/qwen35_bench_model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/qwen35/qwen35_arena.h"
#include "runners/qwen35/qwen35_arena_args.h"
#include "runners/qwen35/qwen35_arena_build.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"

namespace {

using vxg_bench::Qwen35BenchModel;
using vxg_q35arena::QabArgs;
using vxg_q35arena::QabEntry;

constexpr int kEmbd = Qwen35BenchModel::kEmbd, kRows = Qwen35BenchModel::kRows, kVocab = Qwen35BenchModel::kVocab;
// Sequence s starts at kFirst + 3 s: every position of the run stays in the 256-row block
// above 256, so a type-3 arena keeps its windows and neither side ever rebuilds.
constexpr int kFirst = 260, kMaxSteps = 200;

std::mt19937 g_rng(5);
const vxg_bench::ArenaSchedule kSchedule{kFirst, kVocab};

// n sequences' host caches and states in the arena's order: entry s + n x layer of a kind.
struct Batch {
    int n;
    std::vector<void*> k, v, conv, ssm;
    std::vector<int32_t> rows, from_host;

    Batch(Qwen35BenchModel& m, int count) : n(count), rows(size_t(count), kRows), from_host(size_t(count), 1) {
        std::vector<std::vector<VXGgmlQwen35LayerDesc>> seqs;
        for (int s = 0; s < n; ++s) seqs.push_back(m.sequence());
        for (int l = 0; l < Qwen35BenchModel::kLayers; ++l)
            for (int s = 0; s < n; ++s) {
                const VXGgmlQwen35LayerDesc& d = seqs[size_t(s)][size_t(l)];
                if (d.kind == 0) {
                    k.push_back(d.k_cache);
                    v.push_back(d.v_cache);
                } else {
                    conv.push_back(d.conv_state);
                    ssm.push_back(d.ssm_state);
                }
            }
    }
    ~Batch() {
        for (void* p : k) VXGgml_Qwen35ArenaDiscardHostPointer(p);
    }
};

// The model, its token table and the batch of one side as the arena reads them.
QabArgs arena_args(Qwen35BenchModel& m, const Batch& b, const int32_t* tokens, const int32_t* positions,
                   int32_t* out) {
    QabArgs q;
    q.d = m.decode_args(m.base(), nullptr, nullptr, 0);
    uint64_t table_bytes = 0;
    q.d.tok_embd = m.token_table(table_bytes);
    q.d.tok_embd_type = Qwen35BenchModel::kType;
    q.d.tok_embd_ne0 = kEmbd;
    q.d.tok_embd_rows = kVocab;
    q.d.tok_embd_bytes = int64_t(table_bytes);
    q.n_seqs = b.n;
    q.token_ids = tokens;
    q.positions = positions;
    q.k_caches = b.k.data();
    q.v_caches = b.v.data();
    q.conv_states = b.conv.data();
    q.ssm_states = b.ssm.data();
    q.state_from_host = b.from_host.data();
    q.cache_rows = b.rows.data();
    q.out_tokens = out;
    return q;
}

int library_step(const QabArgs& q) {
    const vxg_q35::Q35DecodeArgs& a = q.d;
    return VXGgml_Qwen35ArenaDecodeBatched(
        a.layers, a.n_layers, q.n_seqs, q.token_ids, q.positions, nullptr, q.k_caches, q.v_caches, q.conv_states,
        q.ssm_states, q.state_from_host, q.cache_rows, a.n_heads, a.n_kv_heads, a.head_dim, a.n_rot, a.rope_mode,
        a.kv_type, a.d_conv, a.head_k_dim, a.head_v_dim, a.n_k_heads, a.n_v_heads, a.eps, a.freq_base, a.freq_scale,
        a.n_expert, a.n_expert_used, a.n_ff_exp, 0, a.norm_topk, a.expert_weights_scale, nullptr, a.n_vocab,
        a.lm_head, a.lm_head_type, a.lm_head_ne0, a.lm_head_ne1, a.lm_head_bytes, a.output_norm, a.tok_embd,
        a.tok_embd_type, a.n_embd, a.tok_embd_rows, a.tok_embd_bytes, q.out_tokens, 0);
}

// The arena's graph for the same sequences, built once into an entry of its own (never
// the library's pool), the sequences on lanes 0.. as a fresh arena places them, and the
// inputs of every step staged before the timing.
class BareArena {
public:
    BareArena(const QabArgs& q, int steps) : n_(q.n_seqs) {
        const bool cuda = vxg::g_backend_type.load() == vxg::kBackendCuda;
        const int lanes = vxg_q35arena::qab_lanes(n_);
        int64_t needed = 0;
        for (int s = 0; s < n_; ++s) needed = std::max<int64_t>(needed, int64_t(q.positions[s]) + 1);
        const int64_t step = vxg_q35arena::qab_row_step(cuda);
        vxg_q35arena::qab_set_key(e_, q, lanes, (needed + step - 1) / step * step);
        if (cuda) {
            e_.windows.assign(size_t(lanes), 256);
            for (int s = 0; s < n_; ++s) e_.windows[size_t(s)] = vxg_q35arena::qab_window(q.positions[s], kRows);
        }
        ok_ = vxg_q35arena::qab_build(e_, q) == 1;
        if (!ok_) return;
        const int kv = e_.n_kv_heads;
        inputs_ = vxg_bench::arena_step_inputs(kSchedule, steps, lanes, n_, e_.rows);
        index_.resize(size_t(steps));
        for (int t = 0; t < steps; ++t) {
            std::vector<int64_t> index(size_t(lanes) * size_t(kv));
            for (int i = 0; i < lanes; ++i)
                for (int h = 0; h < kv; ++h) index[size_t(i * kv + h)] = e_.row(lanes, h, i);  // idle: scratch slot
            for (int s = 0; s < n_; ++s)
                for (int h = 0; h < kv; ++h) index[size_t(s * kv + h)] = e_.row(s, h, kSchedule.position(t, s));
            index_[size_t(t)] = std::move(index);
        }
    }
    ~BareArena() { e_.release_graph(); }
    bool ok() const { return ok_; }

    // Step t's tokens of the sequences into tokens.
    bool step(int t, int32_t* tokens) {
        const vxg_bench::ArenaStepInputs& in = inputs_[size_t(t)];
        vxg_bench::BareGraph::set(e_.tok_in, in.tokens.data());
        vxg_bench::BareGraph::set(e_.pos_in, in.positions.data());
        vxg_bench::BareGraph::set(e_.index_in, index_[size_t(t)].data());
        vxg_bench::BareGraph::set(e_.mask_in, in.mask.data());
        if (ggml_backend_graph_compute(vxg::active_backend(), e_.graph) != GGML_STATUS_SUCCESS) return false;
        vxg_bench::arena_read_tokens(e_.device_argmax ? e_.argmax_out : nullptr, e_.logits_out, n_, logits_, tokens);
        return true;
    }

private:
    int n_;
    QabEntry e_;
    bool ok_ = false;
    std::vector<vxg_bench::ArenaStepInputs> inputs_;
    std::vector<std::vector<int64_t>> index_;
    std::vector<float> logits_;
};

// One row: n sequences stepped `steps` times by each side.
bool run_batch(Qwen35BenchModel& m, int n, const vxg_bench::ArenaRun& run) {
    Batch lib_batch(m, n), bare_batch(m, n);
    const vxg_bench::ArenaBatchStep first(kSchedule, n);
    std::vector<int32_t> out(static_cast<size_t>(n));
    BareArena bare(arena_args(m, bare_batch, first.tokens.data(), first.positions.data(), out.data()), run.steps + 1);
    if (!vxg_bench::arena_ready(bare.ok(), "bare graph")) return false;
    QabArgs lib = arena_args(m, lib_batch, nullptr, nullptr, nullptr);
    return vxg_bench::time_arena_row(
        "Qwen 3.5 arena step, %d sequences", n, run, kSchedule, m.bytes_per_step(n),
        [&](const vxg_bench::ArenaBatchStep& in, int32_t* tokens) {
            lib.token_ids = in.tokens.data();
            lib.positions = in.positions.data();
            lib.out_tokens = tokens;
            return library_step(lib) == 1;
        },
        [&](int t, int32_t* tokens) { return bare.step(t, tokens); });
}

}  // namespace

int main(int argc, char** argv) {
    vxg_bench::ArenaRun run;
    if (!vxg_bench::start_arena_run(argc, argv, {vxg::kBackendMetal, vxg::kBackendCuda}, 16, kMaxSteps, run))
        return 1;
    vxg_bench::print_header();
    Qwen35BenchModel m(g_rng);
    bool ok = true;
    for (int n : {4, 16}) ok = ok && run_batch(m, n, run);
    // Writes the arenas back and frees them with every cached weight wrap.
    VXGgml_Shutdown();
    return ok ? 0 : 1;
}
