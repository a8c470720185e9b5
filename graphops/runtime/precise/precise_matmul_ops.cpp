// Precise dense and per-expert products: ggml custom operators computed on the CPU.
#include "runtime/precise/precise_matmul_ops.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "graphops/fused_desc.h"
#include "graphops/matmul.h"
#include "runtime/graph/exact_float_order.h"

// ggml's logger, so that errors found while computing reach the library's error count.
extern "C" void ggml_log_internal(ggml_log_level level, const char* format, ...);


namespace vxg {

namespace {

// Computes dense and per-expert matrix products one output element at a time, each as a dot
// product of a row of a with a row of b in a fixed summation order. The builders check the
// operands and return a ggml custom node that carries a work callback. When the graph runs, each
// thread calls that callback for its own range of flat output indexes; the ranges do not overlap,
// so dst needs no lock. An existing ggml product node can be switched to the same path in place.
const vxg_dsv4_fused_desc kMatmulDesc{VXG_DSV4_FUSED_MAGIC, VXG_MATMUL_F32, 0, 0, 0, 0, 0.f, 0.f};
const vxg_dsv4_fused_desc kMatmulIdDesc{VXG_DSV4_FUSED_MAGIC, VXG_MATMUL_ID_F32, 0, 0, 0, 0, 0.f, 0.f};

// Blocks of 32 in four groups of 8; a group adds its products in neighbouring pairs into
// its own four single-precision lanes. The tail after the last block is added in double.
double fast_dot(const float* x, const float* y, int64_t k) {
    // For k = 70 there are 2 blocks: elements 0 to 63 go through the float lanes and 64 to 69
    // through the double tail. Below 32 the lanes stay zero and the tail does all the work.
    float acc[4][4] = {};
    const int64_t blocks = k / 32;
    for (int64_t blk = 0; blk < blocks; ++blk) {
        const float* xb = x + blk * 32;
        const float* yb = y + blk * 32;
        for (int g = 0; g < 4; ++g)
            for (int l = 0; l < 4; ++l) {
                // Group g = 1, lane l = 2 takes elements 12 and 13. The pair is summed before it
                // joins the lane; another grouping would round differently.
                const float p0 = xb[g * 8 + 2 * l] * yb[g * 8 + 2 * l];
                const float p1 = xb[g * 8 + 2 * l + 1] * yb[g * 8 + 2 * l + 1];
                acc[g][l] += p0 + p1;
            }
    }
    float lane[4];
    // Groups fold as 0+1 and 2+3, then lanes do the same. The parentheses are part of the result,
    // because float addition is not associative.
    for (int l = 0; l < 4; ++l) lane[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
    double sum = double((lane[0] + lane[1]) + (lane[2] + lane[3]));
    for (int64_t i = blocks * 32; i < k; ++i) sum += double(x[i]) * double(y[i]);
    return sum;
}

float load_weight(ggml_type type, const char* p) {
    switch (type) {
        case GGML_TYPE_F32: {
            float v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        case GGML_TYPE_F16: {
            ggml_fp16_t h;
            std::memcpy(&h, p, sizeof h);
            return ggml_fp16_to_fp32(h);
        }
        case GGML_TYPE_BF16: {
            ggml_bf16_t h;
            std::memcpy(&h, p, sizeof h);
            return ggml_bf16_to_fp32(h);
        }
        // assert_operands admits only the three types above when a node is built, so only a direct
        // caller of precise_dot can end up here.
        default:
            GGML_ABORT("Vexilon precise matmul requires floating-point weights");
    }
}

float load_f32(const char* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

const char* at(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

void store(ggml_tensor* dst, int64_t i0, int64_t i1, int64_t i2, int64_t i3, double v) {
    char* p = static_cast<char*>(dst->data) + i0 * dst->nb[0] + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
    const float f = float(v);
    std::memcpy(p, &f, sizeof f);
}

struct Index4 {
    int64_t i[4];
};

// Dimension 0 runs fastest: with ne = {5, 3, 1, 1}, index 7 becomes {2, 1, 0, 0}.
Index4 unravel(const ggml_tensor* t, int64_t idx) {
    Index4 r;
    for (int d = 0; d < 4; ++d) {
        r.i[d] = idx % t->ne[d];
        idx /= t->ne[d];
    }
    return r;
}

void matmul_f32_work(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* b = dst->src[1];
    // Number of b planes that share one a plane. With 4 over 2, r2 is 2, so output planes 0 and 1
    // read a's plane 0 and planes 2 and 3 read plane 1.
    const int64_t r2 = b->ne[2] / a->ne[2];
    const int64_t r3 = b->ne[3] / a->ne[3];
    const ElementRange range = thread_element_range(ggml_nelements(dst), ith, nth);
    for (int64_t idx = range.begin; idx < range.end; ++idx) {
        const Index4 e = unravel(dst, idx);
        const char* arow = at(a, e.i[0], e.i[2] / r2, e.i[3] / r3);
        const char* brow = at(b, e.i[1], e.i[2], e.i[3]);
        store(dst, e.i[0], e.i[1], e.i[2], e.i[3], precise_dot(a->type, arow, a->nb[0], brow, b->nb[0], a->ne[0]));
    }
}

// An expert id out of range is data, not a programming error: the element becomes NaN and
// ggml's error log says why, so the compute that ran this node is reported as failed.
void matmul_id_f32_work(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* b = dst->src[1];
    const ggml_tensor* ids = dst->src[2];
    // Local to the call, so a thread logs at most one bad id per run, however many elements it
    // affects.
    bool reported = false;
    const ElementRange range = thread_element_range(ggml_nelements(dst), ith, nth);
    for (int64_t idx = range.begin; idx < range.end; ++idx) {
        const Index4 e = unravel(dst, idx);
        const int64_t j = e.i[1], t = e.i[2];
        int32_t expert;
        std::memcpy(&expert, static_cast<const char*>(ids->data) + j * ids->nb[0] + t * ids->nb[1], sizeof expert);
        // Must come before at(), which would turn the id straight into an offset into a.
        if (expert < 0 || expert >= a->ne[2]) {
            if (!reported)
                ggml_log_internal(GGML_LOG_LEVEL_ERROR, "precise matmul_id: expert id %d out of range [0, %lld)\n",
                                  int(expert), static_cast<long long>(a->ne[2]));
            reported = true;
            store(dst, e.i[0], j, t, 0, std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        const char* arow = at(a, e.i[0], expert, 0);
        // b may have fewer rows than there are id slots: with 2 rows, slots 0 to 3 read rows 0, 1,
        // 0, 1.
        const char* brow = at(b, j % b->ne[1], t, 0);
        store(dst, e.i[0], j, t, 0, precise_dot(a->type, arow, a->nb[0], brow, b->nb[0], a->ne[0]));
    }
}

void assert_operands(const ggml_tensor* a, const ggml_tensor* b) {
    GGML_ASSERT(a && b && b->type == GGML_TYPE_F32 && a->ne[0] == b->ne[0]);
    GGML_ASSERT(a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_BF16);
}

// The descriptors are constants with static storage, so the pointer kept in a node stays valid;
// nothing may write through it.
void* user_data(const vxg_dsv4_fused_desc& d) { return const_cast<vxg_dsv4_fused_desc*>(&d); }

}  // namespace

double precise_dot(ggml_type a_type, const char* a_row, size_t a_nb0, const char* b_row, size_t b_nb0, int64_t k) {
    // The fast form indexes both rows as float arrays, so it needs F32 with a 4-byte stride on
    // both sides. The two forms can round differently, so this choice affects the output bits.
    if (a_type == GGML_TYPE_F32 && a_nb0 == sizeof(float) && b_nb0 == sizeof(float) &&
        k < int64_t(std::numeric_limits<int32_t>::max()) + 1) {
        return fast_dot(reinterpret_cast<const float*>(a_row), reinterpret_cast<const float*>(b_row), k);
    }
    double acc = 0.0;
    // A product of two floats is exact in double, so each step rounds only once, at the addition.
    for (int64_t i = 0; i < k; ++i)
        acc = std::fma(double(load_weight(a_type, a_row + i * a_nb0)), double(load_f32(b_row + i * b_nb0)), acc);
    return acc;
}

}  // namespace vxg

extern "C" {

ggml_tensor* vxg_matmul_f32(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    vxg::assert_operands(a, b);
    // Without this, 3 planes of b over 2 of a would give a ratio of 1, and output plane 2 would
    // read past a's last plane.
    GGML_ASSERT(b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0);
    ggml_tensor* args[2] = {a, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3], args, 2,
                          vxg::matmul_f32_work, GGML_N_TASKS_MAX, vxg::user_data(vxg::kMatmulDesc));
}

ggml_tensor* vxg_matmul_id_f32(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, ggml_tensor* ids) {
    vxg::assert_operands(a, b);
    GGML_ASSERT(ids->type == GGML_TYPE_I32 && ids->ne[2] == 1 && ids->ne[3] == 1);
    GGML_ASSERT(a->ne[3] == 1 && b->ne[3] == 1 && ids->ne[1] == b->ne[2]);
    GGML_ASSERT(ids->ne[0] % b->ne[1] == 0);
    ggml_tensor* args[3] = {a, b, ids};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[1], ids->ne[0], ids->ne[1], 1, args, 3,
                          vxg::matmul_id_f32_work, GGML_N_TASKS_MAX, vxg::user_data(vxg::kMatmulIdDesc));
}

bool vxg_matmul_require_f32(ggml_context* ctx, ggml_tensor* node) {
    GGML_ASSERT(node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_MUL_MAT_ID);
    ggml_tensor* custom = node->op == GGML_OP_MUL_MAT ? vxg_matmul_f32(ctx, node->src[0], node->src[1])
                                                      : vxg_matmul_id_f32(ctx, node->src[0], node->src[1], node->src[2]);
    // The custom node serves only as a template. The original keeps its shape, sources and memory,
    // and the callback derives its indexes from them, so the shapes must agree.
    GGML_ASSERT(ggml_are_same_shape(node, custom));
    // The op and its parameters have to change together: op_params now holds the callback, the
    // task limit and the descriptor pointer that GGML_OP_CUSTOM expects.
    node->op = custom->op;
    std::memcpy(node->op_params, custom->op_params, sizeof(node->op_params));
    return true;
}

}  // extern "C"
