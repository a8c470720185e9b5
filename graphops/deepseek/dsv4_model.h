#pragma once
// The record of one loaded DeepSeek V4 or V4.1 model. It owns everything the engine
// creates for the model (backends, thread pool, contexts and buffers, file mappings,
// graphs, slots, pools and the Engram warmer); nothing is shared with other models.
// One thread at a time may use a model.

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "deepseek/dsv4_layer.h"
#include "deepseek/dsv4_owners.h"
#include "deepseek/engram_data.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/core/engram_io_pool.h"

namespace vxg_dsv4 {

// Compute devices 0..n_dev-1 plus the auxiliary CPU backend at n_dev.
inline constexpr int kMaxDevices = 8;
inline constexpr int kMaxBackendIndices = kMaxDevices + 1;

struct dsv4_model {
    // Variant and V4.1 cache topology
    bool is_v41 = false;
    std::vector<int32_t> cache_source_layers;
    std::vector<int32_t> indexer_source_layers;
    int32_t candidate_source_layer = -1;
    int32_t candidate_top_k = 0;
    int32_t candidate_block_size = 0;

    // Hyper-parameters
    int32_t n_layer = 0;
    int32_t n_embd = 0;
    int32_t n_head = 0;
    int32_t n_vocab = 0;  // rows of "token_embd.weight"
    int32_t head_dim = 0;
    int32_t n_rot = 0;
    int32_t q_lora_rank = 0;
    int32_t n_out_group = 0;
    int32_t o_lora_rank = 0;
    int32_t sliding_window = 0;
    float rms_eps = 1e-6f;
    int32_t n_expert = 0;
    int32_t n_expert_used = 0;
    int32_t n_expert_shared = 0;
    int32_t n_ff_exp = 0;
    float expert_weights_scale = 1.0f;
    bool expert_weights_norm = false;
    int32_t n_hash_layer = 0;
    std::vector<float> swiglu_clamp_exp;
    std::vector<float> swiglu_clamp_shexp;
    int32_t indexer_n_head = 0;
    int32_t indexer_head_dim = 0;
    int32_t indexer_top_k = 0;
    std::vector<int32_t> compress_ratios;
    float compress_rope_freq_base = 10000.0f;
    int32_t n_hc = 0;
    int32_t hc_sinkhorn_iters = 0;
    float hc_eps = 1e-6f;
    float rope_freq_base = 10000.0f;
    float rope_freq_scale = 1.0f;
    float yarn_ext_factor = 0.0f;
    float yarn_beta_fast = 32.0f;
    float yarn_beta_slow = 1.0f;
    int32_t n_ctx_orig = 0;

    // Engram and companions
    vxg_dsv41::engram_data engram;
    std::unique_ptr<vxg_dsv41::engram_io_pool> engram_pool;
    bool engram_on_device = false;
    std::thread engram_warm_thread;
    std::atomic<bool> engram_warm_stop{false};
    owner<vxg_dsv41_tp::executor> tp;
    owner<dsv41_vision_attachment> vision;

    // Devices and backends
    std::array<ggml_backend_t, 10> backends{};
    int32_t n_dev = 0;
    int32_t n_backends = 0;
    std::array<ggml_backend_t, kMaxBackendIndices> layer_backends{};
    bool fused_ops = false;
    ggml_threadpool_t cpu_threadpool = nullptr;
    std::array<ggml_backend_t, kMaxBackendIndices> sched_backends{};
    std::array<ggml_backend_buffer_type_t, kMaxBackendIndices> sched_bufts{};
    int32_t n_sched = 0;

    // Weights and memory
    std::array<ggml_context*, kMaxBackendIndices> weight_ctx{};
    std::array<ggml_backend_buffer_t, kMaxBackendIndices> weight_buf{};
    std::array<ggml_context*, kMaxBackendIndices> cache_ctx{};
    std::array<ggml_backend_buffer_t, kMaxBackendIndices> cache_buf{};
    std::vector<void*> shard_maps;
    std::vector<uint64_t> shard_map_bytes;
    std::vector<ggml_backend_buffer_t> shard_map_bufs;
    uint64_t host_mapped_bytes = 0;
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* output_hc_fn = nullptr;
    ggml_tensor* output_hc_base = nullptr;
    ggml_tensor* output_hc_scale = nullptr;
    std::vector<dsv4_layer> layers;  // n_layer layers, then one per DSpark stage

    // DSpark drafter
    bool has_dspark = false;
    int32_t dspark_block_size = 0;
    int32_t dspark_markov_rank = 0;
    int32_t dspark_noise_token = 0;
    int32_t dspark_n_stage = 0;
    int32_t dspark_n_expert = 0;
    int32_t dspark_n_expert_used = 0;
    std::vector<int32_t> dspark_target_layers;
    int32_t dspark_first_layer = 0;
    int32_t dspark_device = 0;
    ggml_tensor* dspark_main_norm = nullptr;
    ggml_tensor* dspark_main_proj = nullptr;
    ggml_tensor* dspark_norm = nullptr;
    ggml_tensor* dspark_hc_head_fn = nullptr;
    ggml_tensor* dspark_hc_head_scale = nullptr;
    ggml_tensor* dspark_hc_head_base = nullptr;
    ggml_tensor* dspark_markov_w1 = nullptr;
    ggml_tensor* dspark_markov_w2 = nullptr;
    ggml_tensor* dspark_conf = nullptr;
    int64_t draft_block = 0;

    // Sequence geometry and slots
    int32_t n_ctx = 0;
    int32_t ubatch = 0;
    int64_t ring_rows = 0;
    int64_t fine_comp_rows = 0;
    int64_t coarse_comp_rows = 0;
    bool rewind_checkpoint = false;
    int64_t rewind_window = 0;
    int32_t truncate_align = 1;
    std::map<int32_t, owner<dsv4_slot>> slots;
    dsv4_slot* active_slot = nullptr;
    int32_t next_slot_id = 0;
    int64_t request_end = 0;
    bool flash_attn = false;
    bool hc_native = true;
    std::vector<float> rope_table_raw;
    std::vector<float> rope_table_comp;
    std::array<ggml_tensor*, kMaxBackendIndices> rope_tab_raw{};
    std::array<ggml_tensor*, kMaxBackendIndices> rope_tab_comp{};
    std::list<owner<graph_build_result>> graph_cache;  // most recently used first
    uint64_t graph_cache_size = 0;
    int32_t graph_cache_limit = 12;
    std::vector<float> logits;
    bool gather = true;
    bool compact_raw_gather = false;

    dsv4_model() = default;
    // Stops the threads, then frees graphs, pools, companions, slots, buffers and
    // contexts, mappings, backends and the thread pool, in that order. A failed load
    // releases its partly built model the same way.
    ~dsv4_model();
    dsv4_model(const dsv4_model&) = delete;
    dsv4_model& operator=(const dsv4_model&) = delete;
};

// Row capacities of the finer and coarser compressed caches for a context length: a
// quarter (V4) or half (V4.1) of n_ctx, and n_ctx / 128 (V4) or n_ctx (V4.1), each
// rounded up to the next multiple of 256 above it.
int64_t fine_comp_row_capacity(int32_t n_ctx, bool is_v41);
int64_t coarse_comp_row_capacity(int32_t n_ctx, bool is_v41);
// Sets both from the model's n_ctx and variant.
void set_comp_row_capacities(dsv4_model& m);

}  // namespace vxg_dsv4
