/*
 * Turns a Dsv4KitConfig into in-memory GGUF descriptions of a tiny model, its drafter and its
 * vision companion, and writes such a description to disk. The three make functions start a
 * GgufKit from different seeds, set the keys first, then add tensors whose shapes come from the
 * same configuration fields, so keys and shapes agree. Model and drafter tensors pass through
 * Writer, which settles the storage type; the vision kit picks its own. Bucket sizes and token
 * strings come from shared helpers, so metadata, table rows and the fingerprint follow one source.
 * write_gguf_shards takes a finished kit and leaves it unchanged.
 */
#include "testing/dsv4_kit.h"

#include <cstdio>
#include <stdexcept>

namespace vxg_test {
namespace {

// Names whose tensors stay F32 (or I32) whatever matrix type is asked for: vectors,
// hash routing, positional biases, the selected-row tables and the hyper-connections.
bool keeps_f32(const std::string& name) {
    // A plain substring search, so the place in the name does not matter: "hc_" covers both
    // "blk.0.hc_attn_fn.weight" and "output_hc_fn.weight". A new matrix that must stay F32 needs a
    // matching part here or a call to vec. "engram_wkv" matches none of the parts and follows the
    // requested type.
    for (const char* part : {"tid2eid", "_ape.", "engram_k.", "engram_q.", "engram_embd.", "hc_", "_norm.", "sinks"})
        if (name.find(part) != std::string::npos) return true;
    return false;
}

// Settles the storage type of the tensors it adds. It holds references only, so the kit and the
// configuration must outlive it; both callers keep it as a local next to the kit it fills.
class Writer {
public:
    Writer(GgufKit& kit, const Dsv4KitConfig& c) : kit_(kit), c_(c) {}

    void matrix(const std::string& name, std::initializer_list<int64_t> ne, double scale = 0.3) {
        ggml_type t = GGML_TYPE_F32;
        const int64_t ne0 = *ne.begin();
        // Block-quantized types need rows that are a whole number of blocks. With Q8_0, whose
        // blocks hold 32 values, a row of 64 is quantized, while the drafter's Markov matrices
        // with rows of 8 quietly stay F32. F16 and BF16 have blocks of one value, so there only
        // the name and the dimension count decide.
        if (ne.size() >= 2 && !keeps_f32(name) && ne0 % ggml_blck_size(c_.matrix_type) == 0) t = c_.matrix_type;
        kit_.add_tensor(name, t, ne, scale);
    }
    // Ignores the requested matrix type whatever the number of dimensions: two-dimensional tables
    // such as the Engram embedding come through here to stay F32.
    void vec(const std::string& name, std::initializer_list<int64_t> ne, double scale = 0.5) {
        kit_.add_tensor(name, GGML_TYPE_F32, ne, scale);
    }

private:
    GgufKit& kit_;
    const Dsv4KitConfig& c_;
};

std::string blk(int l, const char* suffix) { return "blk." + std::to_string(l) + "." + suffix; }

bool contains(const std::vector<int32_t>& v, int x) {
    for (int32_t y : v)
        if (y == x) return true;
    return false;
}

// A stage's attention, hyper-connection and feed-forward tensors (shared by the layers of
// the model and the drafter stages).
void common_layer(Writer& w, const Dsv4KitConfig& c, const std::string& p, int n_expert) {
    // The fields are int; copying them to int64_t makes the products below 64-bit. p must already
    // end in a dot, since names are appended to it directly.
    const int64_t E = c.n_embd, H = c.n_head, K = c.head_dim, Q = c.q_lora_rank, G = c.n_out_group, O = c.o_lora_rank,
                  C = c.n_hc, F = c.n_ff_exp, S = c.n_expert_shared, X = n_expert;
    w.vec(p + "attn_norm.weight", {E});
    w.vec(p + "attn_sinks.weight", {H});
    w.matrix(p + "attn_q_a.weight", {E, Q});
    w.vec(p + "attn_q_a_norm.weight", {Q});
    w.matrix(p + "attn_q_b.weight", {Q, H * K});
    w.matrix(p + "attn_kv.weight", {E, K});
    w.vec(p + "attn_kv_a_norm.weight", {K});
    // The H * K wide head output is cut into G groups, so H * K has to be divisible by G. With 2
    // heads of 32, 2 groups and rank 16 the shape is {64 / 2, 2 * 16} = {32, 32}.
    w.matrix(p + "attn_output_a.weight", {H * K / G, G * O});
    w.matrix(p + "attn_output_b.weight", {G * O, E});
    for (const char* site : {"attn", "ffn"}) {
        // For 32 channels and 4 connections this is {128, 24}: 32 * 4 in, 4 * 6 out. It goes
        // through matrix but its name keeps it F32, and its scale is a sixth of the default 0.3.
        w.matrix(p + "hc_" + site + "_fn.weight", {E * C, C * (C + 2)}, 0.05);
        w.vec(p + "hc_" + site + "_base.weight", {C * (C + 2)});
        w.vec(p + "hc_" + site + "_scale.weight", {3});
    }
    w.vec(p + "ffn_norm.weight", {E});
    w.matrix(p + "ffn_gate_inp.weight", {E, X});
    // The expert index is the last axis, so one expert's matrix is a contiguous plane. The down
    // tensor swaps the first two axes, because it maps F back to E.
    w.matrix(p + "ffn_gate_exps.weight", {E, F, X});
    w.matrix(p + "ffn_up_exps.weight", {E, F, X});
    w.matrix(p + "ffn_down_exps.weight", {F, E, X});
    w.matrix(p + "ffn_gate_shexp.weight", {E, F * S});
    w.matrix(p + "ffn_up_shexp.weight", {E, F * S});
    w.matrix(p + "ffn_down_shexp.weight", {F * S, E});
}

// Sets the keys shared by both architectures; only the prefix and the architecture string differ.
// The clamp and rope scaling keys are optional and depend on the configuration.
void hyper_parameters(GgufKit& kit, const Dsv4KitConfig& c) {
    const std::string a = dsv4_key_prefix(c);
    kit.set_str("general.architecture", c.v41 ? "deepseek41" : "deepseek4");
    kit.set_u32(a + "block_count", uint32_t(c.n_layer));
    kit.set_u32(a + "embedding_length", uint32_t(c.n_embd));
    kit.set_u32(a + "attention.head_count", uint32_t(c.n_head));
    kit.set_u32(a + "attention.key_length", uint32_t(c.head_dim));
    kit.set_u32(a + "rope.dimension_count", uint32_t(c.n_rot));
    kit.set_u32(a + "attention.q_lora_rank", uint32_t(c.q_lora_rank));
    kit.set_u32(a + "attention.output_group_count", uint32_t(c.n_out_group));
    kit.set_u32(a + "attention.output_lora_rank", uint32_t(c.o_lora_rank));
    kit.set_u32(a + "attention.sliding_window", uint32_t(c.sliding_window));
    kit.set_f32(a + "attention.layer_norm_rms_epsilon", c.rms_eps);
    kit.set_u32(a + "expert_count", uint32_t(c.n_expert));
    kit.set_u32(a + "expert_used_count", uint32_t(c.n_expert_used));
    kit.set_u32(a + "expert_shared_count", uint32_t(c.n_expert_shared));
    kit.set_u32(a + "expert_feed_forward_length", uint32_t(c.n_ff_exp));
    kit.set_f32(a + "expert_weights_scale", c.expert_weights_scale);
    kit.set_bool(a + "expert_weights_norm", c.expert_weights_norm);
    kit.set_u32(a + "hash_layer_count", uint32_t(c.n_hash_layer));
    kit.set_u32(a + "attention.indexer.head_count", uint32_t(c.indexer_n_head));
    kit.set_u32(a + "attention.indexer.key_length", uint32_t(c.indexer_head_dim));
    kit.set_u32(a + "attention.indexer.top_k", uint32_t(c.indexer_top_k));
    kit.set_arr_i32(a + "attention.compress_ratios", c.compress_ratios);
    kit.set_f32(a + "attention.compress_rope_freq_base", c.compress_rope_freq_base);
    kit.set_u32(a + "hyper_connection.count", uint32_t(c.n_hc));
    kit.set_u32(a + "hyper_connection.sinkhorn_iterations", uint32_t(c.hc_sinkhorn_iters));
    kit.set_f32(a + "hyper_connection.epsilon", c.hc_eps);
    // An empty list leaves the key out instead of writing an empty array, so a kit can stand for a
    // model that has no such key.
    if (!c.swiglu_clamp_exp.empty()) kit.set_arr_f32(a + "swiglu_clamp_exp", c.swiglu_clamp_exp);
    if (!c.swiglu_clamp_shexp.empty()) kit.set_arr_f32(a + "swiglu_clamp_shexp", c.swiglu_clamp_shexp);
    kit.set_f32(a + "rope.freq_base", c.rope_freq_base);
    // With the default factor 0 none of the four scaling keys exists and n_ctx_orig has no effect.
    // A configuration that sets a factor should set n_ctx_orig too, since its default of 0 would
    // be written as it is.
    if (c.rope_scaling_factor > 0) {
        kit.set_f32(a + "rope.scaling.factor", c.rope_scaling_factor);
        kit.set_u32(a + "rope.scaling.original_context_length", uint32_t(c.n_ctx_orig));
        kit.set_f32(a + "rope.scaling.yarn_beta_fast", 32.0f);
        kit.set_f32(a + "rope.scaling.yarn_beta_slow", 1.0f);
    }
}

// The per-layer data are flat arrays joined in the order of engram_layers: n multipliers, then (n
// - 1) * H primes and as many offsets for a layer. A slice is therefore found by the position in
// that list, not by the layer number.
void engram_metadata(GgufKit& kit, const Dsv4KitConfig& c, const std::vector<std::string>& tokens) {
    const int n = c.engram_max_ngram, H = c.engram_head_count;
    kit.set_arr_str("tokenizer.ggml.tokens", tokens);
    kit.set_u32("deepseek41.engram.pad_id", uint32_t(c.engram_pad_id));
    kit.set_u32("deepseek41.engram.max_ngram_size", uint32_t(n));
    kit.set_u32("deepseek41.engram.head_count", uint32_t(H));
    kit.set_u32("deepseek41.engram.key_length", uint32_t(c.engram_key_length));
    std::vector<uint32_t> ids;
    std::vector<uint64_t> multipliers, offsets;
    std::vector<uint32_t> primes;
    for (size_t i = 0; i < c.engram_layers.size(); ++i) {
        ids.push_back(uint32_t(c.engram_layers[i]));
        // Doubling and adding one makes the multipliers odd. The first listed layer gets 2000007,
        // 2015845 and 2031683 for k = 0, 1, 2.
        for (int k = 0; k < n; ++k) multipliers.push_back(uint64_t(2 * (1000003 * (i + 1) + 7919 * k)) + 1);
        // Offsets restart at 0 for a new layer because a layer has its own table. Primes 5, 7, 11,
        // 13 give offsets 0, 5, 12, 23 and a table of 36 rows, the sum that make_dsv4_kit uses for
        // engram_embd.
        uint64_t s = 0;
        for (uint32_t p : dsv4_kit_engram_primes(c, int(i))) {
            primes.push_back(p);
            offsets.push_back(s);
            s += p;
        }
    }
    kit.set_arr_u32("deepseek41.engram.layer_ids", ids);
    kit.set_arr_u64("deepseek41.engram.multipliers", multipliers);
    kit.set_arr_u32("deepseek41.engram.primes", primes);
    kit.set_arr_u64("deepseek41.engram.offsets", offsets);
    std::vector<uint32_t> map(tokens.size());
    // With 64 tokens and 48 compressed ids, tokens 48 to 63 share ids 0 to 15 with the first
    // sixteen. engram_n_compressed must not be 0, and ids at or above the vocabulary size would
    // never occur.
    for (size_t t = 0; t < map.size(); ++t) map[t] = uint32_t(t % size_t(c.engram_n_compressed));
    kit.set_arr_u32("deepseek41.engram.token_map", map);
}

}  // namespace

// V4 is the plain set of defaults. V4.1 replaces the layer count and the lists that depend on it
// together, because the ratios need an entry per layer and the other lists hold layer numbers.
Dsv4KitConfig dsv4_tiny_config(bool v41) {
    Dsv4KitConfig c;
    c.v41 = v41;
    if (v41) {
        c.n_layer = 4;
        // Layers 0 and 1 are sources, layer 2 compresses but owns no compressor tensors, and layer
        // 3 has ratio 0, so four layers cover the different cases.
        c.compress_ratios = {1, 2, 2, 0};
        c.cache_source_layers = {0, 1};
        c.indexer_source_layers = {0, 1};
        c.engram_layers = {1};
        c.dspark_target_layers = {0, 3};
    }
    return c;
}

std::string dsv4_key_prefix(const Dsv4KitConfig& c) { return c.v41 ? "deepseek41." : "deepseek4."; }

// Depends on n_vocab alone, so a model kit and a vision kit made from the same configuration agree
// on the tokenizer fingerprint.
std::vector<std::string> dsv4_kit_tokens(const Dsv4KitConfig& c) {
    std::vector<std::string> out;
    for (int t = 0; t < c.n_vocab; ++t) out.push_back("tok" + std::to_string(t));
    return out;
}

uint64_t tokenizer_fingerprint(const std::vector<std::string>& tokens) {
    uint64_t h = 14695981039346656037ull;
    // FNV-1a order: XOR the byte in, then multiply, with the product wrapping modulo 2^64.
    // Swapping the two steps would give a different hash.
    auto feed = [&h](unsigned char b) { h = (h ^ b) * 1099511628211ull; };
    for (const std::string& t : tokens) {
        const uint64_t len = t.size();
        // The length goes in lowest byte first by shifting, so the result does not depend on the
        // host's byte order. It marks where a token starts: without it {"ab", "c"} and {"a", "bc"}
        // would feed the same bytes.
        for (int i = 0; i < 8; ++i) feed(static_cast<unsigned char>(len >> (8 * i)));
        for (unsigned char b : t) feed(b);
    }
    return h;
}

// layer_index is the position in engram_layers, not the model's layer number. Metadata and tensor
// creation both pass that position; mixing the two would make the offsets disagree with the
// table's rows.
std::vector<uint32_t> dsv4_kit_engram_primes(const Dsv4KitConfig& c, int layer_index) {
    static const uint32_t kPrimes[] = {5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61};
    std::vector<uint32_t> out;
    const int count = (c.engram_max_ngram - 1) * c.engram_head_count;
    // The list is read from a start shifted by the layer index and wraps after 16 entries. With
    // four buckets, index 0 gives 5, 7, 11, 13 and index 1 gives 7, 11, 13, 17; beyond 16 buckets
    // sizes repeat within a layer.
    for (int j = 0; j < count; ++j) out.push_back(kPrimes[(j + layer_index) % 16]);
    return out;
}

GgufKit make_dsv4_kit(const Dsv4KitConfig& c) {
    // Checked before anything is built, since the layer loop indexes the ratios by layer. A longer
    // list is accepted, and its extra entries still go into the metadata key.
    if (int(c.compress_ratios.size()) < c.n_layer) throw std::invalid_argument("kit: one compression ratio per layer");
    GgufKit kit(c.seed);
    hyper_parameters(kit, c);
    const std::vector<std::string> tokens = dsv4_kit_tokens(c);
    if (c.v41) {
        engram_metadata(kit, c, tokens);
        kit.set_u32("deepseek41.block_count", uint32_t(c.n_layer));
    }

    Writer w(kit, c);
    const int64_t E = c.n_embd, K = c.head_dim, Q = c.q_lora_rank, C = c.n_hc, V = c.n_vocab, ID = c.indexer_head_dim,
                  IH = c.indexer_n_head;
    w.matrix("token_embd.weight", {E, V});
    w.vec("output_norm.weight", {E});
    w.matrix("output.weight", {E, V});
    // Only V4 has output hyper-connection tensors; a V4.1 kit goes from the shared blocks straight
    // to the output norm and matrix.
    if (!c.v41) {
        w.matrix("output_hc_fn.weight", {E * C, C}, 0.05);
        w.vec("output_hc_base.weight", {C});
        w.vec("output_hc_scale.weight", {1});
    }
    for (int l = 0; l < c.n_layer; ++l) {
        const int r = c.compress_ratios[size_t(l)];
        common_layer(w, c, "blk." + std::to_string(l) + ".", c.n_expert);
        // The first n_hash_layer layers route by a token table and have no router bias; the later
        // ones have the bias and no table.
        if (l < c.n_hash_layer) {
            std::vector<double> ids(size_t(c.n_expert_used * V));
            // Row t holds the experts of token t. With 2 of 4 experts used, token 0 gets 0 and 1,
            // token 1 gets 3 and 0, token 2 gets 2 and 3. Entries of a row are consecutive modulo
            // n_expert, so they are distinct as long as n_expert_used does not exceed it.
            for (size_t i = 0; i < ids.size(); ++i)
                ids[i] = double((i / size_t(c.n_expert_used) + i) % size_t(c.n_expert));
            kit.add_tensor_values(blk(l, "ffn_gate_tid2eid.weight"), GGML_TYPE_I32, {c.n_expert_used, V}, ids);
        } else {
            w.vec(blk(l, "exp_probs_b.bias"), {c.n_expert});
        }
        if (!c.v41) {
            if (r != 0) {
                // Ratio 4 doubles the compressor's width, but the norm below stays K wide. The
                // positional table has one row per compressed position: {64, 4} for ratio 4 and
                // {32, 128} for ratio 128.
                const int64_t width = r == 4 ? 2 * K : K;
                w.matrix(blk(l, "attn_compressor_kv.weight"), {E, width});
                w.matrix(blk(l, "attn_compressor_gate.weight"), {E, width});
                w.vec(blk(l, "attn_compressor_ape.weight"), {width, r});
                w.vec(blk(l, "attn_compressor_norm.weight"), {K});
            }
            // Of the V4 ratios only 4 gets an indexer, with its own compressor of the same doubled
            // form.
            if (r == 4) {
                w.matrix(blk(l, "indexer.proj.weight"), {E, IH});
                w.matrix(blk(l, "indexer.attn_q_b.weight"), {Q, ID * IH});
                w.matrix(blk(l, "indexer_compressor_kv.weight"), {E, 2 * ID});
                w.matrix(blk(l, "indexer_compressor_gate.weight"), {E, 2 * ID});
                w.vec(blk(l, "indexer_compressor_ape.weight"), {2 * ID, 4});
                w.vec(blk(l, "indexer_compressor_norm.weight"), {ID});
            }
            // What follows is the V4.1 layout, where ownership depends on the source lists instead
            // of the ratio alone.
            continue;
        }
        if (contains(c.cache_source_layers, l)) {
            w.matrix(blk(l, "attn_compressor_kv.weight"), {E, K});
            // With ratio 1 the source gets no gate matrix.
            if (r > 1) w.matrix(blk(l, "attn_compressor_gate.weight"), {E, K});
            w.vec(blk(l, "attn_compressor_norm.weight"), {K});
            w.matrix(blk(l, "indexer.attn_k.weight"), {K, ID});
            w.vec(blk(l, "indexer.k_norm.weight"), {ID});
        }
        // Tested apart from the cache list, so a layer may own the query side of the indexer
        // without owning the keys.
        if (contains(c.indexer_source_layers, l)) {
            w.matrix(blk(l, "indexer.proj.weight"), {E, IH});
            w.matrix(blk(l, "indexer.attn_q_b.weight"), {Q, ID * IH});
        }
        for (size_t i = 0; i < c.engram_layers.size(); ++i) {
            if (c.engram_layers[i] != l) continue;
            int64_t rows = 0;
            // Must add up the same primes as the metadata, or the last bucket would end before or
            // after the table does.
            for (uint32_t p : dsv4_kit_engram_primes(c, int(i))) rows += p;
            w.vec(blk(l, "engram_embd.weight"), {c.engram_key_length, rows});
            w.vec(blk(l, "engram_k.weight"), {E, C});
            w.vec(blk(l, "engram_q.weight"), {E, C});
            // With 2 heads, key length 16 and n-grams up to 3, a row is 2 * 16 * 2 = 64 long; the
            // other axis is 32 * (4 + 1) = 160.
            w.matrix(blk(l, "engram_wkv.weight"),
                     {int64_t(c.engram_head_count) * c.engram_key_length * (c.engram_max_ngram - 1), E * (C + 1)});
        }
    }
    return kit;
}

// The drafter reuses common_layer under "mtp.N." names. The input projection belongs to stage 0
// and the output heads to the last stage; with one stage both share "mtp.0.". dspark_n_stage must
// be at least 1 for the last stage's name to exist.
GgufKit make_dspark_kit(const Dsv4KitConfig& c) {
    GgufKit kit(c.seed + 1000);
    kit.set_str("general.architecture", c.v41 ? "deepseek41-dspark" : "deepseek4-dspark");
    kit.set_u32("dspark.block_size", uint32_t(c.dspark_block_size));
    kit.set_u32("dspark.markov_rank", uint32_t(c.dspark_markov_rank));
    // The noise token is the last id of the vocabulary, 63 by default.
    kit.set_u32("dspark.noise_token_id", uint32_t(c.n_vocab - 1));
    kit.set_u32("dspark.n_layers", uint32_t(c.dspark_n_stage));
    kit.set_arr_i32("dspark.target_layer_ids", c.dspark_target_layers);
    kit.set_u32("dspark.expert_count", uint32_t(c.n_expert));
    kit.set_u32("dspark.expert_used_count", uint32_t(c.n_expert_used));

    Writer w(kit, c);
    const int64_t E = c.n_embd, C = c.n_hc, R = c.dspark_markov_rank, V = c.n_vocab,
                  T = int64_t(c.dspark_target_layers.size());
    for (int s = 0; s < c.dspark_n_stage; ++s) {
        const std::string p = "mtp." + std::to_string(s) + ".";
        common_layer(w, c, p, c.n_expert);
        w.vec(p + "exp_probs_b.bias", {c.n_expert});
    }
    const std::string last = "mtp." + std::to_string(c.dspark_n_stage - 1) + ".";
    w.vec("mtp.0.main_norm.weight", {E});
    // The input side is as wide as the target layers' states laid end to end: two layers of 32
    // give 64.
    w.matrix("mtp.0.main_proj.weight", {E * T, E});
    w.vec(last + "norm.weight", {E});
    if (!c.v41) {
        w.matrix(last + "hc_head_fn.weight", {E * C, C}, 0.05);
        w.vec(last + "hc_head_scale.weight", {1});
        w.vec(last + "hc_head_base.weight", {C});
    }
    w.matrix(last + "markov_head.markov_w1.weight", {R, V});
    w.matrix(last + "markov_head.markov_w2.weight", {R, V});
    w.vec(last + "confidence_head.proj.weight", {E + R});
    return kit;
}

// Its n_embd, layer count and tokenizer hash describe the language model it belongs to, so it has
// to be made from the same configuration as that model's kit.
GgufKit make_dsv41_vision_kit(const Dsv4KitConfig& c) {
    GgufKit kit(c.seed + 2000);
    const std::string v = "deepseek41.vision.";
    kit.set_str("general.architecture", "deepseek41_vision");
    kit.set_u32(v + "num_hidden_layers", uint32_t(c.vision_layers));
    kit.set_u32(v + "hidden_size", uint32_t(c.vision_width));
    kit.set_u32(v + "num_attention_heads", uint32_t(c.vision_heads));
    kit.set_u32(v + "intermediate_size", uint32_t(c.vision_ff));
    kit.set_u32(v + "patch_size", uint32_t(c.vision_patch));
    kit.set_u32(v + "downsample_ratio", uint32_t(c.vision_downsample));
    kit.set_u32(v + "max_image_tokens", 64);
    kit.set_u32(v + "min_pixels", 16);
    kit.set_u32(v + "max_wh_ratio", 4);
    kit.set_f32(v + "rope_theta", 10000.0f);
    kit.set_u32("deepseek41.hidden_size", uint32_t(c.n_embd));
    kit.set_u32("deepseek41.num_hidden_layers", uint32_t(c.n_layer));
    kit.set_u32("deepseek41.image_token_id", uint32_t(c.image_token_id));
    kit.set_u64("deepseek41.tokenizer_hash", tokenizer_fingerprint(dsv4_kit_tokens(c)));

    // Vision matrices are BF16 or F32; everything else F32.
    const ggml_type mt = c.matrix_type == GGML_TYPE_BF16 ? GGML_TYPE_BF16 : GGML_TYPE_F32;
    const int64_t W = c.vision_width, FF = c.vision_ff, P = c.vision_patch, D = c.vision_downsample, E = c.n_embd;
    for (const char* d : {"image_start", "image_end", "image_newline"}) kit.add_tensor(d, GGML_TYPE_F32, {E});
    // One bias per layer of the language model, not of the vision tower.
    for (int l = 0; l < c.n_layer; ++l)
        kit.add_tensor("layers." + std::to_string(l) + ".ffn.gate.bias_vl", GGML_TYPE_F32, {c.n_expert});
    // The bias length is the output size ne1, stored as a two-dimensional {ne1, 1} tensor. Weights
    // take mt, so F16 and Q8_0 requests give F32 here.
    auto proj = [&](const std::string& x, int64_t ne0, int64_t ne1, bool bias) {
        kit.add_tensor(x + ".weight", mt, {ne0, ne1}, 0.2);
        if (bias) kit.add_tensor(x + ".bias", GGML_TYPE_F32, {ne1, 1}, 0.1);
    };
    proj("vision.patch_embed.proj", P * P * 3, W, true);
    for (int i = 0; i < c.vision_layers; ++i) {
        const std::string p = "vision.blocks." + std::to_string(i);
        kit.add_tensor(p + ".norm1.weight", GGML_TYPE_F32, {W, 1});
        kit.add_tensor(p + ".norm2.weight", GGML_TYPE_F32, {W, 1});
        proj(p + ".attn.wqkv", W, 3 * W, true);
        proj(p + ".attn.wo", W, W, true);
        // w1 puts out 2 * FF values while w2 takes in FF, so the two widths differ on purpose: 64
        // against 32 by default.
        proj(p + ".mlp.w1", W, 2 * FF, false);
        proj(p + ".mlp.w2", FF, W, false);
    }
    kit.add_tensor("vision.norm.weight", GGML_TYPE_F32, {W, 1});
    // The aligner's input joins D * D patches: 16 * 2 * 2 = 64 values become one vector of the
    // language model's width.
    proj("aligner.w1", W * D * D, E, true);
    proj("aligner.w2", E, E, true);
    return kit;
}

std::string gguf_shard_path(const std::string& dir, const std::string& stem, int k, int n) {
    char tail[64];
    // Zero padding to five digits keeps the shards in order when sorted by name.
    std::snprintf(tail, sizeof tail, "-%05d-of-%05d.gguf", k, n);
    return dir + "/" + stem + tail;
}

std::vector<std::string> write_gguf_shards(const GgufKit& kit, const std::string& dir, const std::string& stem,
                                           int n_shards) {
    // A single file gets neither the numbered name nor split keys.
    if (n_shards <= 1) {
        const std::string path = dir + "/" + stem + ".gguf";
        return kit.write(path) ? std::vector<std::string>{path} : std::vector<std::string>{};
    }
    const std::vector<GgufTensor>& all = kit.tensors();
    std::vector<std::string> paths;
    // Rounds up, so earlier shards are full and the last takes the rest: 10 tensors in 3 shards go
    // 4, 4, 2. With few tensors a trailing shard can hold none; it is still written, so the number
    // of files matches split.count.
    const size_t per = (all.size() + size_t(n_shards) - 1) / size_t(n_shards);
    for (int k = 0; k < n_shards; ++k) {
        std::vector<std::string> names;
        for (size_t i = size_t(k) * per; i < all.size() && i < size_t(k + 1) * per; ++i) names.push_back(all[i].name);
        // The first shard carries the model's keys; every shard its split keys.
        GgufKit shard = kit;
        // Walks the source kit's keys while dropping from the copy, so the loop does not alter
        // what it iterates over.
        if (k > 0)
            for (const auto& kv : kit.keys()) shard.drop_key(kv.first);
        GgufValue no, count, tensors;
        no.type = no.elem = GGUF_TYPE_UINT16;
        no.numbers = {static_cast<long double>(k)};
        count.type = count.elem = GGUF_TYPE_UINT16;
        count.numbers = {static_cast<long double>(n_shards)};
        tensors.type = tensors.elem = GGUF_TYPE_INT32;
        // The total over the whole model, not this shard's share. split.no counts from 0, while
        // the number in the file name counts from 1.
        tensors.numbers = {static_cast<long double>(all.size())};
        shard.set_value("split.no", no);
        shard.set_value("split.count", count);
        shard.set_value("split.tensors.count", tensors);
        const std::string path = gguf_shard_path(dir, stem, k + 1, n_shards);
        // A failure returns no paths, but shards written before it stay on disk.
        if (!shard.write_subset(path, names)) return {};
        paths.push_back(path);
    }
    return paths;
}

}  // namespace vxg_test
