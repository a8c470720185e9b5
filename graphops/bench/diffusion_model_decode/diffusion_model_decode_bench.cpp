// Block-step time of VXGgml_DiffusionModelDecode over a random model (sliding and global
// layers, Q8_0 matrices and experts, a committed prefix), with its output head,
// interleaved step by step with the same layers as one ggml graph built once, whose
// weights and masks stay where the first build placed them and whose only per-step work
// is its inputs. Also the bytes each step reads (every matrix, the experts the block's
// rows choose, the prefix caches) against the machine's read bandwidth.
// Usage: graphops_bench_diffusion_model_decode [backend type: 2 CPU (default), 1 Metal] [steps]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "bench/support/bare_graph.h"
#include "bench/support/bench_data.h"
#include "bench/support/decode_run.h"
#include "bench/support/paired_timing.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/diffusion/diffusion_layer_graph.h"
#include "runners/diffusion/diffusion_lm_head_graph.h"
#include "runners/shared/host_tensor_binder_cached.h"
#include "runtime/core/backend.h"

namespace {

// The query width is 8 * 128 = 1024, equal to kEmbd, and the key/value width is 2 * 128 = 256.
constexpr int kLayers = 4, kEmbd = 1024, kHeads = 8, kKvHeads = 2, kHeadDim = 128, kFfn = 1024, kVocab = 8192;
constexpr int kExperts = 16, kUsed = 4, kWidth = 512, kWindow = 256, kPast = 480, kTokens = 32;
constexpr ggml_type kType = GGML_TYPE_Q8_0;
constexpr float kSoftcap = 30.0f;

std::mt19937 g_rng(1);

// Owns the random weights and describes them in records that hold plain pointers into store.
// Anything built from the records, BareDecode included, therefore needs the Model to stay alive.
struct Model {
    vxg_bench::HostStore store{g_rng};
    std::vector<VXGgmlDiffusionLayerDesc> records;
    const void* output = nullptr;
    int64_t output_bytes = 0;
    const float* output_norm = nullptr;
    // Grows in matrix() and by the caches in the constructor. Data made by vec() is not counted
    // there, so norms stay out of the total.
    double bytes_per_step = 0;

    const float* vec(int64_t n, float base, float scale = 0.1f) { return store.floats(n, base, scale); }
    // Returns the data, gives its size through bytes, and adds that size to the step total, so
    // calling it once more than needed would inflate the bandwidth figure. Q8_0 packs 32 values in
    // 34 bytes: a row of 1024 takes 1088 bytes, and 1024 such rows take 1114112.
    const void* matrix(int64_t ne0, int64_t rows, int64_t& bytes, ggml_type type = kType) {
        size_t n = 0;
        const void* p = store.weight(type, ne0, rows, n);
        bytes = int64_t(n);
        bytes_per_step += double(n);
        return p;
    }

    Model() {
        const int64_t q = kHeads * kHeadDim, kv = kKvHeads * kHeadDim;
        for (int l = 0; l < kLayers; ++l) {
            // Value-initialised, so fields not assigned below are passed as zero or null.
            VXGgmlDiffusionLayerDesc d{};
            d.size = int(sizeof(d));
            d.attn_norm = vec(kEmbd, 1.0f);
            d.attn_q_norm = vec(kHeadDim, 1.0f);
            d.attn_k_norm = vec(kHeadDim, 1.0f);
            d.attn_post_norm = vec(kEmbd, 1.0f);
            // The call writes wq_bytes through its reference parameter, and the comma operators
            // then set the matching shape and type. These must agree with the arguments of the
            // call.
            d.wq = matrix(kEmbd, q, d.wq_bytes), d.wq_ne0 = kEmbd, d.wq_ne1 = q, d.wq_type = kType;
            d.wk = matrix(kEmbd, kv, d.wk_bytes), d.wk_ne0 = kEmbd, d.wk_ne1 = kv, d.wk_type = kType;
            d.wv = matrix(kEmbd, kv, d.wv_bytes), d.wv_ne0 = kEmbd, d.wv_ne1 = kv, d.wv_type = kType;
            d.wo = matrix(q, kEmbd, d.wo_bytes), d.wo_ne0 = q, d.wo_ne1 = kEmbd, d.wo_type = kType;
            d.ffn_gate = matrix(kEmbd, kFfn, d.ffn_gate_bytes);
            d.ffn_gate_ne0 = kEmbd, d.ffn_gate_ne1 = kFfn, d.ffn_gate_type = kType;
            d.ffn_up = matrix(kEmbd, kFfn, d.ffn_up_bytes);
            d.ffn_up_ne0 = kEmbd, d.ffn_up_ne1 = kFfn, d.ffn_up_type = kType;
            d.ffn_down = matrix(kFfn, kEmbd, d.ffn_down_bytes);
            d.ffn_down_ne0 = kFfn, d.ffn_down_ne1 = kEmbd, d.ffn_down_type = kType;
            d.ffn_norm = vec(kEmbd, 1.0f);
            d.ffn_post_norm_1 = vec(kEmbd, 1.0f);
            // The router is plain floats and its size is not stored in the record. The variable
            // only satisfies matrix(), which still counts the 65536 bytes.
            int64_t router_bytes = 0;
            d.ffn_gate_inp = static_cast<const float*>(matrix(kEmbd, kExperts, router_bytes, GGML_TYPE_F32));
            d.ffn_pre_norm_2 = vec(kEmbd, 1.0f);
            // 32 rows choosing 4 of 16 experts each touch nearly every expert.
            d.ffn_gate_up_exps = matrix(kEmbd, int64_t(2) * kWidth * kExperts, d.ffn_gate_up_exps_bytes);
            // The shape is that of one expert, 1024 rows, while the allocation above holds the
            // rows of all 16 experts, 16384 in total.
            d.ffn_gate_up_exps_ne0 = kEmbd, d.ffn_gate_up_exps_ne1 = 2 * kWidth, d.ffn_gate_up_exps_type = kType;
            // Again all experts are in one allocation: 16 times 1024 rows of 512 values, with ne1
            // below giving the rows of a single expert.
            d.ffn_down_exps = matrix(kWidth, int64_t(kEmbd) * kExperts, d.ffn_down_exps_bytes);
            d.ffn_down_exps_ne0 = kWidth, d.ffn_down_exps_ne1 = kEmbd, d.ffn_down_exps_type = kType;
            d.ffn_exp_scale = vec(kExperts, 1.0f);
            d.ffn_post_norm_2 = vec(kEmbd, 1.0f);
            d.ffn_post_norm = vec(kEmbd, 1.0f);
            // One cache is 256 * 480 * 4 = 491520 bytes. Keys and values together add 983040 bytes
            // a layer to the step total.
            const size_t cache = size_t(kv) * kPast * sizeof(float);
            d.k_cache = vec(int64_t(kv) * kPast, 0.0f, 1.0f);
            d.v_cache = vec(int64_t(kv) * kPast, 0.0f, 1.0f);
            bytes_per_step += 2.0 * double(cache);
            d.n_embd = kEmbd, d.n_tokens = kTokens, d.n_past = kPast;
            d.n_heads = kHeads, d.n_kv_heads = kKvHeads, d.head_dim = kHeadDim;
            // Layers 0 and 2 slide and layers 1 and 3 are global. The window of 256 is shorter
            // than the prefix of 480, so the two kinds do not see the same rows.
            d.is_swa = l % 2 == 0, d.has_wv = 1, d.swa_window = kWindow, d.n_rot = kHeadDim;
            d.n_expert = kExperts, d.n_expert_used = kUsed;
            d.eps = 1e-6f, d.rope_base = 10000.0f, d.router_scale = 0.03f, d.layer_scale = 1.0f;
            records.push_back(d);
        }
        // The head is read in full each step and adds 8192 * 1088 = 8912896 bytes.
        output = matrix(kEmbd, kVocab, output_bytes);
        output_norm = vec(kEmbd, 1.0f);
    }

    // Takes hidden as writable memory, so a caller that wants the same input again must restore it
    // before the next call. The result is 1 on success.
    int decode(float* hidden, float* logits) const {
        return VXGgml_DiffusionModelDecode(records.data(), kLayers, hidden, kEmbd, kTokens, kPast, output_norm, output,
                                           kSoftcap, kType, kEmbd, kVocab, output_bytes, logits, kVocab);
    }
};

// The same layers and head built once; weights, caches and masks bound once as the
// library binds them, the rest in a buffer of its own.
class BareDecode {
public:
    // Describes the whole graph first, then binds the host data, finishes the graph and uploads
    // last. A failure is recorded in ok_ rather than thrown, and step() reports it.
    explicit BareDecode(const Model& m) {
        ggml_context* ctx = bare_.ctx();
        const vxg_diffusion::BlockShape s = vxg_diffusion::block_shape(kEmbd, kTokens, kPast);
        // x_ and pos_ get no values here; step() fills both before each compute.
        x_ = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kEmbd, kTokens);
        pos_ = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kTokens);
        ggml_tensor* cur = x_;
        // Each layer's output becomes the input of the next. All layers share bc_, segments_ and
        // masks_, so one upload pass and one check below cover them together.
        for (int l = 0; l < kLayers; ++l)
            cur = vxg_diffusion::build_diffusion_layer(m.records[size_t(l)], cur,
                                                       {ctx, &bc_, s, pos_, nullptr, m.records[0].eps, l, &segments_,
                                                        &masks_});
        ggml_tensor* norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kEmbd);
        ggml_tensor* w = ggml_new_tensor_2d(ctx, kType, kEmbd, kVocab);
        // The norm and head matrix are bound here, before bare_.finish(), and go into the same bc_
        // as the layer weights.
        vxg::bind_host_tensor_cached(bc_, norm, m.output_norm, kEmbd * sizeof(float), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        vxg::bind_host_tensor_cached(bc_, w, m.output, size_t(m.output_bytes), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        out_ = vxg_diffusion::build_lm_head(ctx, cur, {norm, w, m.records[0].eps, kSoftcap, kVocab});
        bare_.finish({out_});
        // step() has no handling for expert segments, so a build that produced one is refused. The
        // uploads come last in the condition and are skipped when an earlier test fails.
        ok_ = cur != nullptr && segments_.empty() && vxg::perform_host_uploads(bc_);
        positions_.resize(kTokens);
        // Positions continue after the committed prefix: 480 to 511 for the 32 rows.
        std::iota(positions_.begin(), positions_.end(), kPast);
    }

    // Copies the input from a const vector into x_ on each run, so unlike the library side it
    // needs no fresh host copy.
    bool step(const std::vector<float>& hidden, std::vector<float>& logits) {
        if (!ok_) return false;
        vxg_bench::BareGraph::set(x_, hidden.data());
        vxg_bench::BareGraph::set(pos_, positions_.data());
        if (!bare_.compute()) return false;
        vxg_bench::BareGraph::get(out_, logits.data());
        return true;
    }

private:
    // Declared first and so destroyed last: the context and its tensors outlive the binding
    // records that refer to them.
    vxg_bench::BareGraph bare_;
    vxg::HostBindContext bc_;
    std::vector<vxg::HostMoeSegment> segments_;
    std::vector<vxg_diffusion::DecodeMask> masks_;
    std::vector<int32_t> positions_;
    ggml_tensor *x_ = nullptr, *pos_ = nullptr, *out_ = nullptr;
    bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    vxg_bench::DecodeRun run;
    if (!vxg_bench::start_decode_run(argc, argv, 16, 1000, run)) return 1;
    vxg_bench::print_header();
    Model m;
    // Declared after m, so it is destroyed before the weights it was bound to.
    BareDecode bare(m);
    const std::vector<float> x = vxg_bench::random_floats(g_rng, size_t(kEmbd) * kTokens, 0.0f, 1.0f);
    // Both sides write the same logits buffer of 8192 * 32 = 262144 floats; only their time is
    // compared, not their values.
    std::vector<float> h(x.size()), logits(size_t(kVocab) * kTokens);
    vxg_bench::BandwidthProbe probe(vxg_bench::compute_threads());
    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        run.count,
        [&] {
            // Restores the input, since decode() receives h as writable memory. The sizes match,
            // so the assignment copies without allocating.
            h = x;
            return m.decode(h.data(), logits.data()) == 1;
        },
        [&] { return bare.step(x, logits); }, &probe);
    // A run that was not timed properly ends here, before any figure is printed from it.
    if (!vxg_bench::decode_timed(t)) return 1;
    vxg_bench::print_row("Diffusion model decode, 32-row block after 480 (per step)", run.backend_type, t,
                         vxg_bench::bandwidth_note(m.bytes_per_step, t));
    return 0;
}
