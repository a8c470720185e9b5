#pragma once
// Creates GLM weight tensors, whole or cut to one tensor-parallel rank's share, in a
// place's weight context, and records where their bytes lie in the shard files; the
// uploader reads them later in jobs.

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "glm/glm_index.h"
#include "glm/glm_model.h"

namespace vxg_glm {

// Bytes of one created tensor in the files: one span (stride 0), or size / strip strips
// of strip bytes, each stride bytes after the one before.
struct pending_weight {
    ggml_tensor* tensor = nullptr;
    int32_t file = 0;
    int64_t offset = 0;
    int64_t size = 0;
    int64_t stride = 0;
    int64_t strip = 0;
};

// One unit of upload work: bytes read from the file at file_offset (strided like its
// weight) and written into the tensor at tensor_offset.
struct load_job {
    ggml_tensor* tensor = nullptr;
    int32_t file = 0;
    int64_t file_offset = 0;
    int64_t tensor_offset = 0;
    int64_t bytes = 0;
    int64_t stride = 0;
    int64_t strip = 0;
};

class weight_loader {
public:
    weight_loader(glm_model& model, const tensor_index& index) : model_(model), index_(&index) {}

    // The source of a name (printf-formatted); null when absent, with a message if required.
    const tensor_source* find(const char* name, bool required) const;

    // The whole tensor, named as its source.
    ggml_tensor* full(int place, bool required, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // Rows [start, start + count) of dim 1 or 2: one contiguous span of the file.
    ggml_tensor* slice_hi(int place, int dim, int64_t start, int64_t count, bool required, const char* format, ...)
        __attribute__((format(printf, 7, 8)));
    // Elements [start, start + count) of every row (dim 0), on whole quantisation blocks.
    ggml_tensor* slice_lo(int place, int64_t start, int64_t count, bool required, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    // Rows [start, start + count) of dim 1 in every matrix (dims 2 and 3 kept).
    ggml_tensor* slice_mid(int place, int64_t start, int64_t count, bool required, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    const std::vector<pending_weight>& pending() const { return pending_; }

private:
    ggml_tensor* create(int place, const char* name, const tensor_source& src, const int64_t ne[4], bool sliced,
                        const pending_weight& bytes);

    glm_model& model_;
    const tensor_index* index_;
    std::vector<pending_weight> pending_;
};

// Cuts the weights into jobs of at most chunk bytes: byte ranges of a span, groups of
// whole strips (at least one) of a strided weight.
std::vector<load_job> cut_load_jobs(const std::vector<pending_weight>& weights, int64_t chunk);

// VX_GLM_LOAD_CHUNK_MB in bytes (64 MiB by default).
int64_t load_chunk_bytes();
// VX_GLM_LOAD_THREADS (16 by default), at most the hardware's threads when known.
int load_thread_count();

}  // namespace vxg_glm
