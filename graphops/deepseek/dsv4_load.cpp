#include "deepseek/dsv4_load.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek/dsv4_aux_cpu.h"
#include "deepseek/dsv4_devices.h"
#include "deepseek/dsv4_dspark_scan.h"
#include "deepseek/dsv4_engram_setup.h"
#include "deepseek/dsv4_gguf_open.h"
#include "deepseek/dsv4_host_weights.h"
#include "deepseek/dsv4_metadata.h"
#include "deepseek/dsv4_placement_step.h"
#include "deepseek/dsv4_probes.h"
#include "deepseek/dsv4_rope_tables.h"
#include "deepseek/dsv4_slot.h"
#include "deepseek/dsv4_upload.h"
#include "deepseek/dsv4_warm_mode.h"
#include "deepseek/dsv4_weight_checks.h"
#include "deepseek/dsv4_weights.h"
#include "deepseek/engram_metadata.h"
#include "deepseek/engram_warm.h"
#include "deepseek/tp_executor.h"
#include "runtime/core/last_error.h"

namespace vxg_dsv4 {

namespace {

constexpr double kGib = 1073741824.0;

ggml_backend_dev_t device_of(ggml_backend_t b) { return b ? ggml_backend_get_device(b) : nullptr; }

void report_devices(const dsv4_model& m, bool cpu_selected) {
    std::fprintf(stderr, "[dsv4] compute devices initialized: %d %s\n", m.n_dev,
                 cpu_selected ? "CPU device(s)" : "GPU(s)");
    for (int i = 0; i < m.n_dev; ++i) {
        ggml_backend_dev_t d = device_of(m.backends[size_t(i)]);
        std::fprintf(stderr, "[dsv4]   compute device %d: backend=%s, device=%s (%s)\n", i,
                     ggml_backend_name(m.backends[size_t(i)]), d ? ggml_backend_dev_name(d) : "unknown",
                     d ? ggml_backend_dev_description(d) : "unknown");
    }
}

void read_switches(dsv4_model& m) {
    static_cast<void>(std::getenv("VX_DSV4_FUSED"));
    const long long limit = dsv4_env_int("VX_DSV4_GRAPH_CACHE", 0);
    if (limit >= 1) m.graph_cache_limit = int32_t(std::min<long long>(limit, 1 << 30));
    if (std::getenv("VX_DSV4_GATHER")) m.gather = dsv4_env_int("VX_DSV4_GATHER", 0) != 0;
    const char* compact = std::getenv("VX_DSV41_COMPACT_RAW_GATHER");
    m.compact_raw_gather = compact && std::strcmp(compact, "1") == 0;
}

uint64_t device_free_bytes(ggml_backend_t b) {
    size_t free = 0, total = 0;
    if (ggml_backend_dev_t d = device_of(b)) ggml_backend_dev_memory(d, &free, &total);
    return free;
}

std::vector<std::vector<uint64_t>> tp_strip_bytes(const dsv4_model& m, const tensor_directory& dir, int ranks) {
    std::vector<std::vector<uint64_t>> out(size_t(m.n_layer), std::vector<uint64_t>(size_t(ranks), 0));
    for (int L = 0; L < m.n_layer; ++L) {
        const std::string p = "blk." + std::to_string(L) + ".";
        const auto g = dir.find(p + "ffn_gate_exps.weight"), u = dir.find(p + "ffn_up_exps.weight"),
                   d = dir.find(p + "ffn_down_exps.weight");
        if (g == dir.end() || u == dir.end() || d == dir.end()) continue;
        auto et = [](const tensor_source& s) { return vxg_dsv4_plan::expert_tensor{s.type, s.ne[0], s.ne[2]}; };
        const auto ff = vxg_dsv41_tp::split_weights(g->second.ne[1], ggml_type(d->second.type), ranks, L);
        const auto emb = vxg_dsv41_tp::split_outputs(g->second.ne[0], ranks, L);
        for (int r = 0; r < ranks; ++r)
            out[size_t(L)][size_t(r)] = vxg_dsv4_plan::tp_rank_strip_bytes(
                et(g->second), et(u->second), et(d->second), ff[size_t(r)].length, emb[size_t(r)].length);
    }
    return out;
}

void report_summary(const dsv4_model& m, bool cpu_selected, uint64_t uploaded, double seconds, int threads) {
    const double gib = double(uploaded) / kGib;
    std::fprintf(stderr,
                 "[dsv4] loaded %.1f GiB across %d %s in %.1fs (%.2f GiB/s, %d load threads%s; n_ctx=%d, ring=%lld, "
                 "csa_rows=%lld, hca_rows=%lld)\n",
                 gib, m.n_dev, cpu_selected ? "CPU device(s)" : "GPU(s)", seconds, seconds > 0 ? gib / seconds : 0.0,
                 threads, m.host_mapped_bytes ? "; host weights mmapped" : "", m.n_ctx, (long long)m.ring_rows,
                 (long long)m.fine_comp_rows, (long long)m.coarse_comp_rows);
    for (int d = 0; d < m.n_dev; ++d) {
        if (m.tp)
            std::fprintf(stderr, "[dsv41]   rank %d: %.3f GiB of routed-expert tensor shards\n", d,
                         double(m.tp->rank_weight_bytes(d)) / kGib);
        int first = -1, last = -1, count = 0;
        for (int L = 0; L < m.n_layer; ++L) {
            if (m.layers[size_t(L)].device != d) continue;
            if (first < 0) first = L;
            last = L;
            ++count;
        }
        const double free_gib = double(device_free_bytes(m.backends[size_t(d)])) / kGib;
        if (count > 0)
            std::fprintf(stderr, "[dsv4]   device %d: layers %d..%d (%d), %.1f GiB free after load\n", d, first, last,
                         count, free_gib);
        else
            std::fprintf(stderr, "[dsv4]   device %d: no layers, %.1f GiB free after load\n", d, free_gib);
    }
}

// Steps 18 to 23: contexts, executor, drafter entries, weights and their bytes.
bool create_and_upload(dsv4_model& m, const tensor_directory& dir, const shard_files& shards, int tp_ranks,
                       uint64_t* uploaded) {
    for (int i = 0; i <= m.n_dev; ++i) {
        const ggml_init_params p{ggml_tensor_overhead() * 4096, nullptr, true};
        m.weight_ctx[size_t(i)] = ggml_init(p);
        m.cache_ctx[size_t(i)] = ggml_init(p);
        if (!m.weight_ctx[size_t(i)] || !m.cache_ctx[size_t(i)]) throw std::bad_alloc();
    }
    const int load_threads = dsv4_load_thread_count();
    if (tp_ranks) {
        std::vector<ggml_backend_dev_t> devs;
        for (int i = 0; i < tp_ranks; ++i) devs.push_back(device_of(m.backends[size_t(i)]));
        m.tp.reset(new vxg_dsv41_tp::executor(devs, m.n_expert_used, dsv4_warm_pread() ? load_threads : 0));
        std::fprintf(stderr,
                     "[dsv41] routed-MoE tensor parallelism: %d ranks, sharded gate/up/down weights; attention and "
                     "shared experts use layer placement; exact F32 activation/output gathers\n",
                     tp_ranks);
    }
    if (m.has_dspark) {
        m.dspark_device = m.n_dev - 1;
        m.dspark_first_layer = m.n_layer;
        for (int s = 0; s < m.dspark_n_stage; ++s) {
            dsv4_layer stage;
            stage.device = m.dspark_device;
            m.layers.push_back(stage);
            m.compress_ratios.push_back(0);
            if (!m.swiglu_clamp_exp.empty()) m.swiglu_clamp_exp.push_back(m.swiglu_clamp_exp.back());
            if (!m.swiglu_clamp_shexp.empty()) m.swiglu_clamp_shexp.push_back(m.swiglu_clamp_shexp.back());
        }
        m.draft_block = m.dspark_block_size;
    }

    if (!dsv4_create_global_weights(m, dir)) return false;
    if (!dsv4_create_layer_weights(m, dir, shards)) return false;
    if (m.has_dspark && !dsv4_create_drafter_weights(m, dir)) return false;
    return true;
}

}  // namespace

dsv4_model* dsv4_load(const char* path, int max_devices, int n_ctx, int ubatch, int n_threads,
                      const char* dspark_path, int n_cpu_moe, const char* backend, int tp_ranks,
                      const dsv4_load_options& options) {
    // 1-2.
    const auto t0 = std::chrono::steady_clock::now();
    if (unsigned(tp_ranks) != 0 && (unsigned(tp_ranks) < 2 || unsigned(tp_ranks) > 8))
        throw std::runtime_error("DeepSeek V4.1 tensor parallelism requires 0 (disabled) or 2..8 ranks");
    if (!path) {
        vxg::report_load_refusal("[dsv4] failed to open %s\n", "(null)");
        return nullptr;
    }
    auto model = std::make_unique<dsv4_model>();
    dsv4_model& m = *model;
    apply_load_options(m, options);

    // 3-5. Devices, the auxiliary CPU backend, switches.
    bool devices_ok = true;
    const bool cpu_selected = dsv4_open_compute_devices(m, backend, max_devices, n_threads, &devices_ok);
    if (!devices_ok) return nullptr;
    report_devices(m, cpu_selected);
    dsv4_open_aux_cpu(m, n_threads, n_cpu_moe);
    read_switches(m);

    // 6-12. Files, variant, metadata, tensor directory.
    auto first = std::make_unique<gguf_file>(path);
    if (!*first) {
        vxg::report_load_refusal("[dsv4] failed to open %s\n", path);
        return nullptr;
    }
    shard_files shards;
    std::string refusal;
    if (!dsv4_shard_list(path, first->gguf(), shards, refusal)) {
        vxg::report_load_refusal("%s", refusal.c_str());
        return nullptr;
    }
    const std::string arch = dsv4_read_architecture(first->gguf(), m);
    std::vector<std::string> registries;
    for (int i = 0; i < m.n_dev; ++i) registries.push_back(backend_registry_name(m.backends[size_t(i)]));
    if (!cpu_selected) dsv4_check_gpu_family(m.is_v41, registries);
    if (tp_ranks != 0 && (tp_ranks < 2 || !m.is_v41 || cpu_selected || tp_ranks != m.n_dev))
        throw std::runtime_error(
            "DeepSeek tensor parallelism requires deepseek41 and must equal its selected GPU count (2..8)");
    if (!dsv4_read_hparams(first->gguf(), arch, m, refusal)) {
        vxg::report_load_refusal("%s", refusal.c_str());
        return nullptr;
    }
    tensor_directory dir;
    placement_bytes bytes;
    if (!dsv4_read_tensor_directory(shards, m.n_layer, m.is_v41, dir, bytes, refusal)) {
        if (!refusal.empty()) vxg::report_load_refusal("%s", refusal.c_str());
        return nullptr;
    }
    if (m.is_v41) {
        auto dims = [&dir](const std::string& name) -> std::optional<std::array<int64_t, 4>> {
            const auto it = dir.find(name);
            if (it == dir.end()) return std::nullopt;
            return std::array<int64_t, 4>{it->second.ne[0], it->second.ne[1], it->second.ne[2], it->second.ne[3]};
        };
        dsv4_apply_v41_topology(m, vxg_dsv41::load_engram_gguf(first->gguf(), dims));
    }
    first.reset();

    // 13-16. Vocabulary, drafter, geometry.
    if (!dsv4_read_vocab(dir, m, refusal)) {
        vxg::report_load_refusal("%s", refusal.c_str());
        return nullptr;
    }
    uint64_t drafter_bytes = 0;
    if (!dsv4_scan_dspark(m, dspark_path, shards, dir, &drafter_bytes)) return nullptr;
    m.n_ctx = n_ctx < 1 ? 16384 : n_ctx;
    m.ubatch = ubatch == -1 ? 256 : ubatch > 0 ? ubatch : 512;
    const bool fixed_ubatch = ubatch != -1 || cpu_selected;
    if (m.has_dspark) {
        // Placement sizes the drafter's state and its ubatch choices from the block.
        m.draft_block = m.dspark_block_size;
        if (fixed_ubatch && m.dspark_block_size >= m.ubatch)
            throw std::runtime_error("DSpark requires ubatch >= draft block size + 1");
        if (m.dspark_block_size >= 8 && !cpu_selected)
            std::fprintf(stderr,
                         "[dsv4] warning: DSpark verify batches of %d rows exceed the decode-class width %lld; "
                         "speculative verify and single-token decode will not commit bit-identical cache rows on "
                         "GPU\n",
                         m.dspark_block_size + 1, 8LL);
    }
    set_comp_row_capacities(m);
    if (m.is_v41) {
        int64_t align = 1;
        for (int L = 0; L < m.n_layer; ++L) align = std::lcm(align, int64_t(std::max(m.compress_ratios[size_t(L)], 1)));
        m.truncate_align = int32_t(std::min<int64_t>(align, 1 << 30));
        m.rewind_checkpoint = !std::getenv("VX_DSV41_REWIND_CHECKPOINT") || dsv4_env_int("VX_DSV41_REWIND_CHECKPOINT", 0) != 0;
    }

    // Every weight the graphs will read, against its use and the sizes, before any is made.
    if (!dsv4_check_weights(m, dir, refusal)) {
        vxg::report_load_refusal("%s", refusal.c_str());
        return nullptr;
    }

    // 17. Placement.
    const engram_wish wish = dsv4_engram_wish(m, dir, cpu_selected);
    placement_input in;
    in.layer_bytes = bytes.layer_bytes;
    in.expert_bytes = bytes.expert_bytes;
    in.engram_bytes = bytes.engram_bytes;
    in.nonlayer_bytes = bytes.nonlayer_bytes;
    in.dspark_bytes = drafter_bytes;
    in.token_embd_bytes = dir.at("token_embd.weight").bytes;
    for (int i = 0; i < m.n_dev; ++i) in.free_bytes.push_back(device_free_bytes(m.backends[size_t(i)]));
    in.tp_ranks = tp_ranks;
    if (tp_ranks) in.tp_strip_bytes = tp_strip_bytes(m, dir, tp_ranks);
    in.requested_ubatch = ubatch == -1 ? -1 : m.ubatch;
    in.requested_host_layers = n_cpu_moe;
    in.engram_wish = wish.wish;
    in.engram_forced = wish.forced;
    in.cpu_selected = cpu_selected;
    if (const char* reserve = std::getenv("VX_DSV4_VRAM_RESERVE_MB")) in.reserve_mb_env = reserve;
    if (!plan_placement(m, in)) return nullptr;

    // 18-21. Weights.
    uint64_t uploaded = 0;
    if (!create_and_upload(m, dir, shards, tp_ranks, &uploaded)) return nullptr;
    engram_io io;
    if (m.is_v41) {
        io = dsv4_setup_engram_io(m);
        dsv4_check_v41_topology(m);
    }
    if (m.fused_ops) dsv4_create_rope_tensors(m);

    // 23. Memory and bytes.
    const int load_threads = dsv4_load_thread_count();
    dsv4_map_host_tensors(m, dir, shards);
    if (!dsv4_alloc_model_buffers(m)) return nullptr;
    std::vector<load_job> jobs;
    if (!dsv4_build_load_jobs(m, dir, dsv4_load_chunk_bytes(), jobs, &uploaded)) return nullptr;
    if (!dsv4_upload_parallel(shards, jobs, load_threads, m.host_mapped_bytes)) return nullptr;
    if (!dsv4_prefault_host_experts(m, shards, load_threads)) return nullptr;
    int host_layers = 0;
    for (int L = 0; L < m.n_layer; ++L) host_layers += m.layers[size_t(L)].host_experts ? 1 : 0;
    dsv4_pin_host_experts(m, host_layers);
    if (!dsv4_check_token_tables(m)) return nullptr;

    // 24-26. Summary, Engram warming, the first slot.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report_summary(m, cpu_selected, uploaded, seconds, load_threads);
    if (m.is_v41 && !dsv4_warm_engram(m, shards, io.random_access, io.explicit_request)) return nullptr;
    dsv4_slot* slot = dsv4_slot_alloc(m);
    if (!slot) {
        vxg::report_load_refusal("[dsv4] primary slot allocation failed\n");
        return nullptr;
    }
    m.active_slot = slot;

    // 27-29. Rope tables, probes, logits.
    if (m.fused_ops) {
        if (dsv4_build_rope_table_host(m, false, m.rope_table_raw) &&
            dsv4_build_rope_table_host(m, true, m.rope_table_comp)) {
            dsv4_upload_rope_tables(m);
        } else {
            std::fprintf(stderr, "[dsv4] rope table build failed; disabling fused ops\n");
            m.fused_ops = false;
        }
        std::fprintf(stderr, "[dsv4] fused ops: %s\n", m.fused_ops ? "on" : "off");
    }
    dsv4_probe_kernels(m);
    m.logits.assign(size_t(m.n_vocab), 0.0f);
    return model.release();
}

}  // namespace vxg_dsv4
