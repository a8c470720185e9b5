/*
 * Builds a model record in stages, any of which can be the last. Backend index n_dev is the
 * auxiliary CPU throughout, and the indices below it are the compute devices. open_backends must
 * come first because create_weights divides the tensors by index; the contexts it makes hold
 * descriptions without data. map_shards, if used, has to run before upload_weights, which
 * allocates just for contexts that still have tensors without data. When a stage returns false,
 * what it already stored stays in the record.
 */
#include "testing/dsv4_record_builder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "deepseek/dsv4_layer_fields.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "platform/metal_backend.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

// "blk.L.rest" or "mtp.S.rest": the layer entry's index (drafter stages after the
// layers) and the rest; -1 for other names.
int layer_entry_of(const std::string& name, int n_layer, std::string* rest) {
    int n = 0, consumed = 0;
    // sscanf does not count %n in its result, so "blk.3" also returns 1; consumed stays 0 there
    // because the dot after the number never matched. For "blk.3.attn_kv.weight" n is 3, consumed
    // is 6 and the rest is "attn_kv.weight".
    if (std::sscanf(name.c_str(), "blk.%d.%n", &n, &consumed) == 1 && consumed > 0) {
        *rest = name.substr(size_t(consumed));
        return n;
    }
    if (std::sscanf(name.c_str(), "mtp.%d.%n", &n, &consumed) == 1 && consumed > 0) {
        *rest = name.substr(size_t(consumed));
        // With 4 layers, "mtp.1.x" becomes entry 5, so stages and layers share one index space.
        return n_layer + n;
    }
    return -1;
}

}  // namespace

ggml_backend_dev_t dsv4_test_device() {
    if (backend_type() == 1) {
        ggml_backend_reg_t reg = vxg::platform::backend_registry_by_name(dsv4_test_backend_name());
        // A missing registry or one without devices gives null, which open_backends turns into
        // false.
        return reg && ggml_backend_reg_dev_count(reg) > 0 ? ggml_backend_reg_dev_get(reg, 0) : nullptr;
    }
    return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
}

const char* dsv4_test_backend_name() { return backend_type() == 1 ? "MTL" : "CPU"; }

Dsv4RecordBuilder::Dsv4RecordBuilder(const Dsv4KitConfig& c, int n_ctx, const vxg_dsv4::dsv4_load_options& options)
    : model_(std::make_unique<vxg_dsv4::dsv4_model>()) {
    vxg_dsv4::dsv4_model& m = *model_;
    m.is_v41 = c.v41;
    m.n_layer = c.n_layer;
    m.n_embd = c.n_embd;
    m.n_head = c.n_head;
    m.n_vocab = c.n_vocab;
    m.head_dim = c.head_dim;
    m.n_rot = c.n_rot;
    m.q_lora_rank = c.q_lora_rank;
    m.n_out_group = c.n_out_group;
    m.o_lora_rank = c.o_lora_rank;
    m.sliding_window = c.sliding_window;
    m.rms_eps = c.rms_eps;
    m.n_expert = c.n_expert;
    m.n_expert_used = c.n_expert_used;
    m.n_expert_shared = c.n_expert_shared;
    m.n_ff_exp = c.n_ff_exp;
    m.expert_weights_scale = c.expert_weights_scale;
    m.expert_weights_norm = c.expert_weights_norm;
    m.n_hash_layer = c.n_hash_layer;
    m.swiglu_clamp_exp = c.swiglu_clamp_exp;
    m.swiglu_clamp_shexp = c.swiglu_clamp_shexp;
    m.indexer_n_head = c.indexer_n_head;
    m.indexer_head_dim = c.indexer_head_dim;
    m.indexer_top_k = c.indexer_top_k;
    m.compress_ratios = c.compress_ratios;
    m.compress_rope_freq_base = c.compress_rope_freq_base;
    m.n_hc = c.n_hc;
    m.hc_sinkhorn_iters = c.hc_sinkhorn_iters;
    m.hc_eps = c.hc_eps;
    m.rope_freq_base = c.rope_freq_base;
    m.cache_source_layers = c.cache_source_layers;
    m.indexer_source_layers = c.indexer_source_layers;
    m.n_ctx = n_ctx;
    // Both calls take the hyper-parameters from the record, so they follow the copies above.
    vxg_dsv4::set_comp_row_capacities(m);
    vxg_dsv4::apply_load_options(m, options);
    // Covers the main layers only; create_weights grows the vector when a drafter stage's tensor
    // turns up.
    m.layers.resize(size_t(c.n_layer));
}

Dsv4RecordBuilder::~Dsv4RecordBuilder() = default;

bool Dsv4RecordBuilder::open_backends(const std::vector<ggml_backend_dev_t>& devices, int cpu_threads) {
    vxg_dsv4::dsv4_model& m = *model_;
    // At least one device is required, since the last device is addressed as n_dev - 1.
    if (devices.empty() || int(devices.size()) > vxg_dsv4::kMaxDevices) return false;
    for (ggml_backend_dev_t d : devices) {
        ggml_backend_t b = d ? ggml_backend_dev_init(d, nullptr) : nullptr;
        if (!b) return false;
        // Both counts advance with each stored backend, so a failure at a later device leaves them
        // matching what was opened.
        m.backends[size_t(m.n_dev++)] = b;
        m.n_backends = m.n_dev;
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (!cpu) return false;
    // The CPU backend is not counted in n_dev: loops up to i < n_dev skip it, loops up to i <=
    // n_dev include it.
    m.backends[size_t(m.n_dev)] = cpu;
    m.n_backends = m.n_dev + 1;
    ggml_threadpool_params tp = ggml_threadpool_params_default(cpu_threads);
    m.cpu_threadpool = ggml_threadpool_new(&tp);
    // A null pool is no failure; the backend then works with just the thread count set below.
    if (m.cpu_threadpool) ggml_backend_cpu_set_threadpool(cpu, m.cpu_threadpool);
    ggml_backend_cpu_set_n_threads(cpu, cpu_threads);
    // The lists repeat the same handles and own nothing extra. The CPU backend ends up last, where
    // ggml's scheduler requires it.
    for (int i = 0; i < m.n_backends; ++i) {
        m.layer_backends[size_t(i)] = m.backends[size_t(i)];
        m.sched_backends[size_t(i)] = m.backends[size_t(i)];
        m.sched_bufts[size_t(i)] = ggml_backend_get_default_buffer_type(m.backends[size_t(i)]);
    }
    m.n_sched = m.n_backends;
    // Integer division gives contiguous runs of layers: 5 layers on 2 devices go to 0, 0, 0, 1, 1.
    for (int l = 0; l < m.n_layer; ++l) m.layers[size_t(l)].device = l * m.n_dev / m.n_layer;
    return true;
}

int Dsv4RecordBuilder::backend_index_of(const std::string& name) const {
    const vxg_dsv4::dsv4_model& m = *model_;
    std::string rest;
    const int entry = layer_entry_of(name, m.n_layer, &rest);
    if (entry >= m.n_layer || name.rfind("mtp.", 0) == 0) return m.n_dev - 1;
    if (entry >= 0) {
        // "_exps." matches "ffn_up_exps.weight" but not "ffn_up_shexp.weight", so the shared
        // expert stays on the layer's device.
        if (host_expert_layers_.count(entry) && rest.find("_exps.") != std::string::npos) return m.n_dev;
        return m.layers[size_t(entry)].device;
    }
    return name == "token_embd.weight" ? 0 : m.n_dev - 1;
}

bool Dsv4RecordBuilder::create_weights(const GgufKit& kit, const std::set<int>& host_expert_layers) {
    vxg_dsv4::dsv4_model& m = *model_;
    if (m.n_dev < 1) return false;
    // Stored before the tensor loop because backend_index_of reads it for each name.
    host_expert_layers_ = host_expert_layers;
    for (int l : host_expert_layers)
        if (l >= 0 && l < m.n_layer) m.layers[size_t(l)].host_experts = true;
    for (int i = 0; i <= m.n_dev; ++i) {
        // The last argument is no_alloc: the contexts hold descriptions only, with room for 4096
        // tensors each, and data stays null until a mapping or buffer serves it.
        ggml_init_params p{ggml_tensor_overhead() * 4096, nullptr, true};
        m.weight_ctx[size_t(i)] = ggml_init(p);
        m.cache_ctx[size_t(i)] = ggml_init(p);
        if (!m.weight_ctx[size_t(i)] || !m.cache_ctx[size_t(i)]) return false;
    }
    for (const GgufTensor& k : kit.tensors()) {
        // The context chosen here fixes where the tensor lives, as upload_weights allocates
        // context i from buffer type i.
        ggml_context* ctx = m.weight_ctx[size_t(backend_index_of(k.name))];
        ggml_tensor* t = ggml_new_tensor_4d(ctx, k.type, k.ne[0], k.ne[1], k.ne[2], k.ne[3]);
        ggml_set_name(t, k.name.c_str());
        std::string rest;
        const int entry = layer_entry_of(k.name, m.n_layer, &rest);
        if (entry >= 0) {
            // A stage beyond the current entries extends the vector, and its device is set to the
            // last one to agree with backend_index_of. With 4 layers, "mtp.1." needs entry 5 and
            // thus size 6.
            if (size_t(entry) >= m.layers.size()) {
                m.layers.resize(size_t(entry) + 1);
                m.layers[size_t(entry)].device = m.n_dev - 1;
            }
            // A suffix without a matching field yields null; the tensor then still exists in its
            // context and receives data, but no layer field points to it.
            if (ggml_tensor* vxg_dsv4::dsv4_layer::*member = vxg_dsv4::dsv4_layer_member(rest.c_str()))
                m.layers[size_t(entry)].*member = t;
        } else if (k.name == "token_embd.weight") {
            m.token_embd = t;
        } else if (k.name == "output_norm.weight") {
            m.output_norm = t;
        } else if (k.name == "output.weight") {
            m.output = t;
        } else if (k.name == "output_hc_fn.weight") {
            m.output_hc_fn = t;
        } else if (k.name == "output_hc_base.weight") {
            m.output_hc_base = t;
        } else if (k.name == "output_hc_scale.weight") {
            m.output_hc_scale = t;
        }
    }
    // One pair of n_rot by n_ctx tables per compute device, none for the CPU index. They sit in
    // the cache contexts, so upload_weights allocates and zeroes them.
    if (m.fused_ops) {
        for (int i = 0; i < m.n_dev; ++i) {
            m.rope_tab_raw[size_t(i)] = ggml_new_tensor_2d(m.cache_ctx[size_t(i)], GGML_TYPE_F32, m.n_rot, m.n_ctx);
            m.rope_tab_comp[size_t(i)] = ggml_new_tensor_2d(m.cache_ctx[size_t(i)], GGML_TYPE_F32, m.n_rot, m.n_ctx);
            ggml_format_name(m.rope_tab_raw[size_t(i)], "rope_tab_raw.%d", i);
            ggml_format_name(m.rope_tab_comp[size_t(i)], "rope_tab_comp.%d", i);
        }
    }
    return true;
}

bool Dsv4RecordBuilder::map_shards(const std::vector<std::string>& paths) {
    vxg_dsv4::dsv4_model& m = *model_;
    for (const std::string& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return false;
        struct stat st {};
        // Starting from MAP_FAILED lets a failed fstat, an empty file and a failed mmap share one
        // exit after the descriptor is closed. A successful mapping outlives the close.
        void* base = MAP_FAILED;
        if (::fstat(fd, &st) == 0 && st.st_size > 0)
            base = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (base == MAP_FAILED) return false;
        // Recorded before the wrapping, so the record knows the mapping even if a later step
        // fails.
        m.shard_maps.push_back(base);
        m.shard_map_bytes.push_back(uint64_t(st.st_size));
        // The buffer only borrows the memory, so the mapping must outlive it. It is pushed before
        // the null check, which keeps the three shard lists the same length.
        ggml_backend_buffer_t buf = ggml_backend_cpu_buffer_from_ptr(base, size_t(st.st_size));
        m.shard_map_bufs.push_back(buf);
        if (!buf) return false;
        ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

        gguf_init_params gp{true, nullptr};
        // Reads the metadata only; tensor bytes come from the mapping, at data offset plus tensor
        // offset. Offsets 4096 and 256 give base + 4352.
        gguf_context* g = gguf_init_from_file(path.c_str(), gp);
        if (!g) return false;
        const size_t data = gguf_get_data_offset(g);
        for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
            // Looks only in the host context, so tensors placed on devices are passed over here
            // and get their bytes from the kit.
            ggml_tensor* t = ggml_get_tensor(m.weight_ctx[size_t(m.n_dev)], gguf_get_tensor_name(g, i));
            // A tensor that already has data is left alone, so the first file holding a name
            // serves it.
            if (!t || t->data) continue;
            char* addr = static_cast<char*>(base) + data + gguf_get_tensor_offset(g, i);
            if (ggml_backend_tensor_alloc(buf, t, addr) != GGML_STATUS_SUCCESS) {
                gguf_free(g);
                return false;
            }
            m.host_mapped_bytes += ggml_nbytes(t);
        }
        gguf_free(g);
    }
    return true;
}

bool Dsv4RecordBuilder::upload_weights(const GgufKit& kit) {
    vxg_dsv4::dsv4_model& m = *model_;
    for (int i = 0; i <= m.n_dev; ++i) {
        ggml_backend_buffer_type_t buft = m.sched_bufts[size_t(i)];
        bool unserved = false;
        for (ggml_tensor* t = ggml_get_first_tensor(m.weight_ctx[size_t(i)]); t;
             t = ggml_get_next_tensor(m.weight_ctx[size_t(i)], t))
            unserved = unserved || t->data == nullptr;
        // ggml returns null when a context has nothing to allocate, which would look like a
        // failure below, so empty and fully mapped contexts are skipped.
        if (unserved) {
            m.weight_buf[size_t(i)] = ggml_backend_alloc_ctx_tensors_from_buft(m.weight_ctx[size_t(i)], buft);
            if (!m.weight_buf[size_t(i)]) return false;
            ggml_backend_buffer_set_usage(m.weight_buf[size_t(i)], GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        // The same guard for cache contexts, which are empty without fused_ops.
        if (ggml_get_first_tensor(m.cache_ctx[size_t(i)])) {
            m.cache_buf[size_t(i)] = ggml_backend_alloc_ctx_tensors_from_buft(m.cache_ctx[size_t(i)], buft);
            if (!m.cache_buf[size_t(i)]) return false;
            ggml_backend_buffer_clear(m.cache_buf[size_t(i)], 0);
        }
    }
    for (int i = 0; i <= m.n_dev; ++i) {
        if (!m.weight_buf[size_t(i)]) continue;
        for (const GgufTensor& k : kit.tensors()) {
            ggml_tensor* t = ggml_get_tensor(m.weight_ctx[size_t(i)], k.name.c_str());
            // The buffer comparison leaves out tensors served from a mapping: those pages are
            // read-only, and writing to them would fault.
            if (t && t->buffer == m.weight_buf[size_t(i)])
                ggml_backend_tensor_set(t, k.bytes.data(), 0, k.bytes.size());
        }
    }
    return true;
}

void Dsv4RecordBuilder::start_engram_pool(unsigned threads) {
    // Assigning destroys a pool started earlier.
    model_->engram_pool = std::make_unique<vxg_dsv41::engram_io_pool>(threads);
}

void Dsv4RecordBuilder::start_engram_warmer() {
    vxg_dsv4::dsv4_model* m = model_.get();
    // Cleared before the thread starts, or a leftover true would end it at once.
    m->engram_warm_stop.store(false);
    // The thread captures the model, not the builder, so it keeps running across release(). It
    // must be stopped and joined before the model goes away, and before another start, because
    // assigning over a joinable std::thread terminates the program.
    m->engram_warm_thread = std::thread([m] {
        while (!m->engram_warm_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
}

}  // namespace vxg_test
