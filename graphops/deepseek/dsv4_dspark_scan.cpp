/*
 * Opens a drafter file, reads its metadata and checks it against the target model that m already
 * describes. Only when every check has passed are the values stored, the file appended to the
 * shards and its tensors added to the directory, so a refused drafter leaves all three unchanged.
 * The target's layer, vocabulary and expert counts and its V4.1 flag must therefore be set before
 * the call.
 */
#include "deepseek/dsv4_dspark_scan.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "deepseek/dsv4_gguf_keys.h"
#include "deepseek/dsv4_gguf_open.h"

namespace vxg_dsv4 {

namespace {

// Tries the keys in order and stops at the first that can be read, so earlier names win. False
// means none of them could be.
bool first_int(const gguf_context* g, std::initializer_list<const char*> keys, int32_t* out) {
    for (const char* k : keys)
        if (gguf_get_u32_key(g, k, out)) return true;
    return false;
}

bool first_arr(const gguf_context* g, std::initializer_list<const char*> keys, std::vector<int32_t>& out) {
    for (const char* k : keys)
        if (gguf_get_arr_i32(g, k, out)) return true;
    return false;
}

// Equal neighbours fail too, so {3, 3, 7} is refused as a duplicate. Lists of length 0 or 1 pass,
// which is why the caller tests for an empty list separately.
bool strictly_ascending(const std::vector<int32_t>& v) {
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] <= v[i - 1]) return false;
    return true;
}

}  // namespace

bool dsv4_scan_dspark(dsv4_model& m, const char* path, shard_files& shards, tensor_directory& dir,
                      uint64_t* drafter_bytes) {
    *drafter_bytes = 0;
    if (path == nullptr) return true;
    gguf_file file(path);
    if (!file) {
        std::fprintf(stderr, "[dsv4] failed to open DSpark drafter %s\n", path);
        return false;
    }
    const gguf_context* g = file.gguf();
    if (!dsv4_check_shard_complete(path, g, file.ggml())) return false;

    int32_t block = 0, rank = 0, noise = 0, stages = 0;
    std::vector<int32_t> targets;
    // Each lookup is joined with &= and not &&, so all of them run even after one has failed.
    bool ok = first_int(g, {"dspark.block_size", "deepseek4.dspark.block_size"}, &block);
    ok &= first_int(g, {"dspark.markov_rank", "deepseek4.dspark.markov_rank"}, &rank);
    ok &= first_int(g, {"dspark.noise_token_id", "deepseek4.dspark.noise_token_id"}, &noise);
    ok &= first_int(g,
                    {"dspark.n_layers", "dspark.stage_count", "dspark.layer_count", "deepseek4.dspark.n_layers",
                     "deepseek4.dspark.layer_count"},
                    &stages);
    ok &= first_arr(g,
                    {"dspark.target_layer_ids", "dspark.target_layers", "deepseek4.dspark.target_layer_ids",
                     "deepseek4.dspark.target_layers"},
                    targets);
    // The target's own counts are the defaults for a V4 drafter that does not state them. A V4.1
    // drafter must state both.
    int32_t n_expert = m.n_expert, n_used = m.n_expert_used;
    const bool has_count = gguf_get_u32_key(g, "dspark.expert_count", &n_expert);
    const bool has_used = gguf_get_u32_key(g, "dspark.expert_used_count", &n_used);
    if (m.is_v41) ok &= has_count && has_used;

    // The noise token must lie inside the vocabulary because the draft graph looks it up in the
    // target's embedding. The used-expert test applies to the merged values: a file stating 2
    // experts for a target that uses 4 is refused unless it also states its used count.
    const bool usable = ok && block >= 1 && block <= 64 && stages >= 1 && stages <= 16 && rank > 0 &&
                        !targets.empty() && noise >= 0 && noise < m.n_vocab && n_expert > 0 && n_used > 0 &&
                        n_used <= n_expert && strictly_ascending(targets);
    if (!usable) {
        std::fprintf(stderr, "[dsv4] %s is missing dspark.* metadata\n", path);
        return false;
    }
    // Every target must be a real layer of the main model: with three layers, 0 to 2 are allowed.
    for (const int32_t t : targets) {
        if (t < 0 || t >= m.n_layer) {
            std::fprintf(stderr, "[dsv4] DSpark target layer %d out of range\n", int(t));
            return false;
        }
    }

    std::string arch;
    const bool has_arch = gguf_get_str_key(g, "general.architecture", &arch);
    // V4.1 insists on its one architecture name, while V4 also accepts a file that gives none.
    const bool arch_ok = m.is_v41 ? has_arch && arch == "deepseek41-dspark"
                                  : !has_arch || arch == "deepseek4-dspark" || arch == "deepseek_v4_flash_dspark_draft";
    if (!arch_ok) {
        std::fprintf(stderr, "[dsv4] %s has drafter architecture '%s', incompatible with target %s\n", path,
                     has_arch ? arch.c_str() : "missing", m.is_v41 ? "deepseek41" : "deepseek4");
        return false;
    }

    m.dspark_block_size = block;
    m.dspark_markov_rank = rank;
    m.dspark_noise_token = noise;
    m.dspark_n_stage = stages;
    m.dspark_n_expert = n_expert;
    m.dspark_n_expert_used = n_used;
    m.dspark_target_layers = std::move(targets);
    // Appending first makes the new file the last shard, so size() - 1 is its index: with one
    // model file before it, the drafter's tensors get shard 1.
    shards.emplace_back(path);
    *drafter_bytes = dsv4_add_file_tensors(g, file.ggml(), int32_t(shards.size() - 1), dir);
    m.has_dspark = true;
    return true;
}

}  // namespace vxg_dsv4
