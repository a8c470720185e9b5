// Step time of VXGgml_Gemma4ModelDecodeBatched for 8 sequences at unequal positions over a
// random dense model (ring and global layers, Q8_0 matrices, F16 caches), interleaved step
// by step with the same model as one ggml graph built once, which reads the same weights
// in place and whose only per-step work is its inputs. Also the weight bytes a step
// reads (once for all sequences) against the machine's read bandwidth.
// Usage: graphops_bench_gemma4_batched_decode [backend type: 2 CPU (default), 1 Metal] [steps]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/support/bare_graph.h"
#include "bench/support/bench_data.h"
#include "bench/support/decode_run.h"
#include "bench/support/paired_timing.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/gemma4/gemma4_batched_dense.h"
#include "runtime/core/backend.h"

namespace {

// Times the library's batched decode against a ggml graph built once over the same weights. Model
// owns the host memory and describes it in two ways, as the flat argument list that decode passes
// and as the struct that args fills for the graph builder, so the two descriptions have to agree.
// BareDecode builds its graph from args, points the weight tensors at the Model's memory, and then
// per step feeds inputs, computes and reads the logits. main creates the Model before the
// BareDecode that refers to it, and gives time_pairs one callable per side, each advancing its own
// positions.
constexpr int kLayers = 4, kSeqs = 8, kEmbd = 1024, kHeads = 8, kKvHeads = 2, kHeadDim = 128, kFfn = 2048;
constexpr int kVocab = 8192, kRing = 512, kGlobalRows = 1024;
constexpr ggml_type kType = GGML_TYPE_Q8_0;

// The fixed seed makes repeated runs draw the same sequence of numbers, so their timings can be
// compared.
std::mt19937 g_rng(3);

// One kind of matrix across the layers, as parallel arrays indexed by layer. The size is stored
// twice with equal values because the flat call is given the int64_t array and LayerMatrix the
// uint64_t one.
struct Mat {
    std::vector<const void*> ptr;
    std::vector<int> type;
    std::vector<int64_t> ne0, ne1, bytes;
    std::vector<uint64_t> ubytes;
    // The result points into these vectors, so a later push_back could leave it dangling. args
    // takes it only after the constructor has filled every layer.
    vxg::LayerMatrix matrix() const { return {ptr.data(), type.data(), ne0.data(), ne1.data(), ubytes.data()}; }
};

// The weight and cache pointers lead into memory obtained from store, so they are good only while
// the Model lives. The per-layer arrays get one entry per layer, while k, v and kv_rows get one
// per layer and sequence.
struct Model {
    vxg_bench::HostStore store{g_rng};
    std::vector<const float*> attn_norm, q_norm, k_norm, post_attn, ffn_norm, post_ffn;
    Mat wq, wo, gate_up, down;
    // Layer l, sequence s sits at l * kSeqs + s, so layer 1, sequence 2 is entry 10. kv_rows
    // follows the same order.
    std::vector<void*> k, v;  // [L x S]
    std::vector<int> head_dims, kv_heads, kv_rows, swa, sources, n_rots;
    std::vector<float> bases, scales;
    const void* output = nullptr;
    int64_t output_bytes = 0;
    const float* output_norm = nullptr;
    // Counts the quantised matrices and the head, but not the norm vectors or caches. The layers
    // hold 34 Mi values and the head 8 Mi, which at Q8_0's 34 bytes per 32 values comes to about
    // 44.6 MiB.
    double bytes_per_step = 0;

    const float* vec(int64_t n) { return store.floats(n, 1.0f, 0.1f); }
    // Appends to all the arrays together so that one index describes the same matrix in each of
    // them. The bytes are added once per matrix and not once per sequence, since the sequences of
    // a step share the weights.
    void matrix(Mat& m, int64_t ne0, int64_t rows) {
        size_t bytes = 0;
        m.ptr.push_back(store.weight(kType, ne0, rows, bytes));
        m.type.push_back(kType);
        m.ne0.push_back(ne0);
        m.ne1.push_back(rows);
        m.bytes.push_back(int64_t(bytes));
        m.ubytes.push_back(bytes);
        bytes_per_step += double(bytes);
    }

    Model() {
        const int64_t q = kHeads * kHeadDim, kv = kKvHeads * kHeadDim;
        for (int l = 0; l < kLayers; ++l) {
            // Layers 0 and 2 get 512 cache rows and rope base 10000, layers 1 and 3 get 1024 rows
            // and base 1000000, so a step covers both kinds.
            const bool ring = l % 2 == 0;
            attn_norm.push_back(vec(kEmbd));
            q_norm.push_back(vec(kHeadDim));
            k_norm.push_back(vec(kHeadDim));
            post_attn.push_back(vec(kEmbd));
            ffn_norm.push_back(vec(kEmbd));
            post_ffn.push_back(vec(kEmbd));
            // Query, key and value rows are stacked in one matrix: 1024 + 2 * 256 = 1536 rows, as
            // key and value have 2 heads against the query's 8.
            matrix(wq, kEmbd, q + 2 * kv);
            matrix(wo, q, kEmbd);
            matrix(gate_up, kEmbd, 2 * kFfn);
            matrix(down, kFfn, kEmbd);
            head_dims.push_back(kHeadDim);
            kv_heads.push_back(kKvHeads);
            swa.push_back(ring ? 1 : 0);
            sources.push_back(l);
            n_rots.push_back(kHeadDim);
            bases.push_back(ring ? 10000.0f : 1000000.0f);
            scales.push_back(1.0f);
            const int rows = ring ? kRing : kGlobalRows;
            for (int s = 0; s < kSeqs; ++s) {
                kv_rows.push_back(rows);
                // F16 takes 2 bytes per value, so a ring cache is 256 * 512 * 2 bytes, or 256 KiB,
                // and a global one 512 KiB.
                k.push_back(store.keep(nullptr, size_t(kv) * rows * 2));
                v.push_back(store.keep(nullptr, size_t(kv) * rows * 2));
            }
        }
        size_t head_bytes = 0;
        output = store.weight(kType, kEmbd, kVocab, head_bytes);
        output_bytes = int64_t(head_bytes);
        bytes_per_step += double(head_bytes);
        output_norm = vec(kEmbd);
    }

    // hidden holds kSeqs * kEmbd floats and logits needs room for kSeqs * kVocab. The epsilon,
    // softcap, cache type and head count given here must equal those in args, or the two sides
    // would time different work.
    int decode(const float* hidden, float* logits, const int* positions) {
        return VXGgml_Gemma4ModelDecodeBatched(
            hidden, kEmbd, kLayers, kSeqs, attn_norm.data(), wq.ptr.data(), q_norm.data(), k_norm.data(),
            wo.ptr.data(), post_attn.data(), ffn_norm.data(), gate_up.ptr.data(), down.ptr.data(), post_ffn.data(),
            k.data(), v.data(), head_dims.data(), kv_heads.data(), kv_rows.data(), swa.data(), bases.data(),
            scales.data(), wq.type.data(), wq.ne0.data(), wq.ne1.data(), wq.bytes.data(), wo.type.data(),
            wo.ne0.data(), wo.ne1.data(), wo.bytes.data(), gate_up.type.data(), gate_up.ne0.data(),
            gate_up.ne1.data(), gate_up.bytes.data(), down.type.data(), down.ne0.data(), down.ne1.data(),
            down.bytes.data(), kHeads, positions, 1e-6f, 0, nullptr, 0, n_rots.data(), GGML_TYPE_F16, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, logits, kVocab, output,
            kType, kEmbd, kVocab, output_bytes, output_norm, 30.0f, sources.data(), nullptr, 0, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0,
            nullptr, nullptr, 0, 0, 0, 0, nullptr);
    }

    // The same call as the batched graph builder reads it.
    vxg_gemma4::G4BatchedArgs args(const float* hidden, float* logits, const int* positions) const {
        // The struct borrows its pointers from this Model and from the caller, so hidden, logits
        // and positions must outlive any use of the returned value.
        vxg_gemma4::G4BatchedArgs a;
        vxg_gemma4::Gemma4DecodeArgs& m = a.m;
        m.n_embd = kEmbd;
        m.n_layers = kLayers;
        m.attn_norm = attn_norm.data();
        m.wq = wq.matrix();
        m.attn_q_norm = q_norm.data();
        m.attn_k_norm = k_norm.data();
        m.wo = wo.matrix();
        m.attn_post_norm = post_attn.data();
        m.ffn_norm = ffn_norm.data();
        m.ffn_gate_up = gate_up.matrix();
        m.ffn_down = down.matrix();
        m.ffn_post_norm = post_ffn.data();
        m.head_dims = head_dims.data();
        m.n_kv_heads = kv_heads.data();
        m.swa_layers = swa.data();
        m.kv_sources = sources.data();
        m.rope_bases = bases.data();
        m.layer_scales = scales.data();
        m.n_heads = kHeads;
        m.n_rots = n_rots.data();
        m.kv_type = GGML_TYPE_F16;
        m.logits = logits;
        m.n_vocab = kVocab;
        m.output = {output, kType, kEmbd, kVocab, uint64_t(output_bytes)};
        m.output_norm = output_norm;
        m.token = -1;
        m.eps = 1e-6f;
        m.final_softcap = 30.0f;
        a.n_seqs = kSeqs;
        a.hidden = hidden;
        a.positions = positions;
        a.k_caches = k.data();
        a.v_caches = v.data();
        a.kv_rows = kv_rows.data();
        return a;
    }
};

// The same graph (rows and masks as inputs) built once, reading the model's weights in
// place, its caches its own.
class BareDecode {
public:
    // hidden and logits are scratch that only completes the arguments for the build; step passes
    // the real buffers. The positions do matter, because the plan that shapes the graph is made
    // from them.
    BareDecode(const Model& m, const std::vector<int>& positions) : m_(m) {
        std::vector<float> hidden(size_t(kSeqs) * kEmbd), logits(size_t(kSeqs) * kVocab);
        const vxg_gemma4::G4BatchedArgs a = m.args(hidden.data(), logits.data(), positions.data());
        plan_ = vxg_gemma4::g4_dense_batched_plan(a, true);
        const vxg_gemma4::G4BatchedFamily fam = vxg_gemma4::g4_dense_batched_family(a, ffn_);
        const vxg_gemma4::G4BatchedMessages msg{"bench", "views", "donor", "", "", "", "", "", ""};
        vxg_gemma4::build_g4_batched_graph(bare_.ctx(), a, plan_, true, msg, fam, g_);
        // Runs after the build because g_ and ffn_ have no layer tensors before it. Leaving k and
        // v out of the list keeps the two sides from overwriting each other's cache rows.
        for (int l = 0; l < kLayers; ++l) {
            const vxg_gemma4::G4BatchedLayer& t = g_.layers[size_t(l)];
            const vxg_gemma4::G4DenseFfn& f = ffn_[size_t(l)];
            for (auto [tensor, host] : std::vector<std::pair<ggml_tensor*, const void*>>{
                     {t.wq, m.wq.ptr[size_t(l)]}, {t.wo, m.wo.ptr[size_t(l)]}, {t.attn_norm, m.attn_norm[size_t(l)]},
                     {t.q_norm, m.q_norm[size_t(l)]}, {t.k_norm, m.k_norm[size_t(l)]},
                     {t.post_attn, m.post_attn[size_t(l)]}, {f.norm, m.ffn_norm[size_t(l)]},
                     {f.gate_up, m.gate_up.ptr[size_t(l)]}, {f.down, m.down.ptr[size_t(l)]},
                     {f.post, m.post_ffn[size_t(l)]}})
                bare_.place(tensor, host);
        }
        bare_.place(g_.head, m.output);
        bare_.place(g_.out_norm, m.output_norm);
        // Comes once the weights have their host memory and before the first compute.
        bare_.adopt(g_.graph);
        rows_ = vxg_gemma4::g4_batched_per_seq(g_, &vxg_gemma4::G4BatchedLayer::row);
        masks_ = vxg_gemma4::g4_batched_per_seq(g_, &vxg_gemma4::G4BatchedLayer::mask);
    }
    // The plan is made afresh from the current positions, but only its input values reach the
    // graph, whose shape stays as built. Inputs have to be fed before compute, and the logits are
    // read only if it succeeds.
    bool step(const std::vector<float>& hidden, std::vector<float>& logits, const std::vector<int>& positions) {
        const vxg_gemma4::G4BatchedArgs a = m_.args(hidden.data(), logits.data(), positions.data());
        // Positions stay inside one 256-row block, so the windows of the built graph hold.
        vxg_gemma4::feed_g4_batched_inputs(a, vxg_gemma4::g4_dense_batched_plan(a, true),
                                           {g_.inp, g_.pos, nullptr, nullptr, &rows_, &masks_}, values_);
        if (!bare_.compute()) return false;
        vxg_bench::BareGraph::get(g_.logits, logits.data());
        return true;
    }

private:
    // Held by reference, so the Model must outlive this object.
    const Model& m_;
    std::vector<vxg_gemma4::G4BatchedLayerPlan> plan_;
    std::vector<vxg_gemma4::G4DenseFfn> ffn_;
    vxg_bench::BareGraph bare_;
    vxg_gemma4::G4BatchedGraph g_;
    std::vector<ggml_tensor*> rows_, masks_;
    vxg_gemma4::G4BatchedValues values_;
};

}  // namespace

int main(int argc, char** argv) {
    vxg_bench::DecodeRun run;
    if (!vxg_bench::start_decode_run(argc, argv, 16, 40, run)) return 1;
    vxg_bench::print_header();
    Model m;
    // Unequal positions, all within one 256-row block for the whole run.
    std::vector<int> lib_pos, bare_pos;
    // Starts at 260, 280 and so on up to 400. The block spans rows 256 to 511, so the last
    // sequence can advance 111 times before leaving it, and until then the 512-row rings do not
    // wrap either.
    for (int s = 0; s < kSeqs; ++s) lib_pos.push_back(260 + 20 * s);
    // Each side needs its own counters: with a shared one, the second call of a pair would run one
    // position further than the first.
    bare_pos = lib_pos;
    BareDecode bare(m, bare_pos);
    const std::vector<float> x = vxg_bench::random_floats(g_rng, size_t(kSeqs) * kEmbd, 0.0f, 1.0f);
    std::vector<float> logits(size_t(kSeqs) * kVocab);
    auto advance = [](std::vector<int>& p) {
        for (int& v : p) ++v;
    };
    vxg_bench::BandwidthProbe probe(vxg_bench::compute_threads());
    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        run.count,
        [&] {
            // The same hidden values go in at each step and only the positions move. A return of 1
            // is the only result counted as success.
            const bool ok = m.decode(x.data(), logits.data(), lib_pos.data()) == 1;
            advance(lib_pos);
            return ok;
        },
        [&] {
            const bool ok = bare.step(x, logits, bare_pos);
            advance(bare_pos);
            return ok;
        },
        &probe);
    if (!vxg_bench::decode_timed(t)) return 1;
    vxg_bench::print_row("Gemma 4 batched decode, 8 sequences (per step)", run.backend_type, t,
                         vxg_bench::bandwidth_note(m.bytes_per_step, t, "step"));
    return 0;
}
