/*
 * Builds small model records, drives them through the steps of a load, and checks what the tensors
 * hold, what the weights compute and what is left after teardown. The first two checks live in
 * helpers that take a finished record; the load cases then pass the record from the builder to
 * `VXGgml_Dsv4Free`, so the freeing path itself is under test. The fake GPU case runs in a child
 * process and must come before the cases that open backends here. The capacity case needs only a
 * bare record with two fields set.
 */
#include "deepseek/dsv4_model.h"

#include "deepseek/vision_attachment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "graphops/dsv4.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_record_builder.h"
#include "testing/fake_gpu_device.h"
#include "testing/gguf_kit.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

using vxg_dsv4::dsv4_model;

// Assertion failures recorded in a child process do not reach the parent's test result, so they
// travel as the exit code, which the parent compares with 0.
int child_result() { return ::testing::Test::HasFailure() ? 1 : 0; }

// logits[v, t] = Σ_e output[e, v] · token_embd[e, ids[t]], with the embedding on the first
// device and the head on the last, run on the record's own scheduler and compared with
// the same sum in double over the kit's weights.
void expect_head_of_embeddings(dsv4_model& m, const GgufKit& kit) {
    // Id 3 appears twice, so one embedding row has to serve two columns of the result.
    const std::vector<int32_t> ids = {3, 0, 17, 3, 63};
    const int64_t E = m.n_embd, V = m.n_vocab, n = int64_t(ids.size());
    // The last field is no_alloc: the context holds only tensor headers and the graph, and the
    // scheduler provides the data memory later.
    ggml_init_params p{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* tids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    ggml_set_input(tids);
    ggml_tensor* x = ggml_get_rows(ctx, m.token_embd, tids);
    ggml_tensor* y = ggml_mul_mat(ctx, m.output, x);
    ggml_set_output(y);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);

    ggml_backend_sched_t sched =
        ggml_backend_sched_new(m.sched_backends.data(), m.sched_bufts.data(), m.n_sched, 256, false, true);
    // Both placements must be set before the graph is allocated, because allocation splits the
    // graph by backend. With two devices this forces x to be copied from the first to the last.
    ggml_backend_sched_set_tensor_backend(sched, x, m.layer_backends[0]);
    ggml_backend_sched_set_tensor_backend(sched, y, m.layer_backends[size_t(m.n_dev - 1)]);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    // The input has no memory until the graph is allocated, so the ids can be written only now.
    ggml_backend_tensor_set(tids, ids.data(), 0, ids.size() * 4);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    std::vector<float> got(size_t(V * n));
    ggml_backend_tensor_get(y, got.data(), 0, got.size() * 4);
    // The result was copied to `got` first, since y lives in the scheduler's buffers and goes with
    // them.
    ggml_backend_sched_free(sched);
    ggml_free(ctx);

    const std::vector<double>& emb = kit.find_tensor("token_embd.weight")->values;
    const std::vector<double>& out = kit.find_tensor("output.weight")->values;
    for (int64_t t = 0; t < n; ++t) {
        for (int64_t v = 0; v < V; ++v) {
            double want = 0;
            // ggml keeps dimension 0 contiguous, so row v of the head starts at v * E and the
            // embedding of id 17 at 17 * E. The result is laid out the same way, with token t
            // starting at t * V.
            for (int64_t e = 0; e < E; ++e) want += out[size_t(v * E + e)] * emb[size_t(ids[size_t(t)] * E + e)];
            // One F32 product over E terms: ~E * 6e-8 of the magnitude at worst.
            ASSERT_NEAR(got[size_t(t * V + v)], want, 1e-5 * (1 + std::fabs(want))) << "token " << t << " row " << v;
        }
    }
}

// Looks the kit's tensor up by the ggml name and compares raw bytes, so there is no tolerance and
// the type does not matter. Reading through the backend call makes it work for device and host
// tensors alike.
void expect_tensor_holds(ggml_tensor* t, const GgufKit& kit) {
    ASSERT_NE(t, nullptr);
    const GgufTensor* k = kit.find_tensor(ggml_get_name(t));
    ASSERT_NE(k, nullptr) << ggml_get_name(t);
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    EXPECT_EQ(bytes, k->bytes) << ggml_get_name(t);
}

// A vision attachment as attaching leaves it: a bias tensor per layer in a context per
// device, allocated there, and a share of the encoder (stood in for by a share of
// `encoder_owner`).
void attach_vision(dsv4_model& m, const std::shared_ptr<int>& encoder_owner) {
    vxg_dsv4::owner<vxg_dsv4::dsv41_vision_attachment> v(new vxg_dsv4::dsv41_vision_attachment);
    // The aliasing constructor shares ownership of `encoder_owner` while pointing at null: the
    // share count behaves as with a real encoder, but nothing may dereference it.
    v->encoder = std::shared_ptr<vxg_dsv41_vision::encoder>(encoder_owner, nullptr);
    for (int l = 0; l < m.n_layer; ++l) {
        const int d = m.layers[size_t(l)].device;
        // Contexts are made on first use, so a device without layers keeps a null context and is
        // skipped by the allocation loop below.
        if (!v->contexts[size_t(d)]) {
            ggml_init_params p{ggml_tensor_overhead() * size_t(m.n_layer + 4) + 4096, nullptr, true};
            v->contexts[size_t(d)] = ggml_init(p);
        }
        // Pushed in layer order, because the graph builder indexes `router_bias` by layer. The two
        // rows are the choices its per-token image mask selects from.
        v->router_bias.push_back(ggml_new_tensor_2d(v->contexts[size_t(d)], GGML_TYPE_F32, m.n_expert, 2));
    }
    // Allocation waits until every tensor exists, since it places all the tensors of a context at
    // once.
    for (int d = 0; d < m.n_dev; ++d)
        if (v->contexts[size_t(d)])
            v->buffers[size_t(d)] = ggml_backend_alloc_ctx_tensors(v->contexts[size_t(d)], m.backends[size_t(d)]);
    m.vision = std::move(v);
}

// A record over two fake GPUs as a load leaves it, with a vision attachment.
void two_fake_gpus_case() {
    // Both fakes must be registered before `ggml_backend_dev_by_name` can find them below.
    FakeGpuDevice& a = FakeGpuDevice::create({"CUDA", "CUDA0", "Fake A"});
    FakeGpuDevice& b = FakeGpuDevice::create({"CUDA", "CUDA1", "Fake B"});
    a.register_in_ggml();
    b.register_in_ggml();
    const Dsv4KitConfig c = dsv4_tiny_config(false);
    const GgufKit kit = make_dsv4_kit(c);
    Dsv4RecordBuilder builder(c, 1024);
    EXPECT_TRUE(builder.open_backends({ggml_backend_dev_by_name("CUDA0"), ggml_backend_dev_by_name("CUDA1")}));
    EXPECT_TRUE(builder.create_weights(kit));
    EXPECT_TRUE(builder.upload_weights(kit));
    dsv4_model& m = builder.model();
    EXPECT_EQ(m.n_dev, 2);
    // The two devices plus the auxiliary CPU backend.
    EXPECT_EQ(m.n_backends, 3);
    // Three layers over two devices: 0 and 1 on the first, 2 on the second.
    EXPECT_EQ(m.layers[1].device, 0);
    EXPECT_EQ(m.layers[2].device, 1);
    EXPECT_GT(a.live_bytes(), 0u);
    EXPECT_GT(b.live_bytes(), 0u);
    expect_head_of_embeddings(m, kit);
    EXPECT_GE(a.computes() + b.computes(), 2);
    // Baselines taken after the weights are up, so that the growth checked below can come only
    // from the attachment.
    const size_t weights_a = a.live_bytes(), weights_b = b.live_bytes();
    auto encoder = std::make_shared<int>(0);
    std::weak_ptr<int> encoder_alive = encoder;
    attach_vision(m, encoder);
    // Drops the local share, leaving the attachment as the sole owner. The weak pointer then tells
    // whether freeing the model destroyed the attachment.
    encoder.reset();
    EXPECT_GT(a.live_bytes(), weights_a);
    EXPECT_GT(b.live_bytes(), weights_b);
    EXPECT_FALSE(encoder_alive.expired());
    // `release` ends the builder's ownership, so the record is freed once, here. Live bytes must
    // then be exactly zero: weights and bias tensors both gone.
    VXGgml_Dsv4Free(builder.release());
    EXPECT_EQ(a.live_bytes(), 0u);
    EXPECT_EQ(b.live_bytes(), 0u);
    EXPECT_TRUE(encoder_alive.expired());
}

// Fake GPUs first: the cases below make backends in this process, and a fork needs a
// process without them.
TEST(Dsv4Model, RecordOverTwoFakeGpusComputesLikeTheReferenceAndGivesBackAllDeviceMemory) {
    EXPECT_EQ(run_in_child([] {
                  two_fake_gpus_case();
                  return child_result();
              }),
              0);
}

// There is nothing to assert: the case passes if the call returns.
TEST(Dsv4Model, FreeIgnoresANullHandle) { VXGgml_Dsv4Free(nullptr); }

// Each stage of a load, then the teardown: the sanitizer build finds what it leaves.
TEST(Dsv4Model, EveryLoadStageTearsDownClean) {
    ggml_backend_dev_t dev = dsv4_test_device();
    ASSERT_NE(dev, nullptr) << backend_label();
    // Declared outside the loops so that the shard files outlast every record that maps them.
    TempDir dir;
    for (bool v41 : {false, true}) {
        const Dsv4KitConfig c = dsv4_tiny_config(v41);
        const GgufKit kit = make_dsv4_kit(c);
        const std::vector<std::string> shards = write_gguf_shards(kit, dir.path(), v41 ? "v41" : "v4", 2);
        ASSERT_EQ(shards.size(), 2u);
        // Stages add up: 0 is a bare record, 3 has backends, weights and mappings, and 6 repeats 5
        // with the fused operators on.
        for (int stages = 0; stages <= 6; ++stages) {
            SCOPED_TRACE(std::string(v41 ? "V4.1" : "V4") + ", stages " + std::to_string(stages));
            vxg_dsv4::dsv4_load_options options;
            options.fused_ops = stages == 6;
            Dsv4RecordBuilder builder(c, 512, options);
            bool ok = true;
            // Each step is skipped once an earlier one has failed, and the single assertion after
            // the last step reports it. At stage 0 nothing runs and `ok` stays true.
            if (stages >= 1) ok = ok && builder.open_backends({dev}, 2);
            // The set names layer 1 as the one with host experts, which is why the mapping check
            // below looks at that layer.
            if (stages >= 2) ok = ok && builder.create_weights(kit, {1});
            if (stages >= 3) ok = ok && builder.map_shards(shards);
            if (stages >= 4) ok = ok && builder.upload_weights(kit);
            if (stages >= 5) {
                builder.start_engram_pool(3);
                builder.start_engram_warmer();
            }
            ASSERT_TRUE(ok);
            dsv4_model& m = builder.model();
            if (stages >= 4) {
                // Device tensors hold the kit's bytes; host experts are served from the mapping.
                expect_tensor_holds(m.layers[0].attn_q_b, kit);
                ggml_tensor* host = m.layers[1].ffn_up_exps;
                ASSERT_NE(host, nullptr);
                bool in_a_mapping = false;
                // The tensor may be in either shard. It counts only if its buffer is that shard's
                // and its whole byte range, not just its start, lies inside the mapping.
                for (size_t i = 0; i < m.shard_maps.size(); ++i) {
                    const char* base = static_cast<const char*>(m.shard_maps[i]);
                    const char* data = static_cast<const char*>(host->data);
                    in_a_mapping = in_a_mapping || (host->buffer == m.shard_map_bufs[i] && data >= base &&
                                                    data + ggml_nbytes(host) <= base + m.shard_map_bytes[i]);
                }
                EXPECT_TRUE(in_a_mapping);
                expect_tensor_holds(host, kit);
                // Gate, up and down experts of layer 1, the only host layer, each as large as this
                // one.
                EXPECT_EQ(m.host_mapped_bytes, 3 * ggml_nbytes(host));
                expect_head_of_embeddings(m, kit);
            }
            if (stages == 6) {
                ASSERT_NE(m.rope_tab_raw[0], nullptr);
                ASSERT_NE(m.cache_buf[0], nullptr);
                // Filled with ones so that a read which wrote nothing would fail the zero check.
                std::vector<float> zeros(size_t(ggml_nelements(m.rope_tab_comp[0])), 1.0f);
                ggml_backend_tensor_get(m.rope_tab_comp[0], zeros.data(), 0, ggml_nbytes(m.rope_tab_comp[0]));
                for (float z : zeros) ASSERT_EQ(z, 0.0f);
            } else {
                EXPECT_EQ(m.rope_tab_raw[0], nullptr);
            }
            if (stages >= 5) {
                // Atomic because pool threads may add at the same time. Indices 0 to 39 sum to 40
                // * 39 / 2 = 780, so a skipped or repeated index would normally show.
                std::atomic<int> sum{0};
                m.engram_pool->run(40, [&](size_t i) { sum += int(i); });
                EXPECT_EQ(sum.load(), 780);
            }
            VXGgml_Dsv4Free(builder.release());
        }
    }
}

TEST(Dsv4Model, CompressedRowCapacitiesAlwaysGainABlockAboveTheQuotient) {
    struct Case {
        int32_t n_ctx;
        bool v41;
        int64_t fine, coarse;
    };
    // The rows follow n_ctx / 4 and n_ctx / 128 for V4, n_ctx / 2 and n_ctx for V4.1, each raised
    // to the next multiple of 256 strictly above the quotient. For V4, 1000 / 4 = 250 gives 256,
    // while 16384 / 4 = 4096, already a multiple, gives 4352.
    const Case cases[] = {
        {16384, false, 4352, 256}, {16384, true, 8448, 16640},   {1024, false, 512, 256}, {1000, false, 256, 256},
        {4095, false, 1024, 256},  {131072, false, 33024, 1280}, {512, true, 512, 768},   {511, true, 256, 512},
        {1, false, 256, 256},      {1, true, 256, 256},
    };
    for (const Case& c : cases) {
        dsv4_model m;
        m.n_ctx = c.n_ctx;
        m.is_v41 = c.v41;
        vxg_dsv4::set_comp_row_capacities(m);
        EXPECT_EQ(m.fine_comp_rows, c.fine) << c.n_ctx << (c.v41 ? " V4.1" : " V4");
        EXPECT_EQ(m.coarse_comp_rows, c.coarse) << c.n_ctx << (c.v41 ? " V4.1" : " V4");
    }
}

}  // namespace
}  // namespace vxg_test
