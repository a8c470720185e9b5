/*
 * Derives shard names from one path, finds where a file's tensor data stops and measures the
 * file's size. The three functions share no state. A data end beyond the measured size means that
 * the file is shorter than its metadata says.
 */
#include "runtime/core/gguf_split.h"

#include <cstdio>

namespace vxg {

std::vector<std::string> gguf_split_paths(const std::string& path, int64_t count) {
    static constexpr char kMarker[] = "-00001-of-";
    const size_t at = path.find(kMarker);
    if (count <= 1 || at == std::string::npos) return {path};
    std::vector<std::string> out;
    out.reserve(size_t(count));
    for (int64_t k = 1; k <= count; ++k) {
        char part[32];
        std::snprintf(part, sizeof part, "-%05lld-of-", (long long)k);
        std::string p = path;
        // sizeof counts the terminating zero of the marker, hence the minus one. For k = 2,
        // "m-00001-of-00003.gguf" becomes "m-00002-of-00003.gguf"; the total after the marker
        // comes from the path, not from count.
        p.replace(at, sizeof kMarker - 1, part);
        out.push_back(std::move(p));
    }
    return out;
}

gguf_tensor_extent gguf_tensor_data_end(const gguf_context* g, const ggml_context* ctx) {
    gguf_tensor_extent x;
    const size_t data = gguf_get_data_offset(g);
    const int64_t n = gguf_get_n_tensors(g);
    bool seen = false;
    for (int64_t i = 0; i < n; ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        const ggml_tensor* t = ggml_get_tensor(const_cast<ggml_context*>(ctx), name);
        // A name that the context does not hold has no size to add, so it is left out of the
        // extent.
        if (t == nullptr) continue;
        size_t end = 0;
        // Offsets come from the file; a sum past size_t cannot lie inside it.
        if (__builtin_add_overflow(data, gguf_get_tensor_offset(g, i), &end) ||
            __builtin_add_overflow(end, ggml_nbytes(t), &end)) {
            x.overflow = true;
            x.end = SIZE_MAX;
            x.last = name;
            return x;
        }
        // seen lets the first tensor replace the "?" default even when its end is 0. On a tie the
        // earlier tensor stays.
        if (!seen || end > x.end) {
            x.end = end;
            x.last = name;
            seen = true;
        }
    }
    return x;
}

int64_t readable_file_size(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return -1;
    int64_t size = -1;
    if (fseeko(f, 0, SEEK_END) == 0) size = int64_t(ftello(f));
    std::fclose(f);
    return size;
}

}  // namespace vxg
