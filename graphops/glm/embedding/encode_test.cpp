#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "glm/embedding/encoder.h"
#include "glm/embedding/encoder_graph.h"
#include "graphops.h"
#include "platform/metal_backend.h"
#include "testing/bert_encoder_fixture.h"
#include "testing/bert_reference.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

struct ForwardCase {
    const char* label;
    BertKitConfig config;
};

TEST(EmbeddingEncode, VectorsMatchThePlainForward) {
    const ForwardCase cases[] = {
        {"bert F32 mean", bert_config(false, GGML_TYPE_F32, 1, false)},
        {"bert F32 first, fused", bert_config(false, GGML_TYPE_F32, 2, true)},
        {"bert Q4_0 last", bert_config(false, GGML_TYPE_Q4_0, 3, false)},
        {"bert Q4_0 mean, fused", bert_config(false, GGML_TYPE_Q4_0, 1, true)},
        {"nomic F32 mean", bert_config(true, GGML_TYPE_F32, 1, false)},
        {"nomic F32 last, fused", bert_config(true, GGML_TYPE_F32, 3, true)},
        {"nomic Q4_0 first", bert_config(true, GGML_TYPE_Q4_0, 2, false)},
        {"nomic Q4_0 mean, fused", bert_config(true, GGML_TYPE_Q4_0, 1, true)},
        // The graph casts the token-type row it adds; the reference reads its stored values.
        {"bert Q8_0 token types", [] {
             BertKitConfig c = bert_config(false, GGML_TYPE_F32, 1, false);
             c.token_types_type = GGML_TYPE_Q8_0;
             return c;
         }()},
        {"nomic BF16 token types", [] {
             BertKitConfig c = bert_config(true, GGML_TYPE_F32, 2, true);
             c.token_types_type = GGML_TYPE_BF16;
             return c;
         }()},
    };
    const std::vector<std::vector<int>> batches = {{5, 3, 17}, {4, 4, 4}, {7}, {40, 1}};
    for (const ForwardCase& fc : cases) {
        BertModel m(fc.config);
        const double tol = bert_tolerance(fc.config, !m.encoder->on_cpu());
        for (const auto& lengths : batches) {
            const Sequences seqs = bert_sequences(lengths, fc.config.n_vocab);
            const std::vector<float> got = m.encode(seqs);
            const double d = max_abs_diff(got, bert_reference(m.kit, fc.config, seqs));
            EXPECT_LE(d, tol) << fc.label << ", " << lengths.size() << " sequences from " << lengths[0];
            for (size_t s = 0; s < lengths.size(); ++s) {
                double sum = 0;
                for (int j = 0; j < m.config.n_embd; ++j) sum += std::pow(double(got[s * m.config.n_embd + j]), 2);
                EXPECT_NEAR(sum, 1.0, 1e-6) << fc.label;
            }
        }
    }
}

// Whatever the geometry, a batch gives each sequence the vector it has alone. The two
// geometries may take other kernels (ggml picks matrix tiles and its flash-attention
// kernel by row count), so they agree to the roundings of each path, not bit for bit:
// - CPU, K and V in F32: F32 reductions of at most 64 terms (64 x 6e-8 = 4e-6 relative)
//   through two layers and their norms, and GELU reads an F16 table, so an input one F32
//   ulp off may land on the next F16 step (2^-11 of that activation): 1e-4.
// - Metal, K and V in F16: one kernel sums V in F16, the other in F32: 2^-11 relative per
//   added row over up to 33 rows (sqrt(33) x 4.9e-4 = 2.8e-3 of an attention output),
//   shrunk by the residual and the norm: 2e-3, the GPU share of bert_tolerance.
// A sequence reading another's rows moves its unit vector by about 1e-1.
TEST(EmbeddingEncode, BatchesEqualEachSequenceAlone) {
    for (const char* backend : {"cpu", "metal"}) {
        const double bound = std::string(backend) == "cpu" ? 1e-4 : 2e-3;
        for (const bool nomic : {false, true}) {
            BertModel m(bert_config(nomic, GGML_TYPE_F32, 1, false), backend);
            for (const auto& lengths : std::vector<std::vector<int>>{{9, 2, 16, 33, 5}, {6, 6, 6}}) {
                const Sequences seqs = bert_sequences(lengths, m.config.n_vocab);
                const std::vector<float> batch = m.encode(seqs);
                for (size_t s = 0; s < seqs.size(); ++s) {
                    const std::vector<float> alone = m.encode({seqs[s]});
                    const std::vector<float> row(batch.begin() + long(s) * 32, batch.begin() + long(s + 1) * 32);
                    EXPECT_LE(max_abs_diff(row, widen(alone)), bound) << backend << (nomic ? " nomic" : " bert")
                                                                 << " sequence " << s << " of " << seqs.size();
                }
            }
        }
    }
}

TEST(EmbeddingEncode, ThePlainFormEqualsFlashAttention) {
    for (const bool nomic : {false, true}) {
        BertModel m(bert_config(nomic, GGML_TYPE_F32, 1, true), "metal");
        const Sequences ragged = bert_sequences({5, 3, 9}, m.config.n_vocab);
        const Sequences equal = bert_sequences({4, 4}, m.config.n_vocab);
        const std::vector<float> flash_ragged = m.encode(ragged), flash_equal = m.encode(equal);
        vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, true);
        BertModel plain(m.config, m.kit, "metal");
        const std::vector<float> plain_ragged = plain.encode(ragged), plain_equal = plain.encode(equal);
        vxg::platform::metal_standin_reset_refusals();
        bool has_flash = false;
        for (int n = 0; n < ggml_graph_n_nodes(plain.encoder->cached->cgraph); ++n)
            has_flash |= ggml_graph_node(plain.encoder->cached->cgraph, n)->op == GGML_OP_FLASH_ATTN_EXT;
        EXPECT_FALSE(has_flash);
        // Flash reads half-precision K and V; the plain form keeps them in F32.
        EXPECT_LE(max_abs_diff(plain_ragged, widen(flash_ragged)), 1e-2);
        EXPECT_LE(max_abs_diff(plain_equal, widen(flash_equal)), 1e-2);
        EXPECT_LE(max_abs_diff(plain_ragged, bert_reference(m.kit, m.config, ragged)), bert_tolerance(m.config, false));
    }
}

// Built graphs have the inputs of their geometry; the values are checked through the
// vectors (each sequence alone equals its batch).
TEST(EmbeddingEncode, GraphsHaveTheInputsOfTheirGeometry) {
    BertModel cpu(bert_config(false, GGML_TYPE_F32, 1, false), "cpu");
    cpu.encode(bert_sequences({5}, cpu.config.n_vocab));
    const auto& g = *cpu.encoder->cached;
    EXPECT_EQ(g.row_length, 16);
    ASSERT_NE(g.batch_mask, nullptr);
    EXPECT_EQ(g.batch_mask->ne[1], 32) << "mask rows are padded to 32";
    EXPECT_EQ(g.pooling_weights->ne[0], 16);
    EXPECT_EQ(g.selection, nullptr);
    int flash = 0;
    for (int n = 0; n < ggml_graph_n_nodes(g.cgraph); ++n) flash += ggml_graph_node(g.cgraph, n)->op == GGML_OP_FLASH_ATTN_EXT;
    EXPECT_EQ(flash, cpu.config.n_layer) << "the CPU takes flash attention with F32 K and V";
    cpu.encode(bert_sequences({5, 17}, cpu.config.n_vocab));
    EXPECT_EQ(cpu.encoder->cached->batch_mask, nullptr);
    ASSERT_EQ(cpu.encoder->cached->sequence_masks.size(), 2u);
    EXPECT_EQ(cpu.encoder->cached->sequence_masks[1]->ne[0], 32);
    EXPECT_EQ(cpu.encoder->cached->pooling_weights->ne[1], 2) << "one weight row per sequence";

    BertModel gpu(bert_config(false, GGML_TYPE_F32, 3, false), "metal");
    gpu.encode(bert_sequences({3, 5}, gpu.config.n_vocab));
    EXPECT_EQ(gpu.encoder->cached->row_length, 8);
    ASSERT_NE(gpu.encoder->cached->batch_mask, nullptr);
    EXPECT_EQ(gpu.encoder->cached->selection->ne[0], 2);
    EXPECT_EQ(gpu.encoder->cached->pooling_weights, nullptr);
    gpu.encode(bert_sequences({4, 4}, gpu.config.n_vocab));
    EXPECT_EQ(gpu.encoder->cached->batch_mask, nullptr) << "equal lengths need no mask off the CPU";
    EXPECT_EQ(gpu.encoder->cached->row_count, 2);
}

// The stand-in asks to keep tensors alive for the groups it reorders; the graph keeps
// them with marker nodes and still gives the reference's vectors.
TEST(EmbeddingEncode, TheMetalOptimizersDependenciesAreHonoured) {
    BertModel m(bert_config(true, GGML_TYPE_F32, 1, true), "metal");
    const Sequences seqs = bert_sequences({6, 2, 11}, m.config.n_vocab);
    const std::vector<float> got = m.encode(seqs);
    int markers = 0;
    for (int n = 0; n < ggml_graph_n_nodes(m.encoder->cached->cgraph); ++n)
        markers += std::string(ggml_get_name(ggml_graph_node(m.encoder->cached->cgraph, n))) ==
                   "vxg.optimizer_allocation_dependency";
    EXPECT_GT(markers, 0);
    EXPECT_LE(max_abs_diff(got, bert_reference(m.kit, m.config, seqs)), bert_tolerance(m.config, true));
}

TEST(EmbeddingEncode, ConcurrentCallsOnOneEncoderAreSerialised) {
    BertModel m(bert_config(false, GGML_TYPE_F32, 2, false));
    const Sequences a = bert_sequences({5, 9}, m.config.n_vocab), b = bert_sequences({7}, m.config.n_vocab, 2);
    const std::vector<float> want_a = m.encode(a), want_b = m.encode(b);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const bool first = (t + i) % 2 == 0;
                if (m.encode(first ? a : b) != (first ? want_a : want_b)) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

struct CacheCase {
    std::vector<int> first, second;
    bool rebuilds_on_cpu, rebuilds_elsewhere;
};

// A graph keeps a name the builder never gives, so a rebuild shows as its loss.
TEST(EmbeddingEncode, AGraphIsKeptForItsGeometry) {
    const CacheCase cases[] = {
        {{5}, {5}, false, false},
        {{5}, {6}, false, true},      // both pad to 16 on the CPU
        {{5}, {17}, true, true},
        {{5}, {5, 5}, true, true},
        {{3, 5}, {3, 6}, false, true},
        {{3, 5}, {3, 17}, true, true},
        {{3, 5}, {5, 3}, false, false},  // on the CPU both spans pad to 16
        {{4, 4}, {4, 4, 4}, true, true},
    };
    BertModel m(bert_config(false, GGML_TYPE_F32, 1, false));
    const bool cpu = m.encoder->on_cpu();
    for (const CacheCase& c : cases) {
        const Sequences a = bert_sequences(c.first, m.config.n_vocab), b = bert_sequences(c.second, m.config.n_vocab, 1);
        m.encode(a);
        ggml_set_name(m.encoder->cached->output, "kept");
        const std::vector<float> got = m.encode(b);
        const bool rebuilt = std::string(ggml_get_name(m.encoder->cached->output)) != "kept";
        const bool expected = cpu ? c.rebuilds_on_cpu : c.rebuilds_elsewhere;
        EXPECT_EQ(rebuilt, expected) << c.first.size() << " from " << c.first[0] << " then " << c.second.size()
                                     << " from " << c.second[0];
        BertModel fresh(m.config, m.kit);
        EXPECT_EQ(got, fresh.encode(b)) << "a kept graph gives a fresh encoder's vectors";
    }
}

struct Limit {
    const char* label;
    std::vector<int32_t> lengths;
    int n_seqs;
    int out_delta = 0;                      // out_len relative to n_seqs * width
    int null_arg = 0;                       // 1 tokens, 2 lengths, 3 out
    int32_t bad_id = 0;                     // written as the last token when not 0
    std::string expected;
    bool leaves_state = true;  // checks before the mutex leave out and the graph alone
    bool cpu_only = false;
};

TEST(EmbeddingEncode, BatchLimitsFailWithTheirMessages) {
    BertKitConfig c = bert_config(false, GGML_TYPE_F32, 1, false);
    c.n_ctx = 128;
    BertModel m(c);
    const int E = c.n_embd;
    std::vector<int32_t> uneven(1024, 63);
    for (int s = 0; s < 512; ++s) uneven[s] = 65;  // 65536 tokens, 73728 padded slots
    std::vector<int32_t> over(1024, 64);
    over[0] = 65;
    const Limit limits[] = {
        {"no sequences", {}, 0, 0, 0, 0, "invalid batch or output buffer"},
        {"1025 sequences", std::vector<int32_t>(1025, 1), 1025, 0, 0, 0, "invalid batch or output buffer"},
        {"null tokens", {3}, 1, 0, 1, 0, "invalid batch or output buffer"},
        {"null lengths", {3}, 1, 0, 2, 0, "invalid batch or output buffer"},
        {"null out", {3}, 1, 0, 3, 0, "invalid batch or output buffer"},
        {"out one short", {3, 4}, 2, -1, 0, 0, "invalid batch or output buffer"},
        {"empty sequence", {3, 0}, 2, 0, 0, 0, "sequence exceeds model context"},
        {"context + 1", {3, 129}, 2, 0, 0, 0, "sequence exceeds model context"},
        {"65537 tokens", over, 1024, 0, 0, 0, "microbatch exceeds 65536 tokens"},
        {"65536 tokens padded beyond", uneven, 1024, 0, 0, 0, "microbatch exceeds 65536 padded tokens", true, true},
        {"negative id", {3, 4}, 2, 0, 0, -1, "token id is outside model vocabulary", false},
        {"id of the vocabulary size", {3, 4}, 2, 0, 0, c.n_vocab, "token id is outside model vocabulary", false},
    };
    const Sequences warm = bert_sequences({4, 4}, c.n_vocab);
    for (const Limit& l : limits) {
        if (l.cpu_only && !m.encoder->on_cpu()) continue;
        m.encode(warm);
        vxg_embeddings::encoder::graph* before = m.encoder->cached.get();
        ggml_set_name(before->output, "kept");

        const int64_t total = std::accumulate(l.lengths.begin(), l.lengths.end(), int64_t(0));
        std::vector<int32_t> tokens(static_cast<size_t>(std::max<int64_t>(total, 1)), 1);
        if (l.bad_id) tokens.back() = l.bad_id;
        std::vector<float> out(size_t(std::max(l.n_seqs, 1)) * E + 1, 7.0f);
        const int out_len = l.n_seqs * E + l.out_delta;
        std::string got = "encoded";
        try {
            m.encoder->encode(l.null_arg == 1 ? nullptr : tokens.data(), l.null_arg == 2 ? nullptr : l.lengths.data(),
                              l.n_seqs, l.null_arg == 3 ? nullptr : out.data(), out_len);
        } catch (const std::runtime_error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, "Embedding encoder: " + l.expected) << l.label;
        EXPECT_EQ(out, std::vector<float>(out.size(), 7.0f)) << l.label << ": out stays as it was";
        if (l.leaves_state) {
            EXPECT_EQ(m.encoder->cached.get(), before) << l.label;
            EXPECT_STREQ(ggml_get_name(m.encoder->cached->output), "kept") << l.label;
        }
    }
}

TEST(EmbeddingEncode, TheExportReportsFailuresAndKeepsTheLastErrorOnSuccess) {
    BertModel m(bert_config(false, GGML_TYPE_F32, 1, false));
    const int32_t tokens[3] = {1, 2, 3}, lengths[1] = {3};
    float out[32];
    std::fill(std::begin(out), std::end(out), NAN);
    EXPECT_EQ(VXGgml_EmbeddingEncode(nullptr, tokens, lengths, 1, out, 32), -1);
    EXPECT_STREQ(VXGgml_GetLastError(), "Embedding encoder: null encoder");
    EXPECT_EQ(VXGgml_EmbeddingEncode(m.encoder.get(), tokens, lengths, 1, out, 31), -1);
    EXPECT_STREQ(VXGgml_GetLastError(), "Embedding encoder: invalid batch or output buffer");
    EXPECT_EQ(VXGgml_EmbeddingEncode(m.encoder.get(), tokens, lengths, 1, out, 32), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "Embedding encoder: invalid batch or output buffer");
    const std::vector<double> want = bert_reference(m.kit, m.config, {{1, 2, 3}});
    EXPECT_LE(max_abs_diff(std::vector<float>(out, out + 32), want), bert_tolerance(m.config, !m.encoder->on_cpu()));
}

TEST(EmbeddingEncode, ZeroAndNonfiniteVectorsAreRefused) {
    BertKitConfig c = bert_config(false, GGML_TYPE_F32, 1, false);
    {
        GgufKit kit = make_bert_kit(c);
        const std::string last = "blk." + std::to_string(c.n_layer - 1) + ".layer_output_norm";
        for (const char* part : {".weight", ".bias"}) kit.drop_tensor(last + part);
        kit.add_tensor_values(last + ".weight", GGML_TYPE_F32, {c.n_embd}, std::vector<double>(32, 0.0));
        kit.add_tensor_values(last + ".bias", GGML_TYPE_F32, {c.n_embd}, std::vector<double>(32, 0.0));
        BertModel m(c, std::move(kit));
        std::vector<float> out;
        EXPECT_EQ(m.failure(bert_sequences({3, 5}, c.n_vocab), out), "Embedding encoder: zero output vector");
    }
    // Mean pooling of a ragged batch is one product over every slot, and the packed
    // attention off the CPU one product over every token: both carry a NaN into every
    // row. The row gather after per-sequence attention and equal lengths keep rows apart.
    struct Batch {
        std::vector<int> lengths;
        int pooling;
        bool cpu_only;
    };
    const Batch batches[] = {{{3, 5}, 2, true}, {{3, 5}, 3, true}, {{4, 4}, 1, false}, {{4, 4}, 3, false}};
    for (const auto& [lengths, pooling, cpu_only] : batches) {
        if (cpu_only && backend_type() == 1) continue;
        c.pooling = pooling;
        GgufKit kit = make_bert_kit(c);
        std::vector<double> rows = kit.find_tensor("token_embd.weight")->values;
        const int32_t bad = c.n_vocab - 1;
        rows[size_t(bad) * 32 + 3] = std::numeric_limits<double>::infinity();
        kit.drop_tensor("token_embd.weight");
        kit.add_tensor_values("token_embd.weight", GGML_TYPE_F32, {c.n_embd, c.n_vocab}, rows);
        BertModel m(c, std::move(kit));
        Sequences seqs = bert_sequences(lengths, c.n_vocab - 1);
        seqs[1][1] = bad;
        std::vector<float> out;
        EXPECT_EQ(m.failure(seqs, out), "Embedding encoder: nonfinite output");
        const std::vector<double> first = bert_reference(m.kit, c, {seqs[0]});
        EXPECT_LE(max_abs_diff(std::vector<float>(out.begin(), out.begin() + 32), first),
                  bert_tolerance(c, !m.encoder->on_cpu()))
            << "the row before the failing one is already normalised (pooling " << pooling << ")";
    }
}

}  // namespace
}  // namespace vxg_test
