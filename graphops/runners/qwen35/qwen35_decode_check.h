#pragma once
// The refusals of the Qwen 3.5 single-token decode that need no backend state: every
// record's fields its layer kind reads, checked against the model geometry, so that
// ggml never sees a shape it asserts on and no view reaches past caller memory.

#include <cstdint>
#include <string>

#include "runners/qwen35/qwen35_decode_args.h"
#include "runners/shared/layer_call.h"

namespace vxg_q35 {

// The first refusal, or empty. with_head: the output head is checked even when no
// logits are asked for (the graph multiplies with it all the same).
std::string q35_decode_shape_refusal(const Q35DecodeArgs& a, const char* label = "Qwen3.5 model decode",
                                     bool with_head = false);

// Whether the delta-net widths and the states of n_seqs sequences (convolution and
// recurrent, in bytes) fit in 64 bits.
bool q35_delta_sizes_fit(const Q35DecodeArgs& a, int64_t n_seqs);

// The token-input refusals, or empty.
std::string q35_decode_token_refusal(const Q35DecodeArgs& a);

// Whether tok_embd_bytes holds tok_embd_rows rows of tok_embd_ne0 values of the table's
// type (a known type, the rows' size in 64 bits).
bool q35_table_fits(const Q35DecodeArgs& a);

}  // namespace vxg_q35
