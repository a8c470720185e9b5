/*
 * Builds the ggml graph of one Mamba2 layer with its tensors on the backend, and moves weights,
 * states and rows between host and device. A call first normalises its descriptors in
 * mamba2_call_views, whose fields identify a cached entry; build_mamba2_entry then makes the graph
 * for exactly that shape. For each run the caller uploads, computes and downloads in that order.
 * The graph writes its final scan state back into its own input tensor, so repeated runs continue
 * from one another, and a decode graph does the same with the convolution state.
 */
#include "runners/mamba2/mamba2_entry.h"

#include <stdexcept>
#include <string>

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/core/device_props.h"
#include "runtime/core/last_error.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/memory/tensor_upload.h"
#include "runtime/ops/ssm_conv.h"

namespace vxg_mamba2 {

namespace {

constexpr size_t kArenaBytes = 4194304;
constexpr size_t kGraphNodes = 8192;
// Smaller spans are copied: 1023 packed floats are uploaded, 1024 reach the limit and may be
// wrapped.
constexpr int64_t kZeroCopyMinBytes = 4096;
constexpr size_t kF = sizeof(float);

std::string message(const char* label, const char* tail) { return std::string(label) + ": " + tail; }

// Absent optional inputs are skipped, as their tensor or host pointer is null or their byte count
// is 0. A refused upload throws, so callers reach the code after it only when the data went
// through.
void put(ggml_tensor* t, const void* host, int64_t bytes) {
    if (!t || !host || bytes <= 0) return;
    if (!vxg::upload_to_tensor(t, host, size_t(bytes))) throw std::runtime_error("Mamba2: input upload refused.");
}

ggml_tensor* new_f32(ggml_context* ctx, int64_t ne0, int64_t ne1 = 1) {
    return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
}

// Wraps the caller's memory when asked and possible, else binds a span to upload into.
bool bind_view(ggml_context* ctx, const vxg::TensorView2DDesc& d, bool zero_copy, vxg::TensorBinding& out,
               vxg::BufferHandle& wrap, bool& wrapped) {
    // Reports what happened, not what was asked: if wrapping fails the binding falls back to a
    // copy, and later transfers must know that.
    wrapped = false;
    if (zero_copy) {
        ggml_backend_buffer_t buffer = nullptr;
        if (vxg::create_binding_from_host_ptr_2d(ctx, vxg::active_backend(), d, out, buffer)) {
            // The entry takes ownership of the wrapping buffer, which has to last as long as the
            // graph that refers to it.
            wrap.reset(buffer);
            wrapped = true;
            return true;
        }
    }
    out = vxg::create_standard_binding(ctx, d);
    return out.view != nullptr;
}

// The layer from the bound rows to the gated, normalised output y [d_inner, R].
struct LayerGraph {
    ggml_tensor* y = nullptr;
    ggml_tensor* final_state = nullptr;  // the scan's state after the last row
};

// Each projected row holds the gate z in its first d_inner columns, then conv_ch columns for the
// convolution, with dt starting at dt_col(). The convolved part supplies x, B and C for the scan;
// z gates the scan's output before the optional norm.
LayerGraph build_layer(ggml_context* ctx, Mamba2Entry& e, const Mamba2Dims& d, int64_t rows, float eps) {
    const int64_t conv_ch = d.conv_ch(), k = d.d_conv - 1;
    ggml_tensor* p = e.projected.view;  // [width, R]
    const size_t nb1 = p->nb[1];

    ggml_tensor* z = ggml_cont(ctx, ggml_view_2d(ctx, p, d.d_inner, rows, nb1, 0));
    // Time-major steps per channel, the kept rows first.
    ggml_tensor* steps = ggml_cont(ctx, ggml_transpose(ctx, ggml_view_2d(ctx, p, conv_ch, rows, nb1, d.d_inner * kF)));
    // The kept rows give the first new rows their history. With d_conv 4 and one new row, 3 + 1
    // steps yield exactly one output; with d_conv 1 there is nothing to prepend.
    if (e.conv_state) steps = ggml_concat(ctx, ggml_cont(ctx, ggml_transpose(ctx, e.conv_state)), steps, 0);
    steps = ggml_reshape_3d(ctx, steps, k + rows, conv_ch, 1);
    ggml_tensor* c = vxg::ssm_conv_any(ctx, steps, e.conv_weight);  // [conv_ch, R, 1]
    if (!c) throw std::runtime_error("Mamba2: convolution shape refused.");
    if (e.conv_bias) c = ggml_add(ctx, c, e.conv_bias);
    c = ggml_silu(ctx, c);

    // Splits each convolved row without copying. With d_inner 8, n_group 2 and d_state 4, bc is 8:
    // x takes floats 0 to 7, B 8 to 15 and C 16 to 23.
    const int64_t bc = int64_t{d.n_group} * d.d_state;
    ggml_tensor* x = ggml_view_4d(ctx, c, d.head_dim, d.n_head, rows, 1, d.head_dim * kF, c->nb[1], c->nb[2], 0);
    ggml_tensor* b = ggml_view_4d(ctx, c, d.d_state, d.n_group, rows, 1, d.d_state * kF, c->nb[1], c->nb[2],
                                  d.d_inner * kF);
    ggml_tensor* cc = ggml_view_4d(ctx, c, d.d_state, d.n_group, rows, 1, d.d_state * kF, c->nb[1], c->nb[2],
                                   (d.d_inner + bc) * kF);
    ggml_tensor* dt = ggml_add(ctx, ggml_view_2d(ctx, p, d.n_head, rows, nb1, d.dt_col() * kF), e.dt_bias);
    dt = ggml_reshape_3d(ctx, dt, d.n_head, rows, 1);

    // The result is one flat tensor: the outputs of all rows first, n_y floats, then the state
    // after the last row.
    ggml_tensor* s = ggml_ssm_scan(ctx, e.ssm_state, x, dt, e.A, b, cc, e.seq_ids, 1);
    const int64_t n_y = int64_t{d.d_inner} * rows;
    ggml_tensor* y;
    // D holds one value per head and is broadcast over head_dim, adding x * D to the scan output.
    // Without D the same floats are viewed directly as rows.
    if (e.D) {
        y = ggml_view_4d(ctx, s, d.head_dim, d.n_head, rows, 1, d.head_dim * kF, size_t(d.d_inner) * kF,
                         size_t(n_y) * kF, 0);
        y = ggml_reshape_2d(ctx, ggml_add(ctx, y, ggml_mul(ctx, x, e.D)), d.d_inner, rows);
    } else {
        y = ggml_view_2d(ctx, s, d.d_inner, rows, size_t(d.d_inner) * kF, 0);
    }
    y = ggml_mul(ctx, y, ggml_silu(ctx, z));
    // Normalises each group by itself: d_inner 8 with n_group 2 gives two groups of 4 values,
    // scaled by their own weights. eps becomes part of the graph here, so another eps needs
    // another entry.
    if (e.norm_weight) {
        ggml_tensor* grouped = ggml_reshape_3d(ctx, ggml_cont(ctx, y), d.d_inner / d.n_group, d.n_group, rows);
        grouped = ggml_mul(ctx, ggml_rms_norm(ctx, grouped, eps), e.norm_weight);
        y = ggml_reshape_2d(ctx, grouped, d.d_inner, rows);
    }
    LayerGraph out;
    out.y = y;
    // Skips the n_y output floats to reach the state.
    out.final_state = ggml_view_1d(ctx, s, ggml_nelements(e.ssm_state), size_t(n_y) * kF);
    return out;
}

// Rows 1 .. K-1 of the convolution state followed by the new xBC row. The zero term ties
// the write to the output, so the state is overwritten only after the convolution read it.
ggml_tensor* next_conv_state(ggml_context* ctx, Mamba2Entry& e, const Mamba2Dims& d, ggml_tensor* y) {
    // Takes only the first projected row, so it fits graphs with a single row. With d_conv 4 the
    // state has 3 rows: rows 1 and 2 move up and the new one becomes the third.
    const int64_t conv_ch = d.conv_ch(), k = d.d_conv - 1;
    ggml_tensor* p = e.projected.view;
    ggml_tensor* next = ggml_cont(ctx, ggml_view_2d(ctx, p, conv_ch, 1, p->nb[1], d.d_inner * kF));
    // With d_conv 2 the state is a single row, which the new one replaces entirely.
    if (k >= 2) {
        ggml_tensor* kept = ggml_view_2d(ctx, e.conv_state, conv_ch, k - 1, e.conv_state->nb[1], e.conv_state->nb[1]);
        next = ggml_concat(ctx, ggml_cont(ctx, kept), next, 1);
    }
    return ggml_add(ctx, next, ggml_scale(ctx, ggml_sum(ctx, y), 0.0f));
}

}  // namespace

vxg::TensorView2DDesc bound_view(const vxg::TensorView2DDesc& d) {
    vxg::TensorView2DDesc b = d;
    // The stride of a single row has no meaning, so it is set to cols; calls that differ only
    // there then share an entry. The byte count is recomputed afterwards because it depends on the
    // stride.
    if (b.rows == 1) b.row_stride = b.cols;
    b.raw_bytes = vxg::required_raw_bytes(b);
    return b;
}

bool zero_copy_eligible(const vxg::TensorView2DDesc& bound) {
    if (vxg::g_backend_type.load() != vxg::kBackendMetal || bound.raw_bytes < kZeroCopyMinBytes) return false;
    return vxg::can_use_host_ptr_buffer(vxg::active_backend(), vxg::active_device(), bound.data,
                                        size_t(bound.raw_bytes));
}

Mamba2CallViews mamba2_call_views(const vxg::TensorView2DDesc& projected, const vxg::TensorView2DDesc& hidden_out,
                                  const Mamba2Weights& w, const Mamba2Dims& dims, float eps) {
    Mamba2CallViews v;
    v.projected = bound_view(projected);
    v.hidden_out = bound_view(hidden_out);
    v.projected_zero_copy = zero_copy_eligible(v.projected);
    v.hidden_zero_copy = zero_copy_eligible(v.hidden_out);
    // Presence of the optional weights goes into the fields, because the graph has different nodes
    // with and without them.
    v.has_bias = w.conv_bias, v.has_d = w.D, v.has_norm = w.norm_weight;
    v.fields = mamba2_shape_fields(v.projected, v.hidden_out, v.projected_zero_copy, v.hidden_zero_copy, dims,
                                   v.has_bias, v.has_d, v.has_norm, eps);
    return v;
}

// Returns null with the last error set when the context, a binding or the buffer fails; whatever
// was built so far is released with e.
std::shared_ptr<Mamba2Entry> build_mamba2_entry(const Mamba2BuildRequest& r) {
    auto e = std::make_shared<Mamba2Entry>();
    const Mamba2Dims& d = r.dims;
    const int64_t rows = r.hidden_out->rows, conv_ch = d.conv_ch();

    e->g.memory.reset(new uint8_t[kArenaBytes]());
    // The arena holds only tensor and graph descriptions (no_alloc is true); the data gets its
    // memory from the backend further down.
    ggml_init_params params{kArenaBytes, e->g.memory.get(), true};
    e->g.context.reset(ggml_init(params));
    ggml_context* ctx = e->g.context.get();
    if (!ctx) {
        vxg::set_last_error(message(r.label, "cached context init failed."));
        return nullptr;
    }
    if (!bind_view(ctx, *r.projected, r.projected_zero_copy, e->projected, e->projected_wrap, e->projected_zero_copy) ||
        !bind_view(ctx, *r.hidden_out, r.hidden_zero_copy, e->hidden_out, e->hidden_wrap, e->hidden_zero_copy)) {
        vxg::set_last_error(message(r.label, "cached context init failed."));
        return nullptr;
    }

    // Stays null for d_conv 1, and later steps test for that null.
    if (d.d_conv >= 2) e->conv_state = new_f32(ctx, conv_ch, d.d_conv - 1);
    e->ssm_state = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, d.d_state, d.head_dim, d.n_head, 1);
    e->conv_weight = new_f32(ctx, d.d_conv, conv_ch);
    if (r.has_bias) e->conv_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, conv_ch);
    e->dt_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d.n_head);
    e->A = new_f32(ctx, 1, d.n_head);
    if (r.has_d) e->D = new_f32(ctx, 1, d.n_head);
    if (r.has_norm) e->norm_weight = new_f32(ctx, d.d_inner / d.n_group, d.n_group);
    e->seq_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);

    const LayerGraph layer = build_layer(ctx, *e, d, rows, r.eps);
    e->graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    // The output is expanded first, so the nodes that compute y come before the copies that
    // overwrite the states.
    ggml_build_forward_expand(e->graph, ggml_cpy(ctx, layer.y, e->hidden_out.view));
    // Other graphs only read the convolution state and leave its tensor as uploaded.
    if (r.decode && e->conv_state)
        ggml_build_forward_expand(e->graph, ggml_cpy(ctx, next_conv_state(ctx, *e, d, layer.y), e->conv_state));
    // Written over the scan's own input; the copy needs the scan's result, so it runs after the
    // scan has read the old state.
    ggml_build_forward_expand(e->graph, ggml_cpy(ctx, layer.final_state, e->ssm_state));

    // Allocates all tensors of the context at once, intermediates included. Those wrapped around
    // host memory already have their data and are passed over, so binding must come first.
    e->g.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, vxg::active_backend()));
    if (!e->g.buffer) {
        vxg::set_last_error(message(r.label, "buffer alloc failed."));
        return nullptr;
    }
    // The scan picks its starting state by index, and the state tensor holds just one sequence,
    // number 0. It is set once, as no step writes it.
    const int32_t zero = 0;
    ggml_backend_tensor_set(e->seq_ids, &zero, 0, sizeof(zero));

    e->projected_bytes = r.projected->raw_bytes;
    e->hidden_bytes = r.hidden_out->raw_bytes;
    e->conv_state_bytes = d.conv_state_count() * int64_t(kF);
    e->ssm_state_bytes = d.ssm_state_count() * int64_t(kF);
    e->weight_bytes = d.d_conv * conv_ch * int64_t(kF);
    // Absent weights get 0 bytes, which makes put skip them.
    e->bias_bytes = r.has_bias ? conv_ch * int64_t(kF) : 0;
    e->dt_bias_bytes = e->a_bytes = d.n_head * int64_t(kF);
    e->d_bytes = r.has_d ? d.n_head * int64_t(kF) : 0;
    e->norm_bytes = r.has_norm ? d.d_inner * int64_t(kF) : 0;
    e->size = ggml_backend_buffer_get_size(e->g.buffer.get());
    return e;
}

void upload_mamba2_weights(Mamba2Entry& e, const Mamba2Weights& w) {
    put(e.conv_weight, w.conv_weight, e.weight_bytes);
    put(e.conv_bias, w.conv_bias, e.bias_bytes);
    put(e.dt_bias, w.dt_bias, e.dt_bias_bytes);
    put(e.A, w.A, e.a_bytes);
    put(e.D, w.D, e.d_bytes);
    put(e.norm_weight, w.norm_weight, e.norm_bytes);
}

// A null conv_state is skipped, which fits d_conv 1.
void upload_mamba2_states(Mamba2Entry& e, const float* conv_state, const float* ssm_state) {
    put(e.conv_state, conv_state, e.conv_state_bytes);
    put(e.ssm_state, ssm_state, e.ssm_state_bytes);
}

void upload_mamba2_rows(Mamba2Entry& e, const vxg::TensorView2DDesc& projected,
                        const vxg::TensorView2DDesc& hidden_out) {
    if (!e.projected_zero_copy) put(e.projected.base, projected.data, e.projected_bytes);
    // The download copies the whole span back, gaps between rows included. When there are gaps,
    // the caller's bytes go up first so that they return unchanged.
    if (!e.hidden_zero_copy && e.hidden_bytes > vxg::logical_bytes(hidden_out))
        put(e.hidden_out.base, hidden_out.data, e.hidden_bytes);
}

void download_mamba2_outputs(Mamba2Entry& e, float* hidden_out, float* conv_state, float* ssm_state) {
    // Waits for the backend before reading; with a wrapped output the caller's memory then already
    // holds the result and no copy is made.
    vxg::synchronize_checked(vxg::active_backend());
    if (!e.hidden_zero_copy) ggml_backend_tensor_get(e.hidden_out.base, hidden_out, 0, size_t(e.hidden_bytes));
    // The convolution state is optional here, while ssm_state must point to room for the full scan
    // state.
    if (conv_state && e.conv_state) ggml_backend_tensor_get(e.conv_state, conv_state, 0, size_t(e.conv_state_bytes));
    ggml_backend_tensor_get(e.ssm_state, ssm_state, 0, size_t(e.ssm_state_bytes));
}

bool compute_mamba2_entry(Mamba2Entry& e, const char* label) {
    if (vxg::graph_compute_checked(vxg::active_backend(), e.graph) != GGML_STATUS_SUCCESS) {
        vxg::set_last_error(message(label, "graph compute failed."));
        return false;
    }
    return true;
}

}  // namespace vxg_mamba2
