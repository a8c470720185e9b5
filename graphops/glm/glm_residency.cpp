/*
 * Gives every pending weight its memory and contents, then decides which execution features the
 * model will use. make_weights_resident drives the sequence, and the steps communicate through
 * fields of glm_model. Host experts are tried in the file mapping first, because allocation then
 * covers just the tensors still without memory and the upload skips the mapped ones. The
 * capability probes come before the choice of TP executor, which reads hc_native.
 * print_load_report reads the finished state and changes nothing.
 */
#include "glm/glm_residency.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "deepseek/dsv4_warm.h"
#include "glm/glm_hadamard.h"
#include "glm/glm_shard_map.h"
#include "glm/glm_upload.h"
#include "runtime/core/last_error.h"

namespace vxg_glm {
namespace {

constexpr double kGiBf = double(uint64_t(1) << 30);
constexpr uint64_t kPrefaultShare = uint64_t(64) << 20;

// Upload and prefault both ask this question, with opposite answers, so a tensor's bytes are
// either copied into a buffer or touched through the mapping. A tensor without a buffer counts as
// not mapped.
bool is_mapped(const glm_model& model, const ggml_tensor* t) {
    if (t->buffer == nullptr) return false;
    return std::find(model.host_map_buffers.begin(), model.host_map_buffers.end(), t->buffer) !=
           model.host_map_buffers.end();
}

bool holds_tensor(ggml_context* ctx) { return ctx != nullptr && ggml_get_first_tensor(ctx) != nullptr; }

// A context whose tensors were all placed in the mapping needs no buffer. ggml returns null when
// nothing is left to allocate, which alloc_weight_buffer would report as a failure. Views are
// passed over because they use the memory of their source.
bool holds_unallocated(ggml_context* ctx) {
    if (ctx == nullptr) return false;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (t->data == nullptr && t->view_src == nullptr) return true;
    }
    return false;
}

bool moe_mmap_enabled() {
    const char* v = std::getenv("VX_GLM_MOE_MMAP");
    // An unset variable means on. Text that atoi reads as 0, such as "off", turns the mapping off.
    return v == nullptr || std::atoi(v) != 0;
}

// Places t at the record's bytes inside the shard's mapping; false leaves it for a buffer.
bool place_in_mapping(glm_model& model, const shard_files& shards, ggml_tensor* t, const pending_weight& w) {
    // Serving in place needs the tensor's bytes in one contiguous run of exactly its size. A
    // strided record, a size mismatch, a tensor that already has memory and a view are all turned
    // down.
    if (w.stride != 0 || w.size != int64_t(ggml_nbytes(t)) || t->data != nullptr || t->view_src != nullptr) {
        return false;
    }
    ggml_backend_buffer_t buf = mmap_shard(model, shards, w.file);
    if (buf == nullptr || w.offset < 0) return false;
    const size_t size = model.shard_map_sizes[size_t(w.file)];
    // The buffer may want more room than ggml_nbytes, so the bound is checked against its own
    // allocation size.
    const size_t need = ggml_backend_buffer_get_alloc_size(buf, t);
    // Subtracting, rather than adding offset and need, avoids wrap-around, and the first test
    // keeps the subtraction from going below zero. With size 100 and offset 90, a need of 20
    // exceeds the 10 bytes left and is refused.
    if (uint64_t(w.offset) > size || need > size - uint64_t(w.offset)) return false;
    char* addr = static_cast<char*>(model.shard_maps[size_t(w.file)]) + w.offset;
    return ggml_backend_tensor_alloc(buf, t, addr) == GGML_STATUS_SUCCESS;
}

// The context's tensors without memory in one buffer of place d; refuses naming what.
bool alloc_weight_buffer(const glm_model& model, ggml_context* ctx, int d, const char* what,
                         ggml_backend_buffer_t& out) {
    // Tensors that already point into a mapping are left alone by this call, so mapped and copied
    // weights can share a context.
    out = ggml_backend_alloc_ctx_tensors(ctx, model.backends[d]);
    if (out == nullptr) {
        vxg::report_load_refusal("[glm] %s allocation failed on device %d\n", what, d);
        return false;
    }
    // The usage mark tells the ggml scheduler that these are weights, which it takes into account
    // when it assigns operations to backends.
    ggml_backend_buffer_set_usage(out, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return true;
}

ggml_context* scratch_context() {
    // The last field is no_alloc: probe tensors are headers without data, so wide shapes cost
    // nothing. There is room for 16 headers, and the largest probe creates six.
    ggml_init_params p{ggml_tensor_overhead() * 16 + 4096, nullptr, true};
    return ggml_init(p);
}

// Place 0 answers for the whole model. A null operation counts as unsupported.
bool supports(const glm_model& model, const ggml_tensor* op) {
    return op != nullptr && ggml_backend_supports_op(model.backends[0], op);
}

// Builds one attention operation over 256 cache rows and asks the backend about it without
// computing anything. Keys and values have a single head while the query has n_head, so the probe
// also covers broadcasting one cache row to all heads.
bool probe_flash_attn(const glm_model& model) {
    const glm_hparams& hp = model.hparams;
    ggml_context* ctx = scratch_context();
    if (ctx == nullptr) return false;
    ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.kv_row, 1, hp.n_head, 1);
    ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, hp.kv_row, 256, 1, 1);
    ggml_tensor* v = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, hp.kv_lora_rank, 256, 1, 1);
    ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 256, 1, 1, 1);
    ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k, v, mask, 1.0f, 0.0f, 0.0f);
    // Set before the question is put, so that the answer applies to the operation with F32
    // precision requested.
    ggml_prec_set_acc(fa, GGML_PREC_F32);
    const bool ok = supports(model, fa);
    ggml_free(ctx);
    return ok;
}

bool probe_fused_indexer(const glm_model& model) {
    const glm_hparams& hp = model.hparams;
    ggml_context* ctx = scratch_context();
    if (ctx == nullptr) return false;
    // The key type follows the model kind, since a backend may support the operation for one type
    // and not for the other.
    const ggml_type kt = hp.is_glm5next ? GGML_TYPE_F32 : GGML_TYPE_F16;
    ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.indexer_head_dim, hp.indexer_n_head, 1, 1);
    ggml_tensor* k = ggml_new_tensor_4d(ctx, kt, hp.indexer_head_dim, 1, 256, 1);
    ggml_tensor* w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.indexer_n_head, 1, 1, 1);
    ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 256, 1, 1, 1);
    const bool ok = supports(model, ggml_lightning_indexer(ctx, q, k, w, mask));
    ggml_free(ctx);
    return ok;
}

bool probe_hyper_connections(const glm_model& model) {
    const glm_hparams& hp = model.hparams;
    // Sizes below 1 cannot form the probe tensors, so the native operations count as unavailable.
    if (hp.n_hc < 1 || hp.n_embd < 1) return false;
    ggml_context* ctx = scratch_context();
    if (ctx == nullptr) return false;
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.n_embd, hp.n_hc, 1);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_hc, 1);
    ggml_tensor* comb = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.n_hc, hp.n_hc, 1);
    ggml_tensor* y = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_embd, 1);
    // Both halves are required: with one of them missing the model is treated as having no native
    // kernels.
    const bool ok = supports(model, ggml_dsv4_hc_pre(ctx, x, w)) && supports(model, ggml_dsv4_hc_post(ctx, y, x, w, comb));
    ggml_free(ctx);
    return ok;
}

}  // namespace

// The map holds pointers into the vector, so pending must outlive it and must not grow meanwhile.
// If a tensor has two records, the later one wins.
pending_index index_pending(const std::vector<pending_weight>& pending) {
    pending_index out;
    for (const pending_weight& w : pending) out[w.tensor] = &w;
    return out;
}

int host_layer_count(const glm_model& model) {
    int n = 0;
    for (int i = 0; i < model.hparams.n_layer && size_t(i) < model.layers.size(); ++i) {
        if (model.layers[size_t(i)].host_moe) ++n;
    }
    return n;
}

void serve_host_experts(glm_model& model, const shard_files& shards, const pending_index& pending) {
    // Places 0 to n_gpu - 1 are the GPUs, and the place after them is the host.
    ggml_context* host = model.ctx_w[model.n_gpu];
    if (!holds_tensor(host) || !moe_mmap_enabled()) return;
    std::vector<vxg_dsv4::file_warm_range> ranges;
    for (ggml_tensor* t = ggml_get_first_tensor(host); t != nullptr; t = ggml_get_next_tensor(host, t)) {
        const auto it = pending.find(t);
        // A tensor that cannot be placed is not an error: it keeps no data pointer, and
        // allocate_weights later gives it ordinary memory.
        if (it == pending.end() || !place_in_mapping(model, shards, t, *it->second)) continue;
        ranges.push_back({it->second->file, uint64_t(it->second->offset), ggml_nbytes(t), t->data});
    }
    // The total is taken over the merged ranges. Its being non-zero is also the signal on which
    // prefault_host_experts acts.
    for (const auto& r : vxg_dsv4::merge_file_warm_ranges(std::move(ranges))) model.host_mmap_bytes += r.length;
    if (model.host_mmap_bytes > 0) {
        std::fprintf(stderr, "[glm] host experts served from the GGUF mapping (%.1f GiB, no private copy)\n",
                     double(model.host_mmap_bytes) / kGiBf);
    }
}

bool allocate_weights(glm_model& model) {
    // The bound is inclusive so that the host place gets a buffer for the experts that were not
    // mapped.
    for (int d = 0; d <= model.n_gpu; ++d) {
        if (!holds_unallocated(model.ctx_w[d])) continue;
        if (!alloc_weight_buffer(model, model.ctx_w[d], d, "weight", model.buf_w[d])) return false;
    }
    return true;
}

// Checks all records before any transfer starts, so one run names every mismatch and a bad
// checkpoint uploads nothing. uploaded counts the bytes queued for transfer, without the mapped
// tensors, and is meaningful when the call succeeds.
bool upload_weights(const glm_model& model, const shard_files& shards, const std::vector<pending_weight>& pending,
                    uint64_t& uploaded) {
    uploaded = 0;
    std::vector<pending_weight> todo;
    bool mismatch = false;
    for (const pending_weight& w : pending) {
        // These tensors already see their bytes through the file mapping; uploading would write to
        // the mapped address.
        if (is_mapped(model, w.tensor)) continue;
        const size_t n = ggml_nbytes(w.tensor);
        if (int64_t(n) != w.size) {
            std::fprintf(stderr, "[glm] size mismatch for %s: tensor %zu vs source %zu\n", ggml_get_name(w.tensor), n,
                         size_t(w.size));
            mismatch = true;
            continue;
        }
        todo.push_back(w);
        uploaded += n;
    }
    if (mismatch) return false;
    // Cutting by a byte limit lets several threads share the work even when a few tensors hold
    // most of the bytes.
    std::vector<load_job> jobs = cut_load_jobs(todo, load_chunk_bytes());
    return upload_parallel(shards, jobs, load_thread_count());
}

// Brings the mapped experts into memory during the load, so that the first tokens do not wait for
// page faults. It returns true at once when nothing was mapped, and a failed read fails the load.
bool prefault_host_experts(glm_model& model, const shard_files& shards, const pending_index& pending) {
    if (model.host_mmap_bytes == 0) return true;
    const auto start = std::chrono::steady_clock::now();
    std::vector<vxg_dsv4::file_warm_range> ranges;
    ggml_context* host = model.ctx_w[model.n_gpu];
    for (ggml_tensor* t = ggml_get_first_tensor(host); t != nullptr; t = ggml_get_next_tensor(host, t)) {
        if (!is_mapped(model, t)) continue;
        const auto it = pending.find(t);
        // Without its record the tensor's place in the file is unknown, so the load stops rather
        // than leave it unwarmed.
        if (it == pending.end()) {
            std::fprintf(stderr, "[glm] missing file range for mapped host tensor %s\n", ggml_get_name(t));
            return false;
        }
        ranges.push_back({it->second->file, uint64_t(it->second->offset), ggml_nbytes(t), t->data});
    }
    vxg_dsv4::file_warm_options opt;
    opt.threads = load_thread_count();
    opt.chunk_bytes = kPrefaultShare;
    // Pages already in memory need no second read, which shortens a repeated load; the message
    // below reports them separately.
    opt.skip_resident = true;
    opt.populate_mapped = true;
    const vxg_dsv4::file_warm_detail::system_file_ops ops;
    const vxg_dsv4::file_warm_result r =
        vxg_dsv4::file_warm_detail::warm_file_ranges_with_io(shards, ranges, opt, ops);
    if (!r.ok) {
        std::fprintf(stderr, "[glm] prefaulting mapped host experts failed: %s\n", r.error.c_str());
        return false;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr,
                 "[glm] prefaulted %.1f GiB of mmapped host experts in %.1fs (pread, %d threads: %.1f GiB read, %.1f "
                 "GiB already resident)\n",
                 double(model.host_mmap_bytes) / kGiBf, secs, int(r.workers), double(r.bytes_read) / kGiBf,
                 double(r.bytes_resident) / kGiBf);
    return true;
}

bool place_indexer_rotation(glm_model& model) {
    const int n = model.hparams.indexer_head_dim;
    // A power of two has a single bit set, so n & (n - 1) is 0: 128 & 127 gives 0, while 96 & 95
    // gives 64 and takes the branch that skips the rotation.
    if (n >= 1 && (n & (n - 1)) == 0) {
        gen_hadamard(model.hadamard, n);
        // Marking places first gives each one a single matrix, however many indexed layers it
        // holds.
        bool marked[kMaxPlaces] = {};
        for (int i = 0; i < model.hparams.n_layer && size_t(i) < model.layers.size(); ++i) {
            const glm_layer& l = model.layers[size_t(i)];
            if (!l.has_indexer) continue;
            if (model.n_rank < 2) {
                if (l.device >= 0 && l.device <= model.n_gpu) marked[l.device] = true;
            } else {
                // Under tensor parallelism every layer runs on every rank, so a single indexed
                // layer is enough to need the matrix at all rank places.
                for (int r = 0; r < model.n_rank; ++r) marked[rank_place(r, model.n_gpu)] = true;
            }
        }
        for (int d = 0; d <= model.n_gpu; ++d) {
            if (!marked[d]) continue;
            model.indexer_rot[d] = ggml_new_tensor_2d(model.ctx_const[d], GGML_TYPE_F32, n, n);
            ggml_format_name(model.indexer_rot[d], "indexer_rot.%d", d);
        }
    } else {
        std::fprintf(stderr,
                     "[glm] indexer key length %d is not a power of two; the Hadamard rotation is skipped (scores are "
                     "mathematically the same, but F16 rounding will differ from llama.cpp)\n",
                     n);
    }
    // Runs even when the rotation was skipped, because the constant contexts may hold other
    // tensors. A place without constants is passed over.
    for (int d = 0; d <= model.n_gpu; ++d) {
        if (!holds_tensor(model.ctx_const[d])) continue;
        if (!alloc_weight_buffer(model, model.ctx_const[d], d, "constant", model.buf_const[d])) return false;
        if (model.indexer_rot[d] != nullptr) {
            // The matrix can be written only now: creating the tensor gave it a shape, and the
            // allocation just above gave it memory.
            ggml_backend_tensor_set(model.indexer_rot[d], model.hadamard.data(), 0,
                                    model.hadamard.size() * sizeof(float));
        }
    }
    return true;
}

void probe_capabilities(glm_model& model) {
    // Without a GPU the two flags keep the values they had. The hyper-connection probe below
    // depends on the model kind instead.
    if (model.n_gpu >= 1) {
        model.flash_attn = probe_flash_attn(model);
        model.fused_indexer = probe_fused_indexer(model);
    }
    if (model.hparams.is_glm5next) {
        model.hc_native = probe_hyper_connections(model);
        std::fprintf(stderr, "[glm] hyper-connection ops: %s\n",
                     model.hc_native ? "native" : "decomposed (backend has no fused kernel)");
    }
}

// Returns the first obstacle to rank-local graphs, or null when there is none. The order of the
// tests decides which reason is printed when several apply.
const char* tp_fallback_reason(const glm_model& model) {
    if (model.n_rank > model.n_gpu) return "ranks are oversubscribed on the visible GPUs";
    // The value 3 has both shard bits set. tp_split_experts is tested as well, because
    // choose_expert_row_block may have cleared it although row sharding was requested.
    if (model.tp_shard != 3 || !model.tp_split_experts) return "heads and routed-expert rows are not both sharded";
    if (host_layer_count(model) > 0) return "CPU MoE offload is active";
    if (!model.hc_native) return "the backend lacks native hyper-connection kernels";
    const char* trace = std::getenv("VX_GLM_TRACE");
    if (trace != nullptr && trace[0] != '\0') return "tensor tracing is active";
    return nullptr;
}

void choose_tp_executor(glm_model& model) {
    // Other models and single-rank runs return without a message, as they have no executor to
    // choose.
    if (!model.hparams.is_glm5next || model.n_rank < 2) return;
    if (const char* why = tp_fallback_reason(model)) {
        std::fprintf(stderr, "[glm] TP executor: combined scheduler fallback (%s)\n", why);
        return;
    }
    model.tp_segmented = true;
    // A failure here does not undo the segmented mode: the ranks still run their own graphs, and
    // the reduction goes through host memory.
    const bool ok = init_glm_tp_comm(model);
    std::fprintf(stderr, "[glm] TP executor: segmented rank-local graphs, concurrent submission, AllReduce=%s\n",
                 ok ? "backend collective (verified on first use)" : "host staging fallback");
}

void choose_op_offload(glm_model& model) {
    // The default is on when no layer keeps its experts on the host. The variable overrides it in
    // either direction, with 0 for off.
    model.op_offload = host_layer_count(model) == 0;
    if (const char* v = std::getenv("VX_GLM_OP_OFFLOAD")) model.op_offload = std::atoi(v) != 0;
}

// Stops at the first step that fails and returns false. The last three calls return nothing and
// cannot refuse the load: a missing capability selects a fallback.
bool make_weights_resident(glm_model& model, const shard_files& shards, const std::vector<pending_weight>& pending,
                           uint64_t& uploaded) {
    const pending_index index = index_pending(pending);
    serve_host_experts(model, shards, index);
    if (!allocate_weights(model)) return false;
    if (!upload_weights(model, shards, pending, uploaded)) return false;
    if (!prefault_host_experts(model, shards, index)) return false;
    if (!place_indexer_rotation(model)) return false;
    probe_capabilities(model);
    choose_tp_executor(model);
    choose_op_offload(model);
    return true;
}

void print_load_report(const glm_model& model, uint64_t uploaded, double seconds) {
    const glm_hparams& hp = model.hparams;
    const char* draft = "";
    if (model.has_mtp) {
        draft = " +1 NextN/MTP draft block";
    } else if (hp.n_nextn > 0) {
        draft = hp.is_glm5next ? " (NextN block present; glm5next draft heads are not implemented)"
                               : " (NextN block present but not loaded; --spec loads it)";
    }
    int indexed = 0;
    // Adds the flags as 0 or 1, which yields the number of trunk layers that have an indexer.
    for (int i = 0; i < hp.n_layer && size_t(i) < model.layers.size(); ++i) indexed += model.layers[size_t(i)].has_indexer;
    std::fprintf(stderr,
                 "[glm] %s: %d trunk layers%s, n_embd=%d, %d heads, MLA(q_lora=%d, kv_lora=%d, head_k=%d, head_v=%d, "
                 "rope=%d), %d experts top-%d (ff=%d), dense_lead=%d, indexer %dx%d top-%d on %d/%d layers, vocab=%d\n",
                 hp.is_glm5next ? "glm5next" : "glm-dsa", hp.n_layer, draft, hp.n_embd, hp.n_head, hp.q_lora_rank,
                 hp.kv_lora_rank, hp.head_k, hp.head_v, hp.n_rot, hp.n_expert, hp.n_expert_used, hp.n_ff_exp,
                 hp.n_dense_lead, hp.indexer_n_head, hp.indexer_head_dim, hp.indexer_top_k, indexed, hp.n_layer,
                 hp.n_vocab);
    const double gib = double(uploaded) / kGiBf;
    std::fprintf(stderr,
                 "[glm] loaded %.1f GiB across %d GPU(s) in %.1fs (%.2f GiB/s%s); n_ctx=%d, n_ubatch=%d, flash_attn=%s, "
                 "fused_indexer=%s\n",
                 gib, model.n_gpu, seconds, seconds > 0 ? gib / seconds : 0.0,
                 model.host_mmap_bytes > 0 ? ", host experts mmapped" : "", model.n_ctx, model.n_ubatch,
                 model.flash_attn ? "on" : "off", model.fused_indexer ? "on" : "off");
    if (model.n_rank >= 2 && !model.layers.empty()) {
        int64_t rows = 0;
        for (int i = 0; i < hp.n_layer; ++i) {
            const glm_layer& l = model.layers[size_t(i)];
            // The first bound is 0, so bounds[1] is rank 0's share. It varies by layer as the
            // remainder rotates: shares of 512, 256, 256 and 512 average to 384, hence the "~" in
            // the message.
            if (l.is_moe) rows += l.expert_row_bounds[1];
        }
        std::fprintf(stderr,
                     "[glm] tensor parallel across %d rank(s): every layer on every rank, heads %d/%d and ~%d/%d expert "
                     "rows per rank, 2 reductions per layer\n",
                     model.n_rank, model.layers[0].head_bounds[1], hp.n_head,
                     int(rows / std::max(hp.n_layer - hp.n_dense_lead, 1)), hp.n_ff_exp);
    }
    for (int d = 0; d < model.n_gpu; ++d) {
        // A backend without a device leaves these at 0, and the report then shows 0.0 GiB free.
        size_t free = 0, total = 0;
        if (ggml_backend_dev_t dev = ggml_backend_get_device(model.backends[d])) ggml_backend_dev_memory(dev, &free, &total);
        const double free_gib = double(free) / kGiBf;
        if (model.n_rank >= 2) {
            // GPUs beyond the rank count hold no share and get no line.
            if (d < model.n_rank) {
                std::fprintf(stderr, "[glm]   rank %d: all %d layers, %.1f GiB free after load\n", d, hp.n_layer,
                             free_gib);
            }
            continue;
        }
        // The count is printed beside the range because the layers of a device need not be
        // adjacent: 0..5 (4) would show a gap of two.
        int first = -1, last = -1, count = 0;
        for (int i = 0; i < hp.n_layer; ++i) {
            if (model.layers[size_t(i)].device != d) continue;
            if (first < 0) first = i;
            last = i;
            ++count;
        }
        if (count > 0) {
            std::fprintf(stderr, "[glm]   device %d: layers %d..%d (%d), %.1f GiB free after load\n", d, first, last,
                         count, free_gib);
        } else {
            std::fprintf(stderr, "[glm]   device %d: no layers, %.1f GiB free after load\n", d, free_gib);
        }
    }
}

}  // namespace vxg_glm
