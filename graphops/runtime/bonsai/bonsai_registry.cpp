/*
 * Keeps a process-wide table from weight pointer to sign-and-Hadamard rotation, and builds the
 * constant tensors a graph needs to apply one. Registration checks its parameters, then reuses an
 * existing Transform if another weight has the same rotation, so those weights also share device
 * constants. Lookups hand out shared ownership, so a found transform outlives its unregistration.
 * Constants are built per backend on first request and stay until the transform dies or the
 * backends are cleared. One mutex guards both the table and the constants maps inside the
 * transforms.
 */
#include "runtime/bonsai/bonsai_registry.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "runtime/core/runtime_state.h"

namespace vxg {

namespace {

std::mutex registry_mutex;
std::unordered_map<const void*, std::shared_ptr<Transform>> registry = make_map<const void*, std::shared_ptr<Transform>>();
// Mirrors whether the registry is non-empty. It is written under the mutex but read without it, so
// lookups for models with no registered weights skip the lock.
std::atomic<bool> any_registered{false};

bool valid_block(int b) { return b == 64 || b == 128 || b == 256 || b == 512 || b == 1024; }

// Compares the cheap scalars first and the signs last. The width check must precede the loop,
// since signs is read up to width on both sides.
bool same_rotation(const Transform& t, int width, const float* signs, int block, bool direction, int lane_width,
                   int lanes_per_group, int groups) {
    if (t.width != width || t.hadamard_block != block || t.direction != direction || t.lane_width != lane_width ||
        t.lanes_per_group != lanes_per_group || t.groups != groups)
        return false;
    for (int i = 0; i < width; ++i)
        if (t.signs[size_t(i)] != signs[i]) return false;
    return true;
}

// Sylvester order: the sign of (i, j) is the parity of the bits of i AND j.
std::vector<float> normalized_hadamard(int n) {
    // Scaling by 1/sqrt(n) makes the matrix orthogonal, and being symmetric it is its own inverse.
    // For n = 64 each entry is +-0.125.
    const float scale = 1.0f / sqrtf(float(n));
    std::vector<float> h(size_t(n) * size_t(n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) h[size_t(i) * size_t(n) + size_t(j)] = (__builtin_popcount(unsigned(i & j)) & 1) ? -scale : scale;
    return h;
}

std::unique_ptr<DeviceConstants> build_constants(const Transform& t, ggml_backend_t backend) {
    auto c = std::make_unique<DeviceConstants>();
    // Room for two tensor headers only; the final true is no_alloc, so the data lands in the
    // backend buffer below.
    ggml_init_params params{2 * ggml_tensor_overhead() + 1024, nullptr, true};
    c->context.reset(ggml_init(params));
    if (!c->context) throw std::runtime_error("Bonsai: cannot allocate transform context");
    // A 1024 block gets the 512 matrix, 1 MiB of floats instead of 4 MiB; the graph adds the last
    // butterfly itself.
    const int n = hadamard_constant_size(t.hadamard_block);
    c->hadamard = ggml_new_tensor_2d(c->context.get(), GGML_TYPE_F32, n, n);
    ggml_set_name(c->hadamard, "bonsai.normalized_hadamard");
    c->signs = ggml_new_tensor_1d(c->context.get(), GGML_TYPE_F32, t.width);
    ggml_set_name(c->signs, "bonsai.signs");
    // With a null backend the buffer stays empty and the next check throws, just as for a failed
    // allocation.
    if (backend) c->buffer.reset(ggml_backend_alloc_ctx_tensors(c->context.get(), backend));
    if (!c->buffer) throw std::runtime_error("Bonsai: cannot allocate transform constants");
    ggml_backend_buffer_set_usage(c->buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    const std::vector<float> h = normalized_hadamard(n);
    ggml_backend_tensor_set(c->hadamard, h.data(), 0, h.size() * sizeof(float));
    std::vector<float> signs = t.signs;
    // The 1/sqrt(2) of the last butterfly of a 1024 block rides on the signs.
    if (t.hadamard_block == 1024)
        for (float& s : signs) s *= 0.70710677f;
    ggml_backend_tensor_set(c->signs, signs.data(), 0, signs.size() * sizeof(float));
    return c;
}

}  // namespace

void bonsai_register_weight(const void* weight, int width, const float* signs, int hadamard_block, int direction,
                            int lane_width, int lanes_per_group, int groups) {
    // The order matters: valid_block rejects 0 before it can be a divisor. With groups == 1 the
    // lane numbers go unchecked, as no regrouping uses them.
    bool ok = width >= 1 && weight && signs && valid_block(hadamard_block) && width % hadamard_block == 0 &&
              (direction == 0 || direction == 1) && groups >= 1;
    if (ok && groups >= 2)
        ok = direction == 0 && lane_width >= 1 && lanes_per_group >= 1 &&
             int64_t(lane_width) * int64_t(lanes_per_group) * int64_t(groups) == int64_t(width);
    if (!ok) throw std::runtime_error("Bonsai: invalid weight transform parameters");
    for (int i = 0; i < width; ++i) {
        // Bit patterns, so that -0.0 and NaN fail.
        const float s = signs[i];
        uint32_t bits;
        std::memcpy(&bits, &s, sizeof bits);
        if (bits != 0x3f800000u && bits != 0xbf800000u) throw std::runtime_error("Bonsai: transform signs must be +1 or -1");
    }

    std::lock_guard<std::mutex> lock(registry_mutex);
    if (registry.count(weight)) throw std::runtime_error("Bonsai: weight already registered");
    const bool dir = direction == 1;
    std::shared_ptr<Transform> shared;
    // A linear scan over all registered weights, comparing contents; its cost falls on
    // registration, not on lookups.
    for (const auto& [key, t] : registry)
        if (same_rotation(*t, width, signs, hadamard_block, dir, lane_width, lanes_per_group, groups)) {
            shared = t;
            break;
        }
    if (!shared) {
        shared = std::make_shared<Transform>();
        shared->width = width;
        shared->hadamard_block = hadamard_block;
        shared->lane_width = lane_width;
        shared->lanes_per_group = lanes_per_group;
        shared->groups = groups;
        shared->direction = dir;
        // The signs are copied, so the caller may free or change its array after the call.
        shared->signs.assign(signs, signs + width);
    }
    registry.emplace(weight, std::move(shared));
    any_registered.store(true);
}

void bonsai_unregister_weight(const void* weight) {
    std::shared_ptr<Transform> dropped;  // released after the lock
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (auto it = registry.find(weight); it != registry.end()) {
        dropped = std::move(it->second);
        registry.erase(it);
    }
    any_registered.store(!registry.empty());
}

bool bonsai_weight_has_transform(const void* weight) {
    if (!any_registered.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(registry_mutex);
    return registry.count(weight) != 0;
}

std::shared_ptr<Transform> bonsai_find_transform(const void* weight) {
    if (!any_registered.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = registry.find(weight);
    return it == registry.end() ? nullptr : it->second;
}

const DeviceConstants& bonsai_device_constants(Transform& transform, ggml_backend_t backend) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // operator[] inserts an empty slot before the build, which is why the handler below erases it
    // on failure; a later call then starts afresh. The lock is held throughout, so two threads
    // cannot build the same constants twice.
    auto& slot = transform.constants[backend];
    if (!slot) {
        try {
            slot = build_constants(transform, backend);
        } catch (...) {
            transform.constants.erase(backend);
            throw;
        }
    }
    return *slot;
}

void bonsai_clear_backend() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // Registrations survive; the next request for constants builds them again. References handed
    // out earlier by bonsai_device_constants dangle after this.
    for (auto& [key, t] : registry) t->constants.clear();
}

}  // namespace vxg
