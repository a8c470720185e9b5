/*
 * Vets one batched decode call before anything is built or written, and returns the first failing
 * rule as a message, empty when none fails. q4ab_check runs from cheap to deep: pointers and
 * counts first, then head, embedding table and geometry, then each layer's weights, and last each
 * sequence. The order matters, because later checks index arrays and divide by sizes that earlier
 * ones have proved non-null and positive. The helpers only read the call, and the one result
 * besides the message is max_rows, the row need of the batch.
 */
#include "runners/qwen4exp/q4e_arena_check.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "ggml.h"
#include "runners/qwen4exp/q4e_block_check.h"
#include "runners/qwen4exp/q4e_nodes.h"
#include "runtime/memory/span_math.h"

namespace vxg::q4e {

namespace {

const char* const kInvalid = "qwen4exp arena batched decode: invalid arguments.";

bool any_null(std::initializer_list<const void*> list) {
    for (const void* p : list)
        if (!p) return true;
    return false;
}

// The attention records carry weights only here: their cache fields are not the arena's.
bool attn_weights_ok(const Q4abCall& c, int l) {
    // Works on a copy: the caches point at the copy itself, just to be non-null, and are sized for
    // one F16 row per key/value head, which agrees with the row count of 1 passed below.
    VXGgmlQwen4ExpAttnArgs a = c.attn[l];
    a.key_cache = a.value_cache = &a;
    a.cache_type = 1;
    a.cache_bytes = ggml_row_size(GGML_TYPE_F16, c.D) * uint64_t(c.Hkv);
    return q4e_attn_weights_ok(a, c.H, c.n, c.M, c.D, c.Hq, c.Hkv, 1);
}

std::string geometry_error(const Q4abCall& c) {
    // Multiplied in 64 bits, so a large H times n is compared with the 32-bit limit instead of
    // wrapping first.
    const int64_t hn = int64_t(c.H) * c.n;
    // The chain short-circuits, so each remainder is taken only after its divisor is known to be
    // at least 1.
    const bool ok = c.M >= 1 && hn <= std::numeric_limits<int32_t>::max() && std::isfinite(c.eps) && c.K >= 1 &&
                    c.E >= c.K && c.F >= 1 && c.S >= 1 && c.Dk >= 1 && c.Dv == c.Dk && c.Hk >= 1 && c.Hv >= c.Hk &&
                    c.Hv % c.Hk == 0 && q4e_gdn_sizes_fit(c.C, c.Dk, c.Dv, c.Hk, c.Hv) && c.Hkv >= 1 &&
                    c.Hq >= c.Hkv && c.Hq % c.Hkv == 0 && c.rot >= 0 &&
                    c.rot <= c.D && c.rot % 2 == 0 && std::isfinite(c.rope_base) && std::isfinite(c.rope_scale) &&
                    std::isfinite(c.attention_scale);
    if (!ok) return kInvalid;
    for (int l = 0; l < c.layers; ++l) {
        // Each layer has one mixer, so only the record that its kind selects is examined; the
        // other one may be unset.
        const bool layer_ok = q4e_ffn_weights_ok(c.ffn[l], c.H, c.n, c.M, c.E, c.F, c.S, false) &&
                              (c.attention(l) ? attn_weights_ok(c, l)
                                              : q4e_gdn_weights_ok(c.gdn[l], c.H, c.n, c.M, c.Dv, c.Hk, c.Dk, c.Hv));
        if (!layer_ok) return "qwen4exp arena batched decode: invalid weight storage.";
    }
    if (!q4e_head_weights_ok(*c.head, c.H, c.n, c.M) || (c.ple && !q4e_ple_weights_ok(*c.ple, c.H, c.n)))
        return "qwen4exp arena batched decode: invalid weight storage.";
    return {};
}

// Everything of a layer's index record but its cache, compared with the first sequence's.
bool same_index(const VXGgmlQwen4ExpQsaArgs& a, const VXGgmlQwen4ExpQsaArgs& b) {
    // Bytes are compared, so pointers count by address: equal weights stored elsewhere still make
    // the records differ.
    VXGgmlQwen4ExpQsaArgs x = a, y = b;
    x.index_cache = y.index_cache = nullptr;
    return std::memcmp(&x, &y, sizeof(x)) == 0;
}

std::string qsa_error(const Q4abCall& c, int i) {
    // A history covers every position up to and including the current one, so a sequence at
    // position 4 must bring exactly 5 entries.
    if (!c.histories || !c.history_lengths || !c.qsa[i] || !c.histories[i] ||
        c.history_lengths[i] != int64_t(c.positions[i]) + 1)
        return "qwen4exp arena: invalid QSA position history";
    const int64_t R = c.cache_rows[i];
    for (int l = 0; l < c.layers; ++l) {
        const VXGgmlQwen4ExpQsaArgs& q = c.qsa[i][l];
        if (c.qsa[0] && !same_index(q, c.qsa[0][l])) return "qwen4exp arena: invalid QSA descriptor/storage";
        // A block size of 0 means the layer has no index. The comparison above comes first, so a
        // layer cannot have an index in one sequence and none in another.
        if (q.block_size == 0) continue;
        // The selected_count bound keeps selected_count + block_size within int32.
        const bool descriptor_ok =
            q.block_size >= 1 && q.block_size <= 64 && c.attention(l) && q.selected_count >= 1 &&
            q.selected_count <= std::numeric_limits<int32_t>::max() - q.block_size && q.index_width >= c.rot &&
            q.index_width <= 4096 && q.index_heads >= 1 && q.index_heads <= 1024 &&
            !any_null({q.index_key, q.index_query, q.index_key_norm, q.index_query_norm, q.index_cache}) &&
            (q.index_cache_type == 0 || q.index_cache_type == 1);
        const ggml_type ct = q.index_cache_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        // The size must match exactly, not merely suffice: an F16 index 64 wide over 256 rows is
        // 128 * 256 = 32768 bytes.
        if (!descriptor_ok || q.index_cache_bytes != ggml_row_size(ct, q.index_width) * uint64_t(R))
            return "qwen4exp arena: invalid QSA descriptor/storage";
        if (q.index_key_type > 42 || q.index_query_type > 42 ||
            !q4e_weight_ok(q.index_key, q.index_key_type, q.index_key_bytes, c.H, q.index_width) ||
            !q4e_weight_ok(q.index_query, q.index_query_type, q.index_query_bytes, c.H,
                           int64_t(q.index_heads) * q.index_width))
            return "qwen4exp arena: invalid QSA matrix storage";
        int64_t sum = 0;
        for (int s : q.rotary_sections) {
            if (s < 0) return "qwen4exp arena: negative QSA rotary section";
            sum += s;
        }
        // The sections together must take at least one and at most rot dimensions, and rot must be
        // even and positive.
        if (sum == 0 || sum > c.rot || c.rot % 2 != 0 || c.rot < 1) return "qwen4exp arena: invalid QSA rotary sections";
    }
    return {};
}

}  // namespace

std::string q4ab_check(const Q4abCall& c, int64_t& max_rows) {
    if (any_null({c.ffn, c.gdn, c.attn, c.head, c.kinds, c.tokens, c.positions, c.rope_positions, c.cache_rows,
                  c.key_caches, c.value_caches, c.conv_states, c.delta_states, c.seq_attn, c.seq_gdn}) ||
        c.layers < 1 || c.N < 2)
        return kInvalid;
    // The PLE record and a layer index in range come together or not at all: a null record with
    // ple_layer -1 passes, a null record with ple_layer 0 does not.
    if ((c.ple != nullptr) != (c.ple_layer >= 0 && c.ple_layer < c.layers) ||
        (c.ple && any_null({c.seq_ple, c.ple_states, c.ple_inputs})))
        return "qwen4exp arena batched decode: inconsistent PLE arguments.";
    // Tokens alone, or logits alone, are enough output, but asking for logits needs a buffer for
    // them.
    if (!c.head->head_norm || !c.head->output || c.head->vocabulary < 1 || !c.embedding || c.embedding_width < 1 ||
        c.vocab_rows < 1 || (!c.logits_out && !c.tokens_out) || (c.want_logits && !c.logits_out))
        return "qwen4exp arena batched decode: head + token embedding required.";
    if (c.cache_type != 1 || !q4e_flash_attn_ok(1, c.D))
        return "qwen4exp arena batched decode: F16 KV + flash-capable head required (v1).";
    if (c.H < 1 || c.n < 1 || c.Dv < 1 || c.Hv < 1 || c.C < 2)
        return "qwen4exp arena batched decode: unsupported GDN geometry.";
    // The table is looked up as rows of H: another width would read rows of another size.
    if (c.embedding_width != c.H) return kInvalid;
    // An out-of-range type gives 0 here, so ggml is never asked about a type outside its enum.
    const int64_t block = c.embedding_type >= 0 && c.embedding_type < GGML_TYPE_COUNT
                              ? ggml_blck_size(ggml_type(c.embedding_type))
                              : 0;
    // Dividing the bytes by the rows avoids an overflowing product. An F32 table of 11 rows, 16
    // wide, needs 64 bytes a row; 700 bytes give 700 / 11 = 63 and are refused.
    if (c.embedding_type < 0 || c.embedding_type >= 43 || c.embedding_type >= GGML_TYPE_COUNT || block < 1 ||
        ggml_type_size(ggml_type(c.embedding_type)) == 0 || c.embedding_width % block != 0 ||
        c.embedding_bytes / uint64_t(c.vocab_rows) < ggml_row_size(ggml_type(c.embedding_type), c.embedding_width))
        return "qwen4exp arena batched decode: bad token embedding type.";
    if (c.n_attention() < 1) return "qwen4exp arena batched decode: no attention layers.";
    if (const std::string e = geometry_error(c); !e.empty()) return e;
    std::unordered_set<const void*> keys;
    max_rows = 0;
    for (int i = 0; i < c.N; ++i) {
        if (c.tokens[i] < 0 || c.tokens[i] >= c.vocab_rows) return "qwen4exp arena batched decode: token id out of range.";
        // Rows do not wrap, so with 256 cache rows the last usable position is 255.
        if (c.positions[i] < 0 || c.positions[i] >= c.cache_rows[i] || c.rope_positions[i] < 0)
            return "qwen4exp arena batched decode: sequence exceeds its cache rows (no-wrap).";
        if (!keys.insert(c.sequence_key(i)).second) return "qwen4exp arena: duplicate sequence cache";
        // Sequence 0 goes through first, so its index records are known to be present when later
        // sequences are compared with them.
        if (c.qsa)
            if (const std::string e = qsa_error(c, i); !e.empty()) return e;
        // One row count serves the whole batch: positions 3 and 300 give 301.
        max_rows = std::max<int64_t>(max_rows, int64_t(c.positions[i]) + 1);
    }
    // The arena's caches: every sequence's rows of Hkv heads of D halves, in 64 bits.
    int64_t arena_bytes = 0;
    // Only whether the product fits matters; the byte count itself is dropped. The leading 2 is
    // the size of an F16 value.
    if (!checked_product({2, c.D, q4ab_roundup256(max_rows), c.Hkv, c.N}, arena_bytes)) return kInvalid;
    return {};
}

}  // namespace vxg::q4e
