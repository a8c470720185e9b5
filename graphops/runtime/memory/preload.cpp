// Explicit uploads of quantized weights into per-rank device copies.
#include <atomic>
#include <cstdio>

#include "graphops/caches.h"
#include "runtime/core/backend.h"
#include "runtime/memory/buffer_placement.h"
#include "runtime/memory/cache_entries.h"
#include "runtime/graph/compute.h"
#include "runtime/core/device_props.h"
#include "runtime/core/entry.h"
#include "runtime/core/handles.h"
#include "runtime/memory/span_math.h"
#include "runtime/memory/upload_redirect.h"
#include "runtime/core/vram_log.h"

namespace vxg {

namespace {
constexpr uint64_t kPreloadContextBytes = 64 * 1024;
// Running sum of allocated sizes over all ranks. It advances only while VRAM logging is enabled
// and is not lowered when a copy is dropped.
std::atomic<int64_t> s_preload_total{0};

// Refuses what would make ggml abort or the upload run past the tensor: a type ggml
// does not know, rows that are not whole blocks, more bytes than the tensor holds.
const char* preload_shape_problem(int type, int64_t ne0, int64_t ne1, int64_t bytes) {
    if (type < 0 || type >= GGML_TYPE_COUNT) return "Unsupported GGML type for quantized weight preload.";
    const auto t = static_cast<ggml_type>(type);
    const int64_t block = ggml_blck_size(t);
    const int64_t block_bytes = static_cast<int64_t>(ggml_type_size(t));
    // An id inside the enum's range can still belong to a removed type with block size 0. Refusing
    // it here also protects the modulo below from dividing by zero.
    if (block < 1 || block_bytes < 1) return "Unsupported GGML type for quantized weight preload.";
    if (ne0 % block != 0)
        return "Quantized weight preload row length is not a multiple of the type's block size.";
    SpanSum tensor_bytes;
    // Blocks per row times bytes per block times rows. For Q4_0, with 32 elements in 18 bytes, a
    // 64 x 4 tensor gives 2 * 18 * 4 = 144 bytes.
    tensor_bytes.add(ne0 / block).multiply(block_bytes).multiply(ne1);
    SpanSum elements;
    // Checked separately because a quantized type packs several elements into few bytes, so the
    // element count can overflow where the byte count does not.
    elements.add(ne0).multiply(ne1);
    if (tensor_bytes.overflowed() || elements.overflowed()) return "Invalid arguments for quantized weight preload.";
    // Fewer bytes than the tensor holds are accepted; only that leading part is uploaded.
    if (bytes > tensor_bytes.value()) return "Quantized weight preload byte count exceeds the tensor size.";
    return nullptr;
}

// Returns 1 on success, 0 with an error message on failure, and 2 when the tensor is larger than
// one device buffer may be.
int preload(const void* key, const void* data, int type, int64_t ne0, int64_t ne1, int64_t bytes) {
    if (!ensure_backend()) return 0;
    if (bytes < 1 || ne1 < 1 || ne0 < 1 || !data || !key) return fail("Invalid arguments for quantized weight preload.");
    if (const char* problem = preload_shape_problem(type, ne0, ne1, bytes)) return fail(problem);
    // Comes after the argument checks, so a refused call registers nothing, and before the device
    // check, so a CPU device still gets the redirect from key to data.
    register_cache_key(key, data);

    ggml_backend_t backend = active_backend();
    ggml_backend_dev_t device = active_device();
    if (!backend || !device) return fail("No GGML backend device is available for quantized weight preload.");
    if (!device_is_gpu(device)) return succeed();

    PooledContextHandle ctx;
    if (!ctx.init(kPreloadContextBytes)) return fail("Failed to create GGML context for quantized weight preload.");
    // Serves only as a descriptor for sizing and uploading; the cache keeps the buffer, not this
    // tensor.
    ggml_tensor* tensor = ggml_new_tensor_2d(ctx.get(), static_cast<ggml_type>(type), ne0, ne1);
    if (!tensor) return fail("Failed to create GGML tensor for quantized weight preload.");

    DeviceState& st = active_state();
    {
        // Held for the lookup only, not during allocation and upload. Another thread may therefore
        // store the same key in between, which is why the key is looked up again before storing.
        std::lock_guard<std::mutex> lock(st.preload_mutex);
        auto it = st.preloaded.find(key);
        if (it != st.preloaded.end()) {
            // Reuse needs the same byte count and a buffer big enough for this tensor's type and
            // shape. The contents are not compared, so changed weights of equal size need the
            // entry invalidated first.
            if (it->second.host_bytes == static_cast<uint64_t>(bytes) &&
                it->second.buffer_bytes >= ggml_backend_buffer_get_alloc_size(it->second.buffer, tensor))
                return succeed();
            drop_preloaded_locked(it);
        }
    }

    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    if (!buft) return fail("Failed to get GGML backend buffer type for quantized weight preload.");
    const size_t size = ggml_backend_buft_get_alloc_size(buft, tensor);
    BufferHandle buffer(ggml_backend_buft_alloc_buffer(buft, size));
    if (!buffer) {
        // Tested only after the allocation has failed, to tell a tensor that can never fit one
        // buffer from a device that is merely out of memory. The former leaves no error text
        // behind.
        if (size > ggml_backend_buft_get_max_size(buft)) {
            clear_last_error();
            return 2;
        }
        return fail("Failed to allocate GGML backend buffer for quantized weight preload.");
    }
    ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    void* base = ggml_backend_buffer_get_base(buffer.get());
    if (!base) return fail("Failed to get GGML backend buffer base for quantized weight preload.");
    if (!place_tensor(buffer.get(), tensor, base))
        return fail("Failed to bind GGML tensor to backend buffer during quantized weight preload.");
    ggml_backend_tensor_set(tensor, data, 0, static_cast<size_t>(bytes));
    // Runs before the entry is published, so a thread that finds the entry does not meet a
    // half-finished upload.
    synchronize_checked(backend);

    CachedHostBuffer e;
    e.host_bytes = static_cast<uint64_t>(bytes);
    e.buffer_bytes = ggml_backend_buffer_get_size(buffer.get());
    e.kind = kCachedCopy;
    {
        std::lock_guard<std::mutex> lock(st.preload_mutex);
        // emplace does not replace an existing key, so a copy stored meanwhile has to go first;
        // otherwise the released buffer would have no owner.
        if (auto old = st.preloaded.find(key); old != st.preloaded.end()) drop_preloaded_locked(old);
        // Ownership passes to the map entry here. On the earlier returns the handle still frees
        // the buffer.
        e.buffer = buffer.release();
        st.preloaded.emplace(key, e);
    }
    if (vram_log_enabled()) {
        const int64_t total = s_preload_total += static_cast<int64_t>(size);
        char label[64];
        std::snprintf(label, sizeof label, "preload-weight(total=%.1fMB)", static_cast<double>(total) / (1024.0 * 1024.0));
        vram_log(label, static_cast<int64_t>(size));
    }
    return succeed();
}
}  // namespace

}  // namespace vxg

// The parameter ggml_type hides the enum of the same name in this function, so the raw int is
// passed on and range-checked before it is cast.
extern "C" int VXGgml_PreloadQuantizedWeight(const void* key, const void* data, int ggml_type, int64_t ne0,
                                             int64_t ne1, int64_t bytes) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error while preloading quantized weight."}, 0,
                         [&] { return preload(key, data, ggml_type, ne0, ne1, bytes); });
}
