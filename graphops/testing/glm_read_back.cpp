/*
 * Stages a load step by step and then compares each resident weight with bytes read independently
 * from its shard. stage_glm_load fills the model, loader and shard list that
 * glm_read_back_mismatches walks afterwards, so it has to run first.
 */
#include "testing/glm_read_back.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "glm/glm_residency.h"
#include "platform/metal_backend.h"
#include "testing/capture_output.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

// The bytes a record names, read plainly from its shard.
std::vector<uint8_t> file_bytes(const std::string& path, const vxg_glm::pending_weight& w) {
    std::vector<uint8_t> out(size_t(w.size));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    // Stride 0 means one contiguous run. Otherwise strips are gathered: size 12, strip 4 and
    // stride 16 read 4 bytes each at offset, offset + 16 and offset + 32, packed without gaps.
    const int64_t strip = w.stride == 0 ? w.size : w.strip;
    const int64_t stride = w.stride == 0 ? w.size : w.stride;
    for (int64_t k = 0; k * strip < w.size; ++k) {
        std::fseek(f, long(w.offset + k * stride), SEEK_SET);
        if (std::fread(out.data() + k * strip, 1, size_t(strip), f) != size_t(strip)) out.clear();
    }
    std::fclose(f);
    return out;
}

}  // namespace

void stage_glm_load(GlmStaged& s, const std::string& path, const char* backend, int tp, int n_cpu_moe) {
    vxg_glm::load_args a;
    a.path = path.c_str();
    a.backend = backend;
    a.tp = tp;
    a.n_cpu_moe = n_cpu_moe;
    // Each stage needs the result of the one before it. An early return leaves ok at its default
    // of false, and the log still holds what was printed.
    s.log = capture_output(stderr, [&] {
        s.model = vxg_glm::glm_load_index(a, s.state);
        if (s.model == nullptr) return;
        s.loader = std::make_unique<vxg_glm::weight_loader>(*s.model, s.state.index);
        if (!vxg_glm::glm_place_weights(*s.model, a, s.state, *s.loader)) return;
        s.ok = vxg_glm::make_weights_resident(*s.model, s.state.shards, s.loader->pending(), s.uploaded);
    });
}

int glm_read_back_mismatches(const GlmStaged& s, int* mapped) {
    int bad = 0, served = 0;
    for (const vxg_glm::pending_weight& w : s.loader->pending()) {
        const std::vector<uint8_t> want = file_bytes(s.state.shards[size_t(w.file)], w);
        std::vector<uint8_t> got(ggml_nbytes(w.tensor));
        ggml_backend_tensor_get(w.tensor, got.data(), 0, got.size());
        if (got != want) {
            ++bad;
            ADD_FAILURE() << ggml_get_name(w.tensor) << " differs from its file bytes";
        }
        // The null test keeps a tensor that has no buffer from matching an empty entry in
        // host_map_buffers.
        for (ggml_backend_buffer_t b : s.model->host_map_buffers) served += b != nullptr && w.tensor->buffer == b;
    }
    if (mapped != nullptr) *mapped = served;
    return bad;
}

std::vector<FakeGpuDevice*> register_fake_gpus(int n, size_t free_bytes) {
    std::vector<FakeGpuDevice*> d;
    for (int i = 0; i < n; ++i) {
        FakeGpuSpec s;
        s.name = "CUDA" + std::to_string(i);
        s.free_bytes = free_bytes;
        d.push_back(&FakeGpuDevice::create(s));
        d.back()->register_in_ggml();
    }
    return d;
}

// For type 1 the device is registered before its name is returned, so a load by that name can find
// it.
const char* glm_test_backend_name() {
    if (backend_type() == 1) {
        vxg::platform::register_metal_device();
        return "Metal";
    }
    return "CPU";
}

}  // namespace vxg_test
