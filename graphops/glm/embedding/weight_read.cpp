/*
 * Confirms that the file is long enough for the weights, then streams them into backend storage.
 * Both passes walk the encoder's tensor map and expand each name through the same source lists, so
 * a fused tensor is filled from its sources one after another. The extent check needs only
 * descriptions, while reading needs the storage to be allocated.
 */
#include <fstream>
#include <vector>

#include "glm/embedding/load_steps.h"

namespace vxg_embeddings {

namespace {
// Bounds the host memory for weights that are not repacked: a 40 MiB tensor goes through in pieces
// of 16, 16 and 8 MiB.
constexpr size_t kStagingBytes = size_t(16) << 20;
}

namespace {

// The returned reference points into fused or into own, so the caller must keep both alive while
// using it.
const std::vector<std::string>& sources_of(const std::string& name, const source_lists& fused,
                                          std::vector<std::string>& own) {
    const auto lists = fused.find(name);
    if (lists != fused.end()) return lists->second;
    own = {name};
    return own;
}

}  // namespace

void check_extents(const encoder& e, const char* path, gguf_context* gguf, const source_lists& fused) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The stream is opened at its end, so tellg gives the size; a file that cannot be opened
    // counts as empty.
    const std::streamoff end = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    const size_t file_bytes = end > 0 ? static_cast<size_t>(end) : 0;
    const size_t data_offset = gguf_get_data_offset(gguf);
    for (const auto& [name, t] : e.tensors) {
        std::vector<std::string> own;
        for (const std::string& source : sources_of(name, fused, own)) {
            const int64_t id = gguf_find_tensor(gguf, source.c_str());
            // A name the file lacks has no extent to compare; read_weights refuses it later.
            if (id < 0) continue;
            const size_t offset = gguf_get_tensor_offset(gguf, id), bytes = gguf_get_tensor_size(gguf, id);
            // Each subtraction follows the comparison that keeps it from wrapping, which a plain
            // sum of the three could do. With 1000 bytes in the file, data at 200 and an offset of
            // 500, up to 300 bytes fit.
            require(data_offset <= file_bytes && offset <= file_bytes - data_offset &&
                        bytes <= file_bytes - data_offset - offset,
                    "truncated tensor " + source);
        }
    }
}

void read_weights(encoder& e, const char* path, gguf_context* gguf, const source_lists& fused,
                  const std::set<std::string>& placed) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> staging(kStagingBytes, 0);
    const size_t data_offset = gguf_get_data_offset(gguf);

    for (const auto& [name, t] : e.tensors) {
        std::vector<std::string> own;
        const std::vector<std::string>& sources = sources_of(name, fused, own);
        const size_t total = ggml_nbytes(t);
        const bool optimised = placed.count(name) != 0;
        // Repacked layouts convert on upload and take the whole tensor in one call.
        std::vector<char> image(optimised ? total : 0, 0);

        size_t written = 0;
        for (const std::string& source : sources) {
            const int64_t id = gguf_find_tensor(gguf, source.c_str());
            // The size is tested against the room left before anything is copied, so written never
            // passes total and the subtraction cannot wrap.
            require(id >= 0 && gguf_get_tensor_size(gguf, id) <= total - written,
                    "source exceeds tensor storage: " + source);
            const size_t bytes = gguf_get_tensor_size(gguf, id);
            in.clear();
            in.seekg(static_cast<std::streamoff>(data_offset + gguf_get_tensor_offset(gguf, id)));
            for (size_t pos = 0; pos < bytes;) {
                const size_t chunk = std::min(kStagingBytes, bytes - pos);
                in.read(staging.data(), static_cast<std::streamsize>(chunk));
                require(in && static_cast<size_t>(in.gcount()) == chunk, "truncated tensor " + source);
                if (optimised) {
                    std::copy(staging.begin(), staging.begin() + static_cast<std::ptrdiff_t>(chunk),
                              image.begin() + static_cast<std::ptrdiff_t>(written + pos));
                } else {
                    ggml_backend_tensor_set(t, staging.data(), written + pos, chunk);
                }
                pos += chunk;
            }
            written += bytes;
        }
        // Sources that add up to less than the tensor would leave its tail unset.
        require(written == total, "tensor storage size mismatch: " + name);
        if (optimised) ggml_backend_tensor_set(t, image.data(), 0, total);
    }
}

}  // namespace vxg_embeddings
