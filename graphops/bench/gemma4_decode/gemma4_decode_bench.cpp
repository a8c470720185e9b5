// Decode time of VXGgml_Gemma4ModelDecode over a random model (ring, global and a
// KV-sharing layer, Q8_0 matrices), interleaved token by token with the same model as
// one ggml graph built once, which reads the same weights in place and whose only
// per-token work is its inputs. Also the weight bytes each token reads against the
// machine's read bandwidth, the floor of any single-token decode.
// Usage: graphops_bench_gemma4_decode [backend type: 2 CPU (default), 1 Metal] [tokens]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/gemma4/gemma4_decode_graph.h"
#include "bench/support/bare_graph.h"
#include "bench/support/bench_data.h"
#include "bench/support/decode_run.h"
#include "bench/support/paired_timing.h"
#include "runtime/core/backend.h"

namespace {

using vxg_gemma4::Gemma4DecodeArgs;
using vxg_gemma4::LayerMatrix;

// Times the library's single-token decode against a ggml graph built once over the same random
// weights. Model fills per-layer arrays and packs them into one argument struct, which decode
// unpacks into the flat library call and BareDecode uses to build its graph and later to feed it.
// On the bare side a token costs a window plan, an input upload, a compute and a read of the
// logits, with no rebuild. main gives both sides the same hidden and logits buffers, and the Model
// has to exist before the BareDecode and outlive it.
constexpr int kLayers = 4, kEmbd = 2048, kHeads = 8, kKvHeads = 2, kHeadDim = 256, kFfn = 4096, kVocab = 16384;
constexpr int kWindow = 512, kGlobalRows = 1024, kPleDim = 64;
constexpr ggml_type kType = GGML_TYPE_Q8_0;

// A fixed seed, so that repeated runs draw the same sequence of numbers.
std::mt19937 g_rng(1);

std::vector<float> random_floats(size_t n, float base, float scale) {
    return vxg_bench::random_floats(g_rng, n, base, scale);
}

// Parallel arrays with one entry per layer. view() hands out raw pointers into them, so it must be
// taken after the last push_back.
struct Matrix {
    std::vector<const void*> ptr;
    std::vector<int> type;
    std::vector<int64_t> ne0, ne1;
    std::vector<uint64_t> bytes;
    LayerMatrix view() const { return {ptr.data(), type.data(), ne0.data(), ne1.data(), bytes.data()}; }
};

struct Model {
    // Source of the memory behind the weight, norm and cache pointers below, which therefore stay
    // valid only as long as the Model does.
    vxg_bench::HostStore store{g_rng};
    std::vector<const float*> attn_norm, q_norm, k_norm, post_attn, ffn_norm, post_ffn, ple_post;
    Matrix wq, wo, gate_up, down, ple_gate, ple_proj;
    std::vector<void*> k, v;
    std::vector<int> head_dims, kv_heads, kv_rows, swa, sources, n_rots;
    std::vector<float> bases, scales, ple_inputs;
    const void* output = nullptr;
    uint64_t output_bytes = 0;
    const float* output_norm = nullptr;
    // Counts matrices only, without norms or caches. The layers hold 135 Mi values and the head 32
    // Mi, which at Q8_0's 34 bytes per 32 values is about 177.4 MiB.
    uint64_t weight_bytes = 0;

    const float* norm(int64_t n) { return store.floats(n, 1.0f, 0.1f); }
    // Each push goes to the same index in every array, and the byte count is added here so that no
    // matrix can be created without being counted.
    void matrix(Matrix& m, int64_t ne0, int64_t ne1) {
        size_t bytes = 0;
        m.ptr.push_back(store.weight(kType, ne0, ne1, bytes));
        m.type.push_back(kType);
        m.ne0.push_back(ne0);
        m.ne1.push_back(ne1);
        m.bytes.push_back(bytes);
        weight_bytes += bytes;
    }

    Model() {
        const int64_t q = kHeads * kHeadDim, kv = kKvHeads * kHeadDim;
        for (int l = 0; l < kLayers; ++l) {
            // Layers 0 to 2 own their key and value caches. Layer 3 does not, so it gets a null
            // key norm, null caches and a smaller wq.
            const bool ring = l % 2 == 0, owner = l < kLayers - 1;
            const int src = owner ? l : 0;
            attn_norm.push_back(norm(kEmbd));
            q_norm.push_back(norm(kHeadDim));
            k_norm.push_back(owner ? norm(kHeadDim) : nullptr);
            post_attn.push_back(norm(kEmbd));
            ffn_norm.push_back(norm(kEmbd));
            post_ffn.push_back(norm(kEmbd));
            ple_post.push_back(norm(kEmbd));
            // An owner stacks query, key and value rows, 2048 + 2 * 512 = 3072. The sharing layer
            // computes no keys or values of its own and needs only the 2048 query rows.
            matrix(wq, kEmbd, owner ? q + 2 * kv : q);
            matrix(wo, q, kEmbd);
            matrix(gate_up, kEmbd, 2 * kFfn);
            matrix(down, kFfn, kEmbd);
            // The pair narrows the 2048-wide state to 64 values and widens it back, adding only
            // 0.25 Mi values per layer to the count.
            matrix(ple_gate, kEmbd, kPleDim);
            matrix(ple_proj, kPleDim, kEmbd);
            const int rows = ring ? kWindow : kGlobalRows;
            // Two bytes per F16 value: 512 * 512 * 2 is 512 KiB for a ring cache, and 1024 rows
            // make 1 MiB.
            const size_t bytes = size_t(kv) * rows * 2;
            k.push_back(owner ? store.keep(nullptr, bytes) : nullptr);
            v.push_back(owner ? store.keep(nullptr, bytes) : nullptr);
            head_dims.push_back(kHeadDim);
            kv_heads.push_back(kKvHeads);
            kv_rows.push_back(rows);
            swa.push_back(ring ? 1 : 0);
            sources.push_back(src);
            n_rots.push_back(kHeadDim);
            bases.push_back(ring ? 10000.0f : 1000000.0f);
            scales.push_back(1.0f);
        }
        // A temporary that lets matrix() create the head and count its bytes. The pointer copied
        // out of it leads into store's memory, so it stays good after head is gone.
        Matrix head;
        matrix(head, kEmbd, kVocab);
        output = head.ptr[0];
        output_bytes = head.bytes[0];
        output_norm = norm(kEmbd);
        // Holds 64 floats for each of the 4 layers, 256 in all. They are drawn once and reused for
        // every token, so only the position differs between calls.
        ple_inputs = random_floats(size_t(kLayers) * kPleDim, 0.0f, 1.0f);
    }

    // The initialiser is positional, so its order has to follow the struct's fields. The result
    // borrows from this Model and from the caller's buffers and copies no weights.
    Gemma4DecodeArgs args(float* hidden, float* logits, int position) const {
        const LayerMatrix none{nullptr, nullptr, nullptr, nullptr, nullptr};
        return Gemma4DecodeArgs{
            hidden, kEmbd, kLayers, attn_norm.data(), wq.view(), q_norm.data(), k_norm.data(), wo.view(),
            post_attn.data(), ffn_norm.data(), gate_up.view(), down.view(), post_ffn.data(), k.data(), v.data(),
            head_dims.data(), kv_heads.data(), kv_rows.data(), swa.data(), sources.data(), bases.data(), scales.data(),
            kHeads, position, kWindow, nullptr, 0, n_rots.data(), ple_inputs.data(), kPleDim, ple_gate.view(),
            ple_proj.view(), ple_post.data(), GGML_TYPE_F16, none, none, logits, kVocab,
            {output, kType, kEmbd, kVocab, output_bytes}, output_norm, {nullptr, 0, 0, 0, 0}, -1,
            {nullptr, 0, 0, 0, 0}, nullptr, 1, nullptr, none, none, 1e-6f, 30.0f};
    }

    // Unpacks the struct that the bare graph also uses, so a changed setting such as the epsilon
    // or softcap reaches both sides from one place.
    int decode(float* hidden, float* logits, int position) const {
        const Gemma4DecodeArgs a = args(hidden, logits, position);
        return VXGgml_Gemma4ModelDecode(
            a.hidden, a.n_embd, a.n_layers, a.attn_norm, a.wq.ptr, a.attn_q_norm, a.attn_k_norm, a.wo.ptr,
            a.attn_post_norm, a.ffn_norm, a.ffn_gate_up.ptr, a.ffn_down.ptr, a.ffn_post_norm, a.k_caches, a.v_caches,
            a.head_dims, a.n_kv_heads, a.kv_rows, a.swa_layers, a.kv_sources, a.rope_bases, a.layer_scales,
            a.wq.type, a.wq.ne0, a.wq.ne1, a.wq.bytes, a.wo.type, a.wo.ne0, a.wo.ne1, a.wo.bytes, a.ffn_gate_up.type,
            a.ffn_gate_up.ne0, a.ffn_gate_up.ne1, a.ffn_gate_up.bytes, a.ffn_down.type, a.ffn_down.ne0,
            a.ffn_down.ne1, a.ffn_down.bytes, a.n_heads, a.position, a.swa_window, nullptr, 0, a.n_rots,
            a.ple_inputs, a.ple_dim, a.ple_gate.ptr, a.ple_gate.type, a.ple_gate.ne0, a.ple_gate.ne1,
            a.ple_gate.bytes, a.ple_proj.ptr, a.ple_proj.type, a.ple_proj.ne0, a.ple_proj.ne1, a.ple_proj.bytes,
            a.ple_post_norm, a.kv_type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, a.logits, a.n_vocab, a.output.ptr, a.output.type, a.output.ne0, a.output.ne1,
            a.output.bytes, a.output_norm, nullptr, 0, 0, 0, 0, -1, nullptr, 0, 0, 0, 0, nullptr, 1, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, a.eps,
            a.final_softcap);
    }
};

// The same graph built once, reading the model's weights in place.
class BareDecode {
public:
    // The local buffers only complete the arguments for the build; step supplies the real ones.
    explicit BareDecode(const Model& m) : m_(m) {
        std::vector<float> h(kEmbd), logits(kVocab);
        const Gemma4DecodeArgs a = m.args(h.data(), logits.data(), 0);
        geo_ = vxg_gemma4::layer_geometry({kLayers, m.head_dims.data(), m.kv_heads.data(), m.kv_rows.data(),
                                           m.swa.data(), m.sources.data(), kHeads, 0, kWindow});
        // The graph is built from the plan for position 0 and never rebuilt, so that shape has to
        // serve every position step is called with.
        plan_ = vxg_gemma4::window_plan(geo_, 0);
        vxg_gemma4::build_g4_decode_graph(bare_.ctx(), a, geo_, plan_, {true, false}, g_);
        for (int l = 0; l < kLayers; ++l) {
            // For layer 3 the Model's key norm is null, so set is called with a null host pointer
            // there.
            const vxg_gemma4::G4LayerTensors& t = g_.layers[size_t(l)];
            set(t.wq, m.wq.ptr[size_t(l)]), set(t.wo, m.wo.ptr[size_t(l)]), set(t.gate_up, m.gate_up.ptr[size_t(l)]);
            set(t.down, m.down.ptr[size_t(l)]), set(t.ple_gate, m.ple_gate.ptr[size_t(l)]);
            set(t.ple_proj, m.ple_proj.ptr[size_t(l)]), set(t.attn_norm, m.attn_norm[size_t(l)]);
            set(t.q_norm, m.q_norm[size_t(l)]), set(t.k_norm, m.k_norm[size_t(l)]), set(t.post_attn, m.post_attn[size_t(l)]);
            set(t.ffn_norm, m.ffn_norm[size_t(l)]), set(t.post_ffn, m.post_ffn[size_t(l)]);
            set(t.ple_post, m.ple_post[size_t(l)]);
        }
        set(g_.head, m.output), set(g_.out_norm, m.output_norm);
        // Follows the placing of the weights and has to come before the first compute.
        bare_.adopt(g_.graph);
        // Collects the input tensors in layer order, because the feed takes them as two lists
        // running parallel to the plan's layers.
        for (const auto& t : g_.layers) {
            widx_.push_back(t.widx);
            masks_.push_back(t.mask);
        }
    }
    // Returns false without touching logits when the compute fails. The feed must come first,
    // since the graph would otherwise run on the previous token's inputs.
    bool step(std::vector<float>& hidden, std::vector<float>& logits, int position) {
        const Gemma4DecodeArgs a = m_.args(hidden.data(), logits.data(), position);
        // The rows to write and the mask depend on the position, so the plan is renewed per token,
        // while geo_ is kept from the constructor.
        plan_ = vxg_gemma4::window_plan(geo_, position);
        vxg_gemma4::feed_g4_token_inputs(a, plan_, {g_.x, g_.pos, g_.tok, g_.ple_in, &widx_, &masks_}, values_);
        if (!bare_.compute()) return false;
        vxg_bench::BareGraph::get(g_.out, logits.data());
        return true;
    }

private:
    void set(ggml_tensor* t, const void* host) { bare_.place(t, host); }
    const Model& m_;
    std::vector<vxg_gemma4::LayerGeometry> geo_;
    vxg_gemma4::WindowPlan plan_;
    vxg_bench::BareGraph bare_;
    // Its tensors were created in bare_'s context, so they are usable only while bare_ exists.
    vxg_gemma4::G4DecodeGraph g_;
    std::vector<ggml_tensor*> widx_, masks_;
    vxg_gemma4::G4TokenValues values_;
};

}  // namespace

int main(int argc, char** argv) {
    vxg_bench::DecodeRun run;
    if (!vxg_bench::start_decode_run(argc, argv, 32, 250, run)) return 1;
    Model m;
    BareDecode bare(m);
    const std::vector<float> x = random_floats(kEmbd, 0.0f, 1.0f);
    std::vector<float> h(kEmbd), logits(kVocab);
    // The callables read h and never x, so filling h from x is left to the timing helper. Both
    // write the same logits buffer, which is not compared afterwards.
    const vxg_bench::PairedTiming t = vxg_bench::time_decode_positions(
        run.count, x, h, [&](int p) { return m.decode(h.data(), logits.data(), p) == 1; },
        [&](int p) { return bare.step(h, logits, p); });
    if (!vxg_bench::decode_timed(t)) return 1;
    vxg_bench::print_row("Gemma 4 model decode (per token)", run.backend_type, t,
                         vxg_bench::bandwidth_note(double(m.weight_bytes), t));
    return 0;
}
