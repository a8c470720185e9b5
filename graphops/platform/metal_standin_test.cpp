// The Linux stand-in for the Metal backend: identity, buffers, compute, deferred
// downloads, events, refusals and creation failure.
#include "platform/metal_backend.h"
#include "platform/metal_standin_test_util.h"

#include "ggml-backend-impl.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#if defined(__linux__)

namespace {

using namespace vxg_standin_test;
using vxg::platform::backend_is_metal;
using vxg::platform::metal_backend_init;

BackendPtr standin() {
    BackendPtr b(metal_backend_init());
    EXPECT_NE(b, nullptr);
    return b;
}

// Inputs in a stand-in buffer, written synchronously.
struct Inputs {
    // Members are destroyed in reverse order, so the buffer goes first, while the headers that
    // point into it still exist.
    CtxPtr ctx = header_ctx();
    BufferPtr buf;
    // Only tensors already created in ctx get memory, so this comes after the last ggml_new_tensor
    // call. On failure buf stays empty.
    void alloc(ggml_backend_t backend) { buf.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend)); }
};

TEST(MetalStandin, DeviceLooksLikeMetal) {
    BackendPtr b = standin();
    ASSERT_TRUE(b);
    EXPECT_TRUE(backend_is_metal(b.get()));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "MTL0" gives 0, a name with MTL further in gives npos.
    EXPECT_EQ(std::string(ggml_backend_name(b.get())).rfind("MTL", 0), 0u);

    ggml_backend_dev_t dev = ggml_backend_get_device(b.get());
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(ggml_backend_dev_type(dev), GGML_BACKEND_DEVICE_TYPE_GPU);
    EXPECT_STREQ(ggml_backend_dev_name(dev), "MTL0");
    EXPECT_STREQ(ggml_backend_reg_name(ggml_backend_dev_backend_reg(dev)), "MTL");

    ggml_backend_dev_props props = {};
    ggml_backend_dev_get_props(dev, &props);
    EXPECT_STREQ(props.name, "MTL0");
    ASSERT_NE(props.description, nullptr);
    EXPECT_GT(std::strlen(props.description), 0u);
    EXPECT_TRUE(props.caps.async);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_TRUE(props.caps.events);
    EXPECT_GT(props.memory_total, 0u);
    EXPECT_LE(props.memory_free, props.memory_total);
    // A null type here agrees with the host_buffer capability being false: a caller that wants
    // pinned host memory has to fall back to another type.
    EXPECT_EQ(ggml_backend_dev_host_buffer_type(dev), nullptr);
}

TEST(MetalStandin, OtherBackendsAreNotMetal) {
    BackendPtr cpu(ggml_backend_cpu_init());
    EXPECT_FALSE(backend_is_metal(cpu.get()));
    // Null is a legal argument and answers false, so a caller need not test the pointer first.
    EXPECT_FALSE(backend_is_metal(nullptr));
}

TEST(MetalStandin, BufferTypeIsDeviceMemory) {
    BackendPtr b = standin();
    ASSERT_TRUE(b);
    ggml_backend_dev_t dev = ggml_backend_get_device(b.get());
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(b.get());
    // Buffer types are compared by pointer, so the backend and its device must hand out the same
    // object, not two equal ones.
    EXPECT_EQ(buft, ggml_backend_dev_buffer_type(dev));
    EXPECT_FALSE(ggml_backend_buft_is_host(buft));
    // The same 32 bytes are checked on a real tensor address in BufferOperationsRoundTrip.
    EXPECT_EQ(ggml_backend_buft_get_alignment(buft), 32u);
    EXPECT_GE(ggml_backend_buft_get_max_size(buft), size_t(1) << 30);
    EXPECT_EQ(ggml_backend_buft_get_device(buft), dev);
    EXPECT_TRUE(ggml_backend_dev_supports_buft(dev, buft));
    // Host tensors are copied in by the scheduler, as for Metal.
    EXPECT_FALSE(ggml_backend_dev_supports_buft(dev, ggml_backend_cpu_buffer_type()));
    // The null operation is deliberate: the answer must be false without looking at the node.
    EXPECT_FALSE(ggml_backend_dev_offload_op(dev, nullptr));
}

TEST(MetalStandin, BufferOperationsRoundTrip) {
    BackendPtr b = standin();
    ASSERT_TRUE(b);
    Inputs in;
    ggml_tensor* x = ggml_new_tensor_1d(in.ctx.get(), GGML_TYPE_F32, 64);
    ggml_tensor* y = ggml_new_tensor_1d(in.ctx.get(), GGML_TYPE_F32, 64);
    in.alloc(b.get());
    ASSERT_TRUE(in.buf);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(x->data) % 32, 0u);

    const std::vector<float> v = random_floats(64, 1);
    ggml_backend_tensor_set(x, v.data(), 0, ggml_nbytes(x));
    EXPECT_TRUE(same_bits(read_floats(x), v));

    // Both tensors have the same type and extents, which ggml requires of a copy.
    ggml_backend_tensor_copy(x, y);  // device-to-device copy inside the buffer
    EXPECT_TRUE(same_bits(read_floats(y), v));

    // Offset and size are in bytes: 16 and 32 here, which is floats 4 to 11, the range zeroed in
    // expect below.
    ggml_backend_tensor_memset(y, 0, 4 * sizeof(float), 8 * sizeof(float));
    std::vector<float> expect = v;
    for (int i = 4; i < 12; ++i) expect[i] = 0.0f;
    EXPECT_TRUE(same_bits(read_floats(y), expect));

    // Clearing acts on the whole buffer. x is read back because the memset above touched only y,
    // so zeros in x can come only from this call.
    ggml_backend_buffer_clear(in.buf.get(), 0);
    EXPECT_TRUE(same_bits(read_floats(x), std::vector<float>(64, 0.0f)));
}

// mul_mat + add + soft_max, built identically for any backend.
struct SmallGraph {
    // Inputs and graph nodes have separate contexts. The inputs sit in in_buf, so the graph
    // allocator finds them already placed and does not reuse their memory; that is what lets a
    // test compute the same graph twice or change bias between runs.
    CtxPtr in_ctx = header_ctx();
    CtxPtr g_ctx = header_ctx();
    BufferPtr in_buf;
    GallocrPtr galloc;
    ggml_tensor *w, *x, *bias, *out;
    ggml_cgraph* gf;

    explicit SmallGraph(ggml_backend_t backend) {
        // ggml lists the innermost extent first: w is 16 rows of 32 floats and x is 8 rows of 32.
        // The shared 32 is what mul_mat sums over.
        w = ggml_new_tensor_2d(in_ctx.get(), GGML_TYPE_F32, 32, 16);
        x = ggml_new_tensor_2d(in_ctx.get(), GGML_TYPE_F32, 32, 8);
        bias = ggml_new_tensor_1d(in_ctx.get(), GGML_TYPE_F32, 16);
        in_buf.reset(ggml_backend_alloc_ctx_tensors(in_ctx.get(), backend));
        // The temporary vector lives until the end of the statement, which is enough because this
        // write is synchronous. The fixed seeds 11, 12 and 13 give each SmallGraph the same
        // inputs, whatever its backend.
        ggml_backend_tensor_set(w, random_floats(32 * 16, 11).data(), 0, ggml_nbytes(w));
        ggml_backend_tensor_set(x, random_floats(32 * 8, 12).data(), 0, ggml_nbytes(x));
        ggml_backend_tensor_set(bias, random_floats(16, 13).data(), 0, ggml_nbytes(bias));

        ggml_tensor* mm = ggml_mul_mat(g_ctx.get(), w, x);  // [16, 8]
        // bias has 16 values and is broadcast over the 8 columns of mm; the soft-max then runs
        // over each group of 16.
        out = ggml_soft_max(g_ctx.get(), ggml_add(g_ctx.get(), mm, bias));
        // Marked as output so that the allocator keeps its memory for reading after the run.
        ggml_set_output(out);
        gf = ggml_new_graph(g_ctx.get());
        ggml_build_forward_expand(gf, out);
        // The allocator owns the memory of the computed nodes, so out can be read only while this
        // object lives.
        galloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
        // A fatal assertion cannot be used in a constructor, as it returns from the function. A
        // failure is recorded here and construction goes on.
        EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc.get(), gf));
    }
};

TEST(MetalStandin, GraphMatchesCpuBitwise) {
    BackendPtr b = standin();
    BackendPtr cpu(ggml_backend_cpu_init());
    ASSERT_TRUE(b && cpu);
    SmallGraph on_standin(b.get());
    SmallGraph on_cpu(cpu.get());
    ASSERT_EQ(ggml_backend_graph_compute(b.get(), on_standin.gf), GGML_STATUS_SUCCESS);
    ASSERT_EQ(ggml_backend_graph_compute(cpu.get(), on_cpu.gf), GGML_STATUS_SUCCESS);
    const std::vector<float> got = read_floats(on_standin.out);
    EXPECT_TRUE(same_bits(got, read_floats(on_cpu.out)));  // the same graph and shapes on the same kernels

    // And against a plain loop in double: F32 products over K = 32 and a soft-max over 16,
    // ~50 * 6e-8 of probabilities at most 1.
    const std::vector<float> w = read_floats(on_standin.w), x = read_floats(on_standin.x),
                             bias = read_floats(on_standin.bias);
    for (int col = 0; col < 8; ++col) {
        // mx starts below any logit these inputs can give, so the first row replaces it.
        double logits[16], mx = -1e300, sum = 0;
        for (int r = 0; r < 16; ++r) {
            double acc = bias[r];
            // Row r of w starts at r * 32 and column col of x at col * 32; for r = 2, col = 1, k =
            // 5 the factors are w[69] and x[37].
            for (int k = 0; k < 32; ++k) acc += double(w[r * 32 + k]) * x[col * 32 + k];
            logits[r] = acc;
            mx = std::max(mx, acc);
        }
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum
        // is at least 1. The assignment inside the sum also leaves the exponentials in logits for
        // the division below.
        for (double& l : logits) sum += (l = std::exp(l - mx));
        for (int r = 0; r < 16; ++r) EXPECT_NEAR(got[col * 16 + r], logits[r] / sum, 1e-5) << col << "," << r;
    }
}

// A download is performed only at a barrier: until then the host memory is untouched.
struct AsyncCase {
    const char* name;
    size_t n_copies;  // 1: plain get; more: the 2-D variant
};

// Carries no state of its own; it only gives the test below its AsyncCase.
class MetalStandinAsync : public ::testing::TestWithParam<AsyncCase> {};

TEST_P(MetalStandinAsync, DownloadWaitsForSynchronize) {
    const AsyncCase c = GetParam();
    BackendPtr b = standin();
    ASSERT_TRUE(b);
    Inputs in;
    ggml_tensor* t = ggml_new_tensor_2d(in.ctx.get(), GGML_TYPE_F32, 8, 4);
    in.alloc(b.get());
    const std::vector<float> v = random_floats(32, 3);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));

    // Rows 0..n_copies-1, first 6 floats each, packed with a stride of 7 floats.
    std::vector<float> host(7 * 4, -7.0f);
    if (c.n_copies == 1) {
        // Copies 24 bytes from the start of row 0. The destination is a raw pointer, so host must
        // not be resized or destroyed before the barrier.
        ggml_backend_tensor_get_async(b.get(), t, host.data(), 0, 6 * sizeof(float));
    } else {
        // The source advances by nb[1], 32 bytes for a row of 8 floats, and the destination by 28
        // bytes. Row 2 therefore comes from float 16 of the tensor and lands at host[14].
        ggml_backend_tensor_get_2d_async(b.get(), t, host.data(), 0, 6 * sizeof(float), c.n_copies, t->nb[1],
                                         7 * sizeof(float));
    }
    EXPECT_TRUE(same_bits(host, std::vector<float>(28, -7.0f))) << "download landed before the barrier";
    ggml_backend_synchronize(b.get());
    for (size_t r = 0; r < 4; ++r) {
        for (size_t i = 0; i < 7; ++i) {
            // With three copies, r = 2 and i = 5 expects v[21] in host[19]. The seventh float of
            // each row and the rows past n_copies must keep -7, a value random_floats cannot
            // produce in its range of -1 to 1, so a stray write shows.
            const float want = (r < c.n_copies && i < 6) ? v[r * 8 + i] : -7.0f;
            EXPECT_EQ(host[r * 7 + i], want) << r << "," << i;
        }
    }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Variants, MetalStandinAsync,
                         ::testing::Values(AsyncCase{"plain", 1}, AsyncCase{"rows2d", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MetalStandin, QueuedDownloadPrecedesLaterCommands) {
    BackendPtr b = standin();
    ASSERT_TRUE(b);
    SmallGraph g(b.get());
    ASSERT_EQ(ggml_backend_graph_compute(b.get(), g.gf), GGML_STATUS_SUCCESS);
    const std::vector<float> first = read_floats(g.out);

    // Change an input, then: download the old result, recompute over it, upload over the
    // bias, and only then synchronise. The download must see the first result.
    std::vector<float> bias2 = random_floats(16, 99, 2.0f, 3.0f);
    // Written before any download is queued, so bias_seen below is expected to hold bias2 and not
    // the original bias.
    ggml_backend_tensor_set(g.bias, bias2.data(), 0, ggml_nbytes(g.bias));
    std::vector<float> got(first.size(), 0.0f);
    std::vector<float> bias_seen(16, 0.0f);
    ggml_backend_tensor_get_async(b.get(), g.out, got.data(), 0, ggml_nbytes(g.out));
    ggml_backend_tensor_get_async(b.get(), g.bias, bias_seen.data(), 0, ggml_nbytes(g.bias));
    // Writes g.out again. got can equal first only if the pending download was carried out before
    // this compute.
    ASSERT_EQ(ggml_backend_graph_compute(b.get(), g.gf), GGML_STATUS_SUCCESS);
    const std::vector<float> zeros(16, 0.0f);
    // zeros is a named vector and not a temporary because the source of an asynchronous upload has
    // to stay alive until the synchronise.
    ggml_backend_tensor_set_async(b.get(), g.bias, zeros.data(), 0, ggml_nbytes(g.bias));
    ggml_backend_synchronize(b.get());

    EXPECT_TRUE(same_bits(got, first));
    EXPECT_TRUE(same_bits(bias_seen, bias2));
    // Proves that the second compute really changed the output; had it given the same bits, the
    // check on got would show nothing about order.
    EXPECT_FALSE(same_bits(read_floats(g.out), first));
    EXPECT_TRUE(same_bits(read_floats(g.bias), zeros));
}

TEST(MetalStandin, EventsMarkQueuePositions) {
    BackendPtr b = standin();
    // A second instance with its own queue, needed only as the waiting side of the event further
    // down.
    BackendPtr other = standin();
    ASSERT_TRUE(b && other);
    ggml_backend_dev_t dev = ggml_backend_get_device(b.get());
    Inputs in;
    ggml_tensor* t = ggml_new_tensor_1d(in.ctx.get(), GGML_TYPE_F32, 16);
    in.alloc(b.get());
    const std::vector<float> v = random_floats(16, 5);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));

    ggml_backend_event_t ev = ggml_backend_event_new(dev);
    ASSERT_NE(ev, nullptr);
    std::vector<float> before(16, 0.0f), after(16, 0.0f);
    ggml_backend_tensor_get_async(b.get(), t, before.data(), 0, ggml_nbytes(t));
    // The mark falls between the two downloads: before is queued ahead of it and after behind it.
    ggml_backend_event_record(ev, b.get());
    ggml_backend_tensor_get_async(b.get(), t, after.data(), 0, ggml_nbytes(t));
    EXPECT_TRUE(same_bits(before, std::vector<float>(16, 0.0f)));

    ggml_backend_event_synchronize(ev);  // completes what was queued before the record only
    EXPECT_TRUE(same_bits(before, v));
    EXPECT_TRUE(same_bits(after, std::vector<float>(16, 0.0f)));

    // Recording again moves the same event past the second download, so the wait below now covers
    // after as well.
    ggml_backend_event_record(ev, b.get());
    ggml_backend_event_wait(other.get(), ev);  // another stream waiting also completes it
    EXPECT_TRUE(same_bits(after, v));
    ggml_backend_event_free(ev);
}

TEST(MetalStandin, HostPointerWrapIsZeroCopy) {
    BackendPtr b = standin();
    ASSERT_TRUE(b);
    ggml_backend_dev_t dev = ggml_backend_get_device(b.get());
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* raw = nullptr;
    // posix_memalign memory is released with free, which the deleter below does. mem is declared
    // outside the loop, so the pages outlive each buffer that wraps them.
    ASSERT_EQ(posix_memalign(&raw, page, 2 * page), 0);
    std::unique_ptr<void, decltype(&std::free)> mem(raw, &std::free);
    float* host = static_cast<float*>(raw);
    for (int i = 0; i < 64; ++i) host[i] = float(i) * 0.25f;

    // Metal maps the enclosing pages, so an address inside a page is accepted too.
    for (size_t shift : {size_t(0), size_t(32)}) {
        // shift counts bytes while host counts floats: 32 bytes move base by 8 floats. The second
        // pass covers host[8] to host[39], inside the 64 values set above and clear of host[3],
        // which the first pass overwrites.
        float* base = host + shift / sizeof(float);
        BufferPtr buf(ggml_backend_dev_buffer_from_host_ptr(dev, base, 32 * sizeof(float), 32 * sizeof(float)));
        ASSERT_TRUE(buf) << shift;
        EXPECT_EQ(ggml_backend_buffer_get_base(buf.get()), base);
        EXPECT_FALSE(ggml_backend_buffer_is_host(buf.get()));
        EXPECT_TRUE(ggml_backend_dev_supports_buft(dev, ggml_backend_buffer_get_type(buf.get())));

        CtxPtr ctx = header_ctx();
        ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 32);
        // Places the tensor at the start of the wrapped memory without copying, so t and base name
        // the same bytes.
        ASSERT_EQ(ggml_backend_tensor_alloc(buf.get(), t, base), GGML_STATUS_SUCCESS);
        std::vector<float> want(base, base + 32);
        EXPECT_TRUE(same_bits(read_floats(t), want));
        base[3] = 1234.5f;  // the caller's later writes are what the device reads
        EXPECT_EQ(read_floats(t)[3], 1234.5f);
    }
    // A null pointer gives a null buffer, not an abort.
    EXPECT_EQ(ggml_backend_dev_buffer_from_host_ptr(dev, nullptr, 64, 64), nullptr);
}

// A foreign, non-host buffer the stand-in cannot read.
ggml_backend_buffer_type g_foreign_buft = {};
// Neither object has any callbacks, so they serve only to be inspected: no allocation, read or
// free may go through them. A buffer type without an is_host callback counts as not host.
ggml_backend_buffer g_foreign_buf = {{}, &g_foreign_buft, nullptr, 0, GGML_BACKEND_BUFFER_USAGE_ANY};

// refused_by_default is the answer before any override, and also the one that a reset must bring
// back.
struct RefusalCase {
    const char* name;
    ggml_op op;
    bool refused_by_default;
};

class MetalStandinRefusal : public ::testing::TestWithParam<RefusalCase> {
protected:
    // Runs even when a fatal assertion ends the test early, so an override cannot leak into later
    // tests.
    void TearDown() override { vxg::platform::metal_standin_reset_refusals(); }
};

// Built as a valid add first, so type, extents and sources are in order whatever op is put in. The
// node is for supports_op only and must not be computed. Its tensors have no buffer, which keeps
// the buffer check out of the result.
ggml_tensor* node_with_op(ggml_context* ctx, ggml_op op) {
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_tensor* n = ggml_add(ctx, a, a);
    n->op = op;  // only the operation kind is under test
    return n;
}

TEST_P(MetalStandinRefusal, TableDrivesSupportsOp) {
    const RefusalCase c = GetParam();
    // The temporary backend is freed at the end of this statement; the test then relies on the
    // device outliving the instance it came from.
    ggml_backend_dev_t dev = ggml_backend_get_device(standin().get());
    CtxPtr ctx = header_ctx();
    ggml_tensor* n = node_with_op(ctx.get(), c.op);
    EXPECT_EQ(ggml_backend_dev_supports_op(dev, n), !c.refused_by_default);
    // Sets the opposite of the default, so both directions are covered: custom goes from refused
    // to accepted, add from accepted to refused.
    vxg::platform::metal_standin_set_op_refused(c.op, !c.refused_by_default);
    EXPECT_EQ(ggml_backend_dev_supports_op(dev, n), c.refused_by_default);
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_EQ(ggml_backend_dev_supports_op(dev, n), !c.refused_by_default);
}

INSTANTIATE_TEST_SUITE_P(Ops, MetalStandinRefusal,
                         ::testing::Values(RefusalCase{"custom", GGML_OP_CUSTOM, true},
                                           RefusalCase{"map_custom1", GGML_OP_MAP_CUSTOM1, true},
                                           RefusalCase{"map_custom2", GGML_OP_MAP_CUSTOM2, true},
                                           RefusalCase{"map_custom3", GGML_OP_MAP_CUSTOM3, true},
                                           RefusalCase{"out_prod", GGML_OP_OUT_PROD, true},
                                           RefusalCase{"add", GGML_OP_ADD, false},
                                           RefusalCase{"mul", GGML_OP_MUL, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MetalStandin, CustomOpBuilderIsRefused) {
    ggml_backend_dev_t dev = ggml_backend_get_device(standin().get());
    CtxPtr ctx = header_ctx();
    ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
    ggml_tensor* args[] = {a};
    // Unlike node_with_op, this takes the library's own builder, so the node has the parameters of
    // a real custom operation. The empty callback is there to build it and is not run.
    ggml_tensor* c4 = ggml_custom_4d(ctx.get(), GGML_TYPE_F32, 8, 1, 1, 1, args, 1,
                                     [](ggml_tensor*, int, int, void*) {}, 1, nullptr);
    EXPECT_FALSE(ggml_backend_dev_supports_op(dev, c4));
}

TEST(MetalStandin, ForeignBufferIsRefused) {
    BackendPtr b = standin();
    ASSERT_TRUE(b);
    ggml_backend_dev_t dev = ggml_backend_get_device(b.get());
    CtxPtr ctx = header_ctx();
    ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
    ggml_tensor* n = ggml_add(ctx.get(), a, a);
    EXPECT_TRUE(ggml_backend_dev_supports_op(dev, n));  // unallocated
    BufferPtr host(ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 64));
    // The buffer is attached by hand, with no data address, since supports_op is the only call
    // made on the node. a is both sources of n, so one assignment changes both.
    a->buffer = host.get();
    EXPECT_TRUE(ggml_backend_dev_supports_op(dev, n));  // host memory is readable
    a->buffer = &g_foreign_buf;
    EXPECT_FALSE(ggml_backend_dev_supports_op(dev, n));
    // a only borrows these buffers; the pointer is dropped before host is released at the end of
    // the scope.
    a->buffer = nullptr;
}

TEST(MetalStandin, FailNextInitFailsOnce) {
    vxg::platform::metal_standin_fail_next_init(true);
    EXPECT_EQ(metal_backend_init(), nullptr);
    // The failure above used up the request, so this second creation succeeds without a reset.
    BackendPtr b(metal_backend_init());
    EXPECT_NE(b, nullptr);
    vxg::platform::metal_standin_fail_next_init(true);
    // Withdraws a request that no creation has consumed yet.
    vxg::platform::metal_standin_fail_next_init(false);
    BackendPtr c(metal_backend_init());
    EXPECT_NE(c, nullptr);
}

TEST(MetalStandin, InstancesComputeConcurrently) {
    // One instance per thread, as the library keeps one per rank.
    constexpr int kThreads = 4;
    // Sized before the threads start and not resized after, so each thread writes its own element
    // without a lock.
    std::vector<std::vector<float>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop variable changes while the threads run; results
        // is shared by reference and outlives them through the joins below.
        threads.emplace_back([i, &results] {
            BackendPtr b(metal_backend_init());
            // An early return leaves the element empty, and same_bits then fails on the size, so
            // the error still surfaces in the main thread.
            if (!b) return;
            vxg::platform::metal_standin_set_n_threads(b.get(), 2);
            for (int rep = 0; rep < 5; ++rep) {
                // A new graph and allocator each time, so buffers are created and freed while the
                // other threads compute. Only the last repetition's output is kept for the
                // comparison.
                SmallGraph g(b.get());
                if (ggml_backend_graph_compute(b.get(), g.gf) != GGML_STATUS_SUCCESS) return;
                results[i] = read_floats(g.out);
            }
        });
    }
    // The results may be read only after the joins.
    for (auto& t : threads) t.join();
    BackendPtr cpu(ggml_backend_cpu_init());
    SmallGraph ref(cpu.get());
    ASSERT_EQ(ggml_backend_graph_compute(cpu.get(), ref.gf), GGML_STATUS_SUCCESS);
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(same_bits(results[i], read_floats(ref.out))) << i;
}

TEST(MetalStandin, ThreadCountThroughProcAddress) {
    BackendPtr b = standin();
    ASSERT_TRUE(b);
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(b.get()));
    // Looked up by name in the registry, as code that knows only the generic interface would do.
    // The cast must match the real signature, as the compiler cannot check it.
    auto set_threads =
        reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    ASSERT_NE(set_threads, nullptr);
    set_threads(b.get(), 1);
    SmallGraph g(b.get());
    ASSERT_EQ(ggml_backend_graph_compute(b.get(), g.gf), GGML_STATUS_SUCCESS);
    BackendPtr cpu(ggml_backend_cpu_init());
    SmallGraph ref(cpu.get());
    ASSERT_EQ(ggml_backend_graph_compute(cpu.get(), ref.gf), GGML_STATUS_SUCCESS);
    EXPECT_TRUE(same_bits(read_floats(g.out), read_floats(ref.out)));
}

}  // namespace

#endif  // __linux__
