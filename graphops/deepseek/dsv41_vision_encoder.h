#pragma once
// The V4.1 vision companion: a vision transformer and aligner read from its own GGUF
// file onto one backend, plus the text model's image delimiters and image routing
// biases. Encoding turns a patch grid into text-width rows for the image positions.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vxg_dsv41_vision {

struct vision_params {
    int32_t vision_layers = 0;
    int32_t vision_width = 0;
    int32_t vision_heads = 0;
    int32_t vision_ff = 0;
    int32_t patch_size = 0;
    int32_t downsample_ratio = 0;
    int32_t max_image_tokens = 0;
    int32_t min_pixels = 0;
    int32_t max_wh_ratio = 0;
    float rope_theta = 0.0f;
    int32_t text_width = 0;
    int32_t text_layers = 0;
    int32_t image_token_id = 0;
    int32_t router_bias_width = 0;
    uint64_t tokenizer_fingerprint = 0;
};

class encoder {
public:
    struct implementation;

    static std::shared_ptr<encoder> load(const std::string& path, const std::string& backend, int device,
                                         int cpu_threads);
    ~encoder();
    encoder(const encoder&) = delete;
    encoder& operator=(const encoder&) = delete;

    const vision_params& params() const;
    const std::vector<float>& router_bias(int layer) const;
    // Rows an image of this patch grid encodes to.
    int span_rows(int grid_rows, int grid_cols) const;
    // Writes the rows into out (capacity in floats) and returns their count.
    int encode(const float* patches, int grid_rows, int grid_cols, float* out, int out_capacity);

    // Test view: how many graphs this encoder has built.
    int graphs_built() const;

private:
    encoder();
    std::unique_ptr<implementation> impl_;
};

// A new shared owner of a handle's encoder.
std::shared_ptr<encoder> from_handle(void* handle);

}  // namespace vxg_dsv41_vision
