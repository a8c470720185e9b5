/*
 * Turns a tensor name and a cut into a ggml tensor and a record of the file bytes that fill it,
 * then splits such records into upload jobs. The slicing methods look the name up, refuse a cut
 * they cannot express as one span or evenly spaced strips, and pass the offset, stride and strip
 * to create, which completes the record. No weight bytes are read here, so a wrong offset shows up
 * only after the upload.
 */
#include "glm/glm_weight_loader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "runtime/core/last_error.h"

namespace vxg_glm {
namespace {

// A macro because va_start has to run in the variadic function itself, with its last named
// parameter. It declares buf in the caller's scope; a name over 255 characters is cut short and
// would then miss the index.
#define GLM_FORMAT_NAME(buf, format)        \
    char buf[256];                          \
    do {                                    \
        va_list ap;                         \
        va_start(ap, format);               \
        std::vsnprintf(buf, sizeof buf, format, ap); \
        va_end(ap);                         \
    } while (0)

int64_t row_bytes(const tensor_source& s, int64_t n) { return int64_t(ggml_row_size(ggml_type(s.type), n)); }

// A cut must lie inside the dimension it cuts: beyond it the bytes are another tensor's.
bool range_inside(const char* name, int64_t start, int64_t count, int64_t extent) {
    // Comparing start with extent - count avoids the sum start + count, which could overflow for a
    // huge start.
    if (start >= 0 && count >= 1 && count <= extent && start <= extent - count) return true;
    vxg::report_load_refusal("[glm] %s: a split at [%lld, %lld) lies outside its %lld rows\n", name,
                             (long long)start, (long long)(start + count), (long long)extent);
    return false;
}

}  // namespace

const tensor_source* weight_loader::find(const char* name, bool required) const {
    const auto it = index_->find(name);
    if (it != index_->end()) return &it->second;
    if (required) std::fprintf(stderr, "[glm] missing tensor: %s\n", name);
    return nullptr;
}

ggml_tensor* weight_loader::create(int place, const char* name, const tensor_source& src, const int64_t ne[4],
                                   bool sliced, const pending_weight& bytes) {
    ggml_context* ctx = place >= 0 && place < kMaxPlaces ? model_.ctx_w[place] : nullptr;
    if (ctx == nullptr) {
        vxg::report_load_refusal("[glm] load failed: %s has no weight context at place %d\n", name, place);
        return nullptr;
    }
    ggml_tensor* t = ggml_new_tensor_4d(ctx, ggml_type(src.type), ne[0], ne[1], ne[2], ne[3]);
    if (t == nullptr) return nullptr;
    if (sliced) {
        ggml_format_name(t, "%s.r%d", name, place);
    } else {
        ggml_set_name(t, name);
    }
    // The caller sets offset, stride and strip. The size comes from the new tensor, so for a slice
    // it counts the slice's bytes, not the source's.
    pending_weight w = bytes;
    w.tensor = t;
    w.file = src.shard;
    w.size = int64_t(ggml_nbytes(t));
    pending_.push_back(w);
    return t;
}

ggml_tensor* weight_loader::full(int place, bool required, const char* format, ...) {
    GLM_FORMAT_NAME(name, format);
    const tensor_source* s = find(name, required);
    if (s == nullptr) return nullptr;
    pending_weight w;
    w.offset = int64_t(s->offset);
    return create(place, name, *s, s->ne, false, w);
}

ggml_tensor* weight_loader::slice_hi(int place, int dim, int64_t start, int64_t count, bool required,
                                     const char* format, ...) {
    GLM_FORMAT_NAME(name, format);
    const tensor_source* s = find(name, required);
    if (s == nullptr) return nullptr;
    if ((dim != 1 && dim != 2) || !range_inside(name, start, count, s->ne[dim])) return nullptr;
    // One span holds the slice only when nothing above the cut dimension repeats it.
    const bool whole = start == 0 && count == s->ne[dim];
    // Cutting dim 1 of {16, 10, 3, 1} would leave a gap in each of the 3 matrices, so it is no
    // span. Taking all of the dimension leaves no gaps and passes whatever lies above it.
    const bool span = dim == 1 ? s->ne[2] == 1 && s->ne[3] == 1 : s->ne[3] == 1;
    if (!span && !whole) {
        vxg::report_load_refusal(
            "[glm] %s: a column-parallel split of dim %d at [%lld, %lld) is not one contiguous span of %s\n", name,
            dim, (long long)start, (long long)(start + count), ggml_type_name(ggml_type(s->type)));
        return nullptr;
    }
    // Bytes of one step along dim: a row for dim 1, a matrix for dim 2. For F16 {512, 128, 64} cut
    // on dim 2 that is 512 * 2 * 128 = 131072.
    const int64_t unit = dim == 1 ? row_bytes(*s, s->ne[0]) : row_bytes(*s, s->ne[0]) * s->ne[1];
    int64_t ne[4] = {s->ne[0], s->ne[1], s->ne[2], s->ne[3]};
    ne[dim] = count;
    pending_weight w;
    w.offset = int64_t(s->offset) + start * unit;
    return create(place, name, *s, ne, true, w);
}

ggml_tensor* weight_loader::slice_lo(int place, int64_t start, int64_t count, bool required, const char* format,
                                     ...) {
    GLM_FORMAT_NAME(name, format);
    const tensor_source* s = find(name, required);
    if (s == nullptr) return nullptr;
    if (!range_inside(name, start, count, s->ne[0])) return nullptr;
    const int64_t block = ggml_blck_size(ggml_type(s->type));
    // Quantised elements are stored in whole blocks, so a cut inside one has no byte address.
    // Types with a block of 1 pass at any element.
    if (start % block != 0 || count % block != 0) {
        vxg::report_load_refusal(
            "[glm] %s: a row-parallel split at [%lld, %lld) is not a multiple of the %lld-element block of %s\n", name,
            (long long)start, (long long)(start + count), (long long)block, ggml_type_name(ggml_type(s->type)));
        return nullptr;
    }
    const int64_t ne[4] = {count, s->ne[1], s->ne[2], s->ne[3]};
    pending_weight w;
    // One strip per source row. For F32 {12, 6, 4} with start 4 and count 6, the first strip
    // begins 16 bytes in, is 24 bytes long, and the next follows 48 bytes later.
    w.offset = int64_t(s->offset) + row_bytes(*s, start);
    w.stride = row_bytes(*s, s->ne[0]);
    w.strip = row_bytes(*s, count);
    return create(place, name, *s, ne, true, w);
}

ggml_tensor* weight_loader::slice_mid(int place, int64_t start, int64_t count, bool required, const char* format,
                                      ...) {
    GLM_FORMAT_NAME(name, format);
    const tensor_source* s = find(name, required);
    if (s == nullptr) return nullptr;
    if (!range_inside(name, start, count, s->ne[1])) return nullptr;
    const int64_t r = row_bytes(*s, s->ne[0]);
    const int64_t ne[4] = {s->ne[0], count, s->ne[2], s->ne[3]};
    pending_weight w;
    w.offset = int64_t(s->offset) + start * r;
    // One strip per matrix: F32 {12, 6, 4} with start 1 and count 4 has 48-byte rows, so strips of
    // 192 bytes lie 288 apart, 4 in all.
    w.stride = r * s->ne[1];
    w.strip = count * r;
    return create(place, name, *s, ne, true, w);
}

std::vector<load_job> cut_load_jobs(const std::vector<pending_weight>& weights, int64_t chunk) {
    // A chunk of zero or less would keep the span loop from advancing.
    chunk = std::max<int64_t>(chunk, 1);
    std::vector<load_job> jobs;
    for (const pending_weight& w : weights) {
        if (w.stride == 0 || w.strip == 0) {
            for (int64_t at = 0; at < w.size; at += chunk) {
                jobs.push_back({w.tensor, w.file, w.offset + at, at, std::min(chunk, w.size - at), 0, 0});
            }
            continue;
        }
        const int64_t strips = w.size / w.strip;
        // Strips are not divided: a chunk of 100 takes three strips of 30, and a chunk of 10 still
        // takes one, so such a job exceeds the chunk.
        const int64_t per_job = std::max<int64_t>(1, chunk / w.strip);
        for (int64_t k = 0; k < strips; k += per_job) {
            const int64_t n = std::min(per_job, strips - k);
            // The file offset moves by stride and the tensor offset by strip, because the slice is
            // packed in the tensor while its source has gaps.
            jobs.push_back({w.tensor, w.file, w.offset + k * w.stride, k * w.strip, n * w.strip, w.stride, w.strip});
        }
    }
    return jobs;
}

int64_t load_chunk_bytes() {
    int64_t mb = 64;
    if (const char* v = std::getenv("VX_GLM_LOAD_CHUNK_MB")) {
        // A count whose bytes overflow is as good as unset: a zero chunk would never end.
        if (const long long n = std::atoll(v); n > 0 && n <= (INT64_MAX >> 20)) mb = n;
    }
    return mb << 20;
}

int load_thread_count() {
    int n = 16;
    if (const char* v = std::getenv("VX_GLM_LOAD_THREADS")) {
        // Text that is not a number parses as 0 and leaves the default in place.
        if (const int t = std::atoi(v); t > 0) n = t;
    }
    // hardware_concurrency returns 0 when the count is unknown; without the check, that would
    // bring n down to 0.
    if (const unsigned hw = std::thread::hardware_concurrency(); hw > 0) n = std::min(n, int(hw));
    return n;
}

}  // namespace vxg_glm
