#pragma once
// How a batch of sequences is laid out in rows of token slots.

#include <cstdint>
#include <vector>

namespace vxg_embeddings {

struct batch_geometry {
    int32_t row_length = 0;  // token slots per row (a)
    int32_t row_count = 0;   // rows (b)
    int32_t outputs = 0;     // sequences (c)
    bool ragged = false;     // at least two sequences, not all of one length
    std::vector<int> padded;     // per-sequence padded lengths: ragged batches on the CPU only
    std::vector<int64_t> base;   // first token slot of each sequence
};

// Lengths are already checked (each 1 .. context). On the CPU, lengths round up to the
// padding multiple, capped at the context: ragged batches give each sequence its own
// padded span, equal lengths one padded row per sequence. Elsewhere a ragged batch packs
// the sequences without padding and equal lengths take one unpadded row each.
batch_geometry choose_geometry(const int32_t* lengths, int n_seqs, bool cpu, int32_t multiple, int32_t context);

}  // namespace vxg_embeddings
