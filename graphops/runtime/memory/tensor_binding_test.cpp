/*
 * Checks the bindings on the active backend against a plain model of each record. bind_operand
 * picks a route, round_trip counts it, and read_and_write runs one graph that reads the record and
 * one that overwrites it, comparing both with the offsets of a StridedLayout. The test of random
 * stride orders enters at read_and_write with a write node of its own. The remaining tests call
 * the constructors directly to see refusals and the upload limit.
 */
#include "runtime/memory/tensor_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "graphops/control.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/handles.h"
#include "runtime/memory/tensor_upload.h"
#include "testing/strided_layout.h"
#include "testing/test_backend.h"

namespace vxg {
namespace {

using vxg_test::layout_of;
using vxg_test::RecordMaker;
using vxg_test::StridedLayout;

// The values index seen_, so a new route also needs a larger array there.
enum class Route { kZeroCopy, kView, kPacked };

// A binding together with what must outlive it: storage has to last until the upload, and wrap
// holds the zero-copy buffer until the graphs have run.
struct Bound {
    TensorBinding b;
    std::vector<float> storage;
    BufferHandle wrap;
    // Left at kView by the strided test, which fills in only b and so gets the upload and
    // read-back of that route.
    Route route = Route::kView;
};

bool zero_copy(ggml_context* c, const TensorView2DDesc& d, bool m2, TensorBinding& b, ggml_backend_buffer_t& w) {
    return m2 ? create_binding_from_host_ptr_direct_m2_2d(c, active_backend(), d, b, w)
              : create_binding_from_host_ptr_2d(c, active_backend(), d, b, w);
}
bool zero_copy(ggml_context* c, const TensorView3DDesc& d, bool m2, TensorBinding& b, ggml_backend_buffer_t& w) {
    return m2 ? create_binding_from_host_ptr_direct_m2_3d(c, active_backend(), d, b, w)
              : create_binding_from_host_ptr_3d(c, active_backend(), d, b, w);
}
bool zero_copy(ggml_context* c, const TensorView4DDesc& d, bool, TensorBinding& b, ggml_backend_buffer_t& w) {
    return create_binding_from_host_ptr_4d(c, active_backend(), d, b, w);
}
bool mappable(const TensorView2DDesc& d, bool m2) { return m2 ? can_map_m2_direct(d) : can_map_standard_view(d); }
bool mappable(const TensorView3DDesc& d, bool m2) { return m2 ? can_map_m2_direct(d) : can_map_standard_view(d); }
bool mappable(const TensorView4DDesc& d, bool) { return can_map_standard_view(d); }
TensorBinding span(ggml_context* c, const TensorView2DDesc& d, bool m2) {
    return m2 ? create_direct_m2_binding(c, d) : create_standard_binding(c, d);
}
TensorBinding span(ggml_context* c, const TensorView3DDesc& d, bool m2) {
    return m2 ? create_direct_m2_binding(c, d) : create_standard_binding(c, d);
}
TensorBinding span(ggml_context* c, const TensorView4DDesc& d, bool) { return create_standard_binding(c, d); }
template <class D>
TensorBinding packed(ggml_context* c, const D& d, bool m2, std::vector<float>& s) {
    return m2 ? create_packed_m2_binding(c, d, s) : create_packed_standard_binding(c, d, s);
}
// No packed constructor takes a 4-D record. An unmappable one therefore ends with an empty
// binding, which round_trip reports as a failure.
TensorBinding packed(ggml_context*, const TensorView4DDesc&, bool, std::vector<float>&) { return {}; }

// The binding rule of the entry points: zero-copy, else a view, else a packed copy.
template <class D>
Bound bind_operand(ggml_context* ctx, const D& d, bool m2) {
    Bound out;
    ggml_backend_buffer_t w = nullptr;
    if (zero_copy(ctx, d, m2, out.b, w)) {
        out.wrap.reset(w);
        out.route = Route::kZeroCopy;
    } else if (mappable(d, m2)) {
        out.b = span(ctx, d, m2);
    } else {
        out.b = packed(ctx, d, m2, out.storage);
        out.route = Route::kPacked;
    }
    return out;
}

class TensorBindingTest : public vxg_test::BackendTest {
protected:
    // Returns an address lead floats into a fresh block, so lead 1 shifts it by 4 bytes. The
    // previous block is freed, which ends the life of the record memory handed out before.
    float* caller_memory(size_t floats, size_t lead) {
        memory_.reset(static_cast<float*>(VXGgml_AlignedAlloc((floats + lead) * sizeof(float))));
        return memory_.get() + lead;
    }

    // Reads the record through the graph and, for views, writes new values back through
    // it; checks every element read and that the caller's other bytes come back intact.
    template <class D>
    void round_trip(const D& d, bool m2, const char* what) {
        SCOPED_TRACE(what);
        // Declared before op so that the wrapped buffer is released while the context still
        // exists.
        PooledContextHandle ctx;
        ASSERT_TRUE(ctx.init(1 << 20));
        Bound op = bind_operand(ctx.get(), d, m2);
        ASSERT_TRUE(op.b.base && op.b.view);
        if (active_device_is_gpu()) ASSERT_NE(op.route, Route::kZeroCopy);
        ++seen_[static_cast<int>(op.route)];
        read_and_write(ctx.get(), d, layout_of(d, m2), op, [&](ggml_tensor* t) { return ggml_cpy(ctx.get(), t, op.b.view); });
    }

    // The checks of round_trip on a bound record: write(fresh) is the node that writes
    // fresh values through the binding.
    template <class D, class Write>
    void read_and_write(ggml_context* ctx, const D& d, const StridedLayout& layout, const Bound& op, Write&& write) {
        // Taken before a graph runs, because on the zero-copy route the write graph changes d.data
        // itself. The copy covers the gaps too.
        const std::vector<float> before(d.data, d.data + d.raw_bytes / 4);
        // Tensors and graphs are all created before the allocation below, which gives memory only
        // to tensors already in the context. A wrapped base has its address by then and is passed
        // over.
        ggml_tensor* dense = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, layout.ne);
        ggml_tensor* fresh = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, layout.ne);
        ggml_cgraph* read = ggml_new_graph(ctx);
        ggml_build_forward_expand(read, ggml_cpy(ctx, op.b.view, dense));
        ggml_cgraph* write_graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(write_graph, write(fresh));
        BufferHandle compute(ggml_backend_alloc_ctx_tensors(ctx, active_backend()));
        ASSERT_TRUE(compute);

        if (op.route != Route::kZeroCopy)
            ASSERT_TRUE(upload_binding(op.b, op.route == Route::kPacked ? op.storage.data() : d.data, op.b.bytes));
        std::vector<float> values(static_cast<size_t>(layout.count()));
        for (size_t i = 0; i < values.size(); ++i) values[i] = 100.0f + static_cast<float>(i);
        ggml_backend_tensor_set(fresh, values.data(), 0, values.size() * sizeof(float));

        // Reading must come first: both graphs use the same base, and the comparison is with the
        // values from before the write.
        ASSERT_EQ(graph_compute_checked(active_backend(), read), GGML_STATUS_SUCCESS);
        std::vector<float> got(values.size());
        ggml_backend_tensor_get(dense, got.data(), 0, got.size() * sizeof(float));
        synchronize_checked(active_backend());
        EXPECT_EQ(got, layout.gather(before.data()));

        if (op.route == Route::kPacked) return;  // results are never written through a packed copy
        ASSERT_EQ(graph_compute_checked(active_backend(), write_graph), GGML_STATUS_SUCCESS);
        // On the view route the written values sit in the backend's copy, so the whole span is
        // fetched back, gaps included, over the caller's memory.
        if (op.route == Route::kView) ggml_backend_tensor_get(op.b.base, d.data, 0, static_cast<size_t>(op.b.bytes));
        synchronize_checked(active_backend());
        // Only element offsets are replaced, so equality also proves the gaps intact. Two rows of
        // two with row_stride 3 cover 5 floats: offsets 0, 1, 3 and 4 change and offset 2 must
        // not.
        std::vector<float> expected = before;
        for (int64_t n = 0; n < layout.count(); ++n) expected[layout.offset(n)] = values[n];
        EXPECT_EQ(std::vector<float>(d.data, d.data + d.raw_bytes / 4), expected);
    }

    // Every route the device offers was taken.
    void expect_all_routes_seen() {
        EXPECT_EQ(seen_[static_cast<int>(Route::kZeroCopy)] > 0, !active_device_is_gpu());
        EXPECT_GT(seen_[static_cast<int>(Route::kView)], 0);
        EXPECT_GT(seen_[static_cast<int>(Route::kPacked)], 0);
    }

    RecordMaker mk_{11};
    int seen_[3] = {};

private:
    struct Free {
        void operator()(float* p) const { VXGgml_AlignedFree(p); }
    };
    std::unique_ptr<float, Free> memory_;
};

TEST_F(TensorBindingTest, RandomTwoDimensionalRecordsRoundTrip) {
    for (int iter = 0; iter < 40; ++iter) {
        const int rows = mk_.extent(6), cols = mk_.extent(6);
        const bool m2 = iter % 3 == 0;
        // Extents go in with the innermost first, rows for m2 and columns otherwise; the next line
        // puts the strides back under their own names.
        auto s = mk_.strides(m2 ? std::vector<int>{rows, cols} : std::vector<int>{cols, rows}, iter % 4 == 3);
        TensorView2DDesc d{nullptr, rows, cols, m2 ? s[0] : s[1], m2 ? s[1] : s[0], 0};
        // required_raw_bytes reads neither data nor raw_bytes, so it can run on the half-filled
        // record. The addition makes some spans longer than needed.
        d.raw_bytes = required_raw_bytes(d) + 4 * mk_.pick(0, 3);
        const size_t n = static_cast<size_t>(d.raw_bytes / 4);
        d.data = caller_memory(n, iter % 2 ? 1 : 0);  // odd iterations are misaligned
        for (size_t i = 0; i < n; ++i) d.data[i] = mk_.value();
        round_trip(d, m2, ("2-D iteration " + std::to_string(iter)).c_str());
    }
    expect_all_routes_seen();
}

TEST_F(TensorBindingTest, RandomThreeAndFourDimensionalRecordsRoundTrip) {
    for (int iter = 0; iter < 30; ++iter) {
        const int a = mk_.extent(3), b = mk_.extent(4), c = mk_.extent(4);
        const bool m2 = iter % 3 == 0;
        auto s = mk_.strides(m2 ? std::vector<int>{b, c, a} : std::vector<int>{c, b, a}, iter % 4 == 3);
        TensorView3DDesc d{nullptr, a, b, c, s[2], m2 ? s[0] : s[1], m2 ? s[1] : s[0], 0};
        d.raw_bytes = required_raw_bytes(d) + 4 * mk_.pick(0, 3);
        const size_t n = static_cast<size_t>(d.raw_bytes / 4);
        d.data = caller_memory(n, iter % 2);
        for (size_t i = 0; i < n; ++i) d.data[i] = mk_.value();
        round_trip(d, m2, ("3-D iteration " + std::to_string(iter)).c_str());

        const int ne[4] = {mk_.extent(3), mk_.extent(3), mk_.extent(2), mk_.extent(2)};
        auto st = mk_.strides({ne[0], ne[1], ne[2], ne[3]}, false);
        // The 4-D record takes byte strides, hence 4LL; st[0] is left out because that record has
        // no stride for ne0.
        TensorView4DDesc q{nullptr, ne[0], ne[1], ne[2], ne[3], 4LL * st[1], 4LL * st[2], 4LL * st[3], 0};
        q.raw_bytes = required_raw_bytes(q);
        q.data = caller_memory(static_cast<size_t>(q.raw_bytes / 4), iter % 2);
        for (int64_t i = 0; i < q.raw_bytes / 4; ++i) q.data[i] = mk_.value();
        round_trip(q, false, ("4-D iteration " + std::to_string(iter)).c_str());
    }
    expect_all_routes_seen();
}

// Strides in a random order: every record whose elements stay apart binds, reads its
// elements through the graph and takes written values back in place, gaps untouched.
TEST_F(TensorBindingTest, RecordsOfAnyStrideOrderRoundTripThroughStridedBindings) {
    int bound = 0, permuted = 0;
    for (int iter = 0; iter < 60; ++iter) {
        const int ne[3] = {mk_.extent(3), mk_.extent(4), mk_.extent(4)};  // dim0, dim1, dim2
        int order[3] = {0, 1, 2};  // memory order, outermost first
        std::shuffle(order, order + 3, mk_.rng());
        const std::vector<int> inner_first = {ne[order[2]], ne[order[1]], ne[order[0]]};
        const std::vector<int> s = mk_.strides(inner_first, iter % 5 == 4);
        int st[3];
        // Hands each stride back to its dimension: with order {1, 2, 0}, s[0] goes to dim0, s[1]
        // to dim2 and s[2] to dim1. A doubled stride is even and so never 1, which can send such
        // records through the padding step of stride_order.
        for (int j = 0; j < 3; ++j) st[order[2 - j]] = s[size_t(j)] * (iter % 7 == 6 ? 2 : 1);
        TensorView3DDesc d{nullptr, ne[0], ne[1], ne[2], st[0], st[1], st[2], 0};
        d.raw_bytes = required_raw_bytes(d) + 4 * mk_.pick(0, 3);
        const size_t n = static_cast<size_t>(d.raw_bytes / 4);
        d.data = caller_memory(n, 0);
        for (size_t i = 0; i < n; ++i) d.data[i] = mk_.value();
        SCOPED_TRACE("iteration " + std::to_string(iter));
        PooledContextHandle ctx;
        ASSERT_TRUE(ctx.init(1 << 20));
        const StridedBinding b = create_strided_binding(ctx.get(), d);
        ASSERT_EQ(b.binding.view != nullptr, stride_order(d).apart);
        if (!b.binding.view) continue;
        ++bound;
        permuted += b.order.in_ggml_order() ? 0 : 1;
        Bound op;
        op.b = b.binding;
        read_and_write(ctx.get(), d, layout_of(d, false), op,
                       [&](ggml_tensor* t) { return copy_into_strided(ctx.get(), t, b); });
    }
    // Keeps the test from passing with nothing tested: of 60 records more than half must bind, and
    // over ten of these must need a permutation.
    EXPECT_GT(bound, 30);
    EXPECT_GT(permuted, 10);
}

TEST_F(TensorBindingTest, ZeroCopyOnlyForAlignedMemoryOnANonGpuDevice) {
    const bool cpu = !active_device_is_gpu();
    // 64 by 64 floats fill 4096; the one extra keeps the case shifted by a float inside the block.
    float* aligned = caller_memory(4096 + 1, 0);
    // An aligned address whose declared span runs past the end of the address space; a
    // refused wrap never touches it.
    float* top = reinterpret_cast<float*>(UINTPTR_MAX / 16384 * 16384);
    PooledContextHandle ctx;
    ASSERT_TRUE(ctx.init(1 << 20));
    struct Case {
        const char* what;
        TensorView2DDesc d;
        bool wraps;
    };
    // Each record passes desc_problem, so a refusal comes from a later test. The third needs (1 *
    // 0 + 3 * 1) * 4 + 4 = 16 bytes and declares 16, yet its row stride of 0 lays both rows on the
    // same floats.
    const Case cases[] = {
        {"16 KiB aligned", {aligned, 64, 64, 64, 1, 16384}, cpu},
        {"offset by 4 bytes", {aligned + 1, 64, 64, 64, 1, 16384}, false},
        {"not a standard view", {aligned, 2, 4, 0, 1, 16}, false},
        {"span past the address space", {top, 64, 64, 64, 1, 32768}, false},
    };
    for (const Case& c : cases) {
        TensorBinding b;
        // Starts as a non-null dummy so that the check below shows a refusal really resets it.
        ggml_backend_buffer_t w = reinterpret_cast<ggml_backend_buffer_t>(1);
        EXPECT_EQ(create_binding_from_host_ptr_2d(ctx.get(), active_backend(), c.d, b, w), c.wraps) << c.what;
        EXPECT_EQ(w != nullptr, c.wraps) << c.what;
        BufferHandle owned(w);
        if (c.wraps) EXPECT_EQ(b.view->data, c.d.data) << c.what;
    }
    TensorBinding b;
    ggml_backend_buffer_t w = nullptr;
    EXPECT_EQ(create_binding_from_host_ptr_contiguous(ctx.get(), active_backend(),
                                                      ContiguousTensorDesc{aligned, 10, kElementF32, 0}, b, w),
              cpu);
    BufferHandle owned(w);
    if (cpu) EXPECT_EQ(b.bytes, 40);
    // An empty record is refused and sets w to null; the earlier buffer is unaffected, as owned
    // holds it.
    EXPECT_FALSE(create_binding_from_host_ptr_contiguous(ctx.get(), active_backend(),
                                                         ContiguousTensorDesc{aligned, 0, kElementF32, 0}, b, w));
}

// Records the constructors cannot serve give empty bindings, never a ggml abort.
TEST_F(TensorBindingTest, UnservableRecordsGiveEmptyBindings) {
    float m[16] = {};
    PooledContextHandle ctx;
    ASSERT_TRUE(ctx.init(1 << 20));
    EXPECT_FALSE(create_standard_binding(ctx.get(), TensorView2DDesc{m, 2, 4, 0, 1, 16}).base);  // overlapping rows
    EXPECT_FALSE(create_standard_binding(ctx.get(), TensorView2DDesc{m, 3, 4, 4, 1, 44}).base);  // span short
    // nb1 of 8 bytes is 2 floats, less than a row of 4, so the rows overlap.
    EXPECT_FALSE(create_standard_binding(ctx.get(), TensorView4DDesc{m, 4, 2, 1, 1, 8, 64, 64, 64}).base);
    EXPECT_FALSE(create_direct_m2_binding(ctx.get(), TensorView2DDesc{m, 3, 4, 4, 1, 48}).base);

    // Room for one tensor, while a span binding needs two; no_alloc is true, so only the lack of
    // room can cause the refusal.
    ggml_init_params tiny{ggml_tensor_overhead() + 16, nullptr, true};
    ContextHandle small(ggml_init(tiny));
    ASSERT_TRUE(small);
    EXPECT_FALSE(create_standard_binding(small.get(), TensorView2DDesc{m, 3, 4, 4, 1, 48}).base);
}

TEST_F(TensorBindingTest, UploadRefusesMoreBytesThanTheTensorHolds) {
    float m[12] = {};
    PooledContextHandle ctx;
    ASSERT_TRUE(ctx.init(1 << 20));
    TensorBinding b = create_standard_binding(ctx.get(), TensorView2DDesc{m, 3, 4, 4, 1, 48});
    EXPECT_FALSE(upload_binding(b, m, 48)) << "not placed yet";
    BufferHandle buf(ggml_backend_alloc_ctx_tensors(ctx.get(), active_backend()));
    ASSERT_TRUE(buf);
    // One float more than the 12 in base. m holds only 12 as well, so the refusal has to come
    // before m is read.
    EXPECT_FALSE(upload_binding(b, m, 52));
    EXPECT_TRUE(upload_binding(b, m, 48));
}

}  // namespace
}  // namespace vxg
