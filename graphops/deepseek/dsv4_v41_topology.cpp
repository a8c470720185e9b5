/*
 * Walks the layers in ascending order, checking that the cache-sharing and Engram metadata agree
 * with the tensors present, and records on each layer where its cache and indexer come from. The
 * latest source of each kind carries forward through the loop, so a layer can only refer to itself
 * or an earlier one. A mismatch throws std::runtime_error and leaves the layers already visited
 * updated.
 */
#include <algorithm>
#include <stdexcept>

#include "deepseek/dsv4_weights.h"

namespace vxg_dsv4 {

namespace {

bool listed(const std::vector<int32_t>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

int ratio_of(const dsv4_model& m, int layer) { return m.compress_ratios[size_t(layer)]; }

}  // namespace

void dsv4_check_v41_topology(dsv4_model& m) {
    const int64_t E = m.n_embd, C = m.n_hc;
    const vxg_dsv41::engram_data& e = m.engram;
    int cache_src = -1, indexer_src = -1;
    for (int L = 0; L < m.n_layer; ++L) {
        dsv4_layer& ly = m.layers[size_t(L)];
        const int r = ratio_of(m, L);
        if (r < 0 || r > 2) throw std::runtime_error("Invalid V4.1 compression ratio");
        const bool owns_cache = listed(m.cache_source_layers, L);
        const bool owns_indexer = listed(m.indexer_source_layers, L);
        if (owns_cache) cache_src = L;
        if (owns_indexer) indexer_src = L;
        if (r == 0) {
            ly.comp_source = ly.indexer_source = -1;
        } else {
            // A source layer passes as its own source because the indices were updated just above.
            // A change of ratio needs new sources: with sources at ratio-2 layer 3, a ratio-1
            // layer 4 that owns neither throws.
            if (cache_src < 0 || indexer_src < 0 || ratio_of(m, cache_src) != r || ratio_of(m, indexer_src) != r)
                throw std::runtime_error("V4.1 cache-sharing topology does not match compression ratios");
            ly.comp_source = cache_src;
            ly.indexer_source = indexer_src;
        }
        const bool cache_ok = owns_cache == (ly.attn_compressor_kv != nullptr) &&
                              owns_indexer == (ly.indexer_attn_q_b != nullptr) &&
                              (!owns_cache || (ly.attn_compressor_norm && ly.indexer_k && ly.indexer_k_norm &&
                                               (r != 2 || ly.attn_compressor_gate)));
        if (!cache_ok) throw std::runtime_error("V4.1 cache-sharing metadata does not match checkpoint tensors");

        ly.engram_index = -1;
        // If a layer is listed twice, the last entry wins.
        for (size_t i = 0; i < e.layers.size(); ++i)
            if (e.layers[i].layer == L) ly.engram_index = int32_t(i);
        if ((ly.engram_index >= 0) != (ly.engram_embd != nullptr))
            throw std::runtime_error("V4.1 Engram layer list does not match checkpoint tensors");
        if (!ly.engram_embd) continue;
        const int64_t rows = e.layers[size_t(ly.engram_index)].rows;
        // For example, 8 heads, key length 32 and max_ngram 3 give 8 * 32 * 2 = 512 rows.
        const int64_t wkv_rows = int64_t(e.head_count) * int64_t(e.key_length) * (int64_t(e.max_ngram) - 1);
        if (!dsv4_shape_is(ly.engram_embd, {int64_t(e.key_length), rows}) || !dsv4_shape_is(ly.engram_k, {E, C}) ||
            !dsv4_shape_is(ly.engram_q, {E, C}) || !dsv4_shape_is(ly.engram_wkv, {wkv_rows, E * (C + 1)}))
            throw std::runtime_error("V4.1 Engram tensor dimensions do not match embedded metadata");
    }
}

}  // namespace vxg_dsv4
