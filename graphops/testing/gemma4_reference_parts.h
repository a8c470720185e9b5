#pragma once
// Test support: the pieces the Gemma 4 model fixtures compute in double, and the caller
// memory they hand to the library.

#include <cstdint>
#include <vector>

#include "testing/layer_reference.h"

namespace vxg_test {

Vec g4_rms(const Vec& x, double eps, const std::vector<float>* w);
// Rows [first_row, first_row + rows) of w [rows][in] times x (rows < 0: to the end).
Vec g4_matvec(const std::vector<float>& w, int64_t in, const Vec& x, int64_t first_row = 0, int64_t rows = -1);
// The tanh approximation ggml's GELU uses.
double g4_gelu(double x);
// NeoX rotation of the first dims values of one head; factors (may be null) divide the angles.
void g4_rope(double* x, int dims, int pos, double base, const float* factors);
// A value as a cache of kv_type (0 F32, 1 F16) stores it.
double g4_through_cache(double v, int kv_type);

// Soft-max attention of heads query heads (q: [head][hd]) over positions first .. last of
// rows ([position][kv_head * hd + d], kv_heads heads, grouped queries); scale 1.
Vec g4_attend(const Vec& q, int heads, int kv_heads, int hd, const std::vector<Vec>& keys,
              const std::vector<Vec>& values, int first, int last);

// A head-major cache image (kv_heads blocks of cap rows of hd values of kv_type) holding
// rows [position][kv_head * hd + d], position p in row p (mod cap on a ring).
std::vector<uint8_t> g4_cache_image(const std::vector<Vec>& rows, bool ring, int cap, int kv_heads, int hd,
                                    int kv_type);

// Caller memory the library may wrap in place: aligned, freed with its device copies.
struct G4HeldBlock {
    void* base = nullptr;
    void* p = nullptr;  // base + offset
    size_t n = 0;
    G4HeldBlock(const void* src, size_t bytes, size_t offset = 0);
    ~G4HeldBlock();
    G4HeldBlock(const G4HeldBlock&) = delete;
    G4HeldBlock& operator=(const G4HeldBlock&) = delete;
};

}  // namespace vxg_test
