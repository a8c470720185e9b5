/*
 * Runs weight creation against small GGUF files written by the test kit, and checks which tensors
 * are made, in which context, and how a damaged file is refused. Each case builds a kit,
 * optionally mutates it, opens it through Placed and then creates the weights through create_all,
 * which captures the printed lines and the last error. The mutations are applied before the file
 * is written, so the directory under test comes from reading a real file. V4.1 cases add the
 * topology check, which reports by exception and runs after creation.
 */
#include "deepseek/dsv4_weights.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deepseek/dsv4_dspark_scan.h"
#include "deepseek/dsv4_gguf_open.h"
#include "deepseek/dsv4_metadata.h"
#include "deepseek/engram_metadata.h"
#include "graphops/control.h"
#include "runtime/core/last_error.h"
#include "testing/capture_output.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_record_builder.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_dsv4 {
namespace {

using vxg_test::Dsv4KitConfig;
using vxg_test::GgufKit;
using vxg_test::TempDir;

// A placed model record over the kit's file: backends, empty weight and cache contexts,
// the tensor directory and, for V4.1, the Engram record; every layer on device 0.
struct Placed {
    // Declared first and so destroyed last: the directory holding the files outlives the builder
    // and its model record.
    TempDir dir;
    std::unique_ptr<vxg_test::Dsv4RecordBuilder> builder;
    shard_files shards;
    tensor_directory tensors;

    // Prepares what creation expects to find: backends, contexts, then the directory, then the
    // V4.1 or drafter metadata. It returns false at the first step that fails, so a test asserts
    // on it before looking at creation.
    bool open(const Dsv4KitConfig& c, const GgufKit& kit, const GgufKit* drafter = nullptr) {
        const std::string path = dir.file("model.gguf");
        if (!kit.write(path)) return false;
        builder = std::make_unique<vxg_test::Dsv4RecordBuilder>(c, 64);
        if (!builder->open_backends({vxg_test::dsv4_test_device()})) return false;
        dsv4_model& m = builder->model();
        // The inclusive bound adds one context beyond the devices, the auxiliary index where host
        // experts and a host Engram table are placed.
        for (int i = 0; i <= m.n_dev; ++i) {
            // Room for 4096 tensor descriptions, with no_alloc set so that creating a weight
            // reserves no memory for its data.
            ggml_init_params p{ggml_tensor_overhead() * 4096, nullptr, true};
            m.weight_ctx[size_t(i)] = ggml_init(p);
            m.cache_ctx[size_t(i)] = ggml_init(p);
        }
        shards = {path};
        placement_bytes bytes;
        std::string refusal;
        if (!dsv4_read_tensor_directory(shards, m.n_layer, m.is_v41, tensors, bytes, refusal)) return false;
        if (m.is_v41) {
            gguf_file f(path.c_str());
            // Gives the Engram loader the extents of a tensor from the directory, or nullopt when
            // the name is absent.
            auto dims = [&](const std::string& name) -> std::optional<std::array<int64_t, 4>> {
                const auto it = tensors.find(name);
                if (it == tensors.end()) return std::nullopt;
                return std::array<int64_t, 4>{it->second.ne[0], it->second.ne[1], it->second.ne[2], it->second.ne[3]};
            };
            dsv4_apply_v41_topology(m, vxg_dsv41::load_engram_gguf(f.gguf(), dims));
        }
        if (drafter) {
            const std::string dpath = dir.file("drafter.gguf");
            uint64_t drafter_bytes = 0;
            // The scan receives the shard list and directory already filled from the model file,
            // because drafter weights are later created from that same directory.
            if (!drafter->write(dpath) || !dsv4_scan_dspark(m, dpath.c_str(), shards, tensors, &drafter_bytes))
                return false;
            m.dspark_device = m.n_dev - 1;
            m.dspark_first_layer = m.n_layer;
            // Stage records follow the transformer layers, so the list needs n_layer +
            // dspark_n_stage entries; layer creation leaves this larger size alone.
            m.layers.resize(size_t(m.n_layer + m.dspark_n_stage));
        }
        return true;
    }
    dsv4_model& model() { return builder->model(); }
};

// Keeps the two reporting channels apart: err is everything printed to standard error, last_error
// the text a library caller would fetch. A missing global reaches the first and not the second.
struct Outcome {
    bool ok = false;
    std::string err;
    std::string last_error;
};

// Follows the loading order of globals, layers, then drafter, stopping at the first failure, so
// the captured text belongs to the stage that refused. The last error is cleared beforehand to
// keep a previous row's refusal out of this result.
Outcome create_all(Placed& p) {
    Outcome o;
    vxg::clear_last_error();
    o.err = vxg_test::capture_output(stderr, [&] {
        dsv4_model& m = p.model();
        o.ok = dsv4_create_global_weights(m, p.tensors) && dsv4_create_layer_weights(m, p.tensors, p.shards) &&
               (!m.has_dspark || dsv4_create_drafter_weights(m, p.tensors));
    });
    o.last_error = VXGgml_GetLastError();
    return o;
}

// Three layers cover the V4 choices: layer 0 is hashed with no compression, layer 1 has ratio 4
// and layer 2 has ratio 128.
TEST(Dsv4Weights, CreatesEachLayerTheTensorsItsRatioAndRoutingSelect) {
    Dsv4KitConfig c = vxg_test::dsv4_tiny_config(false);  // ratios 0, 4, 128; one hashed layer
    Placed p;
    ASSERT_TRUE(p.open(c, vxg_test::make_dsv4_kit(c)));
    // Must be set before creation, which reads the flag to choose the context for the routed
    // experts.
    p.model().layers[1].host_experts = true;
    const Outcome o = create_all(p);
    ASSERT_TRUE(o.ok) << o.err;
    // Silence is part of the check: requesting a tensor the layer should not have would print a
    // missing-tensor line even if the load still succeeded.
    EXPECT_EQ(o.err, "");
    const dsv4_model& m = p.model();
    const dsv4_layer& l0 = m.layers[0];
    const dsv4_layer& l1 = m.layers[1];
    const dsv4_layer& l2 = m.layers[2];
    // Ratio 0 selects neither compressor nor indexer.
    EXPECT_FALSE(l0.attn_compressor_kv || l0.indexer_proj);
    EXPECT_TRUE(l0.ffn_gate_tid2eid && !l0.exp_probs_b);
    EXPECT_TRUE(l1.attn_compressor_ape && l1.indexer_compressor_norm && l1.exp_probs_b && !l1.ffn_gate_tid2eid);
    // Ratio 128 selects the attention compressor but not the indexer, which needs ratio 4.
    EXPECT_TRUE(l2.attn_compressor_kv && !l2.indexer_proj && !l2.indexer_compressor_kv);
    // Host-expert routed tensors live in the auxiliary CPU context, the rest on the device.
    EXPECT_EQ(ggml_get_tensor(m.weight_ctx[size_t(m.n_dev)], "blk.1.ffn_up_exps.weight"), l1.ffn_up_exps);
    EXPECT_EQ(ggml_get_tensor(m.weight_ctx[0], "blk.1.ffn_up_exps.weight"), nullptr);
    EXPECT_EQ(ggml_get_tensor(m.weight_ctx[0], "blk.2.ffn_up_exps.weight"), l2.ffn_up_exps);
    // The description must repeat the directory entry's type and all four extents.
    const tensor_source& src = p.tensors.at("blk.1.attn_q_b.weight");
    EXPECT_EQ(l1.attn_q_b->type, ggml_type(src.type));
    for (int d = 0; d < 4; ++d) EXPECT_EQ(l1.attn_q_b->ne[d], src.ne[d]);
}

// Each row damages one thing in an otherwise valid file. Dropped layer tensors end in the
// "incomplete" refusal, and so does a wrong width such as {Q, HK + 1}, where every tensor is
// present and just the shape check fails. A token table of {U + 1, V} passes both of those checks
// and gets its own message.
TEST(Dsv4Weights, RefusesALayerItsGraphCannotRun) {
    const Dsv4KitConfig c = vxg_test::dsv4_tiny_config(false);
    const int64_t Q = c.q_lora_rank, HK = c.n_head * c.head_dim, U = c.n_expert_used, V = c.n_vocab;
    const struct {
        const char* what;
        std::function<void(GgufKit&)> mutate;
        std::string refusal;  // empty: a missing global, reported by its line only
        std::string line;
    } rows[] = {
        {"essential", [](GgufKit& k) { k.drop_tensor("blk.0.attn_kv.weight"); }, "[dsv4] layer 0 incomplete", ""},
        {"norm", [](GgufKit& k) { k.drop_tensor("blk.1.attn_q_a_norm.weight"); }, "[dsv4] layer 1 incomplete",
         "[dsv4] missing tensor: blk.1.attn_q_a_norm.weight\n"},
        {"hyper-connection", [](GgufKit& k) { k.drop_tensor("blk.2.hc_ffn_base.weight"); },
         "[dsv4] layer 2 incomplete", ""},
        {"shared expert", [](GgufKit& k) { k.drop_tensor("blk.0.ffn_up_shexp.weight"); },
         "[dsv4] layer 0 incomplete", ""},
        {"router bias", [](GgufKit& k) { k.drop_tensor("blk.1.exp_probs_b.bias"); }, "[dsv4] layer 1 incomplete", ""},
        {"token table", [](GgufKit& k) { k.drop_tensor("blk.0.ffn_gate_tid2eid.weight"); },
         "[dsv4] layer 0 incomplete", ""},
        {"indexer compressor", [](GgufKit& k) { k.drop_tensor("blk.1.indexer_compressor_ape.weight"); },
         "[dsv4] layer 1 incomplete", ""},
        {"compressor gate", [](GgufKit& k) { k.drop_tensor("blk.2.attn_compressor_gate.weight"); },
         "[dsv4] layer 2 incomplete", ""},
        {"routed expert", [](GgufKit& k) { k.drop_tensor("blk.2.ffn_down_exps.weight"); },
         "[dsv4] layer 2 incomplete", ""},
        {"query up shape", [=](GgufKit& k) { k.reshape_tensor("blk.1.attn_q_b.weight", {Q, HK + 1}); },
         "[dsv4] layer 1 incomplete", ""},
        {"token table shape", [=](GgufKit& k) { k.reshape_tensor("blk.0.ffn_gate_tid2eid.weight", {U + 1, V}); },
         "[dsv4] layer 0 token-to-expert table is invalid", ""},
        {"global", [](GgufKit& k) { k.drop_tensor("output_hc_scale.weight"); }, "",
         "[dsv4] missing tensor: output_hc_scale.weight\n"},
    };
    // A fresh kit and a fresh record for each row keep one mutation from reaching the next.
    for (const auto& r : rows) {
        GgufKit kit = vxg_test::make_dsv4_kit(c);
        r.mutate(kit);
        Placed p;
        ASSERT_TRUE(p.open(c, kit)) << r.what;
        const Outcome o = create_all(p);
        EXPECT_FALSE(o.ok) << r.what;
        // For the missing global the expected text is empty, which pins down that this failure
        // sets no last error.
        EXPECT_EQ(o.last_error, r.refusal) << r.what;
        // The refusal is printed with a newline but stored without one, so the newline is added
        // for the search.
        if (!r.refusal.empty()) EXPECT_NE(o.err.find(r.refusal + "\n"), std::string::npos) << r.what << o.err;
        if (!r.line.empty()) EXPECT_NE(o.err.find(r.line), std::string::npos) << r.what << o.err;
    }
}

// Accepted rows vary the names and shapes a drafter file may use; refused rows separate a bad
// stage from a bad head by message. The model file stays intact throughout, so a failure comes
// from the drafter's tensors.
TEST(Dsv4Weights, DrafterStagesAndHeadsFollowTheirNamesAndShapes) {
    const Dsv4KitConfig c = vxg_test::dsv4_tiny_config(false);
    const int64_t E = c.n_embd, H = c.n_head, K = c.head_dim, G = c.n_out_group, O = c.o_lora_rank;
    // The tensor is copied before the drop, because the pointer from find_tensor refers to an
    // entry that is about to be removed. All four extents are carried over, so only the name
    // changes.
    auto rename = [](GgufKit& k, const std::string& from, const std::string& to) {
        const vxg_test::GgufTensor t = *k.find_tensor(from);
        k.drop_tensor(from);
        k.add_tensor(to, t.type, {t.ne[0], t.ne[1], t.ne[2], t.ne[3]});
    };
    const struct {
        const char* what;
        // In the conf_proj row both head names exist in the file, and the name of the created
        // tensor shows which one was chosen. The 3-D row splits the {H * K / G, G * O} output
        // matrix into {H * K / G, O, G}, the second form the shape check accepts.
        std::function<void(GgufKit&)> mutate;
        std::string refusal;  // empty: accepted
        const char* conf_name;
    } rows[] = {
        {"as written", [](GgufKit&) {}, "", "mtp.0.confidence_head.proj.weight"},
        {"3-D output down", [=](GgufKit& k) { k.reshape_tensor("mtp.0.attn_output_a.weight", {H * K / G, O, G}); },
         "", "mtp.0.confidence_head.proj.weight"},
        {"fallback stage names",
         [&](GgufKit& k) { rename(k, "mtp.0.attn_kv.weight", "dspark.0.attn_kv.weight"); }, "",
         "mtp.0.confidence_head.proj.weight"},
        {"conf_proj preferred",
         [&](GgufKit& k) {
             rename(k, "mtp.0.confidence_head.proj.weight", "dspark.conf_proj.weight");
             k.add_tensor("dspark.confidence_head.weight", GGML_TYPE_F32, {E + c.dspark_markov_rank});
         },
         "", "dspark.conf_proj.weight"},
        {"stage shape", [=](GgufKit& k) { k.reshape_tensor("mtp.0.attn_kv.weight", {E, K + 1}); },
         "[dsv4] DSpark stage 0 has missing/incompatible tensor dimensions", nullptr},
        {"stage tensor", [](GgufKit& k) { k.drop_tensor("mtp.0.exp_probs_b.bias"); },
         "[dsv4] DSpark stage 0 has missing/incompatible tensor dimensions", nullptr},
        {"head", [](GgufKit& k) { k.drop_tensor("mtp.0.markov_head.markov_w2.weight"); },
         "[dsv4] DSpark heads are incomplete", nullptr},
        {"head shape", [=](GgufKit& k) { k.reshape_tensor("mtp.0.main_norm.weight", {E + 1}); },
         "[dsv4] DSpark heads are incomplete", nullptr},
    };
    for (const auto& r : rows) {
        GgufKit drafter = vxg_test::make_dspark_kit(c);
        r.mutate(drafter);
        Placed p;
        ASSERT_TRUE(p.open(c, vxg_test::make_dsv4_kit(c), &drafter)) << r.what;
        const Outcome o = create_all(p);
        EXPECT_EQ(o.ok, r.refusal.empty()) << r.what << o.err;
        EXPECT_EQ(o.last_error, r.refusal) << r.what;
        // A refused row has no expected head name and no summary line, so the remaining checks
        // apply to accepted files.
        if (!o.ok) continue;
        EXPECT_STREQ(ggml_get_name(p.model().dspark_conf), r.conf_name) << r.what;
        // The summary line must carry the stage count, block size, rank, target layers and noise
        // token of the tiny configuration.
        EXPECT_NE(o.err.find("[dsv4] DSpark drafter on device 0: 1 stage(s), block_size=4, markov_rank=8, "
                             "target_layers=[0..2], noise_token=63\n"),
                  std::string::npos)
            << o.err;
    }
}

// Each mismatch here passes weight creation and is caught by the topology check alone. Creation
// requires of a V4.1 layer's optional tensors just that an indexer query comes with its
// projection, and it does not compare Engram shapes.
TEST(Dsv4Weights, V41TopologyMatchesTheTensors) {
    const Dsv4KitConfig c = vxg_test::dsv4_tiny_config(true);  // ratios 1, 2, 2, 0; sources 0 and 1
    const struct {
        const char* what;
        std::function<void(GgufKit&)> mutate;
        std::string error;  // empty: accepted
    } rows[] = {
        {"as written", [](GgufKit&) {}, ""},
        {"gate of a ratio-2 source", [](GgufKit& k) { k.drop_tensor("blk.1.attn_compressor_gate.weight"); },
         "V4.1 cache-sharing metadata does not match checkpoint tensors"},
        {"a compressor beside the list",
         [&](GgufKit& k) { k.add_tensor("blk.2.attn_compressor_kv.weight", GGML_TYPE_F32, {c.n_embd, c.head_dim}); },
         "V4.1 cache-sharing metadata does not match checkpoint tensors"},
        {"Engram key shape", [&](GgufKit& k) { k.reshape_tensor("blk.1.engram_k.weight", {c.n_embd, c.n_hc + 1}); },
         "V4.1 Engram tensor dimensions do not match embedded metadata"},
    };
    for (const auto& r : rows) {
        GgufKit kit = vxg_test::make_dsv4_kit(c);
        r.mutate(kit);
        Placed p;
        ASSERT_TRUE(p.open(c, kit)) << r.what;
        // Creation must succeed for the damaged rows too: a dropped gate leaves a null field and a
        // printed line, not a refusal.
        ASSERT_TRUE(create_all(p).ok) << r.what;
        std::string error;
        // The check returns nothing and signals a mismatch by throwing, so an empty string stands
        // for acceptance.
        try {
            dsv4_check_v41_topology(p.model());
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, r.error) << r.what;
        if (!r.error.empty()) continue;
        const auto& L = p.model().layers;
        // Layers 0 and 1 are their own sources, layer 2 shares layer 1's compressor, and layer 3,
        // with ratio 0, has none and holds -1.
        EXPECT_EQ((std::vector<int>{L[0].comp_source, L[1].comp_source, L[2].comp_source, L[3].comp_source}),
                  (std::vector<int>{0, 1, 1, -1}));
        // Layer 1 carries the Engram tensors and gets index 0; its neighbours hold -1.
        EXPECT_EQ((std::vector<int>{L[0].engram_index, L[1].engram_index, L[2].engram_index}),
                  (std::vector<int>{-1, 0, -1}));
        // A host table: the table on the auxiliary index, its projections on the device.
        EXPECT_EQ(ggml_get_tensor(p.model().weight_ctx[size_t(p.model().n_dev)], "blk.1.engram_embd.weight"),
                  L[1].engram_embd);
    }
}

}  // namespace
}  // namespace vxg_dsv4
