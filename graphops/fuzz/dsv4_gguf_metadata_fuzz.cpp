// Arbitrary bytes as a DeepSeek V4 model file, a shard of it and a drafter beside it,
// through every metadata reader the loader calls: key readers, hyper-parameters, shard
// list and completeness, tensor directory, drafter scan, Engram metadata and hashing.
// Each must refuse what it cannot use, never assert or read past the file.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek/dsv4_dspark_scan.h"
#include "deepseek/dsv4_gguf_keys.h"
#include "deepseek/dsv4_gguf_open.h"
#include "deepseek/dsv4_gguf_shards.h"
#include "deepseek/dsv4_metadata.h"
#include "deepseek/engram_metadata.h"
#include "ggml.h"

namespace {

// Set once at start-up; each input then overwrites the file at this path, and every reader that
// takes a path is given this one.
std::string g_path;

void quiet_log(ggml_log_level, const char*, void*) {}

// Mode "wb" truncates, so no bytes of a longer earlier input remain. The close comes first in the
// return so that it also runs after a short write, and its result counts because buffered bytes
// may fail only then.
bool write_input(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Each key goes to all six readers whatever type it is stored as, so type mismatches are exercised
// on every file that has keys.
void read_every_key(const gguf_context* g) {
    const int64_t n = gguf_get_n_kv(g);
    for (int64_t i = 0; i < n; ++i) {
        const char* key = gguf_get_key(g, i);
        int32_t v = 0;
        float f = 0;
        bool b = false;
        std::string s;
        std::vector<int32_t> ai;
        std::vector<float> af;
        vxg_dsv4::gguf_get_u32_key(g, key, &v);
        vxg_dsv4::gguf_get_f32_key(g, key, &f);
        vxg_dsv4::gguf_get_bool_key(g, key, &b);
        vxg_dsv4::gguf_get_str_key(g, key, &s);
        vxg_dsv4::gguf_get_arr_i32(g, key, ai);
        vxg_dsv4::gguf_get_arr_f32(g, key, af);
    }
}

// A std::runtime_error counts as a refusal and is swallowed here; other exceptions escape and end
// the run.
void engram(const gguf_context* g, const vxg_dsv4::tensor_directory& dir, const uint8_t* data, size_t size) {
    try {
        const vxg_dsv41::engram_data e =
            vxg_dsv41::load_engram_gguf(g, [&](const std::string& name) -> std::optional<std::array<int64_t, 4>> {
                const auto it = dir.find(name);
                if (it == dir.end()) return std::nullopt;
                const auto& ne = it->second.ne;
                return std::array<int64_t, 4>{ne[0], ne[1], ne[2], ne[3]};
            });
        // The file's last bytes as a token stream, pads included.
        std::vector<int32_t> tokens;
        // The cast through int8_t sign-extends, so byte 0xFF becomes token -1 and ids span -128 to
        // 127. A 20-byte input starts at byte 4; one under 16 bytes is used whole.
        for (size_t i = size > 16 ? size - 16 : 0; i < size; ++i) tokens.push_back(int32_t(int8_t(data[i])));
        std::vector<int32_t> history;
        const std::vector<int32_t> rows = e.hash_tokens(tokens.data(), tokens.size(), 0, history);
        for (size_t i = 0; i < rows.size(); ++i) {
            // Rows are taken as equal consecutive runs, one per layer: with 96 rows and 2 layers a
            // run is 48, so row 50 is checked against layer 1.
            const auto& layer = e.layers[i / (rows.size() / e.layers.size())];
            if (rows[i] < 0 || rows[i] >= layer.rows) std::abort();
        }
        // Hashes again with the same history vector and uneven arguments: 16 tokens give 8 and 5.
        e.hash_tokens(tokens.data(), tokens.size() / 2, tokens.size() / 3, history);
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ggml_log_set(quiet_log, nullptr);
    char name[] = "/tmp/dsv4-gguf-fuzz-XXXXXX";
    // mkstemp fills in the X's in place, hence the writable array, and creates the file.
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    g_path = name;
    // Registered after g_path was constructed, so it runs before that string is destroyed.
    std::atexit([] { std::remove(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!write_input(data, size)) return 0;
    vxg_dsv4::gguf_file file(g_path.c_str());
    if (!file) return 0;
    const gguf_context* g = file.gguf();
    read_every_key(g);
    vxg_dsv4::dsv4_check_shard_complete(g_path.c_str(), g, file.ggml());

    auto m = std::make_unique<vxg_dsv4::dsv4_model>();
    std::string arch;
    try {
        arch = vxg_dsv4::dsv4_read_architecture(g, *m);
    } catch (const std::runtime_error&) {
        // A refused architecture falls back to this name so that the later readers still run.
        arch = "deepseek4";
    }
    std::string refusal;
    vxg_dsv4::shard_files shards;
    if (!vxg_dsv4::dsv4_shard_list(g_path, g, shards, refusal)) return 0;
    const bool hparams = vxg_dsv4::dsv4_read_hparams(g, arch, *m, refusal);
    // Only this file: the shards it names do not exist.
    shards.resize(1);
    vxg_dsv4::tensor_directory dir;
    vxg_dsv4::placement_bytes bytes;
    // Without hyper-parameters n_layer cannot be relied on, so 4 is passed.
    if (!vxg_dsv4::dsv4_read_tensor_directory(shards, hparams ? m->n_layer : 4, m->is_v41, dir, bytes, refusal))
        return 0;
    engram(g, dir, data, size);
    // Either failure sets both values, replacing even an n_layer that was read, so the drafter
    // scan still runs.
    if (!hparams || !vxg_dsv4::dsv4_read_vocab(dir, *m, refusal)) {
        m->n_vocab = 64;
        m->n_layer = 4;
    }
    uint64_t drafter = 0;
    vxg_dsv4::dsv4_scan_dspark(*m, g_path.c_str(), shards, dir, &drafter);
    return 0;
}
