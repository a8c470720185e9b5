// Cost of the product entry points over the same product as a bare ggml graph on the
// same backend (the bare graph is built once and only moves the operands and the result
// per run), and the fixed cost of a tiny elementwise entry.
// Usage: graphops_bench_matmul [backend type: 2 CPU (default), 1 Metal] [pairs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "bench/support/bare_graph.h"
#include "bench/support/bench_data.h"
#include "bench/support/paired_timing.h"
#include "runtime/core/backend.h"

namespace {

std::vector<float> random_floats(size_t n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

using vxg_bench::BareGraph;

// out [m, n] = x [m, k] x w^T with w [n, k] of the given type, as one prebuilt graph.
class BareProduct {
public:
    BareProduct(ggml_type type, int64_t m, int64_t k, int64_t n, const void* weight) {
        w_ = ggml_new_tensor_2d(g_.ctx(), type, k, n);
        x_ = ggml_new_tensor_2d(g_.ctx(), GGML_TYPE_F32, k, m);
        out_ = ggml_mul_mat(g_.ctx(), w_, x_);
        g_.finish({out_});
        BareGraph::set(w_, weight);
    }
    bool run(const float* x, float* out) {
        BareGraph::set(x_, x);
        if (!g_.compute()) return false;
        BareGraph::get(out_, out);
        return true;
    }

private:
    BareGraph g_;
    ggml_tensor *w_, *x_, *out_;
};

// out = -x over n floats, as one prebuilt graph.
class BareNeg {
public:
    explicit BareNeg(int64_t n) {
        x_ = ggml_new_tensor_1d(g_.ctx(), GGML_TYPE_F32, n);
        out_ = ggml_neg(g_.ctx(), x_);
        g_.finish({out_});
    }
    bool run(const float* x, float* out) {
        BareGraph::set(x_, x);
        if (!g_.compute()) return false;
        BareGraph::get(out_, out);
        return true;
    }

private:
    BareGraph g_;
    ggml_tensor *x_, *out_;
};

}  // namespace

int main(int argc, char** argv) {
    const int backend = argc > 1 ? std::atoi(argv[1]) : 2;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 50;
    if (!vxg::ensure_backend(backend)) {
        std::printf("no backend of type %d: %s\n", backend, VXGgml_GetLastError());
        return 1;
    }
    const int64_t m = 64, k = 1024, n = 1024;
    std::vector<float> x = random_floats(size_t(m * k)), w = random_floats(size_t(n * k)), out(size_t(m * n));

    // Page-aligned operands are read and written in place on the CPU device; the unaligned
    // copies (4 bytes off) are copied in and out on every call.
    std::vector<float> xu(x.size() + 1), wu(w.size() + 1), ou(out.size() + 1);
    std::copy(x.begin(), x.end(), xu.begin() + 1);
    std::copy(w.begin(), w.end(), wu.begin() + 1);
    vxg_bench::AlignedBytes xa(x.data(), x.size() * 4), wa(w.data(), w.size() * 4), oa(nullptr, out.size() * 4);
    struct Operands {
        const char* name;
        float *x, *w, *out;
    };
    const Operands cases[] = {
        {"VXGgml_AddmmF32 64x1024x1024 in place", static_cast<float*>(xa.data()), static_cast<float*>(wa.data()),
         static_cast<float*>(oa.data())},
        {"VXGgml_AddmmF32 64x1024x1024 copied", xu.data() + 1, wu.data() + 1, ou.data() + 1},
    };
    for (const Operands& c : cases) {
        // m2 [k, n] read from the row-major [n, k] weight through its strides.
        VXGgmlTensorView2DDesc rd{c.out, int32_t(m), int32_t(n), int32_t(n), 1, int64_t(m * n * 4)};
        VXGgmlTensorView2DDesc xd{c.x, int32_t(m), int32_t(k), int32_t(k), 1, int64_t(m * k * 4)};
        VXGgmlTensorView2DDesc wd{c.w, int32_t(k), int32_t(n), 1, int32_t(k), int64_t(n * k * 4)};
        BareProduct bare(GGML_TYPE_F32, m, k, n, c.w);
        vxg_bench::print_row(c.name, backend,
                             vxg_bench::time_pairs(
                                 runs, [&] { return VXGgml_AddmmF32(&rd, nullptr, &xd, &wd, 0.0f, 1.0f) == 1; },
                                 [&] { return bare.run(c.x, c.out); }));
    }
    {
        // A loaded model's weight sits at a page boundary (a mapped file) and is read in
        // place; one 16 bytes off cannot be wrapped by the CPU device and is uploaded on
        // every call, as a weight the device-copy cache cannot hold.
        std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q4_K, k) * size_t(n));
        ggml_quantize_chunk(GGML_TYPE_Q4_K, w.data(), q.data(), 0, n, k, nullptr);
        vxg_bench::AlignedBytes qa(q.data(), q.size());
        vxg_bench::AlignedBytes qu(nullptr, q.size() + 16);
        uint8_t* q_off = static_cast<uint8_t*>(qu.data()) + 16;
        std::copy(q.begin(), q.end(), q_off);
        struct QuantOperands {
            const char* name;
            float *x, *out;
            const void* weight;
            const char* note;
        };
        const QuantOperands quant_cases[] = {
            {"VXGgml_AddmmQuantF32 Q4_K in place", static_cast<float*>(xa.data()), static_cast<float*>(oa.data()),
             qa.data(), "64x1024x1024"},
            {"VXGgml_AddmmQuantF32 Q4_K copied", xu.data() + 1, ou.data() + 1, qa.data(),
             "64x1024x1024, activations copied in and out"},
            {"VXGgml_AddmmQuantF32 Q4_K misaligned", x.data(), out.data(), q_off,
             "64x1024x1024, weight 16 B off a page: the CPU device uploads it per call"},
        };
        for (const QuantOperands& c : quant_cases) {
            VXGgmlTensorView2DDesc rd{c.out, int32_t(m), int32_t(n), int32_t(n), 1, int64_t(out.size() * 4)};
            VXGgmlTensorView2DDesc xd{c.x, int32_t(m), int32_t(k), int32_t(k), 1, int64_t(x.size() * 4)};
            BareProduct bare(GGML_TYPE_Q4_K, m, k, n, c.weight);
            vxg_bench::print_row(c.name, backend,
                                 vxg_bench::time_pairs(
                                     runs,
                                     [&] {
                                         return VXGgml_AddmmQuantF32(&rd, &xd, c.weight, GGML_TYPE_Q4_K, k, n,
                                                                     int64_t(q.size())) == 1;
                                     },
                                     [&] { return bare.run(c.x, c.out); }),
                                 c.note);
        }
        // The weight's memory goes at the end of the block: its cached wrap goes first.
        VXGgml_InvalidateHostBuffer(qa.data());
    }
    {
        // The fixed cost of an entry: a 64-float elementwise op, where the work is nothing.
        const int64_t n = 64;
        vxg_bench::AlignedBytes xa(x.data(), n * 4), oa(nullptr, n * 4);
        float* xs = static_cast<float*>(xa.data());
        float* os = static_cast<float*>(oa.data());
        VXGgmlTensorView4DDesc rd{os, int32_t(n), 1, 1, 1, n * 4, n * 4, n * 4, n * 4};
        VXGgmlTensorView4DDesc sd{xs, int32_t(n), 1, 1, 1, n * 4, n * 4, n * 4, n * 4};
        BareNeg bare(n);
        const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
            runs * 20, [&] { return VXGgml_UnaryF32(VXG_UNARY_NEG, &rd, &sd) == 1; }, [&] { return bare.run(xs, os); });
        char note[64];
        std::snprintf(note, sizeof note, "fixed cost %.1f us", (t.library_seconds - t.bare_seconds) * 1e6);
        vxg_bench::print_row("VXGgml_UnaryF32 neg 64 floats", backend, t, note);
    }
    return 0;
}
