// Encoding on test-only GPU devices of ggml's registry. ggml keeps what registers, so
// every case runs in a forked child.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ggml-backend-impl.h"
#include "glm/embedding/encoder_graph.h"
#include "testing/bert_encoder_fixture.h"
#include "testing/bert_reference.h"
#include "testing/fake_gpu_device.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

int child_result() { return ::testing::Test::HasFailure() ? 1 : 0; }

bool has_op(const vxg_embeddings::encoder& e, ggml_op op) {
    for (int n = 0; n < ggml_graph_n_nodes(e.cached->cgraph); ++n)
        if (ggml_graph_node(e.cached->cgraph, n)->op == op) return true;
    return false;
}

// Another GPU: half-precision K and V, a packed ragged batch, no optimizer call (only
// Metal's is honoured), and the plain form where the device has no flash kernel.
TEST(EmbeddingEncodeDevices, AnotherGpuMatchesTheReferenceWithFlashAndPlainAttention) {
    EXPECT_EQ(run_in_child([]() -> int {
                  FakeGpuDevice& flash = FakeGpuDevice::create({"CUDA", "CUDA0"});
                  FakeGpuDevice& plain = FakeGpuDevice::create({"CUDA", "CUDA1"});
                  std::atomic<int> optimizer_calls{0};
                  flash.set_graph_optimize([&](ggml_cgraph*, ggml_backend_graph_optimize_params*) { ++optimizer_calls; });
                  plain.refuse_op(GGML_OP_FLASH_ATTN_EXT);
                  flash.register_in_ggml();
                  plain.register_in_ggml();
                  for (const bool nomic : {false, true}) {
                      const BertKitConfig c = bert_config(nomic, GGML_TYPE_F32, nomic ? 1 : 3, nomic);
                      BertModel f(c, "cuda", 0);
                      BertModel p(c, f.kit, "cuda", 1);
                      for (const auto& lengths : std::vector<std::vector<int>>{{5, 3, 12}, {6, 6}}) {
                          const Sequences seqs = bert_sequences(lengths, c.n_vocab);
                          const std::vector<float> fv = f.encode(seqs), pv = p.encode(seqs);
                          EXPECT_TRUE(has_op(*f.encoder, GGML_OP_FLASH_ATTN_EXT));
                          EXPECT_FALSE(has_op(*p.encoder, GGML_OP_FLASH_ATTN_EXT));
                          const std::vector<double> want = bert_reference(f.kit, c, seqs);
                          EXPECT_LE(max_abs_diff(fv, want), bert_tolerance(c, true)) << lengths.size();
                          EXPECT_LE(max_abs_diff(pv, want), bert_tolerance(c, false)) << lengths.size();
                          // Alone is another geometry, so other F32 kernels; one ulp there can flip
                          // an F16 rounding of Q, K or V: up to 2^-11 ~ 4.9e-4 of the unit-norm row.
                          // Mixing sequences shows at 1e-2 and more.
                          for (size_t s = 0; s < seqs.size(); ++s) {
                              const std::vector<float> alone = f.encode({seqs[s]});
                              const std::vector<float> row(fv.begin() + long(s) * 32, fv.begin() + long(s + 1) * 32);
                              EXPECT_LE(max_abs_diff(row, widen(alone)), 5e-4) << "sequence " << s;
                          }
                      }
                  }
                  EXPECT_EQ(optimizer_calls.load(), 0);
                  return child_result();
              }),
              0);
}

TEST(EmbeddingEncodeDevices, RefusedNodesAndFailedComputationsHaveTheirMessages) {
    EXPECT_EQ(run_in_child([]() -> int {
                  FakeGpuDevice& gpu = FakeGpuDevice::create({"CUDA", "CUDA0"});
                  FakeGpuDevice& no_norm = FakeGpuDevice::create({"CUDA", "CUDA1"});
                  no_norm.refuse_op(GGML_OP_NORM);
                  gpu.register_in_ggml();
                  no_norm.register_in_ggml();
                  const BertKitConfig c = bert_config(false, GGML_TYPE_F32, 1, false);
                  const Sequences seqs = bert_sequences({4, 7}, c.n_vocab);
                  std::vector<float> out;

                  BertModel refusing(c, "cuda", 1);
                  EXPECT_EQ(refusing.failure(seqs, out), "Embedding encoder: backend does not support NORM");
                  EXPECT_EQ(refusing.encoder->cached, nullptr) << "a failed build leaves no graph";

                  BertModel m(c, refusing.kit, "cuda", 0);
                  const std::vector<float> want = m.encode(seqs);
                  ggml_set_name(m.encoder->cached->output, "kept");
                  gpu.fail_next_compute();
                  EXPECT_EQ(m.failure(seqs, out), "Embedding encoder: graph computation failed");
                  if (!m.encoder->cached) return 2;
                  EXPECT_STREQ(ggml_get_name(m.encoder->cached->output), "kept") << "the graph stays cached";
                  EXPECT_EQ(m.encode(seqs), want);
                  return child_result();
              }),
              0);
}

// A device of the "MTL" registry whose optimizer asks what cannot be honoured fails
// the build; one whose request names graph tensors is honoured.
TEST(EmbeddingEncodeDevices, MetalOptimizerRequestsAreHonouredOrRefused) {
    EXPECT_EQ(run_in_child([]() -> int {
                  FakeGpuDevice& asks_null = FakeGpuDevice::create({"MTL", "MTL_NULL"});
                  FakeGpuDevice& asks_kept = FakeGpuDevice::create({"MTL", "MTL_KEEP"});
                  asks_null.set_graph_optimize([](ggml_cgraph* g, ggml_backend_graph_optimize_params* p) {
                      p->add_alloc_dep(p->user_data, nullptr, ggml_graph_node(g, -1));
                  });
                  std::atomic<int> kept{0};
                  asks_kept.set_graph_optimize([&](ggml_cgraph* g, ggml_backend_graph_optimize_params* p) {
                      // The first node's result lives until the last node has run.
                      p->add_alloc_dep(p->user_data, ggml_graph_node(g, 0), ggml_graph_node(g, -1));
                      ++kept;
                  });
                  asks_null.register_in_ggml();
                  asks_kept.register_in_ggml();
                  const BertKitConfig c = bert_config(true, GGML_TYPE_F32, 2, false);
                  const Sequences seqs = bert_sequences({3, 8}, c.n_vocab);

                  BertModel refused(c, "metal", 0);
                  EXPECT_TRUE(refused.encoder->on_metal());
                  std::vector<float> out;
                  EXPECT_EQ(refused.failure(seqs, out),
                            "Embedding encoder: Metal optimizer requested an unsupported allocation dependency");
                  EXPECT_EQ(refused.encoder->cached, nullptr);

                  BertModel honoured(c, refused.kit, "metal", 1);
                  const std::vector<float> got = honoured.encode(seqs);
                  EXPECT_EQ(kept.load(), 1);
                  EXPECT_LE(max_abs_diff(got, bert_reference(honoured.kit, c, seqs)), bert_tolerance(c, true));  // the device's F16 K and V
                  return child_result();
              }),
              0);
}

}  // namespace
}  // namespace vxg_test
