// Caller records through entry points of each record kind: arbitrary 2-D, 3-D and 4-D
// views, dense vectors and quantised weights, and the valid calls of the fused-block,
// expert and paged-attention entries bent a field at a time. Every block of memory a
// record names is the fuzzer's own, exactly raw_bytes long (or, for a bent call, as large
// as record_bending.h gives it), so any read or write past what a record declares is
// caught; the library must refuse what it cannot do, never assert.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "fuzz/record_bending.h"
#include "graphops.h"
#include "testing/fused_block_fixtures.h"
#include "testing/graph_test_util.h"
#include "testing/paged_attention_case.h"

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

using vxg_fuzz::Bender;
using vxg_test::CallerWeight;
using vxg_test::PaddedView;

// The widths of the fused-block entries' tests: rows of 64 input and residual features,
// an FFN 64 wide, a per-layer input of 32, a router of 8, experts 32 wide.
constexpr int kRows = 3, kIn = 64, kHidden = 64, kHalf = 64, kPle = 32, kRouter = 8, kWidth = 32, kExperts = 3;

// A layer's weights of one type, made once: the views each input makes afresh.
struct FusedLayer {
    explicit FusedLayer(ggml_type t)
        : proj(vxg_test::seeded_weight(t, kIn, kHidden, 1)),
          gate_up(vxg_test::seeded_weight(t, kHidden, 2 * kHalf, 2)),
          down(vxg_test::seeded_weight(t, kHalf, kHidden, 3)),
          ple_gate(vxg_test::seeded_weight(t, kHidden, kPle, 5, 0.5f)),
          ple_proj(vxg_test::seeded_weight(t, kPle, kHidden, 6, 0.5f)),
          router(vxg_test::seeded_weight(t, kHidden, kRouter, 7)),
          norm(vxg_test::seeded_values(kHidden, 8, 0.5f, 1.5f)),
          routing(vxg_test::seeded_values(kExperts, 9, 0.25f, 1.0f)) {
        for (int e = 0; e < kExperts; ++e) {
            gate.push_back(vxg_test::seeded_weight(t, kIn, kWidth, 40 + 3 * e));
            up.push_back(vxg_test::seeded_weight(t, kIn, kWidth, 41 + 3 * e));
            expert_down.push_back(vxg_test::seeded_weight(t, kWidth, kHidden, 42 + 3 * e));
        }
    }
    CallerWeight proj, gate_up, down, ple_gate, ple_proj, router;
    std::vector<CallerWeight> gate, up, expert_down;
    std::vector<float> norm, routing;
};

FusedLayer& fused_layer(int which) {
    static FusedLayer f32(GGML_TYPE_F32), f16(GGML_TYPE_F16), q8(GGML_TYPE_Q8_0);
    return which == 0 ? f32 : which == 1 ? f16 : q8;
}

// A weight argument as the entries take it, bent as Bender::weight bends it.
struct WeightArg {
    const void* data;
    int type;
    int64_t ne0, ne1;
    uint64_t bytes;
};
WeightArg weight(Bender& b, const CallerWeight& w) {
    WeightArg a{w.data(), int(w.type), w.k, w.n, w.size()};
    b.weight(a.data, a.type, a.ne0, a.ne1, a.bytes);
    return a;
}

// Per-expert weights of one kind: one shape and byte count for all, bent as the first
// expert's; the pointers one by one now and then null, every one the first's memory once
// that is made anew (the call's one count then sizes them all).
struct ExpertArg {
    std::vector<void*> data;
    WeightArg shape;
};
ExpertArg experts(Bender& b, const std::vector<CallerWeight>& w) {
    ExpertArg a{{}, weight(b, w[0])};
    const bool remade = a.shape.data != w[0].data();
    for (const CallerWeight& e : w)
        a.data.push_back(b.pointer(const_cast<void*>(remade || !a.shape.data ? a.shape.data : e.data())));
    return a;
}

// A norm weight of count floats: the count bent, the array as long as it says.
const float* norm(Bender& b, const std::vector<float>& v, int& count) {
    count = b.value(count);
    return b.resized(v.data(), int64_t(v.size()), vxg_fuzz::count(count));
}

// The fused-block and caller-chosen expert entries over one layer's valid call.
void fused(FuzzedDataProvider& in) {
    Bender b(in);
    const FusedLayer& l = fused_layer(in.ConsumeIntegralInRange<int>(0, 2));
    PaddedView input(kRows, kIn, 2, 11), residual(kRows, kHidden, 3, 12), out(kRows, kHidden, 3, 13),
        ple(kRows, kPle, 1, 14), normed(kRows, kHidden, 2, 15), logits(kRows, kRouter, 2, 16);
    auto view = [&](PaddedView& v) {
        VXGgmlTensorView2DDesc d = v.desc;
        b.view(d);
        return d;
    };
    float eps = b.value(1e-5f);
    int64_t half = b.value(int64_t(kHalf));
    int count = kHidden;
    switch (in.ConsumeIntegralInRange<int>(0, 10)) {
        case 0: {
            const VXGgmlTensorView2DDesc o = view(out), x = view(input);
            count = kIn;
            const float* g = norm(b, l.norm, count);
            const WeightArg w = weight(b, l.proj);
            vxg_fuzz::tell("FusedRmsNormMatMulQuantF32",
                           VXGgml_FusedRmsNormMatMulQuantF32(&o, &x, g, count, w.data, w.type, w.ne0, w.ne1, eps, w.bytes));
            break;
        }
        case 1: {
            const VXGgmlTensorView2DDesc r = view(residual), x = view(input);
            const WeightArg w = weight(b, l.proj);
            vxg_fuzz::tell("FusedMatMulQuantAddF32", VXGgml_FusedMatMulQuantAddF32(&r, &x, w.data, w.type, w.ne0, w.ne1,
                                                                                  w.bytes, b.value(1), nullptr));
            break;
        }
        case 2:
        case 3: {
            // The FFN's input and residual share one width.
            const VXGgmlTensorView2DDesc r = view(in.ConsumeBool() ? residual : out), x = view(input);
            const float* g = norm(b, l.norm, count);
            const WeightArg gu = weight(b, l.gate_up), dn = weight(b, l.down);
            if (in.ConsumeBool()) {
                vxg_fuzz::tell("FusedFFNSwiGLUQuantF32",
                               VXGgml_FusedFFNSwiGLUQuantF32(&r, &x, g, count, gu.data, gu.type, gu.ne0, gu.ne1, eps,
                                                             gu.bytes, dn.data, dn.type, dn.ne0, dn.ne1, dn.bytes, half,
                                                             b.value(1), nullptr));
            } else {
                vxg_fuzz::tell("FusedFFNActProjectQuantF32",
                               VXGgml_FusedFFNActProjectQuantF32(&r, &x, g, count, gu.data, gu.type, gu.ne0, gu.ne1, eps,
                                                                 gu.bytes, dn.data, dn.type, dn.ne0, dn.ne1, dn.bytes,
                                                                 half, b.value(in.ConsumeIntegralInRange<int>(1, 2))));
            }
            break;
        }
        case 4: {
            const VXGgmlTensorView2DDesc r = view(residual), x = view(input);
            const float* g = norm(b, l.norm, count);
            vxg_fuzz::tell("FusedRmsNormResidualAddF32", VXGgml_FusedRmsNormResidualAddF32(&r, &x, g, count, eps));
            break;
        }
        case 5: {
            const VXGgmlTensorView2DDesc r = view(residual), p = view(ple);
            const WeightArg gt = weight(b, l.ple_gate), pj = weight(b, l.ple_proj);
            const float* g = norm(b, l.norm, count);
            vxg_fuzz::tell("FusedPleBlockQuantF32",
                           VXGgml_FusedPleBlockQuantF32(&r, &p, gt.data, gt.type, gt.ne0, gt.ne1, gt.bytes, pj.data,
                                                        pj.type, pj.ne0, pj.ne1, pj.bytes, g, count, eps));
            break;
        }
        case 6: {
            const VXGgmlTensorView2DDesc r = view(residual), x = view(input);
            const WeightArg o = weight(b, l.proj), gu = weight(b, l.gate_up), dn = weight(b, l.down);
            const float* g = norm(b, l.norm, count);
            vxg_fuzz::tell("FusedOutProjFFNQuantF32",
                           VXGgml_FusedOutProjFFNQuantF32(&r, &x, o.data, o.type, o.ne0, o.ne1, o.bytes, g, eps, count,
                                                          gu.data, gu.type, gu.ne0, gu.ne1, gu.bytes, dn.data, dn.type,
                                                          dn.ne0, dn.ne1, dn.bytes, half));
            break;
        }
        case 7: {
            const VXGgmlTensorView2DDesc r = view(residual), x = view(input), n = view(normed), o = view(logits);
            const WeightArg pj = weight(b, l.proj), rt = weight(b, l.router);
            const float* g = norm(b, l.norm, count);
            vxg_fuzz::tell("FusedOutProjNormRouterQuantF32",
                           VXGgml_FusedOutProjNormRouterQuantF32(&r, &x, pj.data, pj.type, pj.ne0, pj.ne1, pj.bytes, g,
                                                                 eps, count, &n, rt.data, rt.type, rt.ne0, rt.ne1,
                                                                 rt.bytes, &o));
            break;
        }
        default: {
            // Experts: the count never above the arrays', their weights [count] as long as it says.
            const VXGgmlTensorView2DDesc o = view(out), x = view(input);
            const int n = std::min(b.value(kExperts), kExperts);
            const float* w = b.resized(l.routing.data(), kExperts, vxg_fuzz::count(n));
            ExpertArg g = experts(b, l.gate), u = experts(b, l.up), d = experts(b, l.expert_down);
            void** gp = b.pointer(g.data.data());
            void** upp = b.pointer(u.data.data());
            void** dp = b.pointer(d.data.data());
            const WeightArg &gs = g.shape, &us = u.shape, &ds = d.shape;
            const int pick = in.ConsumeIntegralInRange<int>(0, 2);
            if (pick == 2) {
                // Input and residual share one width, so these experts fit both; one shared
                // expert as the first's weights.
                const VXGgmlTensorView2DDesc r = view(residual);
                const WeightArg sg = weight(b, l.gate[0]), su = weight(b, l.up[0]), sd = weight(b, l.expert_down[0]);
                vxg_fuzz::tell("MoEExpertsSwiGLUResidualF32",
                               VXGgml_MoEExpertsSwiGLUResidualF32(
                                   &r, &x, n, gp, upp, dp, gs.type, gs.ne0, gs.ne1, gs.bytes, us.type, us.ne0, us.ne1,
                                   us.bytes, ds.type, ds.ne0, ds.ne1, ds.bytes, w, b.value(1), sg.data, su.data,
                                   sd.data, sg.type, sg.ne0, sg.ne1, sg.bytes, su.type, su.ne0, su.ne1, su.bytes,
                                   sd.type, sd.ne0, sd.ne1, sd.bytes, b.value(0.75f)));
            } else if (pick == 1) {
                vxg_fuzz::tell("MoEExpertsForwardF32",
                               VXGgml_MoEExpertsForwardF32(&o, &x, n, upp, dp, us.type, us.ne0, us.ne1, us.bytes, ds.type,
                                                           ds.ne0, ds.ne1, ds.bytes, w));
            } else {
                vxg_fuzz::tell("MoEExpertsSwiGLUForwardF32",
                               VXGgml_MoEExpertsSwiGLUForwardF32(&o, &x, n, gp, upp, dp, gs.type, gs.ne0, gs.ne1,
                                                                 gs.bytes, us.type, us.ne0, us.ne1, us.bytes, ds.type,
                                                                 ds.ne0, ds.ne1, ds.bytes, w));
            }
        }
    }
    VXGgml_ReleaseFusedFfnTpGraphs();
    VXGgml_ReleaseFusedMatmulAddTpGraphs();
    VXGgml_ClearHostBufferCache();
}

// Two valid paged-attention calls: three sequences (one without query rows) over a cache
// of blocks of 4, and two sequences at given positions under a window.
const vxg_test::PagedAttentionCase& paged_case(bool positions) {
    static const vxg_test::PagedAttentionCase plain(4, 2, 8, 4, 0, {{2, 8, vxg_test::kPagedNoPosition},
                                                                    {1, 5, vxg_test::kPagedNoPosition},
                                                                    {0, 3, vxg_test::kPagedNoPosition}},
                                                    90);
    static const vxg_test::PagedAttentionCase placed(2, 2, 8, 4, 3, {{1, 6, 5}, {3, 9, 6}}, 95);
    return positions ? placed : plain;
}

// The largest of n entries of v (0 for none).
int64_t largest(const int32_t* v, int64_t n) {
    int64_t m = 0;
    for (int64_t i = 0; v && i < n; ++i) m = std::max<int64_t>(m, v[i]);
    return m;
}

// A paged-attention call bent a field at a time: the query and output as many rows as the
// bent row starts name, the caches as many blocks as the bent count, the block tables as
// long as the bent offsets and key counts reach.
void paged(FuzzedDataProvider& in) {
    Bender b(in);
    const vxg_test::PagedAttentionCase& c = paged_case(in.ConsumeBool());
    const int entry = in.ConsumeIntegralInRange<int>(0, 3);
    const int had_seqs = int(c.seqs.size());
    const int n = std::min(b.value(had_seqs), had_seqs);
    int blocks = c.num_blocks, heads = c.heads, kv_heads = c.kv_heads, hd = c.hd, bs = c.block_size;
    int window = c.window;
    float scale = 0.3f;
    for (int* f : {&blocks, &heads, &kv_heads, &hd, &bs, &window}) *f = b.value(*f);
    scale = b.value(scale);
    const int32_t* qsl = b.array(c.qsl.data(), c.qsl.size());
    const int32_t* lens = b.array(c.lens.data(), c.lens.size());
    const int32_t* offsets = b.array(c.offsets.data(), c.offsets.size());
    const int32_t* tables = b.array(c.tables.data(), c.tables.size());
    const int32_t* pos = c.with_positions ? b.array(c.pos.data(), c.pos.size()) : nullptr;
    const int64_t seqs = std::max(n, 0);
    const int64_t rows = largest(qsl, seqs + 1), keys = largest(lens, seqs);
    // The library gathers each sequence's keys into a host buffer of the longest one: past
    // what a run affords that is an allocation that only fails, of a call it computes.
    const int64_t gather = vxg_fuzz::product(keys, kv_heads, hd, 4);
    if (gather > vxg_fuzz::kAllocationLimit && gather != vxg_fuzz::kBeyond) return;
    // Query heads or rows past a tiny model's: it attends every one of them on the caller's
    // memory.
    if (heads > vxg_fuzz::kTinyPositions || vxg_fuzz::computed_past_tiny(rows, vxg_fuzz::product(heads, hd, 4))) return;
    int64_t table_end = 0;
    for (int64_t i = 0; lens && offsets && i < seqs; ++i) {
        const int64_t blocks_of = bs > 0 && lens[i] > 0 ? (int64_t(lens[i]) + bs - 1) / bs : 0;
        table_end = std::max(table_end, vxg_fuzz::sum(std::max<int64_t>(offsets[i], 0), blocks_of));
    }
    vxg_fuzz::Memory& mem = b.memory();
    const int64_t q_floats = vxg_fuzz::product(rows, heads, hd);
    const float* q = b.resized(c.q.data(), int64_t(c.q.size()), q_floats);
    float* out = b.resized(c.out.data(), int64_t(c.out.size()), q_floats);
    const int64_t cache = vxg_fuzz::product(blocks, bs, kv_heads, hd);
    // Caches past what a run can map, within 64 bits: the library reads whichever blocks the
    // tables name, and those past the mapping are not the fuzzer's to give.
    const int64_t cache_bytes = vxg_fuzz::product(cache, 4);
    if (cache_bytes > vxg_fuzz::kMappable && cache_bytes != vxg_fuzz::kBeyond) return;
    const float* kc = b.resized(c.kc.data(), int64_t(c.kc.size()), cache);
    const float* vc = b.resized(c.vc.data(), int64_t(c.vc.size()), cache);
    if (tables) tables = static_cast<const int32_t*>(mem.copy(tables, int64_t(c.tables.size()) * 4,
                                                              vxg_fuzz::product(std::max<int64_t>(table_end, 1), 4)));
    if (pos) pos = static_cast<const int32_t*>(mem.copy(pos, int64_t(c.pos.size()) * 4, vxg_fuzz::product(rows, 4)));
    const float* sinks = b.resized(c.sinks.data(), int64_t(c.sinks.size()), vxg_fuzz::count(heads));
    switch (entry) {
        case 0:
            vxg_fuzz::tell("PagedAttentionForward",
                           VXGgml_PagedAttentionForward(q, kc, vc, out, qsl, lens, pos, tables, scale, offsets, n, blocks,
                                                        heads, kv_heads, hd, bs, window));
            break;
        case 1:
            vxg_fuzz::tell("PagedAttentionForwardWithSinks",
                           VXGgml_PagedAttentionForwardWithSinks(q, kc, vc, out, qsl, lens, pos, tables, scale, offsets,
                                                                 n, blocks, heads, kv_heads, hd, bs, window, sinks));
            break;
        case 2:
            vxg_fuzz::tell("PagedAttentionForwardDevice",
                           VXGgml_PagedAttentionForwardDevice(q, kc, vc, out, qsl, lens, pos, tables, scale, offsets, n,
                                                              blocks, heads, kv_heads, hd, bs, window));
            break;
        default:
            vxg_fuzz::tell("PagedAttentionForwardDeviceWithSinks",
                           VXGgml_PagedAttentionForwardDeviceWithSinks(q, kc, vc, out, qsl, lens, pos, tables, scale,
                                                                       offsets, n, blocks, heads, kv_heads, hd, bs,
                                                                       window, sinks));
    }
    // Rows of the device entries may still be in flight.
    VXGgml_HostReadBarrier();
    VXGgml_ClearHostBufferCache();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return vxg_fuzz::start_backend(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Records r(in);
    switch (in.ConsumeIntegralInRange<int>(0, 11)) {
        case 10:
            fused(in);
            return 0;
        case 11:
            paged(in);
            return 0;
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
