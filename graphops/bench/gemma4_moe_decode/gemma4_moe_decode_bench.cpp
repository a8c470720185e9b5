// Decode time of VXGgml_Gemma4MoEModelDecode over a random model (ring and global layers,
// Q8_0 matrices and experts), with the experts on the device and on the CPU, interleaved
// token by token with the same model as one ggml graph built once (device experts),
// which reads the same weights in place and whose only per-token work is its inputs.
// Also the weight bytes each token reads (the chosen experts only) against the machine's
// read bandwidth, the floor of any single-token decode.
// Usage: graphops_bench_gemma4_moe_decode [backend type: 2 CPU (default), 1 Metal] [tokens]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bare_graph.h"
#include "bench/support/bench_data.h"
#include "bench/support/decode_run.h"
#include "bench/support/paired_timing.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/gemma4/gemma4_moe_decode_graph.h"
#include "runtime/core/backend.h"

namespace {

// Times the library's mixture-of-experts decode against a ggml graph built once, first with device
// experts and then with CPU experts. Model describes each layer in one record that the library
// call takes directly, while BareDecode reads the same records through a MoeModelView to build its
// graph and feed it. For each token the bare side makes a window plan, feeds the inputs, computes
// and reads the logits. main creates a Model and a BareDecode per placement, in that order because
// the second refers to the first.
constexpr int kLayers = 4, kEmbd = 1024, kHeads = 8, kKvHeads = 2, kHeadDim = 128, kFfn = 1024, kVocab = 8192;
constexpr int kExperts = 16, kUsed = 4, kWidth = 512, kWindow = 512, kGlobalRows = 1024;
constexpr ggml_type kType = GGML_TYPE_Q8_0;

// A fixed seed, so that repeated runs draw the same sequence of numbers.
std::mt19937 g_rng(1);

struct Model {
    vxg_bench::HostStore store{g_rng};
    std::vector<VXGgmlGemma4MoeLayerDesc> records;
    const void* output = nullptr;
    uint64_t output_bytes = 0;
    const float* output_norm = nullptr;
    // Per layer this counts 5.5 Mi Q8_0 values outside the experts, a quarter of the experts' 24
    // Mi, and 64 KiB of router. With the 8 Mi head, at 34 bytes per 32 values, that is about 57.6
    // MiB.
    double bytes_per_token = 0;

    const float* vec(int64_t n, float base) { return store.floats(n, base, 0.1f); }
    // Returns the data and writes its size through bytes, which lets callers fill a record's
    // pointer and size field in one statement. Unlike the pointer, the size is not added to
    // bytes_per_token here; the constructor does that, since experts count only in part.
    const void* matrix(int64_t ne0, int64_t rows, uint64_t& bytes, ggml_type type = kType) {
        size_t n = 0;
        const void* p = store.weight(type, ne0, rows, n);
        bytes = n;
        return p;
    }

    // host changes only the host_experts flag in the records; sizes, types and layer kinds are the
    // same for both values.
    explicit Model(bool host) {
        const int64_t q = kHeads * kHeadDim, kv = kKvHeads * kHeadDim;
        for (int l = 0; l < kLayers; ++l) {
            const bool ring = l % 2 == 0;
            // Value-initialised, so fields not assigned below are zero or null.
            VXGgmlGemma4MoeLayerDesc d{};
            d.struct_size = 504;
            d.attn_norm = vec(kEmbd, 1.0f);
            d.attn_q_norm = vec(kHeadDim, 1.0f);
            d.attn_k_norm = vec(kHeadDim, 1.0f);
            d.attn_post_norm = vec(kEmbd, 1.0f);
            // Query, key and value rows are stacked: 1024 + 2 * 256 = 1536. The ne fields on the
            // next line must repeat the shape passed here.
            d.wq = matrix(kEmbd, q + 2 * kv, d.wq_bytes);
            d.wq_ne0 = kEmbd, d.wq_ne1 = q + 2 * kv, d.wq_type = kType;
            d.wo = matrix(q, kEmbd, d.wo_bytes);
            d.wo_ne0 = q, d.wo_ne1 = kEmbd, d.wo_type = kType;
            d.ffn_gate_up = matrix(kEmbd, 2 * kFfn, d.ffn_gate_up_bytes);
            d.ffn_gate_up_ne0 = kEmbd, d.ffn_gate_up_ne1 = 2 * kFfn, d.ffn_gate_up_type = kType;
            d.ffn_down = matrix(kFfn, kEmbd, d.ffn_down_bytes);
            d.ffn_down_ne0 = kFfn, d.ffn_down_ne1 = kEmbd, d.ffn_down_type = kType;
            d.ffn_norm = vec(kEmbd, 1.0f);
            d.ffn_post_norm_1 = vec(kEmbd, 1.0f);
            // Kept in a local because it is needed only for the byte count below; the router is
            // F32, 1024 * 16 values or 64 KiB.
            uint64_t router_bytes = 0;
            d.ffn_gate_inp = static_cast<const float*>(matrix(kEmbd, kExperts, router_bytes, GGML_TYPE_F32));
            d.ffn_norm_2 = vec(kEmbd, 1.0f);
            // The allocation and its byte size cover all 16 experts, 16384 rows, whereas
            // ffn_gate_up_exps_ne1 is the row count of one expert, 1024. The down matrices below
            // follow the same rule.
            d.ffn_gate_up_exps = matrix(kEmbd, int64_t(2) * kWidth * kExperts, d.ffn_gate_up_exps_bytes);
            d.ffn_gate_up_exps_ne0 = kEmbd, d.ffn_gate_up_exps_ne1 = 2 * kWidth, d.ffn_gate_up_exps_type = kType;
            d.ffn_down_exps = matrix(kWidth, int64_t(kEmbd) * kExperts, d.ffn_down_exps_bytes);
            d.ffn_down_exps_ne0 = kWidth, d.ffn_down_exps_ne1 = kEmbd, d.ffn_down_exps_type = kType;
            d.ffn_down_exps_scale = vec(kExperts, 1.0f);
            d.ffn_post_norm_2 = vec(kEmbd, 1.0f);
            d.ffn_post_norm = vec(kEmbd, 1.0f);
            const int rows = ring ? kWindow : kGlobalRows;
            // F16 takes 2 bytes per value, so a ring layer has 256 KiB per cache and a global
            // layer 512 KiB.
            d.k_cache = store.keep(nullptr, size_t(kv) * rows * 2);
            d.v_cache = store.keep(nullptr, size_t(kv) * rows * 2);
            d.n_embd = kEmbd, d.n_heads = kHeads, d.n_kv_heads = kKvHeads, d.head_dim = kHeadDim;
            d.kv_rows = rows, d.is_swa = ring ? 1 : 0, d.swa_window = kWindow, d.n_rot = kHeadDim;
            d.kv_type = GGML_TYPE_F16, d.n_expert = kExperts, d.n_expert_used = kUsed;
            d.host_experts = host ? 1 : 0;
            d.eps = 1e-6f, d.rope_base = ring ? 10000.0f : 1000000.0f, d.router_scale = 0.03f;
            d.layer_scale = 1.0f;
            records.push_back(d);
            // Expert bytes are scaled by 4 / 16 because a token runs only the chosen experts. The
            // product starts from a double and goes left to right; kUsed / kExperts on its own
            // would be an integer division and give 0.
            bytes_per_token += double(d.wq_bytes + d.wo_bytes + d.ffn_gate_up_bytes + d.ffn_down_bytes) +
                               double(router_bytes) +
                               double(d.ffn_gate_up_exps_bytes + d.ffn_down_exps_bytes) * kUsed / kExperts;
        }
        output = matrix(kEmbd, kVocab, output_bytes);
        bytes_per_token += double(output_bytes);
        output_norm = vec(kEmbd, 1.0f);
    }

    // The softcap of 30 and the output description must match what BareDecode::values returns, or
    // the two sides would compute different logits.
    int decode(float* hidden, float* logits, int position) const {
        return VXGgml_Gemma4MoEModelDecode(records.data(), kLayers, hidden, kEmbd, position, logits, 30.0f, kVocab,
                                           output, kType, kEmbd, kVocab, output_bytes, output_norm, 1, nullptr);
    }
};

// The same graph (device experts) built once, reading the model's weights in place.
class BareDecode {
public:
    // h and logits are scratch that only completes the view for the build. The graph takes its
    // shape from position 0 and is not rebuilt later.
    explicit BareDecode(const Model& m) : m_(m) {
        std::vector<float> h(kEmbd), logits(kVocab);
        vxg_gemma4::MoeModelView view(m.records.data(), kLayers, values(h.data(), logits.data(), 0));
        geo_ = view.geometry();
        const vxg_gemma4::WindowPlan plan = vxg_gemma4::window_plan(geo_, 0);
        const vxg_gemma4::MoeDecodeBuild b{
            {true, false}, "bench", size_t(kLayers) * 160 + 512,
            std::vector<vxg_gemma4::MoeExperts>(kLayers, vxg_gemma4::MoeExperts{false, true, false})};
        // A copy with the flag cleared, so the graph has device experts even when the Model was
        // made for CPU experts. The copied records still point at the Model's weights, and the
        // copy is needed only during the build.
        std::vector<VXGgmlGemma4MoeLayerDesc> device = m.records;
        for (auto& d : device) d.host_experts = 0;
        vxg_gemma4::build_moe_decode_graph(bare_.ctx(), device.data(), view, geo_, plan, b, g_);
        for (int l = 0; l < kLayers; ++l) {
            const VXGgmlGemma4MoeLayerDesc& d = m.records[size_t(l)];
            const vxg_gemma4::G4LayerTensors& t = g_.g.layers[size_t(l)];
            const vxg_gemma4::MoeBlockTensors& x = g_.blocks[size_t(l)];
            // Mind the names when pairing: post_ffn takes ffn_post_norm_1, while post_norm takes
            // ffn_post_norm. The record's caches are not in the list, so the graph does not write
            // to those the library call uses.
            for (auto [tensor, host] : std::vector<std::pair<ggml_tensor*, const void*>>{
                     {t.wq, d.wq}, {t.wo, d.wo}, {t.gate_up, d.ffn_gate_up}, {t.down, d.ffn_down},
                     {t.attn_norm, d.attn_norm}, {t.q_norm, d.attn_q_norm}, {t.k_norm, d.attn_k_norm},
                     {t.post_attn, d.attn_post_norm}, {t.ffn_norm, d.ffn_norm}, {t.post_ffn, d.ffn_post_norm_1},
                     {x.router, d.ffn_gate_inp}, {x.norm_2, d.ffn_norm_2}, {x.gate_up_exps, d.ffn_gate_up_exps},
                     {x.down_exps, d.ffn_down_exps}, {x.exps_scale, d.ffn_down_exps_scale},
                     {x.post_norm_2, d.ffn_post_norm_2}, {x.post_norm, d.ffn_post_norm}})
                bare_.place(tensor, host);
        }
        bare_.place(g_.g.head, m.output);
        bare_.place(g_.g.out_norm, m.output_norm);
        // Comes after the weights are placed and before the first compute.
        bare_.adopt(g_.g.graph);
        // Gathered in layer order, as the feed takes row indices and masks as two per-layer lists.
        for (const auto& t : g_.g.layers) {
            widx_.push_back(t.widx);
            masks_.push_back(t.mask);
        }
    }
    // Feeds, computes, then reads, and returns false with logits untouched if the compute fails.
    bool step(std::vector<float>& hidden, std::vector<float>& logits, int position) {
        vxg_gemma4::MoeModelView view(m_.records.data(), kLayers, values(hidden.data(), logits.data(), position));
        // Rows and masks depend on the position, so the plan is renewed for each token, while the
        // geometry from the constructor is reused.
        const vxg_gemma4::WindowPlan plan = vxg_gemma4::window_plan(geo_, position);
        vxg_gemma4::feed_g4_token_inputs(view.args(), plan, {g_.g.x, g_.g.pos, nullptr, nullptr, &widx_, &masks_},
                                         values_);
        if (!bare_.compute()) return false;
        vxg_bench::BareGraph::get(g_.g.out, logits.data());
        return true;
    }

private:
    // Used for both the build and each step, so the constants in the two cannot drift apart. It
    // reads m_, which is already bound when the constructor body calls it.
    vxg_gemma4::MoeCallValues values(float* hidden, float* logits, int position) const {
        return {hidden, kEmbd, position, logits, 30.0f, kVocab, {m_.output, kType, kEmbd, kVocab, m_.output_bytes},
                m_.output_norm};
    }
    // A reference, so the Model must outlive this object; in main both live for one pass of the
    // loop, and the Model is destroyed last.
    const Model& m_;
    std::vector<vxg_gemma4::LayerGeometry> geo_;
    vxg_bench::BareGraph bare_;
    vxg_gemma4::MoeDecodeGraph g_;
    std::vector<ggml_tensor*> widx_, masks_;
    vxg_gemma4::G4TokenValues values_;
};

}  // namespace

int main(int argc, char** argv) {
    vxg_bench::DecodeRun run;
    if (!vxg_bench::start_decode_run(argc, argv, 24, 250, run)) return 1;
    vxg_bench::print_header();
    // The bare graph has device experts in both passes, so the second row sets CPU experts against
    // a device-expert baseline.
    for (bool host : {false, true}) {
        Model m(host);
        BareDecode bare(m);
        const std::vector<float> x = vxg_bench::random_floats(g_rng, kEmbd, 0.0f, 1.0f);
        std::vector<float> h(kEmbd), logits(kVocab);
        const vxg_bench::PairedTiming t = vxg_bench::time_decode_positions(
            run.count, x, h, [&](int p) { return m.decode(h.data(), logits.data(), p) == 1; },
            [&](int p) { return bare.step(h, logits, p); });
        // A failure in the first pass ends the program before the CPU-expert row is measured.
        if (!vxg_bench::decode_timed(t)) return 1;
        vxg_bench::print_row(host ? "Gemma 4 MoE model decode, CPU experts (per token)"
                                  : "Gemma 4 MoE model decode, device experts (per token)",
                             run.backend_type, t,
                             vxg_bench::bandwidth_note(m.bytes_per_token, t));
    }
    return 0;
}
