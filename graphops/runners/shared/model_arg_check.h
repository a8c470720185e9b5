#pragma once
// The checks every whole-model runner of this family makes on its argument list before
// anything is bound: a refusal names the operation, the layer and the argument, so that
// ggml never sees a shape it would assert on and no view reaches past caller memory.

#include <cstdint>
#include <string>

#include "runners/shared/layer_call.h"

namespace vxg {

class ModelArgCheck {
public:
    // label: the operation as the messages name it ("Gemma4 model decode").
    explicit ModelArgCheck(const char* label) : label_(label) {}

    bool ok() const { return refusal_.empty(); }
    // "<label>: <what>" of the first failed check; empty while all passed.
    const std::string& refusal() const { return refusal_; }

    // Records what as the refusal unless cond holds (or an earlier check failed).
    bool require(bool cond, const std::string& what);

    // A matrix tuple: set, of a type ggml multiplies with floats, ne0 a multiple of the
    // type's block, ne0 x ne1 as the widths expect and bytes at least ne1 rows.
    // layer < 0 names a model-wide matrix.
    bool weight(const char* role, int layer, const LayerWeight& w, int64_t ne0, int64_t ne1);
    // The same with the row count left open (at least min_rows); the row count is returned.
    bool table(const char* role, const LayerWeight& w, int64_t ne0, int64_t min_rows);

    // A key/value cache of heads blocks of rows rows of head_dim values of kv_type (F32 or
    // F16) whose size fits; bytes receives its byte size.
    bool cache(const char* role, int layer, const void* host, int kv_type, int64_t head_dim, int64_t rows,
               int64_t heads, int64_t& bytes);

    // At least one query head and one key/value head, query heads a multiple of them.
    bool heads(int layer, int64_t n_heads, int64_t n_kv_heads);
    // At least one expert used and no more than there are.
    bool experts(int layer, int64_t n_experts, int64_t n_used);
    // A token id that names a row of a table of rows rows.
    bool token(const char* role, int64_t token, int64_t rows);

private:
    std::string where(const char* role, int layer) const;

    const char* label_;
    std::string refusal_;
};

}  // namespace vxg
