#pragma once
// Test support: short names of the flat model entries' argument types, for the records that
// hold one call's arguments by name.

#include <cstdint>

namespace vxg_test {

using ArgNorms = const float* const*;   // per-layer vectors
using ArgMats = const void* const*;     // per-layer matrices
using ArgCaches = void* const*;         // per-layer caches
using ArgInts = const int*;             // per-layer ints, types among them
using ArgDims = const int64_t*;         // per-layer shapes
using ArgSizes = const uint64_t*;       // per-layer byte counts
using ArgFloats = const float*;
using ArgInt32s = const int32_t*;

}  // namespace vxg_test
