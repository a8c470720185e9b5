#pragma once
// Tiny Wan transformer and text-encoder models with F32 weights, and their forward
// passes in double precision.

#include <cstdint>
#include <vector>

#include "graphops/wan_dit.h"

namespace vxg_test::wan_dit {

struct DitSpec {
    int layers = 2;
    int D = 32, F = 64, H = 4, Dh = 8;
    int L = 4, Lt = 3, Ft = 6, Ct = 7, P = 6, O = 5;
    int A = 0;        // first-frame tokens
    bool t0 = false;  // second timestep vector given
    float eps = 1e-6f;
};

// Owns every array a descriptor points at.
struct TinyDit {
    explicit TinyDit(const DitSpec& s, uint32_t seed = 1);
    TinyDit(const TinyDit&) = delete;
    TinyDit& operator=(const TinyDit&) = delete;

    DitSpec spec;
    std::vector<std::vector<float>> arrays;
    std::vector<VXGWanDitBlock> blocks;
    VXGgmlWanDitDesc d{};
    std::vector<float> out;

    // A fresh array of n values in [-amp, amp].
    float* array(size_t n, float amp);
    VXGWanLin lin(int64_t in, int64_t out, bool bias);
};

// The forward pass in double: F32 [O, L]. layers: blocks run (-1: all).
std::vector<double> dit_reference(const VXGgmlWanDitDesc& d, int layers = -1);

struct T5Spec {
    int layers = 2;
    int n = 5, D = 16, H = 2, Dh = 8, F = 24, vocab = 11;
    float eps = 1e-6f;
};

struct TinyT5 {
    explicit TinyT5(const T5Spec& s, uint32_t seed = 3);
    TinyT5(const TinyT5&) = delete;
    TinyT5& operator=(const TinyT5&) = delete;

    T5Spec spec;
    std::vector<std::vector<float>> arrays;
    std::vector<int32_t> ids, buckets;
    std::vector<float> key_bias;
    std::vector<VXGWanT5Layer> layers;
    VXGgmlWanT5Desc d{};
    std::vector<float> out;

    float* array(size_t n, float amp, float base = 0.0f);
    VXGWanLin lin(int64_t in, int64_t out);
};

// The encoder in double: F32 [D, n].
std::vector<double> t5_reference(const VXGgmlWanT5Desc& d);

}  // namespace vxg_test::wan_dit
