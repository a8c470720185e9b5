#pragma once
// Test support: one Qwen 3.5 verification call over the tiny seeded model, and the
// reference the verification must match: the double model stepped row by row.

#include <cstdint>
#include <vector>

#include "testing/qwen35_model.h"

namespace vxg_test {

struct Qwen35VerifyCall {
    int position = 0, n_rows = 1, position_delta = 0;
    std::vector<float> hidden;  // n_embd x n_rows
    bool want_hidden = false;
    int n_logit_rows = 0;
    std::vector<int> capture_layers;
    std::vector<int> mrope_positions, mrope_sections;  // both given: multi-section rotary
    int n_snapshot_rows = 0, want_snapshots = 0, state_on_device = 0;
    uint64_t owner = 1;
    int tp_degree = 0;
    void** plan = nullptr;
    // Outputs.
    std::vector<float> logits, hidden_out, captures;  // NaN before the call
    int status = 99;

    int logit_rows() const { return n_logit_rows < 1 || n_logit_rows >= n_rows ? n_rows : n_logit_rows; }
};

// Input rows: deterministic, distinct per row.
std::vector<float> qwen35_verify_rows(const Qwen35Geometry& g, int n_rows, int salt);

// Calls the verification with the model's records as they stand.
int qwen35_verify(Qwen35Model& m, Qwen35VerifyCall& c);

// The reference of a call: one step per row, with each row's outputs and the delta-net
// states after it (conv[i][d], ssm[i][d] for row i and delta-net layer d).
struct Qwen35VerifyReference {
    std::vector<Qwen35Reference::Out> rows;
    std::vector<std::vector<std::vector<double>>> conv, ssm;
};
Qwen35VerifyReference qwen35_verify_reference(const Qwen35Model& m, Qwen35Reference& ref, const Qwen35VerifyCall& c);

// Per delta-net layer host buffers the verification writes its new states into.
struct Qwen35StateOut {
    std::vector<std::vector<float>> conv, ssm;
    std::vector<void*> conv_ptrs();
    std::vector<void*> ssm_ptrs();
};
// Points every delta-net record's state outputs at out (sized for the model).
void qwen35_route_state_out(Qwen35Model& m, Qwen35StateOut& out);
// The delta-net layer indices of the model, in layer order.
std::vector<int> qwen35_delta_layers(const Qwen35Model& m);


// What a graph wrote at host: the caller memory, or the runtime's device copy where the
// library keeps one.
std::vector<float> qwen35_written(const float* host, size_t n);

// Largest difference of the cache rows [first, first + n) of every attention layer and KV
// head against the reference.
double qwen35_cache_rows_diff(const Qwen35Model& m, const Qwen35Reference& ref, int first, int n);

}  // namespace vxg_test
