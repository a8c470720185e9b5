// Decode tokens per second of VXGgml_GptOssModelDecode, and of its batched form at four
// sequences, over a random model sized to take about 100 ms a token on the CPU, against
// the same model as one ggml graph built once, which reads the same weights in place and
// whose only per-token work is its inputs.
// Usage: graphops_bench_gptoss_decode [backend type: 2 CPU (default), 1 Metal] [token pairs]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/gptoss/gptoss_graph.h"
#include "runners/gptoss/gptoss_window_mask.h"
#include "bench/support/bare_graph.h"
#include "bench/support/bench_data.h"
#include "bench/support/paired_timing.h"
#include "runtime/core/backend.h"

namespace {

// Fills a model with random weights, then times the library's decode calls against a graph that is
// wired once over the same weight memory. The model owns the weights and hands out layer
// descriptors that point into them; the library calls take those descriptors directly, while the
// bare graph binds its tensors to the same addresses. Each side keeps its own position counter,
// which is also the cache row it writes, so a run must stay within kRows positions. The backend
// has to be up before the graph is built, and the model has to outlive both the graphs and the
// library's shutdown.
constexpr int kLayers = 8, kHidden = 2048, kHeads = 32, kKvHeads = 8, kHeadDim = 64, kExperts = 8, kUsed = 2;
constexpr int kWidth = 2048, kVocab = 8192, kRows = 256;
constexpr ggml_type kAttnType = GGML_TYPE_F16, kExpertType = GGML_TYPE_Q8_0;

// The fixed seed makes the weights the same on each run, but only while the draws keep their
// order: a new random call in the middle changes all the values drawn after it.
std::mt19937 g_rng(1);

std::vector<uint8_t> random_weight(ggml_type type, int64_t ne0, int64_t rows, float scale) {
    return vxg_bench::random_weight(g_rng, type, ne0, rows, scale);
}

std::vector<float> random_floats(size_t n, float base, float scale) {
    return vxg_bench::random_floats(g_rng, n, base, scale);
}

using vxg_bench::AlignedBytes;

// The descriptors hold raw pointers into bytes and caches, so a copied Model would still point at
// the memory of the first one. Pass it by reference.
struct Model {
    std::vector<AlignedBytes> bytes;
    std::vector<std::vector<uint16_t>> caches;
    std::vector<VXGgmlGptOssLayerDesc> layers;
    const uint8_t* lm_head = nullptr;
    int64_t lm_head_bytes = 0;
    const float* final_norm = nullptr;

    // The callers pass temporaries that die at the end of their statement, so the descriptor must
    // point into the block stored here and not into the argument. The newest block is the last one
    // in bytes, which is where the constructor reads its size.
    const void* keep(const std::vector<uint8_t>& b) {
        bytes.emplace_back(b.data(), b.size());
        return bytes.back().data();
    }
    const void* keep(const std::vector<float>& f) {
        bytes.emplace_back(f.data(), f.size() * sizeof(float));
        return bytes.back().data();
    }

    Model() {
        const int64_t q = kHeads * kHeadDim, kv = kKvHeads * kHeadDim;
        for (int l = 0; l < kLayers; ++l) {
            VXGgmlGptOssLayerDesc d{};
            d.size = 504;
            d.hidden = kHidden;
            d.n_heads = kHeads;
            d.n_kv_heads = kKvHeads;
            d.head_dim = kHeadDim;
            d.cache_rows = kRows;
            // Even layers use the sliding window of 128 and odd layers do not, so both kinds of
            // mask are exercised within the 256 cache rows.
            d.sliding = l % 2 == 0;
            d.window = 128;
            d.rope_dims = kHeadDim;
            d.rope_ctx_orig = 4096;
            d.kv_type = GGML_TYPE_F16;
            d.n_experts = kExperts;
            d.n_experts_used = kUsed;
            d.separate_qkv = 0;
            d.wq_type = d.wo_type = kAttnType;
            d.gate_type = d.up_type = d.down_type = kExpertType;
            d.rms_eps = 1e-5f;
            d.rope_freq_base = 150000.0f;
            d.rope_freq_scale = 1.0f;
            d.swiglu_alpha = 1.702f;
            d.swiglu_limit = 7.0f;
            d.attn_norm = keep(random_floats(kHidden, 1.0f, 0.1f));
            d.ffn_norm = keep(random_floats(kHidden, 1.0f, 0.1f));
            // Query, key and value share one matrix: 32 * 64 = 2048 query rows plus 512 each for
            // key and value make 3072. The bias below has the same length.
            d.wq = keep(random_weight(kAttnType, kHidden, q + 2 * kv, 0.02f));
            d.wq_ne0 = kHidden;
            d.wq_ne1 = q + 2 * kv;
            // The size comes from the block just kept, so this must run before the next keep; the
            // same holds for the other byte counts below.
            d.wq_bytes = int64_t(bytes.back().size());
            d.bq = keep(random_floats(size_t(q + 2 * kv), 0.0f, 0.01f));
            d.wo = keep(random_weight(kAttnType, q, kHidden, 0.02f));
            d.wo_ne0 = q;
            d.wo_ne1 = kHidden;
            d.wo_bytes = int64_t(bytes.back().size());
            d.sinks = keep(random_floats(kHeads, 0.0f, 1.0f));
            d.router = keep(random_floats(size_t(kExperts) * kHidden, 0.0f, 0.05f));
            // The eight experts lie one after another in a single block of 2048 * 8 = 16384 rows.
            // gate_ne1 gives the rows of one expert, while gate_bytes covers all eight.
            d.gate_exps = keep(random_weight(kExpertType, kHidden, int64_t(kWidth) * kExperts, 0.02f));
            d.gate_ne0 = kHidden, d.gate_ne1 = kWidth, d.gate_bytes = int64_t(bytes.back().size());
            d.up_exps = keep(random_weight(kExpertType, kHidden, int64_t(kWidth) * kExperts, 0.02f));
            d.up_ne0 = kHidden, d.up_ne1 = kWidth, d.up_bytes = int64_t(bytes.back().size());
            d.down_exps = keep(random_weight(kExpertType, kWidth, int64_t(kHidden) * kExperts, 0.02f));
            d.down_ne0 = kWidth, d.down_ne1 = kHidden, d.down_bytes = int64_t(bytes.back().size());
            // One zeroed half-precision buffer of 512 * 256 values for the keys, and another for
            // the values below. When caches grows, its inner vectors are moved and keep their
            // buffers, so pointers stored for earlier layers stay valid.
            caches.emplace_back(size_t(kv) * kRows, 0);
            d.k_cache = caches.back().data();
            caches.emplace_back(size_t(kv) * kRows, 0);
            d.v_cache = caches.back().data();
            layers.push_back(d);
        }
        lm_head = static_cast<const uint8_t*>(keep(random_weight(GGML_TYPE_Q8_0, kHidden, kVocab, 0.02f)));
        lm_head_bytes = int64_t(bytes.back().size());
        final_norm = static_cast<const float*>(keep(random_floats(kHidden, 1.0f, 0.1f)));
    }
};

// The same model as one graph over windows of kRows rows, built and allocated once.
class BareDecode {
public:
    explicit BareDecode(const Model& m) : m_(m) {
        using namespace vxg_gptoss;
        ggml_context* ctx = bare_.ctx();
        ggml_backend_t backend = vxg::active_backend();
        hidden_ = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kHidden);
        pos_ = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
        row_ = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
        layers_.resize(kLayers);
        ggml_tensor* x = ggml_reshape_2d(ctx, hidden_, kHidden, 1);
        std::vector<ggml_tensor*> writes;
        for (int i = 0; i < kLayers; ++i) {
            const VXGgmlGptOssLayerDesc& l = m.layers[size_t(i)];
            LayerTensors& t = layers_[size_t(i)];
            create_layer_tensors(ctx, l, LayerBuild{GGML_TYPE_F16, kHidden, kRows, kRows, kExperts, false}, t);
            const Qkv qkv = attention_inputs(ctx, x, pos_, l, t);
            // Attention below reads k_win and v_win themselves, not the results of these writes,
            // so the graph has no edge that puts a write before the read. The writes are collected
            // to be ordered by hand when the graph is expanded.
            writes.push_back(ggml_set_rows(ctx, t.k_win, as_cache_rows(ctx, qkv.k), row_));
            writes.push_back(ggml_set_rows(ctx, t.v_win, as_cache_rows(ctx, qkv.v), row_));
            t.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kRows, 1, 1, 1);
            ggml_tensor* o = attention_projection(ctx, backend, "bench", qkv.q, t.k_win, t.v_win, t.mask, l, t);
            ggml_tensor* h = ggml_add(ctx, x, o);
            const Routing r = route_tokens(ctx, h, l, t, nullptr);
            x = ggml_add(ctx, h, experts_on_device(ctx, r.input, r.ids, r.weights, l, t));
            place(l, t);
        }
        ggml_tensor* head = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, kHidden, kVocab);
        ggml_tensor* norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kHidden);
        out_ = ggml_mul_mat(ctx, head, norm_scaled(ctx, x, norm, 1e-5f));
        bare_.place(head, m.lm_head), bare_.place(norm, m.final_norm);
        ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
        // Expanding the writes first, in layer order, places each layer's cache writes before its
        // attention. The writes of layer 1 need the output of layer 0, so they pull in layer 0's
        // attention, whose own writes are already in the graph; the output pulls in the last
        // layer's. With out_ expanded first, attention could read the row before it was filled.
        for (ggml_tensor* w : writes) ggml_build_forward_expand(graph, w);
        ggml_build_forward_expand(graph, out_);
        bare_.adopt(graph);
    }

    // Position must lie in 0 to kRows - 1, since it is used unwrapped as the cache row. hidden
    // needs at least kHidden floats and logits room for kVocab, because both transfers take their
    // length from the tensors.
    bool step(const std::vector<float>& hidden, int position, std::vector<float>& logits) {
        ggml_backend_tensor_set(hidden_, hidden.data(), 0, ggml_nbytes(hidden_));
        const int32_t pos = position;
        // The same number is sent twice in two widths: pos_ is a 32-bit tensor handed to the
        // attention inputs, row_ a 64-bit index for the cache writes. They must stay equal.
        const int64_t row = position;
        ggml_backend_tensor_set(pos_, &pos, 0, sizeof(pos));
        ggml_backend_tensor_set(row_, &row, 0, sizeof(row));
        for (int i = 0; i < kLayers; ++i) {
            const VXGgmlGptOssLayerDesc& l = m_.layers[size_t(i)];
            // The mask depends on the position and on the layer's window, so it is filled anew for
            // each layer and step. One scratch vector serves them all, as it is uploaded before
            // the next layer overwrites it.
            vxg_gptoss::gptoss_fill_window_mask(mask_, 0, kRows, position, l.sliding != 0, l.window);
            ggml_backend_tensor_set(layers_[size_t(i)].mask, mask_.data(), 0, mask_.size() * 2);
        }
        if (!bare_.compute()) return false;
        ggml_backend_tensor_get(out_, logits.data(), 0, ggml_nbytes(out_));
        return true;
    }

private:
    // Binds the layer's tensors to the descriptor's own memory, so the weights are not duplicated.
    // The cache windows and the mask are not bound here; the mask is uploaded by step.
    void place(const VXGgmlGptOssLayerDesc& l, const vxg_gptoss::LayerTensors& t) {
        bare_.place(t.attn_norm, l.attn_norm), bare_.place(t.ffn_norm, l.ffn_norm), bare_.place(t.wq, l.wq);
        bare_.place(t.bq, l.bq), bare_.place(t.wo, l.wo), bare_.place(t.sinks, l.sinks);
        bare_.place(t.router, l.router), bare_.place(t.gate_exps, l.gate_exps), bare_.place(t.up_exps, l.up_exps);
        bare_.place(t.down_exps, l.down_exps);
    }
    // The layer settings are read through this reference on each step, and the bound weights live
    // in the model too, so it must outlive this object.
    const Model& m_;
    vxg_bench::BareGraph bare_;
    ggml_tensor *hidden_, *pos_, *row_, *out_;
    std::vector<vxg_gptoss::LayerTensors> layers_;
    std::vector<uint16_t> mask_;
};

// Weight bytes one token reads: attention and router of every layer, the experts it
// routes to, the output head.
double weight_bytes_per_token() {
    // A Q8_0 row of 2048 values takes 64 blocks of 34 bytes, or 2176 bytes, so one expert is
    // 13,369,344 bytes. With 20,971,520 for attention, 65,536 for the router and two experts, a
    // layer reads 47,775,744 bytes; eight layers and the 17,825,792-byte head come to about 400
    // MB. Norms, biases and sinks are left out as too small to matter.
    const double q = kHeads * kHeadDim, kv = kKvHeads * kHeadDim;
    const double attn = double(ggml_row_size(kAttnType, kHidden)) * (q + 2 * kv) + double(ggml_row_size(kAttnType, int64_t(q))) * kHidden;
    const double router = double(kHidden) * kExperts * 4;
    const double expert = double(ggml_row_size(kExpertType, kHidden)) * kWidth * 2 + double(ggml_row_size(kExpertType, kWidth)) * kHidden;
    return kLayers * (attn + router + kUsed * expert) + double(ggml_row_size(GGML_TYPE_Q8_0, kHidden)) * kVocab;
}

// Both rows over one model; the bare graphs are gone when this returns.
int decode_rows(const Model& m, int type, int tokens) {
    const std::vector<float> hidden = random_floats(kHidden, 0.0f, 1.0f);
    // Both sides write into this one buffer, so it holds whichever ran last and the two results
    // are not compared.
    std::vector<float> logits(kVocab);
    BareDecode graph(m);
    // Library and bare graph decode the same position in turn; both write the same rows.
    int p_lib = 0, p_bare = 0;
    vxg_bench::BandwidthProbe probe(vxg_bench::compute_threads());
    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        tokens,
        [&] {
            const int p = p_lib++;
            // The call gets a fresh copy, so hidden keeps its values for the bare step whatever
            // the call does to its input. The temporary lives until the whole expression ends, and
            // its cost counts in the library's time.
            return VXGgml_GptOssModelDecode(m.layers.data(), kLayers, std::vector<float>(hidden).data(), kHidden, p,
                                            logits.data(), kVocab, m.lm_head, GGML_TYPE_Q8_0, kHidden, kVocab,
                                            m.lm_head_bytes, m.final_norm) == 1;
        },
        [&] { return graph.step(hidden, p_bare++, logits); }, &probe);
    if (!t.ok) {
        std::fprintf(stderr, "decode failed: %s\n", VXGgml_GetLastError());
        return 1;
    }
    vxg_bench::print_row("GPT-OSS model decode (per token)", type, t,
                         vxg_bench::bandwidth_note(weight_bytes_per_token(), t));

    // Four sequences in one batched call against four steps of the bare one-sequence
    // graph: the same tokens, each sequence over caches of its own.
    constexpr int kSeqs = 4;
    std::vector<std::vector<uint16_t>> seq_caches;
    std::vector<void*> k_caches(size_t(kLayers) * kSeqs), v_caches(size_t(kLayers) * kSeqs);
    const size_t kv_values = size_t(kKvHeads) * kHeadDim * kRows;
    seq_caches.reserve(size_t(kLayers) * kSeqs * 2);
    for (int l = 0; l < kLayers; ++l)
        for (int s = 0; s < kSeqs; ++s) {
            // Pointers are laid out layer by layer, with the sequences side by side: layer 2,
            // sequence 1 is entry 2 * 4 + 1 = 9.
            k_caches[size_t(l) * kSeqs + s] = seq_caches.emplace_back(kv_values, 0).data();
            v_caches[size_t(l) * kSeqs + s] = seq_caches.emplace_back(kv_values, 0).data();
        }
    const std::vector<int> rows(kSeqs, kRows);
    std::vector<float> batch_logits(size_t(kSeqs) * kVocab);
    const std::vector<float> batch_hidden = random_floats(size_t(kSeqs) * kHidden, 0.0f, 1.0f);
    // Each pair now decodes four tokens a side, so the count is divided to keep the total alike:
    // 64 becomes 16 pairs, and 3 still gives one.
    const int batch_tokens = std::max(1, tokens / kSeqs);
    int b_lib = 0, b_bare = 0;
    // A second graph, because both counters start again at position 0 and the first graph's
    // windows already hold the rows of the run above.
    BareDecode fresh(m);
    const vxg_bench::PairedTiming tb = vxg_bench::time_pairs(
        batch_tokens,
        [&] {
            const std::vector<int> positions(kSeqs, b_lib++);
            std::vector<float> h(batch_hidden);
            return VXGgml_GptOssModelDecodeBatched(m.layers.data(), kLayers, kSeqs, h.data(), k_caches.data(),
                                                   v_caches.data(), rows.data(), positions.data(),
                                                   batch_logits.data(), kVocab, m.lm_head, GGML_TYPE_Q8_0, kHidden,
                                                   kVocab, m.lm_head_bytes, m.final_norm, nullptr, 1) == 1;
        },
        [&] {
            const int p = b_bare++;
            // Four computes make up one bare run, to match the four sequences of a single library
            // call.
            for (int s = 0; s < kSeqs; ++s)
                if (!fresh.step(hidden, p, logits)) return false;
            return true;
        });
    if (!tb.ok) {
        std::fprintf(stderr, "batched decode failed: %s\n", VXGgml_GetLastError());
        return 1;
    }
    char note[80];
    // One library call yields four tokens, so 0.2 s a call prints as 20.0 tokens/s.
    std::snprintf(note, sizeof(note), "bare: %d one-sequence steps; %.1f tokens/s", kSeqs,
                  kSeqs / tb.library_seconds);
    vxg_bench::print_row("GPT-OSS batched decode, 4 sequences", type, tb, note);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int type = argc > 1 ? std::atoi(argv[1]) : 2;
    // Each call uses up one cache row, so the pair count is capped to keep positions inside the
    // 256 rows. Text that is not a number parses as 0 and is raised to 1.
    const int tokens = std::clamp(argc > 2 ? std::atoi(argv[2]) : 64, 1, vxg_bench::probed_pairs_within(kRows - 2));
    // This must succeed before decode_rows, since building the bare graph takes the active
    // backend.
    if (!vxg::ensure_backend(type)) {
        std::fprintf(stderr, "no backend of type %d: %s\n", type, VXGgml_GetLastError());
        return 1;
    }
    Model m;
    const int rc = decode_rows(m, type, tokens);
    // The runner's cache windows and the weights' cached wraps go before the model's memory.
    VXGgml_Shutdown();
    return rc;
}
