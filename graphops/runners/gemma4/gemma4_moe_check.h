#pragma once
// The refusals of the Gemma 4 mixture-of-experts entries, made before anything is bound
// or written: every record's size, geometry, caches, norms and matrix tuples (the expert
// matrices as 3-D tuples), so that ggml never sees a shape it would assert on and no view
// reaches past caller memory.

#include <cstdint>
#include <string>

#include "runners/gemma4/gemma4_moe_layer_desc.h"
#include "runners/gemma4/gemma4_window_plan.h"

namespace vxg_gemma4 {

struct MoeCheck {
    const char* label;  // the entry's name in the messages
    int n_embd;         // the width every record is checked against
    int position;
    int rows;           // tokens the call writes from position (1 for the decodes)
    bool first_heads;   // the first record's query heads serve every layer
    // The largest position the rows may reach: the one-token decodes round their window
    // in 32 bits; the verification and batched decode do not.
    int64_t last_position = kLargestPosition;
};

// Empty when every record may be used; else the message of the first refusal.
std::string moe_records_refusal(const MoeDesc* records, int n, const MoeCheck& c);

// The layout-drift message of the first record whose size is not 504; empty when none.
std::string moe_size_refusal(const MoeDesc* records, int n, const char* label);

}  // namespace vxg_gemma4
