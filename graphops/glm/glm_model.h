#pragma once
// The GLM model record behind the handle of the GLM exports, its hyper-parameters and
// its layers. Per-device arrays hold kMaxPlaces entries: places 0..n_gpu-1 are the opened
// GPUs in order, place n_gpu is the host.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "glm/glm_forward_staging.h"
#include "glm/glm_tp_comm.h"

namespace vxg_glm {

inline constexpr int kMaxGpus = 8;
inline constexpr int kMaxRanks = 8;
inline constexpr int kMaxPlaces = kMaxGpus + 1;

// The place that runs tensor-parallel rank r: the GPUs in turn, the host without any.
inline int rank_place(int rank, int n_gpu) { return n_gpu > 0 ? rank % n_gpu : 0; }

struct glm_hparams {
    int32_t n_block = 0;
    int32_t n_layer = 0;
    int32_t n_nextn = 0;
    int32_t n_dense_lead = 0;
    int32_t n_embd = 0;
    int32_t n_head = 0;
    int32_t n_rot = 0;
    int32_t head_k = 0;
    int32_t head_v = 0;
    int32_t head_k_nope = 0;
    int32_t q_lora_rank = 0;
    int32_t kv_lora_rank = 0;
    int32_t kv_row = 0;
    int32_t n_ff = 0;
    int32_t n_ff_exp = 0;
    int32_t n_expert = 0;
    int32_t n_expert_used = 0;
    int32_t n_expert_shared = 0;
    float expert_weights_scale = 1.0f;
    bool expert_weights_norm = false;
    int32_t expert_gating_func = 2;
    int32_t indexer_n_head = 0;
    int32_t indexer_head_dim = 0;
    int32_t indexer_top_k = 0;
    std::vector<uint8_t> layer_has_indexer;
    bool is_glm5next = false;
    int32_t kda_head_dim = 0;
    int32_t kda_n_head = 0;
    float kda_gate_lower_bound = -5.0f;
    int32_t ssm_conv_kernel = 0;
    int32_t indexer_kpool = 0;
    int32_t n_hc = 0;
    int32_t hc_sinkhorn_iters = 20;
    float hc_eps = 1e-6f;
    float swiglu_clamp = 0.0f;
    float norm_eps = 0.0f;
    std::vector<uint8_t> layer_is_kda;
    float rms_eps = 1e-5f;
    float rope_freq_base = 10000.0f;
    int32_t n_ctx_train = 0;
    int32_t n_vocab = 0;
};

// One rank's weights of a layer, each null unless the catalogue created it.
struct glm_layer_rank {
    // attention (MLA)
    ggml_tensor *attn_norm = nullptr, *attn_q_a = nullptr, *attn_q_a_norm = nullptr, *attn_q_b = nullptr;
    ggml_tensor *attn_kv_a_mqa = nullptr, *attn_kv_a_norm = nullptr, *attn_k_b = nullptr, *attn_v_b = nullptr;
    ggml_tensor *attn_output = nullptr;
    // feed-forward
    ggml_tensor *ffn_norm = nullptr, *ffn_gate = nullptr, *ffn_up = nullptr, *ffn_down = nullptr;
    ggml_tensor *ffn_gate_inp = nullptr, *exp_probs_b = nullptr, *ffn_gate_exps = nullptr, *ffn_up_exps = nullptr;
    ggml_tensor *ffn_down_exps = nullptr;
    // shared experts
    ggml_tensor *ffn_gate_shexp = nullptr, *ffn_up_shexp = nullptr, *ffn_down_shexp = nullptr;
    // DSA indexer
    ggml_tensor *indexer_attn_q_b = nullptr, *indexer_attn_k = nullptr, *indexer_k_norm = nullptr;
    ggml_tensor *indexer_k_norm_b = nullptr, *indexer_proj = nullptr;
    // KDA linear attention
    ggml_tensor *kda_q = nullptr, *kda_k = nullptr, *kda_v = nullptr, *kda_output = nullptr, *ssm_conv1d_q = nullptr;
    ggml_tensor *ssm_conv1d_k = nullptr, *ssm_conv1d_v = nullptr, *ssm_f_a = nullptr, *ssm_f_b = nullptr;
    ggml_tensor *ssm_dt_b = nullptr, *ssm_a = nullptr, *ssm_beta = nullptr;
    ggml_tensor *ssm_g_a = nullptr, *ssm_g_b = nullptr, *ssm_norm = nullptr;
    // hyper-connections
    ggml_tensor *hc_attn_fn = nullptr, *hc_attn_scale = nullptr, *hc_attn_base = nullptr, *hc_ffn_fn = nullptr;
    ggml_tensor *hc_ffn_scale = nullptr, *hc_ffn_base = nullptr;
    // pooled indexer keys
    ggml_tensor *indexer_compressor_gate = nullptr, *indexer_compressor_ape = nullptr;
    // NextN draft block
    ggml_tensor *nextn_eh_proj = nullptr, *nextn_enorm = nullptr, *nextn_hnorm = nullptr;
    ggml_tensor *nextn_shared_head_norm = nullptr, *nextn_embed_tokens = nullptr, *nextn_shared_head_head = nullptr;
};

struct glm_layer {
    glm_layer_rank ranks[kMaxRanks];
    int device = 0;
    bool host_moe = false;
    bool has_indexer = false;
    bool is_moe = false;
    bool is_kda = false;
    int head_bounds[kMaxPlaces] = {};
    int expert_row_bounds[kMaxPlaces] = {};
};

struct glm_slot;
struct graph_build_result;

struct glm_model {
    // One backend's cache tensors of one slot; owns both.
    struct slot_ctx {
        int32_t slot = 0;
        ggml_context* ctx = nullptr;
        ggml_backend_buffer_t buffer = nullptr;
    };

    // The one saved KDA state of a slot: its position and, on glm5next, arena copies of
    // its convolution and recurrent state tensors.
    struct kda_snapshot {
        int32_t slot = -1;
        int64_t position = 0;
        bool valid = false;
        std::vector<ggml_tensor*> kconv[kMaxRanks];
        std::vector<ggml_tensor*> kssm[kMaxRanks];
        std::vector<ggml_context*> ctxs;
        std::vector<ggml_backend_buffer_t> buffers;

        kda_snapshot() = default;
        kda_snapshot(const kda_snapshot&) = delete;
        kda_snapshot& operator=(const kda_snapshot&) = delete;
        ~kda_snapshot() { release(); }
        // Frees the arena and forgets the capture.
        void release();
    };

    glm_hparams hparams;
    ggml_backend_t backends[kMaxPlaces] = {};
    int n_gpu = 0;
    int n_backends = 0;
    ggml_threadpool_t cpu_threadpool = nullptr;
    ggml_backend_t sched_backends[kMaxPlaces] = {};
    ggml_backend_buffer_type_t sched_bufts[kMaxPlaces] = {};
    int n_sched_backends = 0;
    ggml_context* ctx_w[kMaxPlaces] = {};
    ggml_backend_buffer_t buf_w[kMaxPlaces] = {};
    ggml_context* ctx_const[kMaxPlaces] = {};
    ggml_backend_buffer_t buf_const[kMaxPlaces] = {};
    std::vector<void*> shard_maps;
    std::vector<size_t> shard_map_sizes;
    std::vector<ggml_backend_buffer_t> host_map_buffers;
    size_t host_mmap_bytes = 0;
    ggml_tensor* tok_embd = nullptr;
    ggml_tensor* tok_embd_rank[kMaxRanks] = {};
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* output = nullptr;
    std::vector<glm_layer> layers;
    bool has_mtp = false;
    int mtp_layer = -1;
    int n_ctx = 0;
    int n_ubatch = 0;
    int n_rank = 1;
    int tp_shard = 3;
    int tp_head_group = 1;
    bool tp_split_experts = true;
    bool flash_attn = false;
    bool fused_indexer = false;
    bool hc_native = true;
    bool tp_segmented = false;
    std::unique_ptr<glm_tp_comm> tp_comm;
    bool tp_reduction_announced = false;
    bool op_offload = true;
    std::vector<float> hadamard;
    ggml_tensor* indexer_rot[kMaxPlaces] = {};
    std::list<std::unique_ptr<graph_build_result>> graph_cache;  // most recently used first
    int graph_cache_cap = 8;
    std::vector<float> logits;
    std::vector<embd_override> embd_overrides;  // queue order
    forward_staging staging;
    std::map<int, std::unique_ptr<glm_slot>> slots;
    glm_slot* active_slot = nullptr;
    int32_t next_slot_id = 0;
    std::vector<slot_ctx> slot_ctxs;
    std::vector<int> reclaimable_slots;
    std::vector<int> reclaimed_slots;
    kda_snapshot snapshot;

    glm_model();  // out of line: glm_slot is complete only there
    glm_model(const glm_model&) = delete;
    glm_model& operator=(const glm_model&) = delete;
    // Releases the cached graphs, the slots, the collective, buffers, mappings, contexts, backends and the pool.
    ~glm_model();
};

}  // namespace vxg_glm
