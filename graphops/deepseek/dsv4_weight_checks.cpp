/*
 * Checks that the tensors in a model's directory have types and shapes that fit the model's sizes.
 * dsv4_weight_rules turns the sizes into an ordered list of rules: first the model-wide tensors,
 * then each layer, then the drafter. dsv4_check_weights walks that list, looks each name up and
 * stops at the first tensor that does not fit. Absent tensors are passed over, so this checks fit
 * and not completeness. The rule order therefore decides which problem gets reported.
 */
#include "deepseek/dsv4_weight_checks.h"

#include <cstdio>

#include "ggml-cpu.h"

namespace vxg_dsv4 {

namespace {

using shape = std::vector<int64_t>;

// Collects rules in the order they are added. It only refers to the directory, which must outlive
// it. A rule may list several accepted shapes, or none to check the type alone.
struct rule_list {
    const tensor_directory& dir;
    std::vector<weight_rule> out;

    void add(const std::string& name, weight_use use, std::vector<shape> shapes, const std::string& refusal) {
        out.push_back({name, use, std::move(shapes), refusal});
    }
    // The drafter's name choice: the primary name when the directory has it.
    std::string pick(const std::string& primary, const std::string& fallback) const {
        // The fallback is returned even when the directory lacks it too; the check then simply
        // finds no such tensor.
        return dir.count(primary) ? primary : fallback;
    }
};

std::string layer_refusal(int L) { return "[dsv4] layer " + std::to_string(L) + " incomplete\n"; }

// The tensors a transformer layer or a drafter stage shares, named by prefix + suffix.
void add_stage(rule_list& r, const dsv4_model& m, const std::string& prefix, int64_t n_expert, bool router_bias,
               const std::string& refusal, const std::string& fallback_prefix = {}) {
    const int64_t E = m.n_embd, H = m.n_head, K = m.head_dim, Q = m.q_lora_rank, G = m.n_out_group,
                  O = m.o_lora_rank, C = m.n_hc, F = m.n_ff_exp, S = m.n_expert_shared, X = n_expert;
    // Guards the division when the model has no output groups. With 4 for n_hc, hc is 4 * 6 = 24.
    const int64_t group_in = G == 0 ? 0 : H * K / G, hc = C * (C + 2);
    auto add = [&](const char* suffix, weight_use use, std::vector<shape> shapes) {
        // The choice between the two prefixes is made for each tensor, so a stage may mix both
        // namings. Without a fallback prefix the name is used as it is.
        const std::string name = fallback_prefix.empty() ? prefix + suffix : r.pick(prefix + suffix, fallback_prefix + suffix);
        r.add(name, use, std::move(shapes), refusal);
    };
    const weight_use mat = weight_use::matrix, f32 = weight_use::f32;
    // Shapes list ne[0] first, and dimensions left out must be 1.
    add("attn_norm.weight", f32, {{E}});
    add("ffn_norm.weight", f32, {{E}});
    add("attn_q_a_norm.weight", f32, {{Q}});
    add("attn_kv_a_norm.weight", f32, {{K}});
    add("attn_sinks.weight", f32, {{H}});
    add("attn_q_a.weight", mat, {{E, Q}});
    add("attn_q_b.weight", mat, {{Q, H * K}});
    add("attn_kv.weight", mat, {{E, K}});
    // Two layouts are accepted: the groups joined in the second dimension, or split out into a
    // third.
    add("attn_output_a.weight", mat, {{group_in, G * O}, {group_in, O, G}});
    add("attn_output_b.weight", mat, {{G * O, E}});
    for (const char* site : {"attn", "ffn"}) {
        const std::string s = std::string("hc_") + site;
        // The c_str() pointer is valid only during this call, which is enough because add copies
        // it into a std::string.
        add((s + "_fn.weight").c_str(), mat, {{E * C, hc}});
        add((s + "_base.weight").c_str(), f32, {{hc}});
        add((s + "_scale.weight").c_str(), f32, {{3}});
    }
    add("ffn_gate_inp.weight", mat, {{E, X}});
    // Layers that route by the token table pass false here and get no rule for the bias.
    if (router_bias) add("exp_probs_b.bias", f32, {{X}});
    add("ffn_gate_exps.weight", mat, {{E, F, X}});
    add("ffn_up_exps.weight", mat, {{E, F, X}});
    // The down projection goes back from the expert width to the embedding width, so its first two
    // sizes are swapped against gate and up.
    add("ffn_down_exps.weight", mat, {{F, E, X}});
    // The shared experts are stored as one network that is n_expert_shared times as wide, without
    // an expert dimension.
    add("ffn_gate_shexp.weight", mat, {{E, F * S}});
    add("ffn_up_shexp.weight", mat, {{E, F * S}});
    add("ffn_down_shexp.weight", mat, {{F * S, E}});
}

// The compressor, indexer and Engram tensors of a layer, created when dsv4_create_layer_weights creates them.
void add_attention_extras(rule_list& r, const dsv4_model& m, int L) {
    const int64_t E = m.n_embd, K = m.head_dim, Q = m.q_lora_rank, ID = m.indexer_head_dim, IH = m.indexer_n_head;
    // Not range-checked here; the caller's loop keeps L below the size of compress_ratios.
    const int ratio = m.compress_ratios[size_t(L)];
    const std::string p = "blk." + std::to_string(L) + ".", refusal = layer_refusal(L);
    const weight_use mat = weight_use::matrix, f32 = weight_use::f32;
    auto has = [&](const char* suffix) { return r.dir.count(p + suffix) != 0; };
    auto add = [&](const char* suffix, weight_use use, std::vector<shape> shapes) {
        r.add(p + suffix, use, std::move(shapes), refusal);
    };
    // For V4.1 the tensors present decide which rules apply, not the ratio alone: a layer without
    // its own compressor or indexer tensors gets no rules for them.
    if (m.is_v41) {
        if (has("attn_compressor_kv.weight")) {
            add("attn_compressor_kv.weight", mat, {{E, K}});
            // A ratio of 1 or less adds no rule for the gate.
            if (ratio > 1) add("attn_compressor_gate.weight", mat, {{E, K}});
            add("attn_compressor_norm.weight", f32, {{K}});
            add("indexer.attn_k.weight", mat, {{K, ID}});
            add("indexer.k_norm.weight", f32, {{ID}});
        }
        if (has("indexer.attn_q_b.weight")) {
            add("indexer.proj.weight", mat, {{E, IH}});
            add("indexer.attn_q_b.weight", mat, {{Q, ID * IH}});
        }
        // Their shapes follow the Engram metadata, which the topology check holds them to.
        if (has("engram_embd.weight"))
            for (const char* s : {"engram_embd.weight", "engram_k.weight", "engram_q.weight", "engram_wkv.weight"})
                add(s, mat, {});
        // The rules below are for the other layout only and would demand different widths for the
        // same names.
        return;
    }
    // A ratio of 0 means the layer has no compressor, so nothing is added.
    if (ratio != 0) {
        // Ratio 4 overlaps two windows: its keys and scores are twice the head width.
        const int64_t width = ratio == 4 ? 2 * K : K;
        add("attn_compressor_kv.weight", mat, {{E, width}});
        add("attn_compressor_gate.weight", mat, {{E, width}});
        // One row per position in the window: ratio 4 gives {2 * head_dim, 4}.
        add("attn_compressor_ape.weight", mat, {{width, ratio}});
        add("attn_compressor_norm.weight", f32, {{K}});
    }
    // Only ratio 4 layers have an indexer, and its compressor is doubled in width in the same way.
    if (ratio == 4) {
        add("indexer.proj.weight", mat, {{E, IH}});
        add("indexer.attn_q_b.weight", mat, {{Q, ID * IH}});
        add("indexer_compressor_kv.weight", mat, {{E, 2 * ID}});
        add("indexer_compressor_gate.weight", mat, {{E, 2 * ID}});
        add("indexer_compressor_ape.weight", mat, {{2 * ID, 4}});
        add("indexer_compressor_norm.weight", f32, {{ID}});
    }
}

void add_drafter(rule_list& r, const dsv4_model& m) {
    const int64_t E = m.n_embd, C = m.n_hc, R = m.dspark_markov_rank, V = m.n_vocab,
                  T = int64_t(m.dspark_target_layers.size());
    // Stages follow the layer layout but use the drafter's own expert count and always have the
    // router bias. Each has two possible prefixes.
    for (int s = 0; s < m.dspark_n_stage; ++s) {
        const std::string n = std::to_string(s);
        add_stage(r, m, "mtp." + n + ".", m.dspark_n_expert, true,
                  "[dsv4] DSpark stage " + n + " has missing/incompatible tensor dimensions\n", "dspark." + n + ".");
    }
    // The input tensors sit under stage 0 and the output heads under the last stage, so with 3
    // stages the heads start with "mtp.2.".
    const std::string heads = "[dsv4] DSpark heads are incomplete\n", last = "mtp." + std::to_string(m.dspark_n_stage - 1) + ".";
    auto add = [&](const std::string& primary, const std::string& fallback, weight_use use, std::vector<shape> shapes) {
        r.add(r.pick(primary, fallback), use, std::move(shapes), heads);
    };
    const weight_use mat = weight_use::matrix, f32 = weight_use::f32;
    add("mtp.0.main_norm.weight", "dspark.main_norm.weight", f32, {{E}});
    // The input is one embedding per target layer side by side: 3 target layers of 1000 give 3000
    // inputs.
    add("mtp.0.main_proj.weight", "dspark.main_proj.weight", mat, {{E * T, E}});
    add(last + "norm.weight", "dspark.norm.weight", f32, {{E}});
    if (!m.is_v41) {
        add(last + "hc_head_fn.weight", "dspark.hc_head_fn.weight", mat, {{E * C, C}});
        add(last + "hc_head_scale.weight", "dspark.hc_head_scale.weight", f32, {{1}});
        add(last + "hc_head_base.weight", "dspark.hc_head_base.weight", f32, {{C}});
    }
    add(last + "markov_head.markov_w1.weight", "dspark.markov_w1.weight", mat, {{R, V}});
    add(last + "markov_head.markov_w2.weight", "dspark.markov_w2.weight", mat, {{R, V}});
    // This tensor has three possible names, so the fallback is itself chosen by what the directory
    // holds. Its single dimension is the embedding width plus the Markov rank.
    add(last + "confidence_head.proj.weight",
        r.dir.count("dspark.conf_proj.weight") ? "dspark.conf_proj.weight" : "dspark.confidence_head.weight", mat,
        {{E + R}});
}

std::string dims_text(const int64_t* ne, size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(ne[i]);
    return s + "]";
}

// Compares all four sizes, with 1 standing for those the rule leaves out: {8} fits [8, 1, 1, 1]
// but not [8, 2, 1, 1].
bool shape_matches(const tensor_source& t, const shape& want) {
    if (want.size() > 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if (t.ne[i] != (i < want.size() ? want[i] : 1)) return false;
    return true;
}

bool type_fits(weight_use use, int32_t type) {
    switch (use) {
        case weight_use::matrix: return dsv4_matrix_type(type);
        case weight_use::f32: return type == GGML_TYPE_F32;
        case weight_use::i32: return type == GGML_TYPE_I32;
    }
    // Reached only for a value outside the enum, which fits nothing.
    return false;
}

const char* use_text(weight_use use) {
    switch (use) {
        case weight_use::matrix: return "F32, F16, BF16 or a quantised type";
        case weight_use::f32: return "F32";
        case weight_use::i32: return "I32";
    }
    return "?";
}

// The line naming the tensor and what is wrong with it; empty when it fits.
std::string check_one(const weight_rule& rule, const tensor_source& t) {
    // The type is checked first, so a tensor wrong in both ways is reported by its type. The
    // number may be out of range, so it is tested before ggml is asked for a name.
    if (!type_fits(rule.use, t.type)) {
        const char* type = t.type >= 0 && t.type < GGML_TYPE_COUNT ? ggml_type_name(ggml_type(t.type)) : "invalid";
        return "[dsv4] tensor " + rule.name + " has type " + (type ? type : "invalid") + " where its use takes " +
               use_text(rule.use) + "\n";
    }
    // A rule without shapes is satisfied by the type alone.
    if (rule.shapes.empty()) return {};
    for (const shape& s : rule.shapes)
        if (shape_matches(t, s)) return {};
    // Drops trailing sizes of 1 from the message but keeps at least one, so [8, 1, 1, 1] prints as
    // [8].
    size_t n = 4;
    while (n > 1 && t.ne[n - 1] == 1) --n;
    std::string want;
    for (const shape& s : rule.shapes) want += (want.empty() ? "" : " or ") + dims_text(s.data(), s.size());
    return "[dsv4] tensor " + rule.name + " has shape " + dims_text(t.ne, n) + " where the model's sizes give " +
           want + "\n";
}

}  // namespace

bool dsv4_matrix_type(int32_t type) {
    // The range test must come first, as ggml looks the type up in a table. Types without a
    // positive block size are turned away here too.
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(ggml_type(type)) <= 0) return false;
    const ggml_type t = ggml_type(type);
    if (t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16) return true;
    if (!ggml_is_quantized(t)) return false;
    const ggml_type_traits_cpu* cpu = ggml_get_type_traits_cpu(t);
    const ggml_type_traits* traits = ggml_get_type_traits(t);
    // A quantised type is usable only if the CPU side has a dot product for it and ggml can turn
    // it back into floats.
    return cpu && cpu->vec_dot && traits && traits->to_float;
}

std::vector<weight_rule> dsv4_weight_rules(const dsv4_model& m, const tensor_directory& dir) {
    rule_list r{dir, {}};
    const int64_t E = m.n_embd, C = m.n_hc, V = m.n_vocab;
    const weight_use mat = weight_use::matrix, f32 = weight_use::f32;
    // The empty refusal marks model-wide tensors: their detailed line is itself handed back as the
    // refusal.
    r.add("token_embd.weight", mat, {{E, V}}, "");
    r.add("output_norm.weight", f32, {{E}}, "");
    r.add("output.weight", mat, {{E, V}}, "");
    if (!m.is_v41) {
        r.add("output_hc_fn.weight", mat, {{E * C, C}}, "");
        r.add("output_hc_base.weight", f32, {{C}}, "");
        r.add("output_hc_scale.weight", f32, {{1}}, "");
    }
    // Bounded by both counts, because add_attention_extras indexes compress_ratios without a check
    // of its own.
    for (int L = 0; L < m.n_layer && size_t(L) < m.compress_ratios.size(); ++L) {
        const std::string p = "blk." + std::to_string(L) + ".";
        const bool hashed = L < m.n_hash_layer;
        // A hashed layer picks experts from a table by token, so it swaps the router bias rule for
        // the I32 table rule below.
        add_stage(r, m, p, m.n_expert, !hashed, layer_refusal(L));
        if (hashed)
            r.add(p + "ffn_gate_tid2eid.weight", weight_use::i32, {{m.n_expert_used, V}},
                  "[dsv4] layer " + std::to_string(L) + " token-to-expert table is invalid\n");
        add_attention_extras(r, m, L);
    }
    if (m.has_dspark) add_drafter(r, m);
    // The move is needed because a member of a local object is not moved from implicitly; without
    // it the list would be copied.
    return std::move(r.out);
}

// Returns false with refusal filled in at the first misfit; on success refusal is left as it was.
bool dsv4_check_weights(const dsv4_model& m, const tensor_directory& dir, std::string& refusal) {
    for (const weight_rule& rule : dsv4_weight_rules(m, dir)) {
        const auto it = dir.find(rule.name);
        if (it == dir.end()) continue;
        const std::string line = check_one(rule, it->second);
        if (line.empty()) continue;
        // A layer or drafter refusal is a general text that names no tensor, so the detailed line
        // goes to stderr. Otherwise the line is returned and printing it here would show it twice
        // if the caller prints the refusal.
        if (!rule.refusal.empty()) std::fputs(line.c_str(), stderr);
        refusal = rule.refusal.empty() ? line : rule.refusal;
        return false;
    }
    return true;
}

}  // namespace vxg_dsv4
