/*
 * Declares the state behind the encoder: the checked parameters, the weights on the chosen
 * backend, the vectors kept in host memory and one cached graph. Loading fills it step by step and
 * runs validate_weights before device memory is taken. The backend is created before the weights
 * and must outlive both them and the graph.
 */
#pragma once
// Internal state of the V4.1 vision encoder, shared by its loading and encoding units.

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "deepseek/dsv41_vision_encoder.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vxg_dsv41_vision {

// Every message of the encoder carries this prefix.
void require(bool ok, const std::string& text);

struct encoder::implementation {
    // Owns its context and allocator, which the destructor frees, so copying is deleted to keep
    // them from being freed twice.
    struct graph {
        ggml_context* ctx = nullptr;
        ggml_gallocr_t alloc = nullptr;
        ggml_cgraph* gf = nullptr;
        ggml_tensor *patches = nullptr, *cos = nullptr, *sin = nullptr, *merge = nullptr, *zero = nullptr,
                    *output = nullptr;
        std::vector<std::pair<std::string, ggml_tensor*>> traces;
        bool trace = false;
        int rows = 0, cols = 0;

        graph() = default;
        ~graph();
        graph(const graph&) = delete;
        graph& operator=(const graph&) = delete;
    };

    vision_params p;
    bool bf16 = false;
    ggml_backend_t backend = nullptr;
    ggml_context* weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    std::map<std::string, ggml_tensor*> tensors;
    // Indexed by text layer; load makes the entries equal in length.
    std::vector<std::vector<float>> router_biases;
    std::vector<float> image_start, image_newline, image_end;
    std::mutex mutex;
    std::unique_ptr<graph> cached;
    int built = 0;

    implementation() = default;
    ~implementation();

    ggml_tensor* weight(const std::string& name, int64_t ne0, int64_t ne1) const;
    void validate_weights() const;
    std::unique_ptr<graph> build(int grid_rows, int grid_cols);
};

}  // namespace vxg_dsv41_vision
