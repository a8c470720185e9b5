#include "deepseek/dsv4_model.h"

#include <sys/mman.h>

#include "ggml-cpu.h"

namespace vxg_dsv4 {

dsv4_model::~dsv4_model() {
    // The warmer and the pools are the only threads that outlive loading: they go first.
    engram_warm_stop.store(true);
    if (engram_warm_thread.joinable()) engram_warm_thread.join();

    graph_cache.clear();
    graph_cache_size = 0;

    engram_pool.reset();
    tp.reset();
    vision.reset();

    active_slot = nullptr;
    slots.clear();

    // Buffers and contexts before the backends that made them.
    for (int i = 0; i < kMaxBackendIndices; ++i) {
        if (cache_buf[i]) ggml_backend_buffer_free(cache_buf[i]);
        if (cache_ctx[i]) ggml_free(cache_ctx[i]);
        if (weight_buf[i]) ggml_backend_buffer_free(weight_buf[i]);
        if (weight_ctx[i]) ggml_free(weight_ctx[i]);
        cache_buf[i] = nullptr;
        cache_ctx[i] = nullptr;
        weight_buf[i] = nullptr;
        weight_ctx[i] = nullptr;
    }

    // Buffers over the mappings before the mappings themselves.
    for (ggml_backend_buffer_t& b : shard_map_bufs) {
        if (b) ggml_backend_buffer_free(b);
        b = nullptr;
    }
    for (size_t i = 0; i < shard_maps.size(); ++i) {
        if (shard_maps[i] && i < shard_map_bytes.size()) munmap(shard_maps[i], size_t(shard_map_bytes[i]));
        shard_maps[i] = nullptr;
    }

    // Every backend made, also those of a load that failed before n_backends was set.
    for (size_t i = 0; i < backends.size(); ++i) {
        if (backends[i]) ggml_backend_free(backends[i]);
        backends[i] = nullptr;
    }

    // The auxiliary CPU backend that ran on it is gone.
    if (cpu_threadpool) ggml_threadpool_free(cpu_threadpool);
    cpu_threadpool = nullptr;
}

namespace {

int64_t round_past_256(int64_t q) { return (q / 256 + 1) * 256; }

}  // namespace

int64_t fine_comp_row_capacity(int32_t n_ctx, bool is_v41) { return round_past_256(is_v41 ? n_ctx / 2 : n_ctx / 4); }

int64_t coarse_comp_row_capacity(int32_t n_ctx, bool is_v41) { return round_past_256(is_v41 ? n_ctx : n_ctx / 128); }

void set_comp_row_capacities(dsv4_model& m) {
    m.fine_comp_rows = fine_comp_row_capacity(m.n_ctx, m.is_v41);
    m.coarse_comp_rows = coarse_comp_row_capacity(m.n_ctx, m.is_v41);
}

}  // namespace vxg_dsv4
