/*
 * Steps several sequences through a Mamba2 mixer on the CPU. The C entry packs its arguments,
 * checks them all and only then runs, taking tokens in order because each one reads the states its
 * predecessor left. Per token, a convolution yields x, B and C, the heads update the SSM state
 * through the chosen runner, and the result is gated, optionally normalised and copied out. One
 * pair of scratch buffers serves all tokens, so only the heads of a single token may run at the
 * same time.
 */
#include "runners/mamba2/mamba2_batched_step.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/parallel_apply.h"
#include "runtime/core/entry.h"

namespace vxg_mamba2 {

namespace {

constexpr int kParallelHeads = 4;

// Four floats in one register on both the x86-64 and the arm64 baseline.
typedef float Vec4 __attribute__((vector_size(16)));
// Goes through memcpy because the float arrays need not be aligned to 16 bytes.
Vec4 load4(const float* p) {
    Vec4 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
void store4(float* p, Vec4 v) { std::memcpy(p, &v, sizeof(v)); }

float silu(float v) { return v / (1.0f + std::exp(-v)); }

// Computes log(1 + exp(v)) with both ends cut short. Above 20 the result exceeds v by at most
// about 2e-9, which a float of that size cannot hold, and a large v would overflow exp. Below -20
// the logarithm no longer changes the value.
float softplus_dt(float v) {
    if (v > 20.0f) return v;
    if (v < -20.0f) return std::exp(v);
    return std::log1p(std::exp(v));
}

// What the heads of one token share; each head writes only its own state rows and y.
struct TokenWork {
    const Mamba2Dims* d;
    const float* x;       // convolution output, channels 0 .. d_inner
    const float* b;       // n_group x d_state
    const float* c;
    const float* dt_raw;  // n_head
    const float* dt_bias;
    const float* A;
    const float* D;
    float* ssm;           // [n_head][head_dim][d_state]
    float* y;             // d_inner
};

// Advances one head by one token: each state value becomes s * exp(dt * A) + dt * x * B, and y is
// the sum of s * C, plus D * x if D is given. The signature is the one HeadRunner calls, hence the
// untyped context.
void run_head(void* context, size_t head) {
    const TokenWork& w = *static_cast<const TokenWork*>(context);
    const Mamba2Dims& d = *w.d;
    const int h = static_cast<int>(head), ds = d.d_state;
    const float dt = softplus_dt(w.dt_raw[h] + w.dt_bias[h]);
    const float da = std::exp(dt * w.A[h]);
    // With 4 heads in 2 groups, heads 0 and 1 share the first rows of B and C, heads 2 and 3 the
    // second.
    const int heads_per_group = d.n_head / d.n_group;
    const int g = heads_per_group > 0 ? h / heads_per_group : 0;
    const float* bg = w.b + int64_t{g} * ds;
    const float* cg = w.c + int64_t{g} * ds;
    for (int j = 0; j < d.head_dim; ++j) {
        const int64_t i = int64_t{h} * d.head_dim + j;
        const float xj = w.x[i], dtx = dt * xj;
        float* s = w.ssm + i * ds;
        // Vector partial sums in a fixed order, so every run of a head gives the same bits.
        Vec4 sum0 = {}, sum1 = {};
        const Vec4 da4 = {da, da, da, da}, dtx4 = {dtx, dtx, dtx, dtx};
        int n = 0;
        // A d_state of 21 takes two passes here and leaves 5 values to the scalar loop; below 8
        // the scalar loop does all the work.
        for (; n + 8 <= ds; n += 8) {
            const Vec4 v0 = load4(s + n) * da4 + dtx4 * load4(bg + n);
            const Vec4 v1 = load4(s + n + 4) * da4 + dtx4 * load4(bg + n + 4);
            store4(s + n, v0);
            store4(s + n + 4, v1);
            // The output reads the state just updated, not the one that was loaded.
            sum0 += v0 * load4(cg + n);
            sum1 += v1 * load4(cg + n + 4);
        }
        const Vec4 sum = sum0 + sum1;
        float acc = (sum[0] + sum[1]) + (sum[2] + sum[3]);
        for (; n < ds; ++n) {
            s[n] = s[n] * da + dtx * bg[n];
            acc += s[n] * cg[n];
        }
        if (w.D) acc += w.D[h] * xj;
        w.y[i] = acc;
    }
}

// Runs the token in row r. The scratch vectors need no clearing between tokens, as every element
// of both is overwritten before it is read.
void step_token(const BatchedStepArgs& a, const VXGgmlNemotronMamba2Seq& seq, int64_t r, std::vector<float>& conv,
                std::vector<float>& y, HeadRunner heads) {
    const Mamba2Dims& d = a.dims;
    const int64_t conv_ch = d.conv_ch(), k = d.d_conv - 1;
    const float* row = a.projected + r * a.proj_stride;
    const float* xbc = row + d.d_inner;
    float* state = seq.conv_state;

    for (int64_t c = 0; c < conv_ch; ++c) {
        float acc = 0.0f;
        // The state holds the previous k rows, oldest first, so tap t belongs to row t and the
        // current row takes the last tap.
        for (int64_t t = 0; t < k; ++t) acc += state[t * conv_ch + c] * a.conv_weight[t * conv_ch + c];
        acc += xbc[c] * a.conv_weight[k * conv_ch + c];
        if (a.conv_bias) acc += a.conv_bias[c];
        conv[size_t(c)] = silu(acc);
    }
    // Shifted only after the convolution has read the old rows. With d_conv 4, rows 1 and 2 move
    // to 0 and 1 and the new row, before convolution, fills slot 2. The ranges overlap, hence
    // memmove. With d_conv 1 the state is not touched.
    if (k >= 1) {
        if (k >= 2) std::memmove(state, state + conv_ch, size_t((k - 1) * conv_ch) * sizeof(float));
        std::memcpy(state + (k - 1) * conv_ch, xbc, size_t(conv_ch) * sizeof(float));
    }

    const int64_t bc = int64_t{d.n_group} * d.d_state;
    // The convolution output is split in place into x, B and C, while dt comes straight from the
    // projected row.
    TokenWork work{&d, conv.data(), conv.data() + d.d_inner, conv.data() + d.d_inner + bc, row + d.dt_col(),
                   a.dt_bias, a.A, a.D, seq.ssm_state, y.data()};
    // The runner must finish every head before returning: work lives on this stack frame and y is
    // read next.
    heads(d.n_head, &work, run_head);

    const float* z = row;
    for (int i = 0; i < d.d_inner; ++i) y[size_t(i)] *= silu(z[i]);
    if (a.norm_weight) {
        // Each group is scaled by its own root mean square: d_inner 16 in 2 groups gives two runs
        // of 8 values.
        const int gs = d.d_inner / d.n_group;
        for (int g = 0; g < d.n_group; ++g) {
            float* yg = y.data() + int64_t{g} * gs;
            float sum = 0.0f;
            for (int i = 0; i < gs; ++i) sum += yg[i] * yg[i];
            const float scale = 1.0f / std::sqrt(sum / float(gs) + a.eps);
            for (int i = 0; i < gs; ++i) yg[i] = scale * yg[i] * a.norm_weight[int64_t{g} * gs + i];
        }
    }
    std::memcpy(a.out + r * d.d_inner, y.data(), size_t(d.d_inner) * sizeof(float));
}

}  // namespace

void run_heads_serially(int n_head, void* context, void (*body)(void*, size_t)) {
    for (int h = 0; h < n_head; ++h) body(context, size_t(h));
}

void run_heads_in_parallel(int n_head, void* context, void (*body)(void*, size_t)) {
    if (n_head < kParallelHeads) return run_heads_serially(n_head, context, body);
    vxg::platform::parallel_apply(size_t(n_head), context, body);
}

const char* batched_step_problem(const BatchedStepArgs& a) {
    if (a.num_seqs < 1 || !a.seqs || !a.projected || !a.conv_weight || !a.dt_bias || !a.A || !a.out)
        return "Mamba2BatchedStep: null arg or num_seqs<=0.";
    if (mamba2_dims_problem(a.dims) || a.proj_stride < a.dims.width()) return "Mamba2BatchedStep: invalid Mamba2 dimensions.";
    for (int s = 0; s < a.num_seqs; ++s) {
        const VXGgmlNemotronMamba2Seq& seq = a.seqs[s];
        // Skipped before its pointers are looked at, so a sequence without tokens may have null
        // states.
        if (seq.n_tokens <= 0) continue;
        if (seq.first_row < 0) return "Mamba2BatchedStep: invalid Mamba2 dimensions.";
        // Applies to conv_state even with d_conv 1, where no rows are kept.
        if (!seq.conv_state || !seq.ssm_state) return "Mamba2BatchedStep: per-seq state pointer is null.";
    }
    return nullptr;
}

void run_batched_step(const BatchedStepArgs& a, HeadRunner heads) {
    std::vector<float> conv(size_t(a.dims.conv_ch()), 0.0f), y(size_t(a.dims.d_inner), 0.0f);
    for (int s = 0; s < a.num_seqs; ++s) {
        const VXGgmlNemotronMamba2Seq& seq = a.seqs[s];
        for (int64_t t = 0; t < seq.n_tokens; ++t) step_token(a, seq, int64_t{seq.first_row} + t, conv, y, heads);
    }
}

}  // namespace vxg_mamba2

extern "C" {

int VXGgml_NemotronMamba2BatchedStepF32(int num_seqs, const VXGgmlNemotronMamba2Seq* seqs, const void* reserved,
                                        const float* projected, int proj_stride, int d_inner, int d_state, int n_head,
                                        float eps, int head_dim, int n_group, int d_conv, const float* conv_weight,
                                        const float* conv_bias, const float* dt_bias, const float* A, const float* D,
                                        const float* norm_weight, float* out) {
    (void)reserved;
    using namespace vxg_mamba2;
    BatchedStepArgs a;
    a.num_seqs = num_seqs, a.seqs = seqs, a.projected = projected, a.proj_stride = proj_stride;
    // Follows the field order of Mamba2Dims, not the parameter list, where eps stands between
    // n_head and head_dim.
    a.dims = {d_inner, d_state, n_head, head_dim, n_group, d_conv};
    a.eps = eps, a.conv_weight = conv_weight, a.conv_bias = conv_bias, a.dt_bias = dt_bias, a.A = A, a.D = D;
    a.norm_weight = norm_weight, a.out = out;
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "Mamba2BatchedStep."}, 0, [&] {
        if (const char* problem = batched_step_problem(a)) return vxg::fail(problem);
        run_batched_step(a, run_heads_in_parallel);
        return vxg::succeed();
    });
}

}  // extern "C"
