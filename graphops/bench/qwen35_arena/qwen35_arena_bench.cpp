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
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/support/decode_run.h"
#include "bench/support/paired_timing.h"
#include "bench/support/qwen35_bench_model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/qwen35/qwen35_arena.h"
#include "runners/qwen35/qwen35_arena_args.h"
#include "runners/qwen35/qwen35_arena_build.h"
#include "runners/shared/arena_mask.h"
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

int position(int step, int s) { return kFirst + 3 * s + step; }
int token(int step, int s) { return (7 * s + 13 * step + 1) % kVocab; }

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
        tokens_.resize(size_t(steps));
        positions_.resize(size_t(steps));
        index_.resize(size_t(steps));
        mask_.resize(size_t(steps));
        for (int t = 0; t < steps; ++t) {
            std::vector<int32_t> tok(size_t(lanes), 0), pos(size_t(lanes), 0);
            std::vector<int64_t> index(size_t(lanes) * size_t(kv)), mask_pos(size_t(lanes), -1);
            for (int i = 0; i < lanes; ++i)
                for (int h = 0; h < kv; ++h) index[size_t(i * kv + h)] = e_.row(lanes, h, i);  // idle: scratch slot
            for (int s = 0; s < n_; ++s) {
                tok[size_t(s)] = token(t, s);
                pos[size_t(s)] = position(t, s);
                for (int h = 0; h < kv; ++h) index[size_t(s * kv + h)] = e_.row(s, h, position(t, s));
                mask_pos[size_t(s)] = position(t, s);
            }
            vxg::q4ab_fill_mask(mask_[size_t(t)], e_.rows, lanes, mask_pos.data());
            tokens_[size_t(t)] = std::move(tok);
            positions_[size_t(t)] = std::move(pos);
            index_[size_t(t)] = std::move(index);
        }
        out_.assign(size_t(lanes), 0);
        logits_.assign(size_t(lanes) * size_t(kVocab), 0.0f);
    }
    ~BareArena() { e_.release_graph(); }
    bool ok() const { return ok_; }

    // Step t's tokens of the sequences into tokens.
    bool step(int t, int32_t* tokens) {
        set(e_.tok_in, tokens_[size_t(t)].data());
        set(e_.pos_in, positions_[size_t(t)].data());
        set(e_.index_in, index_[size_t(t)].data());
        set(e_.mask_in, mask_[size_t(t)].data());
        if (ggml_backend_graph_compute(vxg::active_backend(), e_.graph) != GGML_STATUS_SUCCESS) return false;
        if (e_.device_argmax) {
            ggml_backend_tensor_get(e_.argmax_out, out_.data(), 0, ggml_nbytes(e_.argmax_out));
        } else {
            ggml_backend_tensor_get(e_.logits_out, logits_.data(), 0, ggml_nbytes(e_.logits_out));
            for (int s = 0; s < n_; ++s) {
                const float* row = &logits_[size_t(s) * size_t(kVocab)];
                out_[size_t(s)] = int32_t(std::max_element(row, row + kVocab) - row);
            }
        }
        std::copy(out_.begin(), out_.begin() + n_, tokens);
        return true;
    }

private:
    static void set(ggml_tensor* t, const void* host) { ggml_backend_tensor_set(t, host, 0, ggml_nbytes(t)); }

    int n_;
    QabEntry e_;
    bool ok_ = false;
    std::vector<std::vector<int32_t>> tokens_, positions_;
    std::vector<std::vector<int64_t>> index_;
    std::vector<std::vector<uint16_t>> mask_;
    std::vector<int32_t> out_;
    std::vector<float> logits_;
};

// One row: n sequences stepped `steps` times by each side (after one warm-up step each).
bool run_batch(Qwen35BenchModel& m, int n, int steps, int backend_type, double bandwidth) {
    Batch lib_batch(m, n), bare_batch(m, n);
    const size_t count = size_t(n);
    std::vector<int32_t> lib_tok(count), lib_pos(count), lib_out(count), bare_out(count);
    std::vector<int32_t> first_tok(count), first_pos(count);
    for (int s = 0; s < n; ++s) {
        first_tok[size_t(s)] = token(0, s);
        first_pos[size_t(s)] = position(0, s);
    }
    BareArena bare(arena_args(m, bare_batch, first_tok.data(), first_pos.data(), bare_out.data()), steps + 1);
    if (!bare.ok()) {
        std::fprintf(stderr, "bare graph failed: %s\n", VXGgml_GetLastError());
        return false;
    }
    const QabArgs lib = arena_args(m, lib_batch, lib_tok.data(), lib_pos.data(), lib_out.data());
    int t_lib = 0, t_bare = 0;
    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        steps,
        [&] {
            for (int s = 0; s < n; ++s) {
                lib_tok[size_t(s)] = token(t_lib, s);
                lib_pos[size_t(s)] = position(t_lib, s);
            }
            ++t_lib;
            return library_step(lib) == 1;
        },
        [&] { return bare.step(t_bare++, bare_out.data()); });
    if (!vxg_bench::decode_timed(t)) return false;
    // Both sides ran the same steps of the same model: their last tokens agree.
    std::string note = vxg_bench::bandwidth_note(m.bytes_per_step(n), t.library_seconds, bandwidth, "step");
    if (lib_out != bare_out) note += "; the last step's tokens differ from the bare graph's";
    if (backend_type == vxg::kBackendCuda) note += "; type 3 on its CPU stand-in";
    char name[64];
    std::snprintf(name, sizeof name, "Qwen 3.5 arena step, %d sequences", n);
    vxg_bench::print_row(name, backend_type, t, note);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int type = argc > 1 ? std::atoi(argv[1]) : vxg::kBackendMetal;
    if (type != vxg::kBackendMetal && type != vxg::kBackendCuda) {
        std::fprintf(stderr, "the arena runs on backend types 1 and 3 only, not %d\n", type);
        return 1;
    }
    const int steps = std::clamp(argc > 2 ? std::atoi(argv[2]) : 16, 1, kMaxSteps);
    if (type == vxg::kBackendCuda) vxg::cpu_stands_in_for_cuda_for_tests(true);
    if (!vxg::ensure_backend(type)) {
        std::fprintf(stderr, "no backend of type %d: %s\n", type, VXGgml_GetLastError());
        return 1;
    }
    const double bandwidth = vxg_bench::read_bandwidth_bytes_per_second(vxg_bench::compute_threads());
    vxg_bench::print_header();
    Qwen35BenchModel m(g_rng);
    bool ok = true;
    for (int n : {4, 16}) ok = ok && run_batch(m, n, steps, type, bandwidth);
    // Writes the arenas back and frees them with every cached weight wrap.
    VXGgml_Shutdown();
    return ok ? 0 : 1;
}
