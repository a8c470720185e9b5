#pragma once
// Bookkeeping of the compressed caches for one micro-batch: which compressor state rows
// go to the layer's state ring, which blocks complete and where their source rows come
// from, which compressed row each block writes and how many rows attention reads. A
// graph's shape depends on a plan only through five counts (nt and the lengths of
// persist_src, read_idxs and write_idxs, and n_comp), so one cached graph serves every
// micro-batch whose counts agree; the rest is input data written before each run.

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace vxg_dsv4 {

struct comp_plan {
    std::vector<int32_t> state_pos;    // per token: (p0 + i) mod ratio
    std::vector<int32_t> persist_src;  // per persisted row: token index within the micro-batch
    std::vector<int64_t> persist_dst;  // per persisted row: ring slot, ascending
    std::vector<int32_t> read_idxs;    // source rows of the completed blocks
    std::vector<int64_t> write_idxs;   // per completed block: compressed row written
    std::vector<int32_t> write_pos;    // per completed block: its first position
    std::vector<int32_t> visible;      // per token: complete blocks at that token
    int64_t n_comp = 0;                // compressed rows attention reads
};

// The compressor's combined source is the state ring (`ring` rows), one pad row (index
// ring) and the micro-batch's own rows (token i at ring + 1 + i). A ratio-4 micro-batch
// that completes no block writes one placeholder block into the spare last row
// (capacity - 1), which no token ever sees.
comp_plan build_comp_plan(int64_t p0, int64_t nt, int64_t ratio, bool overlap, int64_t ring, int64_t capacity,
                          int64_t min_rows);

// Row id of position pos in the combined source of a micro-batch starting at p0.
int64_t comp_source_id(int64_t pos, int64_t p0, int64_t ring);

// The graph inputs of one plan on one device; absent tensors are null.
struct plan_inputs {
    ggml_tensor* state_pos = nullptr;
    ggml_tensor* read_idxs = nullptr;
    ggml_tensor* write_idxs = nullptr;
    ggml_tensor* write_pos = nullptr;
    ggml_tensor* persist_src = nullptr;
    ggml_tensor* persist_dst = nullptr;
    ggml_tensor* comp_meta = nullptr;
    ggml_tensor* mask = nullptr;
    int64_t n_comp = 0;
};

// Creates the inputs of `plan` for device index `device` ("inp_<label>_<what>.<device>"),
// marks them as inputs and, with a scheduler and backend given, pins them there. With
// `packed` the index lists travel in one I32 "comp_meta" input instead.
plan_inputs create_plan_inputs(ggml_context* ctx, const comp_plan& plan, int64_t nt, const char* label, int device,
                               bool packed, ggml_backend_sched_t sched, ggml_backend_t backend);

// The packed form: all read_idxs, then (write row, write_pos) per completed block, then
// (persist_src, ring slot) per persisted row; at least one element.
std::vector<int32_t> pack_comp_meta(const comp_plan& plan);

// F16 bits of the [n_comp, nt] mask: 0 below min(n_comp, visible[t]), -inf elsewhere.
std::vector<ggml_fp16_t> plan_mask(const comp_plan& plan, int64_t n_comp);

// Writes the plan into the inputs that exist and have a buffer; empty lists are skipped
// and the block lists are written only when write_idxs exists.
void fill_plan_inputs(const plan_inputs& in, const comp_plan& plan);

}  // namespace vxg_dsv4
