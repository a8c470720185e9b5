// Caller records with arbitrary fields through entry points of each record kind: 2-D, 3-D
// and 4-D views, dense vectors and quantised weights. Every block of memory a record
// names is the fuzzer's own, exactly raw_bytes long, so any read or write past what a
// record declares is caught; the library must refuse what it cannot do, never assert.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "graphops.h"

namespace {

class Records {
public:
    explicit Records(FuzzedDataProvider& in) : in_(in) {}

    int32_t dim() { return in_.ConsumeBool() ? in_.ConsumeIntegralInRange<int32_t>(0, 9) : in_.ConsumeIntegral<int32_t>(); }
    int64_t wide() { return in_.ConsumeBool() ? in_.ConsumeIntegralInRange<int64_t>(0, 64) : in_.ConsumeIntegral<int64_t>(); }

    // A block of exactly n bytes (none when n is 0 or the input says null).
    void* block(size_t n) {
        if (n == 0 || in_.ConsumeIntegralInRange<int>(0, 15) == 0) return nullptr;
        blocks_.emplace_back(n);
        std::vector<unsigned char>& b = blocks_.back();
        for (size_t i = 0; i < n; i += 4) {
            const float v = float(int(i % 13) - 6) * 0.25f;
            std::memcpy(&b[i], &v, n - i < 4 ? n - i : 4);
        }
        return b.data();
    }
    size_t bytes() { return in_.ConsumeIntegralInRange<size_t>(0, 2048); }

    VXGgmlTensorView2DDesc v2() {
        VXGgmlTensorView2DDesc d{};
        d.rows = dim();
        d.cols = dim();
        d.row_stride = dim();
        d.col_stride = dim();
        const size_t n = bytes();
        d.data = static_cast<float*>(block(n));
        d.raw_bytes = int64_t(n);
        return d;
    }
    VXGgmlTensorView3DDesc v3() {
        VXGgmlTensorView3DDesc d{};
        d.dim0 = dim();
        d.dim1 = dim();
        d.dim2 = dim();
        d.stride0 = dim();
        d.stride1 = dim();
        d.stride2 = dim();
        const size_t n = bytes();
        d.data = static_cast<float*>(block(n));
        d.raw_bytes = int64_t(n);
        return d;
    }
    VXGgmlTensorView4DDesc v4() {
        VXGgmlTensorView4DDesc d{};
        d.ne0 = dim();
        d.ne1 = dim();
        d.ne2 = dim();
        d.ne3 = dim();
        d.nb1 = wide();
        d.nb2 = wide();
        d.nb3 = wide();
        const size_t n = bytes();
        d.data = static_cast<float*>(block(n));
        d.raw_bytes = int64_t(n);
        return d;
    }
    VXGgmlContiguousTensorDesc vec() {
        VXGgmlContiguousTensorDesc d{};
        d.count = wide();
        d.element_type = in_.PickValueInArray({0, 3, 1, -1});
        d.reserved = 0;
        // count elements of 4 bytes when the record is truthful; the input may say otherwise
        // only by making count larger than the block, which the library cannot know: keep
        // the block at least count elements when count is small.
        const size_t n = d.count >= 0 && d.count <= 512 ? size_t(d.count) * 4 : 0;
        d.data = block(n);
        if (d.data == nullptr && n > 0) d.count = in_.ConsumeBool() ? d.count : 0;
        if (d.data != nullptr && d.element_type == 3) {
            int32_t* ids = static_cast<int32_t*>(d.data);
            for (int64_t i = 0; i < d.count; ++i) ids[i] = in_.ConsumeIntegralInRange<int32_t>(-3, 12);
        }
        return d;
    }
    // A quantised weight: pointer, type, ne0, ne1 and its byte count.
    struct Weight {
        const void* data;
        int32_t type;
        int64_t ne0, ne1, bytes;
    };
    Weight weight() {
        Weight w{};
        w.type = in_.PickValueInArray({0, 1, 8, 12, 14, 2, 30, 41, 42, 142, -1, 99});
        w.ne0 = wide();
        w.ne1 = wide();
        const size_t n = bytes();
        w.data = block(n);
        w.bytes = int64_t(n);
        return w;
    }
    float scalar() { return in_.PickValueInArray({0.0f, 1.0f, -0.5f, 2.0f}); }
    int32_t small(int32_t lo, int32_t hi) { return in_.ConsumeIntegralInRange<int32_t>(lo, hi); }

private:
    FuzzedDataProvider& in_;
    std::deque<std::vector<unsigned char>> blocks_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The CPU backend, two threads: the same process serves every input.
    setenv("VX_GGML_CPU_THREADS", "1", 0);
    return VXGgml_IsBackendAvailable(2) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Records r(in);
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: {
            const VXGgmlTensorView4DDesc out = r.v4(), src = r.v4();
            (void)VXGgml_UnaryF32(r.small(-1, 20), &out, &src);
            break;
        }
        case 1: {
            const VXGgmlTensorView4DDesc out = r.v4(), a = r.v4(), b = r.v4();
            (void)VXGgml_BinaryTensorF32(r.small(-1, 6), &out, &a, &b);
            break;
        }
        case 2: {
            const VXGgmlTensorView4DDesc out = r.v4(), src = r.v4();
            (void)VXGgml_SoftmaxF32(&out, &src);
            break;
        }
        case 3: {
            const VXGgmlTensorView2DDesc out = r.v2(), src = r.v2(), m1 = r.v2(), m2 = r.v2();
            (void)VXGgml_AddmmF32(&out, &src, &m1, &m2, r.scalar(), r.scalar());
            break;
        }
        case 4: {
            const VXGgmlTensorView3DDesc out = r.v3(), src = r.v3(), m1 = r.v3(), m2 = r.v3();
            (void)VXGgml_AddmmBatchF32(&out, &src, &m1, &m2, r.scalar(), r.scalar());
            break;
        }
        case 5: {
            const VXGgmlTensorView2DDesc out = r.v2(), src = r.v2();
            const VXGgmlContiguousTensorDesc ids = r.vec();
            (void)VXGgml_IndexSelectF32(&out, &src, &ids, r.small(0, 1));
            break;
        }
        case 6: {
            const VXGgmlTensorView2DDesc out = r.v2(), m1 = r.v2();
            const Records::Weight w = r.weight();
            (void)VXGgml_AddmmQuantF32(&out, &m1, w.data, w.type, w.ne0, w.ne1, w.bytes);
            break;
        }
        case 7: {
            const VXGgmlTensorView2DDesc out = r.v2();
            const Records::Weight w = r.weight();
            const VXGgmlContiguousTensorDesc ids = r.vec();
            (void)VXGgml_GetRowsQuantF32(&out, w.data, w.type, w.ne0, w.ne1, w.bytes, &ids);
            break;
        }
        case 8: {
            const VXGgmlTensorView3DDesc out = r.v3(), experts = r.v3(), input = r.v3();
            const VXGgmlContiguousTensorDesc ids = r.vec();
            (void)VXGgml_MulMatIdF32(&out, &experts, &input, &ids, r.small(-1, 4), r.small(-1, 4));
            break;
        }
        default: {
            const VXGgmlContiguousTensorDesc w = r.vec(), g = r.vec(), v = r.vec(), m = r.vec();
            (void)VXGgml_AdamF32(&w, &g, &v, &m, r.small(-1, 3), 1.0f, 0.01f, r.scalar(), 0.0f, 0.999f, 0.9f, 1e-8f);
            break;
        }
    }
    // A refusal leaves a sentence behind; nothing else may be observed from here.
    (void)VXGgml_GetLastError();
    return 0;
}
