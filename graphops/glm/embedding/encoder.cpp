/*
 * Shared lookup, checking and teardown for the encoder. Metadata and required weights are read
 * through functions that throw instead of returning an error, so callers use the results without
 * testing them. The tensor map holds bare pointers, so they are valid only as long as the encoder
 * that owns the context.
 */
#include "glm/embedding/encoder.h"

#include <stdexcept>

#include "glm/embedding/encoder_graph.h"

namespace vxg_embeddings {

void require(bool condition, const std::string& text) {
    if (!condition) throw std::runtime_error("Embedding encoder: " + text);
}

int32_t integer(gguf_context* gguf, const std::string& key) {
    const int64_t id = gguf_find_key(gguf, key.c_str());
    require(id >= 0, "missing metadata " + key);
    // ggml's typed getters assert on another type, so the type is checked first.
    long double v = -1;
    switch (gguf_get_kv_type(gguf, id)) {
        case GGUF_TYPE_UINT32: v = gguf_get_val_u32(gguf, id); break;
        case GGUF_TYPE_INT32: v = gguf_get_val_i32(gguf, id); break;
        case GGUF_TYPE_UINT64: v = static_cast<long double>(gguf_get_val_u64(gguf, id)); break;
        case GGUF_TYPE_INT64: v = static_cast<long double>(gguf_get_val_i64(gguf, id)); break;
        default: break;
    }
    // The starting -1 also marks an unaccepted type, so one test rejects wrong types, negatives
    // and large values: a UINT32 of 3000000000 fails here.
    require(v >= 0 && v <= 2147483647.0L, "invalid metadata " + key);
    return static_cast<int32_t>(v);
}

void encoder::free_graph(graph* g) { delete g; }

encoder::~encoder() {
    // The cached graph frees its CPU plan through the backend. Left to the member's own
    // destructor, that would happen after ggml_backend_free.
    cached.reset();
    if (buffer) ggml_backend_buffer_free(buffer);
    for (ggml_backend_buffer_t b : optimised) ggml_backend_buffer_free(b);
    if (ctx) ggml_free(ctx);
    if (backend) ggml_backend_free(backend);
    if (threadpool) ggml_threadpool_free(threadpool);
}

ggml_tensor* encoder::find(const std::string& name) const {
    const auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : it->second;
}

ggml_tensor* encoder::weight(const std::string& name, int64_t ne0, int64_t ne1) const {
    ggml_tensor* t = find(name);
    require(t != nullptr, "missing tensor " + name);
    require((ne0 < 0 || t->ne[0] == ne0) && (ne1 < 0 || t->ne[1] == ne1) && t->ne[2] == 1 && t->ne[3] == 1,
            "invalid dimensions for " + name);
    return t;
}

}  // namespace vxg_embeddings
