// The paged-attention entry points: checks, the per-sequence gather out of the block
// tables, and the path each entry takes per sequence.
#include <algorithm>
#include <climits>
#include <initializer_list>
#include <memory>
#include <string>

#include "graphops/attention.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/attention/paged_attention.h"
#include "runtime/attention/paged_attention_gather.h"

namespace vxg {

namespace {

// The calling thread's gathered keys and values for one entry point.
struct GatherScratch {
    std::unique_ptr<float[]> k;
    std::unique_ptr<float[]> v;
    // Floats held by each of k and v, not by the two together.
    size_t capacity_elems = 0;

    // Grows both buffers together and does not shrink them. Old contents are dropped, which is
    // fine because a sequence is gathered afresh before its rows are used.
    void ensure(size_t elems) {
        if (capacity_elems >= elems) return;
        k.reset(new float[elems]);
        v.reset(new float[elems]);
        // Recorded last, so if an allocation throws, the capacity still does not exceed the real
        // size of either buffer.
        capacity_elems = elems;
    }
};

struct PagedEntry {
    const char* suffix;  // inserted before the final full stop of each message
    // Picks the route a sequence takes in paged_forward, and whether the call ends with the host
    // read barrier.
    bool device;
};

constexpr PagedEntry kForward{"", false};
constexpr PagedEntry kForwardWithSinks{" (with sinks)", false};
// Serves both device entries, so a device call with sinks also reports " (device)".
constexpr PagedEntry kForwardDevice{" (device)", true};

// One call's arguments, with the arrays borrowed from the caller. VXG_PAGED_CALL fills it by
// position, so the field order and the macro's list must change together.
struct PagedCall {
    const float* query;
    const float* key_cache;
    const float* value_cache;
    float* output;
    // Holds num_seqs + 1 row offsets: sequence i owns the query and output rows from entry i up
    // to, but not including, entry i + 1.
    const int32_t* query_start_loc;
    const int32_t* seq_lens;
    // May be null. Otherwise it is indexed by query row, and only the entry of a sequence's first
    // row is read.
    const int32_t* positions;
    const int32_t* block_tables;
    float scale;
    const int32_t* block_table_offsets;
    int32_t num_seqs;
    int32_t num_blocks;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dim;
    int32_t block_size;
    // fill_paged_attn_mask treats a value below 1 as no window.
    int32_t window;
    const float* sinks;
};

// The sentence must be non-empty and end in its full stop, because the suffix goes in before the
// last character: "Bad sizes." with " (device)" becomes "Bad sizes (device)."
int fail_with(const PagedEntry& e, const char* sentence) {
    std::string m(sentence);
    m.insert(m.size() - 1, e.suffix);
    return fail(m);
}

// Whether count products of the sizes stay addressable in bytes.
bool fits_bytes(std::initializer_list<int64_t> factors) {
    // Starts at the size of one float, so 4 blocks of 4 rows with 2 heads of 8 give 4 * 4 * 4 * 2
    // * 8 = 1024 bytes.
    int64_t bytes = 4;
    for (int64_t f : factors)
        if (__builtin_mul_overflow(bytes, f, &bytes)) return false;
    return true;
}

// Checks the whole call first, then gathers and computes one sequence at a time in order. Lengths,
// row ranges and block entries are checked per sequence inside the loop, so a failure there
// returns with the output of earlier sequences already written.
int paged_forward(const PagedEntry& e, GatherScratch& scratch, const PagedCall& c) {
    // positions and sinks are left out because null is a valid value for them: positions are then
    // derived from the lengths, and no sinks are used.
    if (!c.query || !c.key_cache || !c.value_cache || !c.output || !c.query_start_loc || !c.seq_lens ||
        !c.block_tables || !c.block_table_offsets)
        return fail_with(e, "Null pointer passed to paged attention forward.");
    // Has to come before the modulo below, which would divide by zero for num_kv_heads 0. The
    // product test also keeps the cache offsets that the gather computes from overflowing.
    if (c.num_seqs < 1 || c.num_blocks < 1 || c.num_heads < 1 || c.num_kv_heads < 1 || c.head_dim < 1 ||
        c.block_size < 1 || !fits_bytes({c.num_blocks, c.block_size, c.num_kv_heads, c.head_dim}))
        return fail_with(e, "Invalid dimensions for paged attention forward.");
    if (c.num_heads % c.num_kv_heads != 0) return fail("num_heads must be divisible by num_kv_heads.");
    int32_t max_len = 0;
    // Sequences without query rows count here too, and negative lengths leave the maximum at 0.
    for (int32_t i = 0; i < c.num_seqs; ++i) max_len = std::max(max_len, c.seq_lens[i]);
    if (max_len < 1) return fail_with(e, "All seq_lens are zero in paged attention forward.");
    // Sized once for the longest sequence, so the pointers stay put through the loop: 70 tokens
    // with 2 key heads of 16 need 2240 floats in each buffer.
    scratch.ensure(size_t(max_len) * size_t(c.num_kv_heads) * size_t(c.head_dim));

    const PagedCache cache{c.key_cache, c.value_cache, c.block_tables, c.num_blocks,
                           c.block_size, c.num_kv_heads, c.head_dim};
    const size_t q_row = size_t(c.num_heads) * size_t(c.head_dim);
    for (int32_t i = 0; i < c.num_seqs; ++i) {
        const int64_t first = c.query_start_loc[i];
        // Subtracted in 64 bits, since the difference of two int32_t offsets may not fit in 32.
        const int64_t q_len = int64_t(c.query_start_loc[i + 1]) - first;
        // Comes before the other checks of the sequence, so one without query rows may have length
        // 0, and its output is left untouched.
        if (q_len < 1) continue;
        if (first < 0) return fail_with(e, "Query rows out of range in paged attention forward.");
        const int32_t kv_len = c.seq_lens[i];
        if (kv_len < 1) return fail_with(e, "Encountered zero seq_len in paged attention forward.");
        if (!gather_paged_kv(cache, c.block_table_offsets[i], kv_len, scratch.k.get(), scratch.v.get()))
            return fail_with(e, "Block table entry out of range in paged attention forward.");
        // Without positions the query rows are taken as the last q_len of the kv_len tokens: 70
        // keys and 3 rows start at position 67. Later rows count up from p0 by one, and p0 is
        // negative when q_len exceeds kv_len.
        const int64_t p0 = c.positions ? int64_t(c.positions[first]) : int64_t(kv_len) - q_len;
        // Both values are narrowed to int32_t just below, so their range is tested while they are
        // still 64-bit.
        if (q_len > INT32_MAX || p0 < INT32_MIN)
            return fail_with(e, "Query rows out of range in paged attention forward.");
        // Query and output share one row layout, hence the same offset. k and v point into the
        // scratch, which the gather of the next sequence overwrites.
        const PagedSeq s{c.query + size_t(first) * q_row,
                         scratch.k.get(),
                         scratch.v.get(),
                         c.output + size_t(first) * q_row,
                         int32_t(q_len),
                         kv_len,
                         int32_t(p0),
                         c.num_heads,
                         c.num_kv_heads,
                         c.head_dim,
                         c.window,
                         c.scale,
                         c.sinks};
        if (!e.device) {
            if (!paged_attention_single_seq_impl(s)) return 0;
            continue;
        }
        // Reached only after this sequence's arguments have passed, so a call refused before then
        // does not get as far as asking for a backend.
        if (!ensure_backend()) return 0;
        if (q_len > 1) {
            if (!paged_attention_single_seq_impl_device(s)) return 0;
        } else {
            // A single row, the usual decode step, takes this route instead of the device graph,
            // and there is no result to check.
            paged_attention_decode_cpu_n1(s);
        }
    }
    // The cached path's output is complete on return; the device path may leave it in flight.
    if (!e.device) host_read_barrier();
    return succeed();
}

}  // namespace

}  // namespace vxg

extern "C" {

// Reads its names from the scope where it is expanded, so an entry using it must have a parameter
// or local for each, spelled exactly so.
#define VXG_PAGED_CALL                                                                                              \
    vxg::PagedCall {                                                                                                \
        query, key_cache, value_cache, output, query_start_loc, seq_lens, positions, block_tables, scale,           \
            block_table_offsets, num_seqs, num_blocks, num_heads, num_kv_heads, head_dim, block_size, window, sinks \
    }

int VXGgml_PagedAttentionForward(const float* query, const float* key_cache, const float* value_cache, float* output,
                                 const int32_t* query_start_loc, const int32_t* seq_lens, const int32_t* positions,
                                 const int32_t* block_tables, float scale, const int32_t* block_table_offsets,
                                 int32_t num_seqs, int32_t num_blocks, int32_t num_heads, int32_t num_kv_heads,
                                 int32_t head_dim, int32_t block_size, int32_t window) {
    using namespace vxg;
    // One per thread, so no lock is needed. It is separate from the scratch of the other entries
    // and keeps its largest size until the thread ends.
    static thread_local GatherScratch scratch;
    // Gives VXG_PAGED_CALL the name it expects, as this entry has no such parameter.
    const float* sinks = nullptr;
    return guarded_entry(EntryName{UnknownErrorForm::kInOperation, "VXGgml_PagedAttentionForward."}, 0,
                         [&] { return paged_forward(kForward, scratch, VXG_PAGED_CALL); });
}

int VXGgml_PagedAttentionForwardWithSinks(const float* query, const float* key_cache, const float* value_cache,
                                          float* output, const int32_t* query_start_loc, const int32_t* seq_lens,
                                          const int32_t* positions, const int32_t* block_tables, float scale,
                                          const int32_t* block_table_offsets, int32_t num_seqs, int32_t num_blocks,
                                          int32_t num_heads, int32_t num_kv_heads, int32_t head_dim,
                                          int32_t block_size, int32_t window, const float* sinks) {
    using namespace vxg;
    static thread_local GatherScratch scratch;
    return guarded_entry(EntryName{UnknownErrorForm::kInOperation, "VXGgml_PagedAttentionForwardWithSinks."}, 0,
                         [&] { return paged_forward(kForwardWithSinks, scratch, VXG_PAGED_CALL); });
}

int VXGgml_PagedAttentionForwardDeviceWithSinks(const float* query, const float* key_cache, const float* value_cache,
                                                float* output, const int32_t* query_start_loc,
                                                const int32_t* seq_lens, const int32_t* positions,
                                                const int32_t* block_tables, float scale,
                                                const int32_t* block_table_offsets, int32_t num_seqs,
                                                int32_t num_blocks, int32_t num_heads, int32_t num_kv_heads,
                                                int32_t head_dim, int32_t block_size, int32_t window,
                                                const float* sinks) {
    using namespace vxg;
    // Also used by the device entry without sinks, which forwards here.
    static thread_local GatherScratch scratch;
    return guarded_entry(EntryName{UnknownErrorForm::kInOperation, "VXGgml_PagedAttentionForwardDeviceWithSinks."}, 0,
                         [&] { return paged_forward(kForwardDevice, scratch, VXG_PAGED_CALL); });
}

int VXGgml_PagedAttentionForwardDevice(const float* query, const float* key_cache, const float* value_cache,
                                       float* output, const int32_t* query_start_loc, const int32_t* seq_lens,
                                       const int32_t* positions, const int32_t* block_tables, float scale,
                                       const int32_t* block_table_offsets, int32_t num_seqs, int32_t num_blocks,
                                       int32_t num_heads, int32_t num_kv_heads, int32_t head_dim, int32_t block_size,
                                       int32_t window) {
    return VXGgml_PagedAttentionForwardDeviceWithSinks(query, key_cache, value_cache, output, query_start_loc,
                                                       seq_lens, positions, block_tables, scale, block_table_offsets,
                                                       num_seqs, num_blocks, num_heads, num_kv_heads, head_dim,
                                                       block_size, window, nullptr);
}

}  // extern "C"
