#pragma once
// One GGUF file opened in no-allocation mode: its metadata and a ggml context of tensor
// descriptions, released together.

#include "ggml.h"
#include "gguf.h"

namespace vxg {

// gguf_init_from_file, refusing first a file with a tensor whose shape ggml cannot make:
// ggml's reader lets through an element count that its tensor maker then asserts on.
gguf_context* gguf_init_checked(const char* path, gguf_init_params params);

class gguf_file {
public:
    explicit gguf_file(const char* path) {
        gguf_init_params p{};
        p.no_alloc = true;
        p.ctx = &ctx_;
        g_ = gguf_init_checked(path, p);
    }
    ~gguf_file() {
        if (g_ != nullptr) gguf_free(g_);
        if (ctx_ != nullptr) ggml_free(ctx_);
    }
    gguf_file(const gguf_file&) = delete;
    gguf_file& operator=(const gguf_file&) = delete;

    explicit operator bool() const { return g_ != nullptr; }
    gguf_context* gguf() const { return g_; }
    ggml_context* ggml() const { return ctx_; }

private:
    gguf_context* g_ = nullptr;
    ggml_context* ctx_ = nullptr;
};

}  // namespace vxg
