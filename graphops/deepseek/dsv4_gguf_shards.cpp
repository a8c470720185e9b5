/*
 * Turns the first file of a model into its list of shards, then builds a directory saying in which
 * shard, at which offset and with which shape each tensor lies. The same pass adds up tensor bytes
 * per layer for placement. Each shard is checked for completeness before its tensors are recorded,
 * so a truncated download stops the load early. Failures come back as false with a refusal text,
 * which is left empty when the message has already been printed.
 */
#include "deepseek/dsv4_gguf_shards.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "deepseek/dsv4_gguf_keys.h"
#include "deepseek/dsv4_gguf_open.h"
#include "runtime/core/gguf_split.h"

namespace vxg_dsv4 {

bool dsv4_shard_list(const std::string& path, const gguf_context* first, shard_files& out, std::string& refusal) {
    // A file without split.count leaves this at 1 and counts as a single shard.
    int32_t count = 1;
    gguf_get_u32_key(first, "split.count", &count);
    if (count > kMaxShardCount) {
        refusal = "[dsv4] missing/invalid deepseek4 metadata\n";
        return false;
    }
    out = vxg::gguf_split_paths(path, count);
    return true;
}

bool dsv4_check_shard_complete(const char* path, const gguf_context* g, const ggml_context* ctx) {
    std::FILE* f = std::fopen(path, "rb");
    // A file that cannot be opened or measured is not reported here; this check only judges sizes
    // it can read.
    if (f == nullptr) return true;
    std::fclose(f);
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return true;

    const size_t data = gguf_get_data_offset(g);
    const vxg::gguf_tensor_extent x = vxg::gguf_tensor_data_end(g, ctx);
    const bool overflow = x.overflow;
    // The file must reach at least the start of its data section, even when no tensor ends beyond
    // it.
    const size_t needed = overflow || x.end > data ? x.end : data;
    const char* last = overflow || x.end > data ? x.last : "?";
    const int64_t n = gguf_get_n_tensors(g);
    // An overflowing extent counts as incomplete whatever the file size, since its end is not a
    // usable number.
    if (!overflow && size >= needed) return true;
    const double missing = double(needed - size_t(size)) / double(uint64_t(1) << 30);
    std::fprintf(stderr,
                 "[dsv4] %s is incomplete: the file is %zu bytes but its %lld tensors need %zu (%.2f GiB missing; "
                 "%s is the last one). Re-download this file.\n",
                 path, size_t(size), (long long)n, needed, missing, last);
    return false;
}

// Reads the layer number from names such as "blk.12.attn_q.weight", giving 12. The digits must be
// followed by a point, so "blk.12" is refused, as is a number too large for 32 bits. A negative
// number does parse, so callers check the range; on refusal layer is untouched.
bool dsv4_parse_layer(const char* name, int32_t* layer) {
    if (std::strncmp(name, "blk.", 4) != 0) return false;
    const char* begin = name + 4;
    const char* end = begin + std::strlen(begin);
    int32_t v = 0;
    const auto r = std::from_chars(begin, end, v);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != '.') return false;
    *layer = v;
    return true;
}

uint64_t dsv4_add_file_tensors(const gguf_context* g, const ggml_context* ctx, int32_t shard,
                               tensor_directory& dir) {
    uint64_t total = 0;
    const size_t data = gguf_get_data_offset(g);
    const int64_t n = gguf_get_n_tensors(g);
    for (int64_t i = 0; i < n; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        const ggml_tensor* t = ggml_get_tensor(const_cast<ggml_context*>(ctx), name);
        if (t == nullptr) continue;
        tensor_source s;
        s.shard = shard;
        // The stored offset counts from the data section, so adding that section's start gives a
        // position from the beginning of the shard.
        s.offset = uint64_t(data) + uint64_t(gguf_get_tensor_offset(g, i));
        s.bytes = ggml_nbytes(t);
        s.type = int32_t(t->type);
        for (int d = 0; d < 4; ++d) s.ne[d] = t->ne[d];
        dir[name] = s;
        total += s.bytes;
    }
    return total;
}

bool dsv4_read_tensor_directory(const shard_files& shards, int32_t n_layer, bool is_v41, tensor_directory& dir,
                                placement_bytes& bytes, std::string& refusal) {
    // A negative layer count is treated as zero, which leaves the per-layer lists empty and sends
    // every tensor to nonlayer_bytes.
    const size_t layers = n_layer > 0 ? size_t(n_layer) : 0;
    bytes.layer_bytes.assign(layers, 0);
    bytes.expert_bytes.assign(layers, 0);
    bytes.engram_bytes.assign(layers, 0);
    bytes.nonlayer_bytes = 0;
    for (size_t s = 0; s < shards.size(); ++s) {
        gguf_file file(shards[s].c_str());
        if (!file) {
            refusal = "[dsv4] failed to open shard " + shards[s] + "\n";
            return false;
        }
        if (!dsv4_check_shard_complete(shards[s].c_str(), file.gguf(), file.ggml())) {
            // The completeness check has already printed its own message, so an empty refusal
            // keeps the caller from getting a second one.
            refusal.clear();
            return false;
        }
        dsv4_add_file_tensors(file.gguf(), file.ggml(), int32_t(s), dir);
        const int64_t n = gguf_get_n_tensors(file.gguf());
        for (int64_t i = 0; i < n; ++i) {
            const char* name = gguf_get_tensor_name(file.gguf(), i);
            const ggml_tensor* t = ggml_get_tensor(file.ggml(), name);
            if (t == nullptr) continue;
            const uint64_t b = ggml_nbytes(t);
            int32_t l = -1;
            // A layer number outside 0 to n_layer - 1 falls through to nonlayer_bytes, which also
            // keeps the indexing below within the lists.
            if (dsv4_parse_layer(name, &l) && l >= 0 && l < n_layer) {
                if (is_v41 && std::strstr(name, ".engram_embd.") != nullptr) {
                    bytes.engram_bytes[size_t(l)] += b;
                } else {
                    bytes.layer_bytes[size_t(l)] += b;
                    // Expert bytes are a part of the layer's bytes, not an addition: a 100-byte
                    // "blk.3.ffn_up_exps.weight" adds 100 to both lists at index 3. Engram bytes,
                    // by contrast, are left out of layer_bytes.
                    if (std::strstr(name, "_exps.") != nullptr) bytes.expert_bytes[size_t(l)] += b;
                }
            } else {
                bytes.nonlayer_bytes += b;
            }
        }
    }
    return true;
}

}  // namespace vxg_dsv4
