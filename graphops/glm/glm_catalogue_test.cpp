/*
 * Writes small generated model files, loads them on the CPU through the real index and placement
 * steps, and inspects the result without computing a graph. The good loads are checked through the
 * loader's pending reads, which show the file bytes each created tensor will take, so a cut is
 * verified by its place in the file as well as by its shape. The bad loads change one tensor of a
 * complete file and compare both the recorded last error and the captured stderr text. The fixture
 * keeps the model, index and loader of the latest load, and a further load replaces them.
 */
#include "glm/glm_catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "glm/glm_load.h"
#include "graphops/control.h"
#include "runtime/core/last_error.h"
#include "testing/capture_output.h"
#include "testing/glm_kit.h"
#include "testing/temp_dir.h"

namespace vxg_glm {
namespace {

using vxg_test::GlmKit;
using vxg_test::GlmKitSpec;
using Member = ggml_tensor* glm_layer_rank::*;

// Loads a kit on the CPU through the weight catalogue; ranks beyond one share the host.
class GlmCatalogue : public ::testing::Test {
protected:
    // The shard variable is cleared so that a value from the surrounding environment cannot change
    // which tensors are cut; the oversubscribe setting goes with running several ranks on one
    // host.
    void SetUp() override {
        setenv("VX_CPU_MOE_THREADS", "2", 1);
        setenv("VX_GLM_TP_OVERSUBSCRIBE", "1", 1);
        unsetenv("VX_GLM_TP_SHARD");
    }
    // Also cleans up after a test that stopped at a failed ASSERT before its own unsetenv.
    void TearDown() override {
        unsetenv("VX_GLM_TP_OVERSUBSCRIBE");
        unsetenv("VX_GLM_TP_SHARD");
    }

    // Runs the index step and then the placement step, and returns the result of the latter; a
    // refused index gives false as well. The texts end up in err_ and log_. The model and loader
    // survive a failed placement, so a test can go on calling the catalogue with them.
    bool load(const GlmKit& kit, int tp, bool spec = false) {
        const std::string path = dir_.file("m.gguf");
        EXPECT_TRUE(kit.write(path));
        // Runs between writing and loading, for damage that the file writer itself cannot produce.
        if (patch_) patch_(path);
        vxg::clear_last_error();
        load_args a;
        // The arguments borrow the string's buffer, so path has to live until both load steps are
        // done.
        a.path = path.c_str();
        a.backend = "CPU";
        a.tp = tp;
        a.spec = spec;
        state_ = load_state{};
        // The loader was built on the old model, so it goes before model_ is replaced.
        loader_.reset();
        bool ok = false;
        log_ = vxg_test::capture_output(stderr, [&] {
            model_ = glm_load_index(a, state_);
            if (model_ == nullptr) return;
            loader_ = std::make_unique<weight_loader>(*model_, state_.index);
            ok = glm_place_weights(*model_, a, state_, *loader_);
        });
        // No recorded error becomes an empty string, which is what the tables below expect for
        // failures of the global tensors.
        const char* e = VXGgml_GetLastError();
        err_ = e != nullptr ? e : "";
        return ok;
    }

    // Finds the planned read of a tensor by pointer identity and gives null when there is none.
    // The result points into the loader's list, so it must not be kept across another load.
    const pending_weight* pending_of(const ggml_tensor* t) const {
        for (const pending_weight& w : loader_->pending()) {
            if (w.tensor == t) return &w;
        }
        return nullptr;
    }

    vxg_test::TempDir dir_;
    load_state state_;
    std::unique_ptr<glm_model> model_;
    // Declared after model_ and so destroyed before it, which suits an object built on a reference
    // to the model.
    std::unique_ptr<weight_loader> loader_;
    std::string log_, err_;
    std::function<void(const std::string&)> patch_;  // applied to the written file
};

// The file bytes a created tensor reads, as [begin, end) spans.
std::vector<std::pair<int64_t, int64_t>> spans_of(const pending_weight& w) {
    std::vector<std::pair<int64_t, int64_t>> s;
    // A stride of 0 marks one contiguous run of size bytes.
    if (w.stride == 0) {
        s.emplace_back(w.offset, w.offset + w.size);
        return s;
    }
    // size counts the bytes kept, without the gaps. With size 256, strip 64 and stride 128 there
    // are 4 strips, starting 0, 128, 256 and 384 bytes after offset.
    for (int64_t k = 0; k < w.size / w.strip; ++k)
        s.emplace_back(w.offset + k * w.stride, w.offset + k * w.stride + w.strip);
    return s;
}

// One expectation about a layer tensor. The pointer to member lets the same row be read from every
// rank.
struct Cut {
    const char* suffix;
    Member member;
    int dim;       // the dimension the ranks divide; -1: whole on every rank
    int64_t unit;  // elements of one head (or one expert row) along it
    bool experts;  // divided by expert rows, else by heads
};

// Every rank's tensors have the shares the host computes, and their file bytes tile the
// whole tensor exactly once.
void expect_rank_tiling(const glm_model& m, const tensor_index& index,
                        const std::function<const pending_weight*(const ggml_tensor*)>& pending, int il,
                        const std::vector<Cut>& cuts, const std::vector<std::vector<int64_t>>& head_shares,
                        const std::vector<int64_t>& row_shares) {
    const int R = m.n_rank;
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.suffix);
        const std::string name = "blk." + std::to_string(il) + "." + c.suffix;
        const tensor_source& src = index.at(name);
        // Ordered by start, so the spans of all ranks can be walked in file order. Two spans with
        // the same start collapse into one entry, and the sum of extents in at catches that case.
        std::map<int64_t, int64_t> covered;
        int64_t at = 0;
        for (int r = 0; r < R; ++r) {
            const ggml_tensor* t = m.layers[size_t(il)].ranks[r].*c.member;
            ASSERT_NE(t, nullptr) << "rank " << r;
            const pending_weight* w = pending(t);
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(w->file, src.shard);
            for (int d = 0; d < 4; ++d) {
                int64_t want = src.ne[d];
                // The expected extent is the unit times the rank's share: a query matrix with 48
                // rows per head and 3 heads on the rank needs 144. The head shares are the same
                // for every tensor, so the outer vector has a single entry.
                if (d == c.dim) want = c.unit * (c.experts ? row_shares[size_t(r)] : head_shares[0][size_t(r)]);
                EXPECT_EQ(t->ne[d], want) << "rank " << r << " dim " << d;
            }
            // A whole tensor is read in full by each rank. Those reads cover the same bytes, so
            // they are compared with the source directly and kept out of the tiling.
            if (c.dim < 0) {
                EXPECT_EQ(w->offset, int64_t(src.offset));
                EXPECT_EQ(w->size, int64_t(src.nbytes));
                continue;
            }
            for (const auto& [b, e] : spans_of(*w)) covered[b] = e;
            at += t->ne[c.dim];
        }
        if (c.dim < 0) continue;
        EXPECT_EQ(at, src.ne[c.dim]);
        int64_t end = int64_t(src.offset);
        for (const auto& [b, e] : covered) {
            // A start beyond end means bytes that no rank reads, a start before it means bytes
            // read twice; both break the equality.
            EXPECT_EQ(b, end) << "a gap or an overlap";
            end = e;
        }
        // Catches a shortfall after the last span, which the walk itself cannot see.
        EXPECT_EQ(end, int64_t(src.offset + src.nbytes));
    }
}

// The expected split of expert rows, worked out independently of the loader. Each rank gets the
// quotient, and the remainder goes out one row at a time from a rank that moves with the layer: 32
// rows on 3 ranks give 11, 11, 10 in layer 0 and 10, 11, 11 in layer 1.
std::vector<int64_t> rotated_rows(int n_ff_exp, int R, int il) {
    std::vector<int64_t> s(size_t(R), n_ff_exp / R);
    for (int j = 0; j < R; ++j) {
        // Adding R before the second remainder is needed because j - il can be negative, and C++
        // then gives a negative remainder: for j = 0, il = 1, R = 3 it is -1, which becomes 2.
        if (((j - il) % R + R) % R < n_ff_exp % R) ++s[size_t(j)];
    }
    return s;
}

TEST_F(GlmCatalogue, RanksHoldTheirHeadsAndExpertRows) {
    struct Row {
        const char* what;
        bool glm5next;
        int n_head, tp;
        const char* shard;  // VX_GLM_TP_SHARD, null: unset
    };
    // Six heads divide evenly by 2 and by 3, so the head shares are simple quotients. The expert
    // rows do not divide by 3, so that row also covers the rotated remainder.
    const Row rows[] = {
        {"glm-dsa tp 1", false, 6, 1, nullptr},
        {"glm-dsa tp 2", false, 6, 2, nullptr},
        {"glm-dsa tp 3", false, 6, 3, nullptr},
        {"glm5next tp 2", true, 2, 2, nullptr},
        {"heads whole under shard mode 2", false, 6, 2, "2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.shard != nullptr) setenv("VX_GLM_TP_SHARD", row.shard, 1);
        GlmKitSpec spec;
        spec.glm5next = row.glm5next;
        spec.complete = true;
        spec.n_head = row.n_head;
        spec.n_expert_shared = 1;
        ASSERT_TRUE(load(GlmKit(spec), row.tp)) << err_ << log_;
        unsetenv("VX_GLM_TP_SHARD");
        const glm_model& m = *model_;
        const glm_hparams& hp = m.hparams;
        const int R = std::max(row.tp, 1);
        // Heads are divided only with two or more ranks and the default shard mode. The one row
        // that sets the variable uses mode 2, which keeps them whole, so a new row with another
        // mode needs this line changed.
        const bool heads = R >= 2 && row.shard == nullptr;
        std::vector<int64_t> head_share(size_t(R), heads ? row.n_head / R : 0);
        // With whole heads this share is not used for any extent, because cut_or_whole then gives
        // -1 for every head tensor.
        if (!heads) head_share[0] = row.n_head;
        auto cut_or_whole = [&](int dim) { return R >= 2 && heads ? dim : -1; };
        for (int il = 0; il < hp.n_layer; ++il) {
            SCOPED_TRACE(il);
            const glm_layer& l = m.layers[size_t(il)];
            // Both norms exist in every layer kind and are whole on every rank.
            std::vector<Cut> cuts = {{"attn_norm.weight", &glm_layer_rank::attn_norm, -1, 1, false},
                                     {"ffn_norm.weight", &glm_layer_rank::ffn_norm, -1, 1, false}};
            if (l.is_kda) {
                const int64_t d = hp.kda_head_dim;
                // Most of these tensors have d entries per head. ssm_a and ssm_beta have one per
                // head, hence their unit of 1, and ssm_f_a stays whole because it produces the
                // inner rank and not the heads.
                cuts.insert(cuts.end(),
                            {{"attn_q.weight", &glm_layer_rank::kda_q, cut_or_whole(1), d, false},
                             {"attn_output.weight", &glm_layer_rank::kda_output, cut_or_whole(0), d, false},
                             {"ssm_conv1d_v.weight", &glm_layer_rank::ssm_conv1d_v, cut_or_whole(2), d, false},
                             {"ssm_f_b.weight", &glm_layer_rank::ssm_f_b, cut_or_whole(1), d, false},
                             {"ssm_dt.bias", &glm_layer_rank::ssm_dt_b, cut_or_whole(0), d, false},
                             {"ssm_a", &glm_layer_rank::ssm_a, cut_or_whole(0), 1, false},
                             {"ssm_beta.weight", &glm_layer_rank::ssm_beta, cut_or_whole(1), 1, false},
                             {"ssm_f_a.weight", &glm_layer_rank::ssm_f_a, -1, 1, false},
                             {"ssm_norm.weight", &glm_layer_rank::ssm_norm, -1, 1, false},
                             {"hc_attn_fn.weight", &glm_layer_rank::hc_attn_fn, -1, 1, false}});
                // A layer has one attention kind, and the fields of the other must stay null.
                EXPECT_EQ(l.ranks[0].attn_q_b, nullptr);
            } else {
                // The query matrix packs head_k rows per head, while the key and value tensors
                // have a plane per head and count in units of 1.
                cuts.insert(cuts.end(),
                            {{"attn_q_b.weight", &glm_layer_rank::attn_q_b, cut_or_whole(1), hp.head_k, false},
                             {"attn_k_b.weight", &glm_layer_rank::attn_k_b, cut_or_whole(2), 1, false},
                             {"attn_v_b.weight", &glm_layer_rank::attn_v_b, cut_or_whole(2), 1, false},
                             {"attn_output.weight", &glm_layer_rank::attn_output, cut_or_whole(0), hp.head_v, false},
                             {"attn_kv_a_mqa.weight", &glm_layer_rank::attn_kv_a_mqa, -1, 1, false},
                             {"indexer.proj.weight", &glm_layer_rank::indexer_proj, -1, 1, false}});
                EXPECT_EQ(l.ranks[0].kda_q, nullptr);
            }
            if (l.is_moe) {
                // Depends on the number of ranks and not on heads, since shard mode 2 divides the
                // expert rows while the heads stay whole.
                const int rows_dim = R >= 2 ? 1 : -1;
                // The rows are dimension 1 of the gate and up tensors but dimension 0 of the down
                // tensor, whose cut is therefore many short strips.
                cuts.insert(cuts.end(),
                            {{"ffn_gate_exps.weight", &glm_layer_rank::ffn_gate_exps, rows_dim, 1, true},
                             {"ffn_up_exps.weight", &glm_layer_rank::ffn_up_exps, rows_dim, 1, true},
                             {"ffn_down_exps.weight", &glm_layer_rank::ffn_down_exps, R >= 2 ? 0 : -1, 1, true},
                             {"ffn_down_shexp.weight", &glm_layer_rank::ffn_down_shexp, -1, 1, false}});
            } else {
                cuts.push_back({"ffn_gate.weight", &glm_layer_rank::ffn_gate, -1, 1, false});
            }
            expect_rank_tiling(
                m, state_.index, [&](const ggml_tensor* t) { return pending_of(t); }, il, cuts, {head_share},
                rotated_rows(hp.n_ff_exp, R, il));
        }
        EXPECT_NE(m.tok_embd, nullptr);
        EXPECT_EQ(m.tok_embd_rank[0], m.tok_embd);
        // No per-rank embedding copies are made here, not even for the glm5next row with two
        // ranks: they need at least as many GPUs as ranks.
        EXPECT_EQ(m.tok_embd_rank[1], nullptr);
        EXPECT_EQ(std::string(ggml_get_name(m.output)), "output.weight");
    }
}

// The tied head must be a tensor of its own, not the embedding pointer, yet read from the same
// file offset.
TEST_F(GlmCatalogue, AFileWithoutAnLmHeadTiesItToTheEmbedding) {
    GlmKitSpec spec;
    spec.complete = true;
    GlmKit kit(spec);
    kit.gguf().drop_tensor("output.weight");
    ASSERT_TRUE(load(kit, 0)) << err_;
    ASSERT_NE(model_->output, nullptr);
    EXPECT_NE(model_->output, model_->tok_embd);
    EXPECT_EQ(std::string(ggml_get_name(model_->output)), "token_embd.weight");
    EXPECT_EQ(pending_of(model_->output)->offset, pending_of(model_->tok_embd)->offset);
}

TEST_F(GlmCatalogue, MissingMistypedOrMisshapenTensorsRefuseTheLayer) {
    // One way to spoil a complete kit, with the error and the log line it must lead to. An empty
    // error marks a global tensor, whose failure is printed but not recorded as a load refusal.
    struct Row {
        const char* what;
        bool glm5next;
        std::function<void(GlmKit&)> damage;
        const char* error;  // the last error
        const char* line;   // in the log
    };
    auto reshape = [](const char* name, std::initializer_list<int64_t> ne) {
        // Copied into a vector because the returned function outlives the initializer list and its
        // backing array.
        std::vector<int64_t> v(ne);
        return [name, v](GlmKit& k) {
            // The kit takes a braced list, whose length is fixed where it is written, so each rank
            // count needs its own call. The default case reads three extents, so shapes here have
            // one to three.
            switch (v.size()) {
                case 1:
                    k.gguf().reshape_tensor(name, {v[0]});
                    break;
                case 2:
                    k.gguf().reshape_tensor(name, {v[0], v[1]});
                    break;
                default:
                    k.gguf().reshape_tensor(name, {v[0], v[1], v[2]});
                    break;
            }
        };
    };
    auto retype = [](const char* name, ggml_type type) {
        // The ASSERT reports a failed retype but leaves only this function; the load that follows
        // still runs.
        return [name, type](GlmKit& k) { ASSERT_TRUE(k.gguf().retype_tensor(name, type)) << name; };
    };
    // glm-dsa: 2 heads, head_k 48 (rope 16), head_v 32, ranks 32/32, 64 wide, 4 experts of 32 rows,
    // dense FFN 64, indexer 2 x 32; glm5next: four streams (24 mixes), KDA heads of 16, kpool 2.
    const Row rows[] = {
        // Matrices without a CPU product reach a null kernel; vectors that are not F32
        // abort in ggml's element-wise and hyper-connection operators.
        {"integer matrix", false, retype("blk.1.attn_q_b.weight", GGML_TYPE_I8), "[glm] layer 1 rank 0 is incomplete",
         "[glm] blk.1.attn_q_b.weight has type i8, which CPU cannot multiply\n"},
        {"int32 experts", false, retype("blk.2.ffn_down_exps.weight", GGML_TYPE_I32),
         "[glm] layer 2 rank 0 is incomplete", "[glm] blk.2.ffn_down_exps.weight has type i32, which CPU cannot multiply\n"},
        {"double router", false, retype("blk.1.ffn_gate_inp.weight", GGML_TYPE_F64), "[glm] layer 1 rank 0 is incomplete",
         "[glm] blk.1.ffn_gate_inp.weight has type f64, which CPU cannot multiply\n"},
        {"half-precision norm", false, retype("blk.0.attn_norm.weight", GGML_TYPE_F16),
         "[glm] layer 0 rank 0 is incomplete", "[glm] blk.0.attn_norm.weight has type f16 but the graph needs F32\n"},
        {"half-precision bias", false, retype("blk.1.exp_probs_b.bias", GGML_TYPE_F16),
         "[glm] layer 1 rank 0 is incomplete", "[glm] blk.1.exp_probs_b.bias has type f16 but the graph needs F32\n"},
        {"quantised norm", false, retype("blk.0.indexer.k_norm.weight", GGML_TYPE_Q8_0),
         "[glm] layer 0 rank 0 is incomplete", "[glm] blk.0.indexer.k_norm.weight has type q8_0 but the graph needs F32\n"},
        {"half-precision stream gains", true, retype("blk.1.hc_attn_scale.weight", GGML_TYPE_F16),
         "[glm] layer 1 rank 0 is incomplete", "[glm] blk.1.hc_attn_scale.weight has type f16 but the graph needs F32\n"},
        {"bf16 convolution", true, retype("blk.0.ssm_conv1d_q.weight", GGML_TYPE_BF16),
         "[glm] layer 0 rank 0 is incomplete", "[glm] blk.0.ssm_conv1d_q.weight has type bf16 but the graph needs F32\n"},
        {"integer embedding", false, retype("token_embd.weight", GGML_TYPE_I16), "",
         "[glm] token_embd.weight has type i16, which CPU cannot multiply\n"},
        {"half-precision output norm", false, retype("output_norm.weight", GGML_TYPE_F16), "",
         "[glm] output_norm.weight has type f16 but the graph needs F32\n"},
        // Shapes the graph's products, repeats and reshapes assert on.
        {"dense FFN width", false, reshape("blk.0.ffn_down.weight", {32, 64}), "[glm] layer 0 rank 0 is incomplete",
         "[glm] blk.0.ffn_down.weight has shape [32, 64, 1, 1] but the hyper-parameters need [64, 64, 1, 1]\n"},
        {"latent norm width", false, reshape("blk.2.attn_q_a_norm.weight", {16}), "[glm] layer 2 rank 0 is incomplete",
         "[glm] blk.2.attn_q_a_norm.weight has shape [16, 1, 1, 1] but the hyper-parameters need [32, 1, 1, 1]\n"},
        {"indexer key width", false, reshape("blk.0.indexer.attn_k.weight", {64, 16}),
         "[glm] layer 0 rank 0 is incomplete",
         "[glm] blk.0.indexer.attn_k.weight has shape [64, 16, 1, 1] but the hyper-parameters need [64, 32, 1, 1]\n"},
        {"router experts", false, reshape("blk.1.ffn_gate_inp.weight", {64, 3}), "[glm] layer 1 rank 0 is incomplete",
         "[glm] blk.1.ffn_gate_inp.weight has shape [64, 3, 1, 1] but the hyper-parameters need [64, 4, 1, 1]\n"},
        {"stream mixes", true, reshape("blk.1.hc_ffn_base.weight", {20}), "[glm] layer 1 rank 0 is incomplete",
         "[glm] blk.1.hc_ffn_base.weight has shape [20, 1, 1, 1] but the hyper-parameters need [24, 1, 1, 1]\n"},
        {"pool positions", true, reshape("blk.1.indexer_compressor_ape.weight", {32, 3}),
         "[glm] layer 1 rank 0 is incomplete",
         "[glm] blk.1.indexer_compressor_ape.weight has shape [32, 3, 1, 1] but the hyper-parameters need [32, 2, 1, 1]\n"},
        {"kda decay rank", true, reshape("blk.2.ssm_f_b.weight", {8, 32}), "[glm] layer 2 rank 0 is incomplete",
         "[glm] blk.2.ssm_f_b.weight has shape [8, 32, 1, 1] but the hyper-parameters need [16, 32, 1, 1]\n"},
        {"output norm width", false, reshape("output_norm.weight", {63}), "",
         "[glm] output_norm.weight has shape [63, 1, 1, 1] but the hyper-parameters need [64, 1, 1, 1]\n"},
        {"no kv projection", false, [](GlmKit& k) { k.gguf().drop_tensor("blk.1.attn_kv_a_mqa.weight"); },
         "[glm] layer 1 rank 0 is incomplete", "[glm] missing tensor: blk.1.attn_kv_a_mqa.weight\n"},
        {"q_b rows", false, reshape("blk.0.attn_q_b.weight", {32, 95}), "[glm] layer 0 rank 0 is incomplete",
         "[glm] blk.0.attn_q_b.weight has shape [32, 95, 1, 1] but the hyper-parameters need [32, 96, 1, 1]\n"},
        {"kv projection without the rope", false, reshape("blk.2.attn_kv_a_mqa.weight", {64, 32}),
         "[glm] layer 2 rank 0 is incomplete",
         "[glm] blk.2.attn_kv_a_mqa.weight has shape [64, 32, 1, 1] but the hyper-parameters need [64, 48, 1, 1]\n"},
        {"k_b planes", false, reshape("blk.1.attn_k_b.weight", {32, 32, 3}), "[glm] layer 1 rank 0 is incomplete",
         "[glm] blk.1.attn_k_b.weight has shape [32, 32, 3, 1] but the hyper-parameters need [32, 32, 2, 1]\n"},
        {"v_b planes", false, reshape("blk.1.attn_v_b.weight", {32, 32}), "[glm] layer 1 rank 0 is incomplete",
         "[glm] blk.1.attn_v_b.weight has shape [32, 32, 1, 1] but the hyper-parameters need [32, 32, 2, 1]\n"},
        {"output columns", false, reshape("blk.0.attn_output.weight", {48, 64}), "[glm] layer 0 rank 0 is incomplete",
         "[glm] blk.0.attn_output.weight has shape [48, 64, 1, 1] but the hyper-parameters need [64, 64, 1, 1]\n"},
        {"expert count", false, reshape("blk.1.ffn_up_exps.weight", {64, 32, 3}), "[glm] layer 1 rank 0 is incomplete",
         "[glm] blk.1.ffn_up_exps.weight has shape [64, 32, 3, 1] but the hyper-parameters need [64, 32, 4, 1]\n"},
        {"expert rows", false, reshape("blk.2.ffn_down_exps.weight", {16, 64, 4}), "[glm] layer 2 rank 0 is incomplete",
         "[glm] blk.2.ffn_down_exps.weight has shape [16, 64, 4, 1] but the hyper-parameters need [32, 64, 4, 1]\n"},
        {"kda heads", true, reshape("blk.0.attn_q.weight", {64, 16}), "[glm] layer 0 rank 0 is incomplete",
         "[glm] blk.0.attn_q.weight has shape [64, 16, 1, 1] but the hyper-parameters need [64, 32, 1, 1]\n"},
        {"kda decay heads", true, reshape("blk.2.ssm_a", {3}), "[glm] layer 2 rank 0 is incomplete",
         "[glm] blk.2.ssm_a has shape [3, 1, 1, 1] but the hyper-parameters need [2, 1, 1, 1]\n"},
        {"kda conv channels", true, reshape("blk.0.ssm_conv1d_k.weight", {4, 1, 16}),
         "[glm] layer 0 rank 0 is incomplete",
         "[glm] blk.0.ssm_conv1d_k.weight has shape [4, 1, 16, 1] but the hyper-parameters need [4, 1, 32, 1]\n"},
        {"embedding width", false, reshape("token_embd.weight", {63, 50}), "",
         "[glm] token_embd.weight has shape [63, 50, 1, 1] but the hyper-parameters need [64, 50, 1, 1]\n"},
        {"head rows", false, reshape("output.weight", {64, 49}), "",
         "[glm] output.weight has shape [64, 49, 1, 1] but the hyper-parameters need [64, 50, 1, 1]\n"},
        {"no output norm", false, [](GlmKit& k) { k.gguf().drop_tensor("output_norm.weight"); }, "",
         "[glm] missing tensor: output_norm.weight\n"},
    };
    // Each row damages a fresh kit, so one row's change cannot cause the next row's failure.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        GlmKitSpec spec;
        spec.glm5next = row.glm5next;
        spec.complete = true;
        GlmKit kit(spec);
        row.damage(kit);
        // Loaded without ranks, so every layer error names rank 0. Some expectations come from
        // another tensor of the file: the 16 needed of ssm_f_b is the inner extent of ssm_f_a.
        // Others are computed, as the 24 stream mixes are (2 + 4) * 4.
        EXPECT_FALSE(load(kit, 0));
        EXPECT_EQ(err_, row.error);
        // Searched for within the log and not compared whole, since a load may print other lines
        // too.
        EXPECT_NE(log_.find(row.line), std::string::npos) << log_;
    }
}

// ggml's writer cannot write an empty extent, so the file is patched; as the last tensor
// of the file it still passes ggml's reader. The width of the dense FFN is the file's own.
TEST_F(GlmCatalogue, EmptyExtentsRefuseTheLayer) {
    // ne0 to ne2 are the tensor's ordinary extents, and dim is the one set to 0 in the written
    // file.
    struct Row {
        const char* name;
        int64_t ne0, ne1, ne2;
        int dim;
        const char* error;
        const char* line;
    };
    // The gate's dimension 1 is a wildcard in the catalogue, so nothing but the empty-extent check
    // can refuse it. The expert count of the second row would also fail the shape comparison, but
    // the empty check speaks first.
    const Row rows[] = {
        {"blk.0.ffn_gate.weight", 64, 64, 1, 1, "[glm] layer 0 rank 0 is incomplete",
         "[glm] blk.0.ffn_gate.weight has shape [64, 0, 1, 1], with an empty dimension\n"},
        {"blk.2.ffn_up_exps.weight", 64, 32, 4, 2, "[glm] layer 2 rank 0 is incomplete",
         "[glm] blk.2.ffn_up_exps.weight has shape [64, 32, 0, 1], with an empty dimension\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GlmKitSpec spec;
        spec.complete = true;
        GlmKit kit(spec);
        // Read before the drop, after which the kit no longer has the tensor to ask.
        const ggml_type type = kit.gguf().find_tensor(row.name)->type;
        kit.gguf().drop_tensor(row.name);
        // Adding it again puts it at the end of the file, so no other tensor's data follows the
        // one whose extent is about to vanish.
        kit.gguf().add_tensor(row.name, type, {row.ne0, row.ne1, row.ne2});
        // The function refers to this iteration's row, so it must not be left in place for a later
        // load.
        patch_ = [&](const std::string& path) { ASSERT_TRUE(vxg_test::set_tensor_dim_in_file(path, row.name, row.dim, 0)); };
        EXPECT_FALSE(load(kit, 0));
        patch_ = nullptr;
        EXPECT_EQ(err_, row.error);
        EXPECT_NE(log_.find(row.line), std::string::npos) << log_;
    }
}

// The damaged projection is needed whole by both ranks, so each of them must refuse the layer
// under its own number.
TEST_F(GlmCatalogue, ALaterRankMissingATensorIsNamed) {
    GlmKitSpec spec;
    spec.complete = true;
    GlmKit kit(spec);
    kit.gguf().drop_tensor("blk.1.attn_kv_a_mqa.weight");
    EXPECT_FALSE(load(kit, 2));
    // The catalogue returns at the first incomplete rank, so an ordinary load does not get as far
    // as rank 1 of this layer.
    EXPECT_EQ(err_, "[glm] layer 1 rank 0 is incomplete");
    // Rank 1 alone, as the loop reaches it after rank 0.
    vxg::clear_last_error();
    // Starts as true so that the false expected below must come from the call.
    bool ok = true;
    vxg_test::capture_output(stderr, [&] { ok = load_layer_rank(*model_, *loader_, 1, 1); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), "[glm] layer 1 rank 1 is incomplete");
}

// Two loads of the same spec: one without the projection, which must succeed with drafting turned
// off, and one intact, which must keep the block. The kit has three trunk layers, so the block is
// layer 3.
TEST_F(GlmCatalogue, ANextnBlockWithoutItsProjectionIsDropped) {
    GlmKitSpec spec;
    spec.complete = true;
    spec.n_nextn = 1;
    GlmKit kit(spec);
    kit.gguf().drop_tensor("blk.3.nextn.eh_proj.weight");
    // The tallies see a projection by its name; the catalogue finds no weight.
    kit.gguf().add_tensor("blk.3.nextn.eh_proj.bias", GGML_TYPE_F32, {64});
    ASSERT_TRUE(load(kit, 0, true)) << err_ << log_;
    EXPECT_FALSE(model_->has_mtp);
    EXPECT_EQ(model_->mtp_layer, -1);
    // The entry stays in the layer list although the block is dropped, so the size still counts it
    // and code must look at has_mtp instead.
    EXPECT_EQ(model_->layers.size(), 4u);
    // Created before the wiring was judged incomplete, and left in place afterwards.
    EXPECT_NE(model_->layers[3].ranks[0].nextn_enorm, nullptr);
    EXPECT_NE(log_.find("[glm] the NextN/MTP block is missing its wiring; serving standard decode\n"),
              std::string::npos);

    // The control: without it the first half would also pass if the block were dropped from every
    // file.
    GlmKit whole(spec);
    ASSERT_TRUE(load(whole, 0, true)) << err_ << log_;
    EXPECT_TRUE(model_->has_mtp);
    EXPECT_NE(model_->layers[3].ranks[0].nextn_eh_proj, nullptr);
    EXPECT_NE(model_->layers[3].ranks[0].nextn_shared_head_head, nullptr);
}

}  // namespace
}  // namespace vxg_glm
