/*
 * Fills the record with a byte count worked out from type and shape: row bytes times ne1 times
 * experts.
 */
#include "runners/shared/host_expert_weights.h"

#include "ggml.h"

namespace vxg {

HostMoeExpertWeights host_expert_weights(const void* data, int type, int64_t ne0, int64_t ne1, int64_t experts) {
    const uint64_t bytes = uint64_t(ggml_row_size(ggml_type(type), ne0)) * uint64_t(ne1) * uint64_t(experts);
    return {data, uint32_t(type), ne0, ne1, bytes};
}

}  // namespace vxg
