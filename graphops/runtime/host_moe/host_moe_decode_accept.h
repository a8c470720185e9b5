#pragma once
// Which offloaded expert layers the decode team computes, and the CPU kernels it uses.

#include <cstddef>

#include "ggml-cpu.h"
#include "runtime/host_moe/host_moe_segment.h"

namespace vxg {

constexpr int kDecodeMaxRows = 8;
constexpr int kDecodeMaxTopK = 64;
constexpr int kDecodeMaxPairs = kDecodeMaxRows * kDecodeMaxTopK;

// The CPU kernels and row sizes of one accepted layer.
struct DecodeKernels {
    ggml_vec_dot_t gate_dot = nullptr;
    ggml_vec_dot_t up_dot = nullptr;
    ggml_vec_dot_t down_dot = nullptr;
    ggml_from_float_t to_gate_dot = nullptr;
    ggml_from_float_t to_up_dot = nullptr;  // null when up reads the gate's converted input
    ggml_from_float_t to_down_dot = nullptr;
    size_t gate_row = 0, up_row = 0, down_row = 0;   // one weight row
    size_t gate_in_row = 0, up_in_row = 0, act_row = 0;  // one converted operand row
};

// ggml's CPU traits of a weight type the team can multiply (null otherwise).
const ggml_type_traits_cpu* dot_traits(int type);

// Acceptance of the layer, everything but the team itself; fills the kernels on success.
// Ids outside [0, experts) are declined, so no weight outside the arrays is read.
bool host_moe_decode_accepts(const HostMoeSegment& s, const float* input, const int* ids, const float* weights,
                             const float* out, DecodeKernels& k);

}  // namespace vxg
