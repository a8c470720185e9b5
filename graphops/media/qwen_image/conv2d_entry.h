#pragma once
// What the single-convolution entry refuses before it touches a device.

#include "graphops/conv2d.h"

namespace vxg {

// The refusal message for a descriptor of the right size and an F32 kernel whose
// pointers, extents, strides, pads or byte count would not give a well-formed
// convolution; null when it is fine.
const char* conv2d_desc_error(const VXGgmlConv2dDesc& d);

}  // namespace vxg
