#include "glm/glm_model.h"

#include <sys/mman.h>

#include "glm/glm_graph_cache.h"
#include "glm/glm_slot.h"

namespace vxg_glm {

glm_model::glm_model() = default;

glm_model::~glm_model() {
    // Graphs first: they read the slots' caches. Caches next: their buffers belong to
    // backends freed below.
    graph_cache.clear();
    snapshot.release();
    active_slot = nullptr;
    slots.clear();
    for (slot_ctx& s : slot_ctxs) {
        if (s.buffer != nullptr) ggml_backend_buffer_free(s.buffer);
        if (s.ctx != nullptr) ggml_free(s.ctx);
    }
    slot_ctxs.clear();
    for (int p = 0; p < kMaxPlaces; ++p) {
        if (buf_const[p] != nullptr) ggml_backend_buffer_free(buf_const[p]);
        if (ctx_const[p] != nullptr) ggml_free(ctx_const[p]);
        if (buf_w[p] != nullptr) ggml_backend_buffer_free(buf_w[p]);
        if (ctx_w[p] != nullptr) ggml_free(ctx_w[p]);
    }
    // The buffers over the mappings go before the mappings they wrap.
    for (ggml_backend_buffer_t b : host_map_buffers) {
        if (b != nullptr) ggml_backend_buffer_free(b);
    }
    for (size_t i = 0; i < shard_maps.size(); ++i) {
        if (shard_maps[i] != nullptr) munmap(shard_maps[i], shard_map_sizes[i]);
    }
    // The collective may hold the backends it was made for.
    tp_comm.reset();
    for (int p = 0; p < kMaxPlaces; ++p) {
        if (backends[p] != nullptr) ggml_backend_free(backends[p]);
    }
    // The CPU backend may still point at the pool until it is freed.
    if (cpu_threadpool != nullptr) ggml_threadpool_free(cpu_threadpool);
}

}  // namespace vxg_glm
