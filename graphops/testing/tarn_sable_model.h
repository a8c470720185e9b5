#pragma once
// Test support: a tiny Tarn-Sable text model with seeded weights in host memory (F32,
// one Q8_0 matrix), the forward's argument list for a call (whole, or one rank's share
// of heads and feed-forward rows with caches of its own), and the model in double.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace vxg_test {

struct TqsSpec {
    int embd = 32, heads = 4, kv_heads = 2, head_dim = 8, ffn = 24, vocab = 40, table_rows = 50;
    std::vector<int> ring = {1, 0, 1};  // per layer: sliding-window (ring) layer
    int kv_capacity = 64, ring_capacity = 16, window = 6, kv_type = 0;
    float eps = 1e-6f, post_eps = 1e-5f, rope_base = 10000.0f, rope_scale = 0.5f, attn_scale = 0.4f;
    float logit_scale = 0.8f, softcap = 6.0f;
    unsigned seed = 5;
};

struct TqsLayerWeights {
    std::vector<float> attn_norm, q_norm, k_norm, post_attn, ffn_norm, post_ffn;
    std::vector<float> wq, wk, wv, gate, wo, gate_up, down;  // row-major [out][in], as stored
};

// Every argument of one forward call, by name; a test may change any before invoke().
struct TqsArgs {
    float* hidden = nullptr;
    int n_embd = 0, n_rows = 0, n_layers = 0;
    const float* const* attn_norm = nullptr;
    const void* const* wq = nullptr;
    const void* const* wk = nullptr;
    const void* const* wv = nullptr;
    float eps = 0, post_eps = 0, rope_base = 0, rope_scale = 0, attn_scale = 0, logit_scale = 0, softcap = 0;
    const void* const* attn_gate = nullptr;
    const float* const* q_norm = nullptr;
    const float* const* k_norm = nullptr;
    const void* const* wo = nullptr;
    const float* const* post_attn = nullptr;
    const float* const* ffn_norm = nullptr;
    const void* const* gate_up = nullptr;
    const void* const* down = nullptr;
    const float* const* post_ffn = nullptr;
    void* const* k_caches = nullptr;
    void* const* v_caches = nullptr;
    const int* swa = nullptr;
    // wq, wk, wv, attn_gate, wo, ffn_gate_up, ffn_down
    std::array<const int*, 7> type{};
    std::array<const int64_t*, 7> ne0{}, ne1{}, bytes{};
    int n_heads = 0, n_kv_heads = 0, head_dim = 0, kv_capacity = 0, ring_capacity = 0, n_past = 0, window = 0;
    int kv_type = 0;
    float* logits = nullptr;
    int n_vocab = 0;
    const void* output = nullptr;
    int output_type = 0;
    int64_t output_ne0 = 0, output_ne1 = 0, output_bytes = 0;
    const float* output_norm = nullptr;
    float* capture = nullptr;
    const int* capture_layers = nullptr;
    int n_capture = 0;
    const void* table = nullptr;
    int table_type = 0;
    int64_t table_ne0 = 0, table_ne1 = 0, table_bytes = 0;
    const int* tokens = nullptr;
    int logits_all = 1, tp_degree = 1;
    void** plan_out = nullptr;

    int invoke() const;
};

class TqsModel {
public:
    explicit TqsModel(const TqsSpec& spec);
    ~TqsModel();
    TqsModel(const TqsModel&) = delete;
    TqsModel& operator=(const TqsModel&) = delete;

    const TqsSpec& spec() const { return spec_; }
    int layers() const { return int(spec_.ring.size()); }
    int cache_rows(int l) const;

    // A call of rows rows at n_past with rank's share of degree ranks: tokens (in-graph
    // embedding) or hidden [rows][embd]; logits [out rows][vocab] with the head in the
    // graph, else the last hidden states back in hidden.
    TqsArgs args(int n_past, int rows, const int* tokens, float* hidden, float* logits, int rank = 0,
                 int degree = 1);

    // The cache of layer l of a share as floats [kv heads][rows][head_dim].
    // (Brought back from the device copy where there is one.)
    std::vector<float> cache(int l, bool values, int rank = 0, int degree = 1);
    // Zeros every cache, device copies included.
    void clear_caches();

    std::vector<int> tokens(int n, unsigned seed) const;
    std::vector<float> rows(int n, unsigned seed) const;  // hidden inputs [n][embd]

private:
    struct Share;
    Share& share(int rank, int degree);
    TqsSpec spec_;
    std::vector<TqsLayerWeights> weights_;
    std::vector<float> table_, output_, output_norm_;
    std::vector<std::unique_ptr<Share>> shares_;

    friend class TqsReference;
};

// The model in double, one position after another; keys and values are kept per
// position (the caches the library writes hold them at their rows).
class TqsReference {
public:
    explicit TqsReference(const TqsModel& m);
    // One position: a token (embedded) or a hidden row. Returns the logits; hidden
    // receives the final hidden state before the head.
    std::vector<double> step(int token, const float* row, std::vector<double>* hidden = nullptr);
    // The key or value of kv head h of layer l at position p.
    const std::vector<double>& kv(int l, bool values, int p, int h) const;
    // Layer inputs of the last step, per layer.
    const std::vector<std::vector<double>>& layer_inputs() const { return inputs_; }
    int position() const { return pos_; }

    // To size the bounds of comparisons between the library's graphs. tip: one Q8_0 step
    // (1/127 of the block's largest value) added to one input of a layer's gate/up product
    // at one position, as another order of F32 sums may make ggml round it. hide: one key
    // of a layer left out of one query's attention, a fault those bounds must show.
    struct Tip {
        int layer = -1, position = -1, index = 0;
    } tip;
    struct Hidden {
        int layer = -1, query = -1, key = -1;
    } hide;

private:
    const TqsModel& m_;
    int pos_ = 0;
    // [layer][position][kv head] -> head_dim values
    std::vector<std::vector<std::vector<std::vector<double>>>> k_, v_;
    std::vector<std::vector<double>> inputs_;
};

// The largest |got - want| over max(1, |want|).
double tqs_max_diff(const std::vector<float>& got, const std::vector<double>& want);
double tqs_max_diff(const std::vector<float>& got, const std::vector<float>& want);

}  // namespace vxg_test
