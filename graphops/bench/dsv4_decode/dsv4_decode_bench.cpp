// Decode time of VXGgml_Dsv4Forward (one token a call) over a DeepSeek V4 kit model
// (Q8_0 matrices, layers of ratios 0, 4 and 128), interleaved token by token with the
// same model's decode graph recomputed bare on ggml: built once by a second copy of the
// model, every input written before each run, no plans, no graph lookup, no checks.
// Also the weight bytes each token reads against the machine's read bandwidth.
// Usage: graphops_bench_dsv4_decode [backend type: 2 CPU (default), 1 Metal] [tokens]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/dsv4_decode/dsv4_bare_inputs.h"
#include "bench/support/decode_run.h"
#include "bench/support/paired_timing.h"
#include "deepseek/dsv4_model.h"
#include "deepseek/graph_build_result.h"
#include "ggml-backend.h"
#include "graphops/dsv4.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_loaded_model.h"

namespace {

using vxg_test::Dsv4KitConfig;
using vxg_test::Dsv4LoadedModel;

constexpr int kPrompt = 48;

// Sized for about 20 ms a token on a shared CPU: the kit holds every weight in double
// as well, so a model of 100 ms a token would need gigabytes of it.
Dsv4KitConfig bench_config() {
    Dsv4KitConfig c = vxg_test::dsv4_tiny_config(false);
    c.matrix_type = GGML_TYPE_Q8_0;
    c.n_layer = 6;
    c.compress_ratios = {0, 4, 128, 0, 4, 128};
    c.n_embd = 1024;
    c.n_head = 8;
    c.head_dim = 128;
    c.n_rot = 32;
    c.q_lora_rank = 512;
    c.n_out_group = 2;
    c.o_lora_rank = 256;
    c.sliding_window = 64;
    c.n_expert = 16;
    c.n_expert_used = 4;
    c.n_ff_exp = 1024;
    c.indexer_n_head = 4;
    c.indexer_head_dim = 64;
    c.indexer_top_k = 16;
    c.n_vocab = 8192;
    return c;
}

// Bytes one token reads: every weight but the token table (one row) and the experts the
// router leaves out.
double weight_bytes_per_token(const vxg_test::GgufKit& kit, const Dsv4KitConfig& c) {
    double bytes = 0;
    for (const vxg_test::GgufTensor& t : kit.tensors()) {
        const double rows = double(t.ne[1]) * double(t.ne[2]) * double(t.ne[3]);
        double b = double(ggml_row_size(t.type, t.ne[0])) * rows;
        if (t.name == "token_embd.weight") b /= double(t.ne[1]);
        if (t.name.find("_exps.weight") != std::string::npos) b *= double(c.n_expert_used) / double(c.n_expert);
        bytes += b;
    }
    return bytes;
}

bool prefill(const Dsv4LoadedModel& m, const Dsv4KitConfig& c) {
    std::vector<int32_t> p(kPrompt);
    for (int i = 0; i < kPrompt; ++i) p[size_t(i)] = int32_t((i * 29 + 3) % c.n_vocab);
    return VXGgml_Dsv4Forward(m.handle(), p.data(), kPrompt, nullptr) == 0;
}

// The second model's decode graph, taken from its cache after one library decode.
class BareDecode {
public:
    bool start(const Dsv4LoadedModel& m, const Dsv4KitConfig& c, std::string& why) {
        std::vector<float> logits(size_t(c.n_vocab));
        const int32_t tok = 1;
        if (!prefill(m, c) || VXGgml_Dsv4Forward(m.handle(), &tok, 1, logits.data()) != 0) {
            why = "decode through the library failed";
            return false;
        }
        for (const auto& r : m.model()->graph_cache)
            if (!r->is_draft && r->n_tokens == 1 && r->batch_slots.empty()) {
                graph_ = r.get();
                break;
            }
        if (!graph_) {
            why = "no decode graph in the cache";
            return false;
        }
        logits_.resize(size_t(c.n_vocab));
        if (!inputs_.collect(graph_->graph, why)) return false;
        std::fprintf(stderr, "bare decode graph: %d nodes, %zu inputs written per run: %s\n",
                     ggml_graph_n_nodes(graph_->graph), inputs_.count(), inputs_.names().c_str());
        return true;
    }

    bool step(int64_t pos) {
        inputs_.write(pos);
        if (ggml_backend_sched_graph_compute(graph_->sched, graph_->graph) != GGML_STATUS_SUCCESS) return false;
        ggml_backend_tensor_get(graph_->logits, logits_.data(), 0, logits_.size() * sizeof(float));
        return true;
    }

private:
    vxg_dsv4::graph_build_result* graph_ = nullptr;
    vxg_bench::BareInputs inputs_;
    std::vector<float> logits_;
};

}  // namespace

int main(int argc, char** argv) {
    vxg_bench::DecodeRun run;
    if (!vxg_bench::start_decode_run(argc, argv, 24, 200, run)) return 1;
    setenv("VXG_TEST_BACKEND", run.backend_type == 1 ? "1" : "2", 1);  // the kit loader's device
    const Dsv4KitConfig c = bench_config();
    const int n_ctx = kPrompt + 2 * run.count + 64;
    Dsv4LoadedModel lib(c, {n_ctx, 64, false});
    Dsv4LoadedModel bare_model(c, {n_ctx, 64, false});
    if (!lib.model() || !bare_model.model()) {
        std::fprintf(stderr, "kit model did not load:\n%s\n", (lib.model() ? bare_model : lib).log().c_str());
        return 1;
    }
    BareDecode bare;
    std::string why;
    if (!prefill(lib, c) || !bare.start(bare_model, c, why)) {
        std::fprintf(stderr, "bare decode: %s\n", why.empty() ? "prefill failed" : why.c_str());
        return 1;
    }
    std::vector<float> logits(size_t(c.n_vocab));
    int64_t p_lib = kPrompt, p_bare = kPrompt + 1;
    vxg_bench::BandwidthProbe probe(vxg_bench::compute_threads());
    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        run.count,
        [&] {
            const int32_t tok = int32_t((p_lib++ * 7 + 1) % c.n_vocab);
            return VXGgml_Dsv4Forward(lib.handle(), &tok, 1, logits.data()) == 0;
        },
        [&] { return bare.step(p_bare++); }, &probe);
    if (!vxg_bench::decode_timed(t)) return 1;
    const double bytes = weight_bytes_per_token(lib.kit(), c);
    char rates[96];
    std::snprintf(rates, sizeof(rates), "%.1f tok/s library, %.1f tok/s bare; ", 1.0 / t.library_seconds,
                  1.0 / t.bare_seconds);
    vxg_bench::print_row("DeepSeek V4 decode (per token)", run.backend_type, t,
                         rates + vxg_bench::bandwidth_note(bytes, t));
    return 0;
}
