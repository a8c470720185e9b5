// A 6-layer encoder of width 384 encoding 32 sequences of 128 tokens on the CPU: the
// encoder's encode (geometry, graph reuse, input fill, pooling, normalisation) against
// its graph of that geometry built once and driven by hand (inputs prepared once and
// uploaded, compute, output down), the two interleaved.
// Usage: graphops_bench_embedding_encode [pairs] [threads]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "bench/support/paired_timing.h"
#include "glm/embedding/encoder_graph.h"
#include "testing/bert_kit.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kSeqs = 32, kTokens = 128;

int run(int pairs, int threads) {
    vxg_test::BertKitConfig c;
    c.n_layer = 6;
    c.n_embd = 384;
    c.n_head = 6;
    c.n_ff = 1536;
    c.n_ctx = 512;
    c.n_vocab = 1024;
    c.pooling = 1;
    c.eps = 1e-12f;
    vxg_test::TempDir dir;
    const std::string path = dir.file("encoder.gguf");
    if (!vxg_test::make_bert_kit(c).write(path)) {
        std::printf("cannot write the model\n");
        return 1;
    }
    auto e = vxg_embeddings::load(path.c_str(), "cpu", 0, threads);

    std::vector<int32_t> tokens(size_t(kSeqs) * kTokens), lengths(kSeqs, kTokens), positions(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        tokens[i] = int32_t((i * 37 + 11) % size_t(c.n_vocab));
        positions[i] = int32_t(i % kTokens);
    }
    std::vector<float> out(size_t(kSeqs) * c.n_embd), bare_out(out.size());

    // The same geometry as encode picks for equal lengths: one row per sequence.
    auto bare = e->build(kTokens, kSeqs, kSeqs, false, {});
    std::vector<ggml_fp16_t> mask(size_t(ggml_nelements(bare->batch_mask)), ggml_fp32_to_fp16(0.0f));
    std::vector<float> weights(size_t(ggml_nelements(bare->pooling_weights)), 1.0f / kTokens);

    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        pairs,
        [&] {
            e->encode(tokens.data(), lengths.data(), kSeqs, out.data(), int(out.size()));
            return true;
        },
        [&] {
            // The allocator reuses input memory within a run, so inputs go up every time.
            ggml_backend_tensor_set(bare->token_ids, tokens.data(), 0, ggml_nbytes(bare->token_ids));
            ggml_backend_tensor_set(bare->positions, positions.data(), 0, ggml_nbytes(bare->positions));
            ggml_backend_tensor_set(bare->batch_mask, mask.data(), 0, ggml_nbytes(bare->batch_mask));
            ggml_backend_tensor_set(bare->pooling_weights, weights.data(), 0, ggml_nbytes(bare->pooling_weights));
            if (ggml_backend_graph_plan_compute(e->backend, bare->cpu_plan) != GGML_STATUS_SUCCESS) return false;
            ggml_backend_tensor_get(bare->output, bare_out.data(), 0, bare_out.size() * sizeof(float));
            return true;
        });
    vxg_bench::print_header();
    vxg_bench::print_row("Embedding encode, 32 x 128 tokens, 6 x 384", 2, t,
                         "bare = the same graph built once, inputs prepared once");
    return t.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : vxg_bench::compute_threads();
    try {
        return run(pairs, threads);
    } catch (const std::exception& ex) {
        std::printf("%s\n", ex.what());
        return 1;
    }
}
