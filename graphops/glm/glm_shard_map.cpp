/*
 * Maps a shard file read-only, wraps the mapping in a CPU backend buffer and records base, length
 * and buffer in per-shard vectors of the model, so that a later call for the same shard returns
 * the first buffer.
 */
#include "glm/glm_shard_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ggml-cpu.h"

namespace vxg_glm {

ggml_backend_buffer_t mmap_shard(glm_model& model, const shard_files& files, int shard) {
    if (shard < 0 || size_t(shard) >= files.size()) return nullptr;
    if (model.shard_maps.size() < files.size()) {
        model.shard_maps.resize(files.size(), nullptr);
        model.shard_map_sizes.resize(files.size(), 0);
        model.host_map_buffers.resize(files.size(), nullptr);
    }
    const size_t i = size_t(shard);
    if (model.host_map_buffers[i] != nullptr) return model.host_map_buffers[i];

    const int fd = open(files[i].c_str(), O_RDONLY);
    if (fd < 0) return nullptr;
    struct stat st {};
    // mmap rejects a length of zero, so an empty file is turned away here.
    if (fstat(fd, &st) != 0 || st.st_size < 1) {
        close(fd);
        return nullptr;
    }
    const size_t size = size_t(st.st_size);
    void* base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (base == MAP_FAILED) return nullptr;
    ggml_backend_buffer_t buf = ggml_backend_cpu_buffer_from_ptr(base, size);
    if (buf == nullptr) {
        munmap(base, size);
        return nullptr;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Recorded only after every step succeeded, so a failed shard stays null and a later call
    // tries again.
    model.shard_maps[i] = base;
    model.shard_map_sizes[i] = size;
    model.host_map_buffers[i] = buf;
    return buf;
}

}  // namespace vxg_glm
