#include "runtime/core/gguf_file.h"

#include <cinttypes>
#include <cstdio>

#include "runtime/memory/span_math.h"

namespace vxg {

gguf_context* gguf_init_checked(const char* path, gguf_init_params params) {
    if (params.ctx != nullptr) {
        // Without a context the reader makes no tensors, so their shapes can be looked at.
        gguf_context* probe = gguf_init_from_file(path, {true, nullptr});
        if (probe == nullptr) return nullptr;
        bool fits = true;
        for (int64_t i = 0; fits && i < gguf_get_n_tensors(probe); ++i) {
            const int64_t* ne = gguf_get_tensor_ne(probe, i);
            fits = tensor_extents_fit({ne[0], ne[1], ne[2], ne[3]}, 1);
            if (!fits)
                std::fprintf(stderr,
                             "gguf: tensor '%s' of (%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64
                             ") has more elements than a tensor holds\n",
                             gguf_get_tensor_name(probe, i), ne[0], ne[1], ne[2], ne[3]);
        }
        gguf_free(probe);
        if (!fits) return nullptr;
    }
    return gguf_init_from_file(path, params);
}

}  // namespace vxg
