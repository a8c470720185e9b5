/*
 * Lays out a batch as rows of token slots. Sequences of unequal length go end to end in one row,
 * while equal ones get a row each. In both layouts base[s] is the first slot of sequence s, and on
 * the CPU each length is padded first.
 */
#include "glm/embedding/batch_geometry.h"

#include <algorithm>

namespace vxg_embeddings {
namespace {

int32_t padded_length(int32_t length, int32_t multiple, int32_t context) {
    // Rounds up in 64 bits so the sum cannot overflow: length 5 with multiple 4 gives 8, or 6 if
    // the context is only 6.
    const int64_t up = (int64_t(length) + multiple - 1) / multiple * multiple;
    return static_cast<int32_t>(std::min<int64_t>(up, context));
}

}  // namespace

batch_geometry choose_geometry(const int32_t* lengths, int n_seqs, bool cpu, int32_t multiple, int32_t context) {
    batch_geometry g;
    g.outputs = n_seqs;
    g.ragged = n_seqs >= 2 && std::any_of(lengths, lengths + n_seqs, [&](int32_t l) { return l != lengths[0]; });
    g.base.resize(static_cast<size_t>(n_seqs));
    int64_t slots = 0;
    if (g.ragged) {
        g.row_count = 1;
        for (int s = 0; s < n_seqs; ++s) {
            g.base[s] = slots;
            const int32_t span = cpu ? padded_length(lengths[s], multiple, context) : lengths[s];
            if (cpu) g.padded.push_back(span);
            slots += span;
        }
        // Checked against the padded-token limit before any use; the clamp only keeps
        // the narrowing defined.
        g.row_length = static_cast<int32_t>(std::min<int64_t>(slots, INT32_MAX));
        return g;
    }
    g.row_count = n_seqs;
    g.row_length = cpu ? padded_length(lengths[0], multiple, context) : lengths[0];
    for (int s = 0; s < n_seqs; ++s) g.base[s] = int64_t(s) * g.row_length;
    return g;
}

}  // namespace vxg_embeddings
