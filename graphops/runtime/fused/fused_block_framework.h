#pragma once
// The shared steps of the fused layer-block and expert entries, on top of the generic
// entry's: all views zero-copy or none, weight vectors through the device-copy cache,
// the reusable graph allocator, and the hand-over of a plan-mode graph to its record.

#include <cstdint>
#include <initializer_list>

#include "runtime/fused/fused_tp_pending.h"
#include "runtime/ops/generic_entry.h"

namespace vxg {

struct ViewSlot {
    const TensorView2DDesc* desc;
    BoundOperand* op;
};

class FusedCall : public GenericCall {
public:
    // With try_zero_copy, wraps the written views then the inputs; if any wrap fails,
    // written views become standard views and inputs views or packed copies (the wraps
    // made stay unused until the call ends). Returns whether the views are zero-copy.
    bool bind_views(std::initializer_list<ViewSlot> written, std::initializer_list<ViewSlot> inputs,
                    bool try_zero_copy);
    bool zero_copy() const { return zero_copy_; }

    // An F32 vector as a weight: cached from 1024 elements, else uploaded every call.
    BoundWeight bind_vector(const float* data, int64_t count, const char* message);

    // upload_weight of each, in order.
    void upload_weights(std::initializer_list<const BoundWeight*> weights, const char* label);

    // The rank's reusable graph allocator first (reuse), else a buffer of the call's own.
    // False when neither gave memory.
    bool allocate(ggml_cgraph* graph, bool reuse);

    // finish(); a buffer of the call's own made after the reusable allocator failed is
    // awaited before the call frees it.
    int hand_back(const BoundOperand& written, void* host);

    // Moves the context, graph buffer, zero-copy buffers and packed copy into rec.
    void hand_over(FfnTpPending& rec);

private:
    bool zero_copy_ = false;
    bool tried_reuse_ = false;
};

// Pointer, dimensions and byte size all set.
bool weight_desc_set(const QuantizedWeightDesc& w);
// A type ggml can multiply with float activations whose byte size holds ne1 rows of ne0.
bool weight_desc_usable(const QuantizedWeightDesc& w);

// The end of a plan-mode call: the plan over graph cut after boundary, downloading the
// written view unless zero-copy, and the call's resources moved into rec. plan_out gets
// the plan; on failure rec is reset and the segmentation's error stands.
int finish_plan(FusedCall& call, FfnTpPending& rec, ggml_cgraph* graph, ggml_tensor* boundary,
                const BoundOperand& written, void* host, void** plan_out);

}  // namespace vxg
