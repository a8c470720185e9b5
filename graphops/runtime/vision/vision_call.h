#pragma once
// Steps every vision entry shares around its own graph: the hidden matrix bound in
// place, the result copied back into it, the compute and the final download.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ggml.h"
#include "runtime/ops/generic_entry.h"
#include "runtime/memory/tensor_desc.h"

namespace vxg {

// hidden zero-copy where the device reads it in place, else a view over an upload of
// its span; a layout that is neither fails with message.
BoundOperand bind_vision_hidden(GenericCall& call, const TensorView2DDesc& hidden, const char* message);

// A graph of `nodes` nodes ending in the copy of value into the hidden view.
ggml_cgraph* vision_output_graph(GenericCall& call, ggml_tensor* value, const BoundOperand& hidden, size_t nodes,
                                 const char* copy_message, const char* graph_message);

// Computes under the error-count check (a failed status fails with message), then
// writes the result into the caller's hidden matrix, clears the last error, returns 1.
int compute_vision_graph(GenericCall& call, ggml_cgraph* graph, const BoundOperand& hidden,
                         const TensorView2DDesc& desc, const char* message);

// The first disagreement among the caller's sizes and pointers, in the entry's wording:
// "<prefix>shape mismatch: <name> is <got>, expected <want>." and the like.
class VisionShapeCheck {
public:
    explicit VisionShapeCheck(const char* prefix) : prefix_(prefix) {}

    VisionShapeCheck& equal(int64_t got, int64_t want, const char* name);
    VisionShapeCheck& positive(int64_t got, const char* name);
    VisionShapeCheck& at_most(int64_t got, int64_t limit, const char* name);
    VisionShapeCheck& present(const void* p, const char* name);
    // The array and each of its n pointers.
    VisionShapeCheck& present_all(const float* const* array, int n, const char* name);
    // bytes must hold ne0 x ne1 floats.
    VisionShapeCheck& holds(uint64_t bytes, int64_t ne0, int64_t ne1, const char* name);

    bool ok() const { return problem_.empty(); }
    const std::string& message() const { return problem_; }

private:
    void note(const std::string& what);
    const char* prefix_;
    std::string problem_;
};

// The rotary tables and head split shared by the attention blocks and encoders.
struct VisionRope {
    const float* cos;
    const float* sin;
    int rope_rows;
    int heads;
    int head_dim;
    int rope_half;
};

void check_vision_rope(VisionShapeCheck& check, const VisionRope& rope, int64_t rows, int64_t cols);

}  // namespace vxg
