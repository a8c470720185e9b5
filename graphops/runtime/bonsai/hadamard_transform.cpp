/*
 * Adds the nodes of a weight's registered rotation to a ggml graph. bonsai_transform looks up the
 * weight, returns its input unchanged if there is none, and otherwise orders the steps by side:
 * regroup, signs, Hadamard for activations, and Hadamard, signs for fetched rows. An open
 * BonsaiGraphScope remembers results, so weights sharing a rotation reuse one transformed input.
 * The nodes point at the registry's device constants, which must therefore live until the graph
 * has been computed.
 */
#include "runtime/bonsai/hadamard_transform.h"

#include <stdexcept>

#include "runtime/core/runtime_state.h"

namespace vxg {

thread_local BonsaiGraphScope::Record* current_scope = nullptr;

BonsaiGraphScope::BonsaiGraphScope() {
    // Scopes form a per-thread stack through previous, so they must be destroyed in reverse order
    // of creation.
    record_.previous = current_scope;
    current_scope = &record_;
}

BonsaiGraphScope::~BonsaiGraphScope() { current_scope = record_.previous; }

namespace {

// Normalised Walsh-Hadamard transform of every block of n channels of t.
ggml_tensor* fwht(ggml_context* ctx, ggml_tensor* t, const Transform& tr, const DeviceConstants& c) {
    const int64_t ne[4] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
    if (!ggml_is_contiguous(t)) t = ggml_cont(ctx, t);
    if (t->type != GGML_TYPE_F32) t = ggml_cast(ctx, t, GGML_TYPE_F32);
    const int64_t n = hadamard_constant_size(tr.hadamard_block);
    const int64_t total = ggml_nelements(t);
    t = ggml_reshape_2d(ctx, t, n, total / n);
    ggml_tensor* y = ggml_mul_mat(ctx, c.hadamard, t);
    ggml_mul_mat_set_hint(y, GGML_HINT_SRC0_IS_HADAMARD);
    if (tr.hadamard_block == 1024) {
        // Last butterfly of a 1024 block over its two transformed 512 halves.
        const int64_t rows = total / 1024;
        // Each 1024 block is two neighbouring rows of y. The 4096-byte stride steps over 1024
        // floats, and the 2048-byte offset selects the second 512.
        ggml_tensor* lo = ggml_view_2d(ctx, y, 512, rows, 4096, 0);
        ggml_tensor* hi = ggml_view_2d(ctx, y, 512, rows, 4096, 2048);
        y = ggml_concat(ctx, ggml_add(ctx, lo, hi), ggml_sub(ctx, lo, hi), 0);
    }
    return ggml_reshape_4d(ctx, y, ne[0], ne[1], ne[2], ne[3]);
}

// Channel (k * lanes_per_group + j) * lane_width + i moves to (j * groups + k) * lane_width + i.
ggml_tensor* regroup(ggml_context* ctx, ggml_tensor* x, const Transform& tr) {
    const int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    x = ggml_reshape_4d(ctx, x, tr.lane_width, tr.lanes_per_group, tr.groups, ne[1] * ne[2] * ne[3]);
    // With lane_width 32, 4 lanes per group and 3 groups, channel 128 (k = 1, j = 0) moves to 32.
    // The permuted view is not contiguous, so it is copied before the reshape.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
    return ggml_reshape_4d(ctx, x, ne[0], ne[1], ne[2], ne[3]);
}

}  // namespace

ggml_tensor* bonsai_transform(ggml_context* ctx, ggml_tensor* x, const void* weight, bool direction) {
    std::shared_ptr<Transform> tr = bonsai_find_transform(weight);
    if (!tr) return x;
    if (tr->direction != direction || x->ne[0] != tr->width)
        throw std::runtime_error("Bonsai: weight transform direction or input width mismatch");

    // Keyed by the rotation, not the weight: two weights with one shared Transform hit the same
    // entry.
    const BonsaiGraphScope::Key key{ctx, x, tr.get()};
    if (current_scope)
        if (auto it = current_scope->transformed.find(key); it != current_scope->transformed.end()) return it->second;

    const DeviceConstants& c = bonsai_device_constants(*tr, g_device_states[g_active_rank].backend);
    ggml_tensor* y;
    if (direction == kRowSide) {
        y = ggml_mul(ctx, fwht(ctx, x, *tr, c), c.signs);
        ggml_set_name(y, "bonsai.inverse_embedding");
    } else {
        ggml_tensor* t = x;
        if (tr->groups >= 2) t = regroup(ctx, t, *tr);
        // ggml_mul yields the type of its first operand, so an F16 input is widened before the
        // signs are applied.
        if (t->type != GGML_TYPE_F32) t = ggml_cast(ctx, t, GGML_TYPE_F32);
        if (!ggml_is_contiguous(t)) t = ggml_cont(ctx, t);
        y = fwht(ctx, ggml_mul(ctx, t, c.signs), *tr, c);
        ggml_set_name(y, "bonsai.activation");
    }
    if (current_scope) current_scope->transformed.emplace(key, y);
    return y;
}

ggml_tensor* bonsai_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const void* weight) {
    return ggml_mul_mat(ctx, w, bonsai_transform(ctx, x, weight, kActivationSide));
}

ggml_tensor* bonsai_get_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* ids, const void* weight) {
    return bonsai_transform(ctx, ggml_get_rows(ctx, w, ids), weight, kRowSide);
}

}  // namespace vxg
