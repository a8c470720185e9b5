/*
 * Turns the headers of a checkpoint's shards into a map from tensor name to location, and into
 * byte sums per layer. glm_shard_list names the files, scan_shards opens them in turn and fills
 * both the index and a flat list, and tally_shards sums that list once the hyper-parameters are
 * known. The two are kept apart because a name that comes twice has one index entry but counts
 * twice in the sums. A refusal is reported before false is returned, and a refused scan leaves the
 * entries of earlier shards behind.
 */
#include "glm/glm_index.h"

#include <cstdio>
#include <cstring>

#include "glm/glm_metadata.h"
#include "runtime/core/gguf_file.h"
#include "runtime/core/gguf_split.h"
#include "runtime/core/last_error.h"

namespace vxg_glm {
namespace {

constexpr int kMaxShardCount = 99999;

// The layer of a "blk.<L>." name, as sscanf reads it.
bool layer_of(const char* name, int* layer) { return std::sscanf(name, "blk.%d.", layer) == 1; }

}  // namespace

bool glm_shard_list(const std::string& path, const gguf_context* first, shard_files& out) {
    int count = 1;
    kv_u32(first, "split.count", &count);
    if (count > kMaxShardCount) {
        vxg::report_load_refusal("[glm] missing or invalid glm-dsa metadata\n");
        return false;
    }
    out = vxg::gguf_split_paths(path, count);
    return true;
}

// Sorts by the block number in the name. With 4 trunk layers and one nextn layer, blk.3 goes to
// layer 3, blk.4 to the nextn sum and blk.5 is not counted; names without a block number go to
// other_bytes.
void tally_tensor(const char* name, uint64_t nbytes, const glm_hparams& hp, byte_tallies& bytes) {
    int il = 0;
    if (!layer_of(name, &il)) {
        bytes.other_bytes += nbytes;
        return;
    }
    // The size check keeps a caller that has not sized the vectors from writing past their end.
    if (il >= 0 && il < hp.n_layer && size_t(il) < bytes.layer_bytes.size()) {
        bytes.layer_bytes[size_t(il)] += nbytes;
        // Expert bytes are counted on top of the layer's total, so they are a part of layer_bytes
        // and must not be added to it.
        if (std::strstr(name, "_exps.") != nullptr) bytes.layer_expert_bytes[size_t(il)] += nbytes;
    } else if (il == hp.n_layer && hp.n_nextn == 1) {
        bytes.nextn_bytes += nbytes;
        if (std::strstr(name, "nextn.eh_proj") != nullptr) bytes.has_eh_proj = true;
    }
}

bool scan_shards(const shard_files& shards, tensor_index& index, std::vector<scanned_tensor>& scanned) {
    for (size_t s = 0; s < shards.size(); ++s) {
        const char* path = shards[s].c_str();
        vxg::gguf_file file(path);
        if (!file) {
            vxg::report_load_refusal("[glm] failed to open shard %s\n", path);
            return false;
        }
        const gguf_context* g = file.gguf();
        const int64_t n = gguf_get_n_tensors(g);
        // A negative size means the file's length could not be read, and the completeness check is
        // then skipped.
        if (const int64_t size = vxg::readable_file_size(path); size >= 0) {
            const vxg::gguf_tensor_extent x = vxg::gguf_tensor_data_end(g, file.ggml());
            // Overflow is tested as well, since a wrapped end could look smaller than the file.
            if (x.overflow || x.end > uint64_t(size)) {
                vxg::report_load_refusal(
                    "[glm] %s is incomplete: the file is %zu bytes but its %lld tensors need %zu (%.2f GiB missing; "
                    "%s is the last one). Re-download this file.\n",
                    path, size_t(size), (long long)n, x.end, double(x.end - size_t(size)) / double(1ull << 30),
                    x.last);
                return false;
            }
        }
        const size_t data = gguf_get_data_offset(g);
        for (int64_t i = 0; i < n; ++i) {
            const char* name = gguf_get_tensor_name(g, i);
            const ggml_tensor* t = ggml_get_tensor(file.ggml(), name);
            if (t == nullptr) continue;
            tensor_source src;
            src.shard = int32_t(s);
            src.offset = uint64_t(data) + uint64_t(gguf_get_tensor_offset(g, i));
            src.nbytes = ggml_nbytes(t);
            src.type = int32_t(t->type);
            for (int d = 0; d < 4; ++d) src.ne[d] = t->ne[d];
            // A repeated name overwrites the earlier entry, so the last shard that has it wins,
            // while the list below keeps both.
            index[name] = src;
            scanned.push_back({name, src.nbytes});
        }
    }
    return true;
}

void tally_shards(const std::vector<scanned_tensor>& scanned, const tensor_index& index, const glm_hparams& hp,
                  byte_tallies& bytes) {
    // Sized before the loop, because tally_tensor skips layers that the vectors have no room for.
    bytes.layer_bytes.assign(size_t(hp.n_layer), 0);
    bytes.layer_expert_bytes.assign(size_t(hp.n_layer), 0);
    for (const scanned_tensor& t : scanned) tally_tensor(t.name.c_str(), t.nbytes, hp, bytes);
    const auto tok = index.find("token_embd.weight");
    bytes.tok_bytes = tok != index.end() ? tok->second.nbytes : 0;
    // Guards the unsigned subtraction against wrapping: 100 other bytes with 30 for the embedding
    // leave 70, and a larger embedding gives 0.
    bytes.other_bytes_nonemb = bytes.other_bytes > bytes.tok_bytes ? bytes.other_bytes - bytes.tok_bytes : 0;
}

bool has_block_tensor(const tensor_index& index, int layer, const char* suffix) {
    char name[256];
    std::snprintf(name, sizeof name, "blk.%d.%s", layer, suffix);
    return index.count(name) != 0;
}

}  // namespace vxg_glm
