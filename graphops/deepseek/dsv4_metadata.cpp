/*
 * Turns the key/value section of a model file into the fields of a dsv4_model and refuses values
 * that no graph could be built from. The architecture is read first, because its name prefixes the
 * other keys and its variant flag decides which bounds and ratios apply. The hyper-parameters come
 * next, and their layer count is what the V4.1 topology is then checked against. A wrong
 * architecture or topology throws, while bad hyper-parameters or a bad vocabulary return false
 * with a refusal text. The model is filled in place, so after a failure it holds whatever had been
 * read by then.
 */
#include "deepseek/dsv4_metadata.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "deepseek/dsv4_gguf_keys.h"

namespace vxg_dsv4 {

namespace {

// The graphs are built for four hyper-connection streams.
constexpr int32_t kHyperConnections = 4;

// Held as 64 bits so that it can stand beside the wider limits in the range table.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

bool ratio_is_v4(int32_t r) { return r == 0 || r == 4 || r == 128; }

// Both ends are inclusive. The fields are 64-bit because the top-k limit is computed as int64_t,
// and the suffix is the key name without its architecture prefix.
struct int_range {
    const char* suffix;
    int64_t value, lo, hi;
};

// The first value no graph can be built from (one that would divide by zero, fail a ggml
// assertion, index past a tensor or size a negative copy), as a line naming its key; empty
// when every value is in range. Counts that only repeat work (Sinkhorn iterations, hashed
// layers) and the rotary and scaling floats have no bound: any value computes.
std::string first_out_of_range(const dsv4_model& m, const std::string& arch) {
    // The rotary width has to fit the attention heads and the indexer keys alike, so the narrower
    // one limits it: with heads of 32 and indexer keys of 6, a rotary width of 8 is refused. That
    // case is reported under the rotary key, whose row precedes the indexer's.
    const int64_t rot_hi = std::min(m.head_dim, m.indexer_head_dim);
    // The indexer picks its top rows among the compressed rows (none at 0), and the gather
    // masks hold top-k entries per token: the most rows any context of this engine holds
    // bounds it, so that no file sizes them past what a context can select.
    const int64_t top_k_hi = fine_comp_row_capacity(std::numeric_limits<int32_t>::max(), m.is_v41);
    // Rows are tested in order and the first failure wins. A value used as another row's upper
    // limit, such as the head count for the output groups or the expert count for the experts
    // used, has its own row earlier, so a limit is known to be valid by the time it is applied.
    const int_range ints[] = {
        {"embedding_length", m.n_embd, 1, kInt32Max},
        {"attention.head_count", m.n_head, 1, kInt32Max},
        {"attention.key_length", m.head_dim, 1, kInt32Max},
        {"rope.dimension_count", m.n_rot, 0, rot_hi},
        {"attention.q_lora_rank", m.q_lora_rank, 1, kInt32Max},
        {"attention.output_group_count", m.n_out_group, 1, m.n_head},
        {"attention.output_lora_rank", m.o_lora_rank, 1, kInt32Max},
        // The raw ring holds the micro-batch and the window; a negative window would make it
        // shorter than the micro-batch it is written with. A window of 0 masks every raw row.
        {"attention.sliding_window", m.sliding_window, 0, kInt32Max},
        {"expert_count", m.n_expert, 1, kInt32Max},
        {"expert_used_count", m.n_expert_used, 1, m.n_expert},
        {"expert_shared_count", m.n_expert_shared, 1, kInt32Max},
        {"expert_feed_forward_length", m.n_ff_exp, 1, kInt32Max},
        {"attention.indexer.head_count", m.indexer_n_head, 1, kInt32Max},
        {"attention.indexer.key_length", m.indexer_head_dim, 1, kInt32Max},
        {"attention.indexer.top_k", m.indexer_top_k, 0, top_k_hi},
        {"hyper_connection.count", m.n_hc, kHyperConnections, kHyperConnections},
        {"hyper_connection.sinkhorn_iterations", m.hc_sinkhorn_iters, 1, kInt32Max},
    };
    auto key = [&](const char* suffix) { return dsv4_arch_key(arch, suffix); };
    char line[256];
    for (const int_range& r : ints) {
        if (r.value >= r.lo && r.value <= r.hi) continue;
        std::snprintf(line, sizeof line, "[dsv4] %s is %lld, outside [%lld, %lld]\n", key(r.suffix).c_str(),
                      (long long)r.value, (long long)r.lo, (long long)r.hi);
        // The return type is std::string, so the text is copied out before the local buffer goes
        // away.
        return line;
    }
    if (m.n_rot % 2 != 0) return "[dsv4] " + key("rope.dimension_count") + " is odd\n";
    // The table has already held the group count to at least 1, so this remainder cannot divide by
    // zero. Eight heads in 3 groups would leave 2 over and be refused.
    if (m.n_head % m.n_out_group != 0)
        return "[dsv4] " + key("attention.output_group_count") + " does not divide the head count\n";
    // ggml's norms assert a non-negative epsilon, which a NaN is not.
    if (!(m.rms_eps >= 0.0f)) {
        std::snprintf(line, sizeof line, "[dsv4] %s is %g, not a non-negative number\n",
                      key("attention.layer_norm_rms_epsilon").c_str(), double(m.rms_eps));
        return line;
    }
    // Layer l reads entry l of each clamp list.
    for (const auto& [suffix, list] : {std::pair{"swiglu_clamp_exp", &m.swiglu_clamp_exp},
                                       std::pair{"swiglu_clamp_shexp", &m.swiglu_clamp_shexp}})
        if (!list->empty() && list->size() < size_t(m.n_layer))
            return "[dsv4] " + key(suffix) + " has fewer entries than layers\n";
    // The whole list is checked, including entries beyond the layer count: ratios 0, 4, 128, 64
    // are refused even for three layers. V4.1 files are exempt because they use other ratios.
    if (!m.is_v41 && !std::all_of(m.compress_ratios.begin(), m.compress_ratios.end(), ratio_is_v4))
        return "[dsv4] " + key("attention.compress_ratios") + " holds a ratio other than 0, 4 or 128\n";
    return {};
}

}  // namespace

std::string dsv4_read_architecture(const gguf_context* g, dsv4_model& m) {
    std::string arch;
    // A file without the key leaves no accepted name here and ends in the same exception as an
    // unknown one.
    gguf_get_str_key(g, "general.architecture", &arch);
    if (arch != "deepseek4" && arch != "deepseek41")
        throw std::runtime_error("DeepSeek executor requires deepseek4 or deepseek41 architecture");
    m.is_v41 = arch == "deepseek41";
    return arch;
}

bool dsv4_read_hparams(const gguf_context* g, const std::string& arch, dsv4_model& m, std::string& refusal) {
    bool ok = true;
    auto key = [&](const char* suffix) { return dsv4_arch_key(arch, suffix); };
    // The &= does not short-circuit, so the read happens even when ok is already false. Writing it
    // as ok && would leave later fields unread after the first missing key.
    auto req_i = [&](const char* suffix, int32_t* out) { ok &= gguf_get_u32_key(g, key(suffix).c_str(), out); };
    auto req_f = [&](const char* suffix, float* out) { ok &= gguf_get_f32_key(g, key(suffix).c_str(), out); };

    req_i("block_count", &m.n_layer);
    req_i("embedding_length", &m.n_embd);
    req_i("attention.head_count", &m.n_head);
    req_i("attention.key_length", &m.head_dim);
    req_i("rope.dimension_count", &m.n_rot);
    req_i("attention.q_lora_rank", &m.q_lora_rank);
    req_i("attention.output_group_count", &m.n_out_group);
    req_i("attention.output_lora_rank", &m.o_lora_rank);
    req_i("attention.sliding_window", &m.sliding_window);
    req_f("attention.layer_norm_rms_epsilon", &m.rms_eps);
    req_i("expert_count", &m.n_expert);
    req_i("expert_used_count", &m.n_expert_used);
    req_i("expert_shared_count", &m.n_expert_shared);
    req_i("expert_feed_forward_length", &m.n_ff_exp);
    req_f("expert_weights_scale", &m.expert_weights_scale);
    ok &= gguf_get_bool_key(g, key("expert_weights_norm").c_str(), &m.expert_weights_norm);
    req_i("hash_layer_count", &m.n_hash_layer);
    req_i("attention.indexer.head_count", &m.indexer_n_head);
    req_i("attention.indexer.key_length", &m.indexer_head_dim);
    req_i("attention.indexer.top_k", &m.indexer_top_k);
    ok &= gguf_get_arr_i32(g, key("attention.compress_ratios").c_str(), m.compress_ratios);
    req_f("attention.compress_rope_freq_base", &m.compress_rope_freq_base);
    req_i("hyper_connection.count", &m.n_hc);
    req_i("hyper_connection.sinkhorn_iterations", &m.hc_sinkhorn_iters);
    req_f("hyper_connection.epsilon", &m.hc_eps);

    // The clamp lists are optional, so their results do not touch ok. Clearing first keeps entries
    // of an earlier read out when the key is absent; without a list of its own, the shared-expert
    // clamp copies this one, which may be empty.
    m.swiglu_clamp_exp.clear();
    gguf_get_arr_f32(g, key("swiglu_clamp_exp").c_str(), m.swiglu_clamp_exp);
    if (!gguf_get_arr_f32(g, key("swiglu_clamp_shexp").c_str(), m.swiglu_clamp_shexp))
        m.swiglu_clamp_shexp = m.swiglu_clamp_exp;
    // From here on each default is stored before its optional read, so an absent key yields the
    // default rather than whatever the model held before.
    m.rope_freq_base = 10000.0f;
    gguf_get_f32_key(g, key("rope.freq_base").c_str(), &m.rope_freq_base);
    float factor = 0.0f;
    m.rope_freq_scale = 1.0f;
    m.yarn_ext_factor = 0.0f;
    // An absent, zero, negative or NaN factor leaves scaling off. A factor of 4 gives a frequency
    // scale of 0.25 and switches the extension factor to 1.
    if (gguf_get_f32_key(g, key("rope.scaling.factor").c_str(), &factor) && factor > 0.0f) {
        m.rope_freq_scale = 1.0f / factor;
        m.yarn_ext_factor = 1.0f;
    }
    m.n_ctx_orig = 0;
    gguf_get_u32_key(g, key("rope.scaling.original_context_length").c_str(), &m.n_ctx_orig);
    m.yarn_beta_fast = 32.0f;
    gguf_get_f32_key(g, key("rope.scaling.yarn_beta_fast").c_str(), &m.yarn_beta_fast);
    m.yarn_beta_slow = 1.0f;
    gguf_get_f32_key(g, key("rope.scaling.yarn_beta_slow").c_str(), &m.yarn_beta_slow);

    // The test for fewer than one layer comes first, so the cast to size_t never sees a negative
    // count, here or in the range check below. More ratios than layers are accepted.
    if (!ok || m.n_layer < 1 || size_t(m.n_layer) > m.compress_ratios.size()) {
        refusal = kMetadataRefusal;
        return false;
    }
    const std::string range = first_out_of_range(m, arch);
    if (!range.empty()) {
        // The line naming the key goes to stderr only; the caller gets the same general refusal as
        // for a missing key.
        std::fputs(range.c_str(), stderr);
        refusal = kMetadataRefusal;
        return false;
    }
    return true;
}

// Needs n_layer from the hyper-parameters. The record is moved in before the checks, so the model
// already owns it when one of them throws.
void dsv4_apply_v41_topology(dsv4_model& m, vxg_dsv41::engram_data&& engram) {
    m.engram = std::move(engram);
    const vxg_dsv41::engram_data& e = m.engram;
    m.cache_source_layers = e.cache_source_layers;
    m.indexer_source_layers = e.indexer_source_layers;
    m.candidate_source_layer = e.candidate_source;
    m.candidate_top_k = e.candidate_top_k;
    m.candidate_block_size = e.candidate_block_size;

    // Must not be called on an empty list, where max_element returns end(); both uses below test
    // for that first.
    auto largest = [](const std::vector<int32_t>& v) { return *std::max_element(v.begin(), v.end()); };
    if ((!m.cache_source_layers.empty() && largest(m.cache_source_layers) >= m.n_layer) ||
        (!m.indexer_source_layers.empty() && largest(m.indexer_source_layers) >= m.n_layer))
        throw std::runtime_error("V4.1 shared-cache source exceeds layer count");
    for (const auto& l : e.layers)
        if (l.layer >= m.n_layer) throw std::runtime_error("V4.1 Engram layer exceeds layer count");
    // A negative candidate source means there is none and skips the check. Otherwise the layer
    // must be listed among the indexer sources.
    if (m.candidate_source_layer >= 0 &&
        std::find(m.indexer_source_layers.begin(), m.indexer_source_layers.end(), m.candidate_source_layer) ==
            m.indexer_source_layers.end())
        throw std::runtime_error("V4.1 candidate source must own an indexer");

    // Only an empty list is filled, one entry per layer because layer l reads entry l: three
    // layers get 10, 10, 10. The shared-expert list is handled second so that it can copy the
    // values just filled in.
    if (m.swiglu_clamp_exp.empty()) m.swiglu_clamp_exp.assign(size_t(m.n_layer), 10.0f);
    if (m.swiglu_clamp_shexp.empty()) m.swiglu_clamp_shexp = m.swiglu_clamp_exp;
}

bool dsv4_read_vocab(const tensor_directory& dir, dsv4_model& m, std::string& refusal) {
    const auto it = dir.find("token_embd.weight");
    if (it == dir.end()) {
        refusal = "[dsv4] token_embd missing\n";
        return false;
    }
    const int64_t rows = it->second.ne[1];
    // Compared while still 64-bit, since 2147483648 rows would no longer fit once narrowed to
    // int32_t.
    if (rows > std::numeric_limits<int32_t>::max()) {
        refusal = kMetadataRefusal;
        return false;
    }
    m.n_vocab = int32_t(rows);
    return true;
}

}  // namespace vxg_dsv4
