/*
 * Gives the model's weights their memory and prepares their loading. Host tensors are first
 * pointed into read-only shard mappings, then buffers are allocated for whatever has no data yet,
 * and upload jobs are cut for the tensors outside the mappings. Mapping has to come before
 * allocation, because a tensor that already has memory is no longer mapped. The per-backend arrays
 * run to n_dev inclusive, the last index being the host. The three shard vectors in the model are
 * parallel, indexed by shard number, and host_mapped_bytes decides whether there is anything to
 * prefault.
 */
#include "deepseek/dsv4_host_weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "deepseek/dsv4_warm.h"
#include "deepseek/dsv4_warm_mode.h"
#include "deepseek/tp_executor.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "runtime/core/last_error.h"

namespace vxg_dsv4 {

namespace {

constexpr double kGib = 1073741824.0;

// The null check matters: shards that were not mapped leave null entries in the list, so a tensor
// without a buffer would otherwise count as mapped.
bool is_mapping_buffer(const dsv4_model& m, ggml_backend_buffer_t b) {
    return b && std::find(m.shard_map_bufs.begin(), m.shard_map_bufs.end(), b) != m.shard_map_bufs.end();
}

}  // namespace

ggml_backend_buffer_t dsv4_mmap_shard(dsv4_model& m, const shard_files& shards, int shard) {
    if (shard < 0 || size_t(shard) >= shards.size()) return nullptr;
    // The vectors grow to the full shard count before anything can fail, so they keep equal
    // lengths even when this shard turns out to be unusable.
    if (m.shard_maps.size() < shards.size()) m.shard_maps.resize(shards.size(), nullptr);
    if (m.shard_map_bytes.size() < shards.size()) m.shard_map_bytes.resize(shards.size(), 0);
    if (m.shard_map_bufs.size() < shards.size()) m.shard_map_bufs.resize(shards.size(), nullptr);
    const size_t s = size_t(shard);
    // Only successes are remembered. A shard that failed is tried again on the next call.
    if (m.shard_map_bufs[s]) return m.shard_map_bufs[s];
    const int fd = ::open(shards[s].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // An empty file is refused here, since mmap rejects a length of zero.
    if (::fstat(fd, &st) != 0 || st.st_size < 1) {
        ::close(fd);
        return nullptr;
    }
    // A shared read-only mapping serves pages from the page cache without a private copy, and
    // writing through it would fault. The mapping outlives the descriptor, which can be closed at
    // once.
    void* base = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) return nullptr;
    // The buffer only wraps the memory and does not own it, so freeing it does not unmap the file.
    // That is why base and length are kept in the model as well.
    ggml_backend_buffer_t buf = ggml_backend_cpu_buffer_from_ptr(base, size_t(st.st_size));
    if (!buf) {
        ::munmap(base, size_t(st.st_size));
        return nullptr;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Stored after the last step that can fail, so a non-null buffer implies a valid base and
    // length.
    m.shard_maps[s] = base;
    m.shard_map_bytes[s] = uint64_t(st.st_size);
    m.shard_map_bufs[s] = buf;
    return buf;
}

void dsv4_map_host_tensors(dsv4_model& m, const tensor_directory& dir, const shard_files& shards) {
    const char* v = std::getenv("VX_DSV4_MOE_MMAP");
    // Any text that parses to 0 switches mapping off, while an unset variable leaves it on.
    if (v && std::strtoll(v, nullptr, 10) == 0) return;
    ggml_context* ctx = m.weight_ctx[size_t(m.n_dev)];
    for (ggml_tensor* t = ctx ? ggml_get_first_tensor(ctx) : nullptr; t; t = ggml_get_next_tensor(ctx, t)) {
        const auto it = dir.find(ggml_get_name(t));
        // A tensor of the wrong size is left alone so that dsv4_build_load_jobs can report it.
        // Skipping tensors with data keeps a repeated call from counting their bytes twice.
        if (it == dir.end() || ggml_nbytes(t) != it->second.bytes || t->data) continue;
        ggml_backend_buffer_t buf = dsv4_mmap_shard(m, shards, it->second.shard);
        if (!buf) continue;
        const size_t s = size_t(it->second.shard);
        // A tensor reaching past the file's end stays unplaced and fails in the upload.
        if (it->second.offset > m.shard_map_bytes[s] || ggml_nbytes(t) > m.shard_map_bytes[s] - it->second.offset)
            continue;
        // The bounds test above subtracts rather than adds, so a huge offset cannot wrap around.
        // In a file of 1000 bytes, a tensor of 150 at offset 900 has only 100 left and is skipped.
        void* addr = static_cast<char*>(m.shard_maps[s]) + it->second.offset;
        // Sets the tensor's data pointer and buffer without copying anything.
        if (ggml_backend_tensor_alloc(buf, t, addr) == GGML_STATUS_SUCCESS) m.host_mapped_bytes += ggml_nbytes(t);
    }
    if (m.host_mapped_bytes != 0)
        std::fprintf(stderr, "[dsv4] host weights are served from the GGUF mapping (%.1f GiB, no private copy)\n",
                     double(m.host_mapped_bytes) / kGib);
}

bool dsv4_alloc_model_buffers(dsv4_model& m) {
    for (int i = 0; i <= m.n_dev; ++i) {
        ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(m.backends[size_t(i)]);
        ggml_context* w = m.weight_ctx[size_t(i)];
        bool unserved = false;
        for (ggml_tensor* t = w ? ggml_get_first_tensor(w) : nullptr; t && !unserved; t = ggml_get_next_tensor(w, t))
            unserved = t->data == nullptr;
        // The ggml allocator fills in only tensors without data, and returns null when there are
        // none. Calling it for a fully mapped context would look like a failed allocation.
        if (unserved) {
            m.weight_buf[size_t(i)] = ggml_backend_alloc_ctx_tensors_from_buft(w, buft);
            if (!m.weight_buf[size_t(i)]) {
                vxg::report_load_refusal("[dsv4] weight alloc failed on device %d\n", i);
                return false;
            }
            ggml_backend_buffer_set_usage(m.weight_buf[size_t(i)], GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        ggml_context* c = m.cache_ctx[size_t(i)];
        // An empty context is skipped for the same reason: null would be taken for a refusal.
        if (c && ggml_get_first_tensor(c)) {
            m.cache_buf[size_t(i)] = ggml_backend_alloc_ctx_tensors_from_buft(c, buft);
            if (!m.cache_buf[size_t(i)]) {
                vxg::report_load_refusal("[dsv4] cache alloc failed on device %d\n", i);
                return false;
            }
            ggml_backend_buffer_clear(m.cache_buf[size_t(i)], 0);
        }
    }
    return true;
}

bool dsv4_build_load_jobs(const dsv4_model& m, const tensor_directory& dir, uint64_t chunk_bytes,
                          std::vector<load_job>& jobs, uint64_t* uploaded_bytes) {
    uint64_t total = 0;
    // Weights held by the tp member count towards the total but get no jobs here.
    if (m.tp)
        for (int r = 0; r < m.n_dev; ++r) total += m.tp->rank_weight_bytes(r);
    // A chunk size of 0 would keep the cutting loop below from ever advancing.
    const uint64_t chunk = std::max<uint64_t>(chunk_bytes, 1);
    bool mismatch = false;
    for (int i = 0; i <= m.n_dev; ++i) {
        ggml_context* ctx = m.weight_ctx[size_t(i)];
        for (ggml_tensor* t = ctx ? ggml_get_first_tensor(ctx) : nullptr; t; t = ggml_get_next_tensor(ctx, t)) {
            const auto it = dir.find(ggml_get_name(t));
            // Mapped tensors already show the file's bytes, and their pages are read-only, so an
            // upload into them would fault.
            if (it == dir.end() || is_mapping_buffer(m, t->buffer)) continue;
            const uint64_t size = ggml_nbytes(t);
            if (size != it->second.bytes) {
                vxg::report_load_refusal("[dsv4] size mismatch for %s: tensor %zu vs file %zu\n", ggml_get_name(t),
                                         size_t(size), size_t(it->second.bytes));
                // Carries on after a mismatch so that one load attempt names each bad tensor.
                // Those tensors add neither jobs nor bytes.
                mismatch = true;
                continue;
            }
            // With a chunk of 64, a tensor of 200 bytes gives jobs at offsets 0, 64, 128 and 192,
            // the last one 8 bytes long. An empty tensor gives none.
            for (uint64_t off = 0; off < size; off += chunk)
                jobs.push_back({t, it->second.shard, it->second.offset + off, off, std::min(chunk, size - off)});
            total += size;
        }
    }
    if (uploaded_bytes) *uploaded_bytes = total;
    return !mismatch;
}

// Collects each mapped tensor twice, as an address span for the page-touch walk and as a file
// range for the pread path, then uses one of them. Only the pread path can report failure.
bool dsv4_prefault_host_experts(dsv4_model& m, const shard_files& shards, int threads) {
    if (m.host_mapped_bytes == 0) return true;
    std::vector<std::pair<const volatile char*, size_t>> spans;
    std::vector<file_warm_range> ranges;
    uint64_t bytes = 0;
    ggml_context* ctx = m.weight_ctx[size_t(m.n_dev)];
    for (ggml_tensor* t = ctx ? ggml_get_first_tensor(ctx) : nullptr; t; t = ggml_get_next_tensor(ctx, t)) {
        if (!t->buffer || !t->data) continue;
        const auto pos = std::find(m.shard_map_bufs.begin(), m.shard_map_bufs.end(), t->buffer);
        if (pos == m.shard_map_bufs.end()) continue;
        // The buffer's position in the list is the shard number.
        const size_t s = size_t(pos - m.shard_map_bufs.begin());
        if (s >= m.shard_maps.size() || !m.shard_maps[s]) continue;
        if (m.is_v41 && std::strstr(ggml_get_name(t), ".engram_embd.")) continue;
        const char* addr = static_cast<const char*>(t->data);
        spans.emplace_back(addr, ggml_nbytes(t));
        // The file offset is recovered from the address: a tensor 4096 bytes past the base of
        // shard 2 becomes a range of shard 2 at offset 4096.
        ranges.push_back({int32_t(s), uint64_t(addr - static_cast<const char*>(m.shard_maps[s])), ggml_nbytes(t), addr});
        bytes += ggml_nbytes(t);
    }
    // Started after the collection, so the printed time covers the warming alone.
    const auto t0 = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    if (!dsv4_warm_pread()) {
        touch_prefault_spans(spans, threads, size_t(256) << 20);
        std::fprintf(stderr,
                     "[dsv4] prefaulted %.1f GiB of mmapped host experts in %.1fs (page-touch walk, "
                     "VX_DSV4_WARM_PREAD=0)\n",
                     double(bytes) / kGib, seconds());
        return true;
    }
    file_warm_options o;
    o.threads = threads;
    o.chunk_bytes = uint64_t(64) << 20;
    o.skip_resident = true;
    o.populate_mapped = true;
    const file_warm_detail::system_file_ops ops;
    const file_warm_result r = file_warm_detail::warm_file_ranges_with_io(shards, ranges, o, ops);
    if (!r.ok) {
        std::fprintf(stderr, "[dsv4] prefaulting the mmapped host experts failed: %s\n", r.error.c_str());
        return false;
    }
    std::fprintf(stderr,
                 "[dsv4] prefaulted %.1f GiB of mmapped host experts in %.1fs (pread, %d threads: %.1f GiB read, "
                 "%.1f GiB already resident)\n",
                 double(bytes) / kGib, seconds(), r.workers, double(r.bytes_read) / kGib,
                 double(r.bytes_resident) / kGib);
    return true;
}

// Prints the note when VX_HOST_MOE_PIN is unset, empty or starts with 0. A value such as "1"
// silences it, and so does having no offloaded layer.
void dsv4_pin_host_experts(dsv4_model&, int host_expert_layers) {
    if (host_expert_layers < 1) return;
    const char* v = std::getenv("VX_HOST_MOE_PIN");
    if (!v || !*v || v[0] == '0')
        std::fprintf(stderr,
                     "[dsv4] host experts of %d offloaded layer(s) run on the CPU backend and stay pageable "
                     "(VX_HOST_MOE_PIN=1 registers them with the GPU driver)\n",
                     host_expert_layers);
}

}  // namespace vxg_dsv4
