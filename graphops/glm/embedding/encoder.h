#pragma once
// A BERT-style sentence-embedding encoder: its hyperparameters, its own backend and CPU
// worker pool, and every weight in backend storage. Made only by vxg_embeddings::load.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace vxg_embeddings {

// Throws std::runtime_error("Embedding encoder: " + text) unless condition holds.
void require(bool condition, const std::string& text);

// A key's value as a non-negative 32-bit integer (UINT32, INT32, UINT64 or INT64 only).
int32_t integer(gguf_context* gguf, const std::string& key);

struct encoder {
    struct graph;  // encode's cached graph of the last batch geometry

    int32_t n_embd = 0;
    int32_t n_head = 0;
    int32_t n_layer = 0;
    int32_t n_ff = 0;
    int32_t n_ctx = 0;  // the longest sequence encode accepts
    int32_t n_vocab = 0;
    int32_t pooling = 0;  // 1 mean, 2 first token, 3 last token
    float eps = 1e-12f;
    bool nomic = false;

    ggml_backend_t backend = nullptr;
    ggml_threadpool_t threadpool = nullptr;  // CPU backend only
    ggml_context* ctx = nullptr;             // weight descriptions, no data
    ggml_backend_buffer_t buffer = nullptr;  // every weight not in an optimised layout
    std::vector<ggml_backend_buffer_t> optimised;  // one per repacked weight, placement order
    // Token slots are padded to this multiple on the CPU; 4 when repacked layouts cover
    // every quantised layer matrix.
    int32_t token_padding = 16;
    std::map<std::string, ggml_tensor*> tensors;
    std::mutex encode_mutex;
    std::unique_ptr<graph, void (*)(graph*)> cached{nullptr, &free_graph};

    encoder() = default;
    encoder(const encoder&) = delete;
    encoder& operator=(const encoder&) = delete;
    ~encoder();

    ggml_tensor* find(const std::string& name) const;
    // The tensor, with ne0 and ne1 checked where not negative and ne2 = ne3 = 1.
    ggml_tensor* weight(const std::string& name, int64_t ne0, int64_t ne1) const;
    // Every tensor the graph reads exists with its shape.
    void validate() const;

    bool on_cpu() const { return ggml_backend_is_cpu(backend); }
    // The GPU device of ggml's "MTL" registry (the Metal backend or its stand-in).
    bool on_metal() const;

    // One L2-normalised vector per sequence into out (n_seqs rows of n_embd floats).
    void encode(const int32_t* tokens, const int32_t* lengths, int n_seqs, float* out, int out_len);
    // The graph of one batch geometry, allocated and ready to compute.
    std::unique_ptr<graph, void (*)(graph*)> build(int row_length, int row_count, int outputs, bool ragged,
                                                   const std::vector<int>& padded) const;
    // Layer normalisation with name.weight and name.bias.
    ggml_tensor* norm(ggml_context* gctx, ggml_tensor* x, const std::string& name) const;
    // name.weight times x, plus name.bias when the file has one.
    ggml_tensor* linear(ggml_context* gctx, ggml_tensor* x, const std::string& name) const;
    // Attention of q, k, v [head width, heads, n, r] under mask (may be null), as
    // [n_embd, n * r].
    ggml_tensor* attention(ggml_context* gctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                           int n, int r) const;

    static void free_graph(graph* g);
};

std::unique_ptr<encoder> load(const char* path, const char* backend, int device, int threads);

}  // namespace vxg_embeddings
