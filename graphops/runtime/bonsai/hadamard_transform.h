#pragma once
// The Bonsai rotation as graph operators: activations are rotated before a product with a
// registered weight, rows fetched from a registered embedding are rotated back.

#include <map>
#include <tuple>

#include "ggml.h"
#include "runtime/bonsai/bonsai_registry.h"

namespace vxg {

// Kept on the stack while one graph is built: an input multiplied with several weights of
// one rotation is transformed once.
class BonsaiGraphScope {
public:
    using Key = std::tuple<const ggml_context*, const ggml_tensor*, const Transform*>;
    struct Record {
        Record* previous = nullptr;
        std::map<Key, ggml_tensor*> transformed;
    };

    BonsaiGraphScope();
    ~BonsaiGraphScope();
    BonsaiGraphScope(const BonsaiGraphScope&) = delete;
    BonsaiGraphScope& operator=(const BonsaiGraphScope&) = delete;

private:
    Record record_;
};

// The innermost open scope of the calling thread, or null.
extern thread_local BonsaiGraphScope::Record* current_scope;

// x itself when nothing is registered for weight, else the transformed tensor. Throws.
ggml_tensor* bonsai_transform(ggml_context* ctx, ggml_tensor* x, const void* weight, bool direction);
// w x transform(x): the product with a registered weight sees the rotated activation.
ggml_tensor* bonsai_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const void* weight);
// Rows of w, rotated back for a row-side registration.
ggml_tensor* bonsai_get_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* ids, const void* weight);

}  // namespace vxg
