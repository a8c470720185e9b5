/*
 * Checks a runner's arguments one by one and keeps the message of the first that fails. The checks
 * all go through require, which returns false without testing anything new once a refusal is
 * stored. A caller can therefore run a series of them and look at the outcome once, at the end.
 */
#include "runners/shared/model_arg_check.h"

#include "runners/shared/layer_kv_graph.h"

namespace vxg {

bool ModelArgCheck::require(bool cond, const std::string& what) {
    if (!ok()) return false;
    if (!cond) refusal_ = std::string(label_) + ": " + what;
    return cond;
}

std::string ModelArgCheck::where(const char* role, int layer) const {
    // Role "output" gives "layer 3 output" for layer 3 and plain "output" for -1.
    return layer < 0 ? std::string(role) : "layer " + std::to_string(layer) + " " + role;
}

bool ModelArgCheck::weight(const char* role, int layer, const LayerWeight& w, int64_t ne0, int64_t ne1) {
    return require(layer_weight_fits(w, ne0, ne1), where(role, layer) + " is not a usable " + std::to_string(ne0) +
                                                        " x " + std::to_string(ne1) + " weight.");
}

bool ModelArgCheck::table(const char* role, const LayerWeight& w, int64_t ne0, int64_t min_rows) {
    // Passing the table's own row count as the expected one leaves type, width and byte size to be
    // tested. With min_rows 100, a table of 120 rows is checked as ne0 x 120.
    const int64_t rows = w.ne1 >= min_rows ? w.ne1 : min_rows;
    return require(w.ne1 >= min_rows && layer_weight_fits(w, ne0, rows),
                   where(role, -1) + " is not a usable table of rows of " + std::to_string(ne0) + " values.");
}

bool ModelArgCheck::cache(const char* role, int layer, const void* host, int kv_type, int64_t head_dim, int64_t rows,
                          int64_t heads, int64_t& bytes) {
    // The early returns leave bytes unwritten, so it is meaningful only when this method returns
    // true.
    if (!require(host != nullptr, where(role, layer) + " is missing.")) return false;
    if (!require(layer_kv_type_supported(kv_type), "only F32/F16 KV caches are supported.")) return false;
    bytes = layer_kv_bytes(kv_type, head_dim, rows, heads);
    return require(head_dim >= 1 && rows >= 1 && heads >= 1 && bytes > 0,
                   where(role, layer) + " has no valid geometry.");
}

bool ModelArgCheck::heads(int layer, int64_t n_heads, int64_t n_kv_heads) {
    // The count is tested before the remainder, which avoids a division by zero. 8 query heads
    // with 4 key/value heads pass, 8 with 3 do not.
    return require(n_heads >= 1 && n_kv_heads >= 1 && n_heads % n_kv_heads == 0,
                   where("query heads", layer) + " (" + std::to_string(n_heads) +
                       ") are not a multiple of its key/value heads (" + std::to_string(n_kv_heads) + ").");
}

bool ModelArgCheck::experts(int layer, int64_t n_experts, int64_t n_used) {
    return require(n_used >= 1 && n_experts >= n_used,
                   where("experts", layer) + ": " + std::to_string(n_used) + " used of " +
                       std::to_string(n_experts) + ".");
}

bool ModelArgCheck::token(const char* role, int64_t token, int64_t rows) {
    return require(token >= 0 && token < rows, std::string(role) + " " + std::to_string(token) +
                                                   " is outside its table of " + std::to_string(rows) + " rows.");
}

}  // namespace vxg
