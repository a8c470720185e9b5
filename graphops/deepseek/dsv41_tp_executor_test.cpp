/*
 * Writes small random expert layers to a temporary shard, loads them into an executor and runs the
 * node it builds inside a CPU graph. The output is checked against a plain double-precision loop
 * and against the same block as a single-backend ggml graph, both fed from the weights the shard
 * was written from. Other tests cover refused constructor arguments, layers and node inputs, the
 * graph cache per token count, and a failing rank. In the failure test the output becomes NaN and
 * the error text stays until begin_forward() clears it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek/tp_executor.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "platform/metal_backend.h"
#include "testing/fake_gpu_device.h"
#include "testing/h3_dit_model.h"
#include "testing/moe_reference.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace {

using vxg_dsv41_tp::executor;
using vxg_dsv41_tp::source;

ggml_backend_dev_t cpu_device() { return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU); }

// CPU ranks; under the Metal type rank 1 is the stand-in's device.
std::vector<ggml_backend_dev_t> rank_devices(int n) {
    // Under the Metal type index 1 is written directly, so n must be at least 2 there. Without a
    // registered Metal device that rank stays on the CPU.
    std::vector<ggml_backend_dev_t> d(static_cast<size_t>(n), cpu_device());
    if (vxg_test::backend_type() == 1) {
        ggml_backend_reg_t reg = vxg::platform::backend_registry_by_name("MTL");
        if (reg && ggml_backend_reg_dev_count(reg) > 0) d[1] = ggml_backend_reg_dev_get(reg, 0);
    }
    return d;
}

// Gives the message of the exception, or a fixed text when nothing is thrown, so one string
// comparison covers both refusal and success. Only types derived from std::exception are caught.
std::string expect_throw(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// An expert layer written to one shard: gate, up, down after a small header.
struct Layer {
    int n_embd = 64, n_ff = 128, n_expert = 4, type = GGML_TYPE_F32;
    std::vector<float> gate, up, down;  // as stored (dequantised for quantised types)
    // The encoded bytes as written to the shard. single_device uploads these, while reference
    // works on the decoded floats above.
    std::vector<uint8_t> gate_raw, up_raw, down_raw;
    source sg, su, sd;
    // Total shard size, from which LayerRefusals cuts one byte.
    uint64_t file_bytes = 0;
};

// n counts values, not bytes: 32 values of Q8_0 take 34 bytes. F32 is copied because its type
// traits carry no conversion function.
std::vector<float> dequantise(const std::vector<uint8_t>& b, int type, size_t n) {
    std::vector<float> out(n);
    if (type == GGML_TYPE_F32)
        std::memcpy(out.data(), b.data(), n * sizeof(float));
    else
        ggml_get_type_traits(ggml_type(type))->to_float(b.data(), out.data(), int64_t(n));
    return out;
}

// Lays out the shard as 40 header bytes, then gate, up and down. For quantised types both row
// lengths, n_embd for gate and up and n_ff for down, must be multiples of the block size.
Layer write_layer(const std::string& path, int type, unsigned seed, int n_embd = 64, int n_ff = 128, int n_expert = 4) {
    Layer l;
    l.n_embd = n_embd;
    l.n_ff = n_ff;
    l.n_expert = n_expert;
    l.type = type;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    auto make = [&](size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = u(rng);
        return v;
    };
    // All three tensors have the same number of values; down only swaps the row length and the row
    // count.
    const size_t ge = size_t(n_embd) * n_ff * n_expert;
    const auto g = vxg_test::encode_weights(make(ge), type, n_embd);
    const auto up = vxg_test::encode_weights(make(ge), type, n_embd);
    const auto dn = vxg_test::encode_weights(make(ge), type, n_ff);
    // Decoding the encoded bytes gives the reference the same rounding error the executor's
    // weights carry, so that error does not show up as a difference.
    l.gate = dequantise(g, type, ge);
    l.up = dequantise(up, type, ge);
    l.down = dequantise(dn, type, ge);
    l.gate_raw = g;
    l.up_raw = up;
    l.down_raw = dn;
    // The header makes even the first tensor's offset nonzero, so a loader that ignored offsets
    // would read wrong values.
    std::vector<uint8_t> file(40, 0xAB);
    auto put = [&](const std::vector<uint8_t>& b, source& s, int64_t ne0, int64_t ne1) {
        // The offset is the file size before the append. With F32 and sizes 16, 24 and 3 a tensor
        // takes 4608 bytes, so the offsets are 40, 4648 and 9256 and the file ends at 13864.
        s = {path, file.size(), type, {ne0, ne1, n_expert, 1}};
        file.insert(file.end(), b.begin(), b.end());
    };
    put(g, l.sg, n_embd, n_ff);
    put(up, l.su, n_embd, n_ff);
    put(dn, l.sd, n_ff, n_embd);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    l.file_bytes = file.size();
    return l;
}

// x holds T rows of n_embd values; ids and w hold T rows of n_used entries, paired by position.
struct Inputs {
    int T = 0, n_used = 0;
    std::vector<float> x, w;
    std::vector<int32_t> ids;
};

Inputs make_inputs(const Layer& l, int T, int n_used, unsigned seed) {
    Inputs in{T, n_used, {}, {}, {}};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    in.x.resize(size_t(T) * l.n_embd);
    for (float& v : in.x) v = u(rng);
    for (int t = 0; t < T; ++t) {
        // Taking the head of a shuffled list gives each token distinct experts, so n_used must not
        // exceed n_expert.
        std::vector<int32_t> perm(static_cast<size_t>(l.n_expert));
        for (int e = 0; e < l.n_expert; ++e) perm[size_t(e)] = e;
        std::shuffle(perm.begin(), perm.end(), rng);
        for (int j = 0; j < n_used; ++j) {
            in.ids.push_back(perm[size_t(j)]);
            // The weights lie between 0.2 and 1.0, so every chosen expert adds visibly to the sum.
            // They are not normalised to 1.
            in.w.push_back(0.2f + 0.4f * std::fabs(u(rng)));
        }
    }
    return in;
}

// A quantised weight type's matrix product rounds the activation rows to Q8_0 first.
std::vector<float> round_activation(const Layer& l, const float* v, int n) {
    std::vector<float> out(v, v + n);
    // Encodes to Q8_0 and back whatever the quantised weight type is, so n must be a multiple of
    // 32. F32 layers get the row unchanged.
    if (l.type != GGML_TYPE_F32) out = dequantise(vxg_test::encode_weights(out, GGML_TYPE_Q8_0, n), GGML_TYPE_Q8_0, size_t(n));
    return out;
}

// For each token, sums over its experts the weight times down * (silu(gate * x) * (up * x)),
// accumulating in double. Row i of expert e in gate and up starts at (e * n_ff + i) * n_embd; in
// down, row r starts at (e * n_embd + r) * n_ff.
std::vector<double> reference(const Layer& l, const Inputs& in, float limit) {
    std::vector<double> out(size_t(in.T) * l.n_embd, 0.0);
    std::vector<float> a(static_cast<size_t>(l.n_ff));
    for (int t = 0; t < in.T; ++t) {
        const std::vector<float> xr = round_activation(l, &in.x[size_t(t) * l.n_embd], l.n_embd);
        const float* x = xr.data();
        for (int j = 0; j < in.n_used; ++j) {
            const size_t e = size_t(in.ids[size_t(t * in.n_used + j)]);
            for (int i = 0; i < l.n_ff; ++i) {
                double g = 0, u = 0;
                for (int k = 0; k < l.n_embd; ++k) {
                    g += double(l.gate[(e * l.n_ff + i) * l.n_embd + k]) * x[k];
                    u += double(l.up[(e * l.n_ff + i) * l.n_embd + k]) * x[k];
                }
                // A limit near zero means no clamp. Otherwise up is bounded on both sides and gate
                // only from above: with limit 0.5, an up of -2 becomes -0.5 and a gate of 3
                // becomes 0.5, but a gate of -3 stays.
                if (limit > 1e-6f) {
                    u = std::clamp(u, -double(limit), double(limit));
                    g = std::min(g, double(limit));
                }
                // g / (1 + exp(-g)) is silu(g). With g = 0.5 and u = -0.5 the activation is 0.3112
                // * -0.5 = -0.1556.
                a[size_t(i)] = float(g / (1.0 + std::exp(-g)) * u);
            }
            // The activations are the input of the down product, so they get the same rounding as
            // x did before gate and up.
            a = round_activation(l, a.data(), l.n_ff);
            for (int r = 0; r < l.n_embd; ++r) {
                double y = 0;
                for (int i = 0; i < l.n_ff; ++i) y += double(l.down[(e * l.n_embd + r) * l.n_ff + i]) * a[size_t(i)];
                out[size_t(t) * l.n_embd + r] += double(in.w[size_t(t * in.n_used + j)]) * y;
            }
        }
    }
    return out;
}

// Runs the executor's node for one layer on a host graph.
std::vector<float> run_node(executor& ex, int layer, const Layer& l, const Inputs& in) {
    // With no_alloc false the tensors' data lives in the context's 64 MiB, so the inputs can be
    // filled by memcpy before the graph runs.
    ggml_init_params p{size_t(64) << 20, nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, l.n_embd, in.T);
    ggml_tensor* w = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, in.n_used, in.T);
    ggml_tensor* ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, in.n_used, in.T);
    std::memcpy(x->data, in.x.data(), ggml_nbytes(x));
    std::memcpy(w->data, in.w.data(), ggml_nbytes(w));
    std::memcpy(ids->data, in.ids.data(), ggml_nbytes(ids));
    ggml_tensor* node = ex.build(ctx, layer, x, w, ids);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, node);
    ggml_graph_compute_with_ctx(ctx, gf, 2);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(node)));
    // The result is inside the context's memory and must be copied out before ggml_free.
    std::memcpy(out.data(), node->data, ggml_nbytes(node));
    ggml_free(ctx);
    return out;
}

// The same routed-expert block as one mul_mat_id graph on a single CPU backend.
std::vector<float> single_device(const Layer& l, const Inputs& in, float limit) {
    ggml_backend_t be = ggml_backend_cpu_init();
    // no_alloc is true here, so the tensors are only headers until the backend buffer is
    // allocated, and the uploads must come after that.
    ggml_context* ctx = ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    const ggml_type wt = ggml_type(l.type);
    ggml_tensor* g = ggml_new_tensor_3d(ctx, wt, l.n_embd, l.n_ff, l.n_expert);
    ggml_tensor* u = ggml_new_tensor_3d(ctx, wt, l.n_embd, l.n_ff, l.n_expert);
    ggml_tensor* d = ggml_new_tensor_3d(ctx, wt, l.n_ff, l.n_embd, l.n_expert);
    // The middle dimension of 1 lets mul_mat_id use one input row per token for all of its n_used
    // experts. The swiglu result fed to down has n_used rows instead, one for each expert.
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, l.n_embd, 1, in.T);
    ggml_tensor* ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, in.n_used, in.T);
    ggml_tensor* w = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, in.n_used, in.T);
    auto mm = [&](ggml_tensor* a, ggml_tensor* b) {
        ggml_tensor* y = ggml_mul_mat_id(ctx, a, b, ids);
        if (a->type == GGML_TYPE_F32) {
            ggml_prec_set_acc(y, GGML_PREC_F32);
            ggml_prec_set_src(y, GGML_PREC_F32, 1);
        }
        return y;
    };
    ggml_tensor* gate = mm(g, x);
    ggml_tensor* up = mm(u, x);
    if (limit > 1e-6f) {
        up = ggml_clamp(ctx, up, -limit, limit);
        // The lower bound of minus infinity leaves negative gate values alone, as in reference.
        gate = ggml_clamp(ctx, gate, -INFINITY, limit);
    }
    ggml_tensor* y = ggml_mul(ctx, mm(d, ggml_swiglu_split(ctx, gate, up)), w);
    // y is n_embd by n_used by T. A view with stride nb[2] and offset j * nb[1] picks expert j's
    // row of every token, and the views are added into one n_embd by T sum. With one expert used
    // the loop below does not run.
    ggml_tensor* sum = ggml_cont(ctx, ggml_view_2d(ctx, y, l.n_embd, in.T, y->nb[2], 0));
    for (int j = 1; j < in.n_used; ++j)
        sum = ggml_add(ctx, sum, ggml_view_2d(ctx, y, l.n_embd, in.T, y->nb[2], size_t(j) * y->nb[1]));
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, sum);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(be));
    ggml_gallocr_alloc_graph(ga, gf);
    ggml_backend_tensor_set(g, l.gate_raw.data(), 0, ggml_nbytes(g));
    ggml_backend_tensor_set(u, l.up_raw.data(), 0, ggml_nbytes(u));
    ggml_backend_tensor_set(d, l.down_raw.data(), 0, ggml_nbytes(d));
    ggml_backend_tensor_set(x, in.x.data(), 0, ggml_nbytes(x));
    ggml_backend_tensor_set(ids, in.ids.data(), 0, ggml_nbytes(ids));
    ggml_backend_tensor_set(w, in.w.data(), 0, ggml_nbytes(w));
    ggml_backend_graph_compute(be, gf);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(sum)));
    ggml_backend_tensor_get(sum, out.data(), 0, ggml_nbytes(sum));
    ggml_gallocr_free(ga);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(be);
    return out;
}

double max_rel(const std::vector<float>& a, const std::vector<double>& b) { return vxg_test::relative_error(a, b); }

class Dsv41TpExecutor : public vxg_test::BackendTest {
protected:
    vxg_test::TempDir dir;
};

// The rank and expert counts are checked before the environment variable is read, so its value
// cannot disturb the first three expectations.
TEST_F(Dsv41TpExecutor, ConstructionRefusals) {
    const std::string ranks = "V4.1 TP requires two to sixteen ranks and positive expert count";
    EXPECT_EQ(expect_throw([] { executor(std::vector<ggml_backend_dev_t>{cpu_device()}, 2, 0); }), ranks);
    EXPECT_EQ(expect_throw([] { executor(std::vector<ggml_backend_dev_t>(17, cpu_device()), 2, 0); }), ranks);
    EXPECT_EQ(expect_throw([] { executor(rank_devices(2), 0, 0); }), ranks);

    const char* old = std::getenv("VX_DSV41_TP_HOST_TOKENS");
    // Copies the text, because setenv may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    const std::string bad = "VX_DSV41_TP_HOST_TOKENS must be an integer from 0 to 4096";
    // In turn: above the range, below it, trailing text, no digits at all, and a number too large
    // for long.
    for (const char* v : {"4097", "-1", "12a", "", "99999999999999999999"}) {
        setenv("VX_DSV41_TP_HOST_TOKENS", v, 1);
        EXPECT_EQ(expect_throw([] { executor(rank_devices(2), 2, 0); }), bad) << v;
    }
    // Both ends of the range, plus the leading blank and plus sign that strtol accepts.
    for (const char* v : {"0", "4096", " 12", "+7"}) {
        setenv("VX_DSV41_TP_HOST_TOKENS", v, 1);
        EXPECT_EQ(expect_throw([] { executor(rank_devices(2), 2, 0); }), "(no exception)") << v;
    }
    // Unset and empty must be restored differently: unset reads as 0, while an empty value would
    // make later executors throw.
    if (old)
        setenv("VX_DSV41_TP_HOST_TOKENS", saved.c_str(), 1);
    else
        unsetenv("VX_DSV41_TP_HOST_TOKENS");
}

TEST_F(Dsv41TpExecutor, LayerRefusals) {
    const Layer l = write_layer(dir.file("w.bin"), GGML_TYPE_F32, 1, 16, 24, 3);
    executor ex(rank_devices(2), 2, 0);
    ex.add_layer(0, l.sg, l.su, l.sd, 0.0f);
    EXPECT_TRUE(ex.has_layer(0));
    EXPECT_FALSE(ex.has_layer(1));
    // Three F32 tensors of 16 * 24 * 3 values make 13824 bytes. The two ranks' strips must add up
    // to exactly that, with no row missing or held twice.
    EXPECT_EQ(ex.rank_weight_bytes(0) + ex.rank_weight_bytes(1), 3ull * 16 * 24 * 3 * 4);
    // Only the start of the text is compared, as it comes from the standard library's at().
    EXPECT_EQ(expect_throw([&] { ex.rank_weight_bytes(2); }).find("vector"), 0u);
    EXPECT_EQ(expect_throw([&] { ex.add_layer(0, l.sg, l.su, l.sd, 0.0f); }), "V4.1 TP layer loaded twice");

    const std::string shapes = "V4.1 TP expert tensor shapes disagree";
    source up = l.su;
    // The layer has n_ff = 24, so 22 disagrees with gate.
    up.ne[1] = 22;
    EXPECT_EQ(expect_throw([&] { ex.add_layer(1, l.sg, up, l.sd, 0.0f); }), shapes);
    source down = l.sd;
    down.ne[0] = 16;
    EXPECT_EQ(expect_throw([&] { ex.add_layer(1, l.sg, l.su, down, 0.0f); }), shapes);
    // The layer holds 3 experts, which is fewer than the 4 this executor is set to use per token.
    executor many(rank_devices(2), 4, 0);  // more experts used than the layer has
    EXPECT_EQ(expect_throw([&] { many.add_layer(1, l.sg, l.su, l.sd, 0.0f); }), shapes);

    // One byte short of the last tensor's end, an offset whose end wraps, a missing file.
    ASSERT_EQ(truncate(l.sd.path.c_str(), off_t(l.file_bytes - 1)), 0);
    // gate and up still fit in the shortened file; the down reader, built last, is the one that
    // throws.
    EXPECT_EQ(expect_throw([&] { ex.add_layer(1, l.sg, l.su, l.sd, 0.0f); }), "Truncated V4.1 TP weight source");
    source wrap = l.sg;
    // The gate span is 4608 bytes, so its end wraps around to 4507, well inside the file. The size
    // comparison alone would accept it, and only the overflow test refuses it. gate is mapped
    // first, so the shortened down tensor is not what fails here.
    wrap.offset = ~uint64_t(0) - 100;
    EXPECT_EQ(expect_throw([&] { ex.add_layer(1, wrap, l.su, l.sd, 0.0f); }), "Truncated V4.1 TP weight source");
    source missing = l.sg;
    missing.path = dir.file("none.bin");
    EXPECT_EQ(expect_throw([&] { ex.add_layer(1, missing, l.su, l.sd, 0.0f); }), "Cannot open V4.1 TP weight shard");
    // None of the refused attempts may leave layer 1 registered.
    EXPECT_FALSE(ex.has_layer(1));

    // Inputs the node cannot take.
    ggml_context* ctx = ggml_init({size_t(1) << 20, nullptr, true});
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 3);
    ggml_tensor* ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 2, 3);
    // Seven weights where 2 experts for 3 tokens need six.
    ggml_tensor* w_extra = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2 * 3 + 1);
    ggml_tensor* w = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, 2, 3);
    EXPECT_EQ(expect_throw([&] { ex.build(ctx, 0, x, w_extra, ids); }), "Invalid V4.1 TP MoE inputs");
    // The layer's n_embd is 16, so rows of 15 do not fit.
    EXPECT_EQ(expect_throw([&] { ex.build(ctx, 0, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 15, 3), w, ids); }),
              "Invalid V4.1 TP MoE inputs");
    // Layer 5 was never added, so the lookup itself throws, and again only the start of the
    // library's text is compared.
    EXPECT_EQ(expect_throw([&] { ex.build(ctx, 5, x, w, ids); }).find("map::at"), 0u);
    EXPECT_STREQ(ggml_get_name(ex.build(ctx, 0, x, w, ids)), "v41_moe_tensor_parallel.0");
    ggml_free(ctx);
}

TEST_F(Dsv41TpExecutor, MatchesDoubleAndSingleDevice) {
    // layer does more than name the layer: it is passed to the strip split, picks the F32 width
    // and the random seed, and decides whether the sources are warmed.
    struct Case {
        int ranks, type, n_used, T;
        float limit;
        int layer;
    };
    const std::vector<Case> cases = {
        {2, GGML_TYPE_F32, 2, 3, 0.0f, 0},  {3, GGML_TYPE_F32, 2, 5, 10.0f, 1}, {4, GGML_TYPE_F32, 1, 4, 0.0f, 2},
        {3, GGML_TYPE_F32, 3, 1, 0.5f, 3},  {2, GGML_TYPE_Q8_0, 2, 4, 0.0f, 1}, {4, GGML_TYPE_Q8_0, 2, 2, 10.0f, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ranks << " ranks, type " << c.type << ", n_used " << c.n_used << ", T "
                                        << c.T << ", limit " << c.limit << ", layer " << c.layer);
        // Layer 3 of an F32 case uses a width whose strips are uneven (rotation moves them).
        const int n_embd = c.type == GGML_TYPE_F32 ? 20 + 2 * c.layer : 64;
        // 30 is not a multiple of the Q8_0 block of 32, so only F32 can use it; the quantised
        // cases take 64 and 128.
        const int n_ff = c.type == GGML_TYPE_F32 ? 30 : 128;
        const Layer l = write_layer(dir.file("l.bin"), c.type, unsigned(10 + c.layer), n_embd, n_ff, 4);
        // Odd layers load with one warm thread and even ones with none, so both paths of add_layer
        // are run.
        executor ex(rank_devices(c.ranks), c.n_used, c.layer % 2);
        ex.add_layer(c.layer, l.sg, l.su, l.sd, c.limit);
        const Inputs in = make_inputs(l, c.T, c.n_used, unsigned(c.T));
        ex.begin_forward();
        const auto got = run_node(ex, c.layer, l, in);
        EXPECT_EQ(ex.error(), "");
        const auto want = reference(l, in, c.limit);
        // F32: two products of K <= 30 terms, ~60 * 6e-8 at worst. Q8_0: the reference rounds the
        // activations too, but an ulp may put one on the other side: a step of 1/127 of its block.
        EXPECT_LT(max_rel(got, want), c.type == GGML_TYPE_F32 ? 1e-5 : 1e-2);
        {
            const auto one = single_device(l, in, c.limit);
            // scale starts at 1, so the bound is absolute while the outputs stay below 1 and
            // relative to the largest output above that.
            double worst = 0, scale = 1;
            for (size_t i = 0; i < one.size(); ++i) {
                worst = std::max(worst, double(std::fabs(got[i] - one[i])));
                scale = std::max(scale, double(std::fabs(one[i])));
            }
            // The strips only reorder the down product's sum over n_ff <= 128: 128 * 6e-8 at worst.
            EXPECT_LT(worst / scale, 1e-5);
        }
        // The clamp must act where the limit is small.
        if (c.limit > 0.0f && c.limit < 1.0f) EXPECT_GT(max_rel(got, reference(l, in, 0.0f)), 1e-3);
        // A repeat reuses the cached graphs and gives the same values.
        EXPECT_EQ(run_node(ex, c.layer, l, in), got);
    }
}

TEST_F(Dsv41TpExecutor, GraphCacheKeepsFourTokenCounts) {
    const Layer l = write_layer(dir.file("c.bin"), GGML_TYPE_F32, 3, 16, 24, 4);
    executor ex(rank_devices(3), 2, 0);
    ex.add_layer(4, l.sg, l.su, l.sd, 0.0f);
    // F32 products over n_embd = 16 and n_ff = 24: ~40 * 6e-8 at worst, a 4x margin.
    for (int T : {5, 4, 3, 2, 1}) {
        const Inputs in = make_inputs(l, T, 2, unsigned(T));
        EXPECT_LT(max_rel(run_node(ex, 4, l, in), reference(l, in, 0.0f)), 1e-5) << T;
    }
    // Each rank keeps its own cache, so all three must show the same counts, listed in ascending
    // order.
    for (int r = 0; r < 3; ++r) EXPECT_EQ(ex.cached_token_counts(r, 4), (std::vector<int64_t>{1, 3, 4, 5})) << r;
    const Inputs in = make_inputs(l, 2, 2, 2);
    EXPECT_LT(max_rel(run_node(ex, 4, l, in), reference(l, in, 0.0f)), 1e-5);
    // Bringing 2 back drops 1. In both replacements the dropped entry was the newest as well as
    // the smallest, while 3, 4 and 5 stayed.
    EXPECT_EQ(ex.cached_token_counts(0, 4), (std::vector<int64_t>{2, 3, 4, 5}));
}

TEST_F(Dsv41TpExecutor, RankFailuresGiveErrorTextAndNaN) {
    const Layer l = write_layer(dir.file("f.bin"), GGML_TYPE_F32, 5, 16, 24, 4);
    vxg_test::FakeGpuSpec spec;
    spec.registry = "FAKETP";
    spec.name = "FAKETP0";
    vxg_test::FakeGpuDevice& fake = vxg_test::FakeGpuDevice::create(spec);
    auto devices = rank_devices(3);
    // Only the last rank is the fake device, so the test shows what one failing rank does to a
    // result the others also contribute to.
    devices[2] = fake.device();
    executor ex(devices, 2, 0);
    ex.add_layer(0, l.sg, l.su, l.sd, 0.0f);
    const Inputs in = make_inputs(l, 3, 2, 9);
    // The fake rank must first work normally. This run also caches the graphs for 3 tokens, so the
    // next failure comes from computing, not from building.
    EXPECT_LT(max_rel(run_node(ex, 0, l, in), reference(l, in, 0.0f)), 1e-5);  // F32, K <= 24 as above

    // The failure strikes the rank's next compute call, which the expected text shows to be the
    // gate/up graph.
    fake.fail_next_compute();
    ex.begin_forward();
    // The whole output must be NaN, not just the failing rank's strip.
    for (float v : run_node(ex, 0, l, in)) ASSERT_TRUE(std::isnan(v));
    EXPECT_EQ(ex.error(), "V4.1 TP gate/up graph execution failed");

    // An unsupported operation is noticed when a graph is prepared, so the run below needs a token
    // count that has none cached.
    fake.refuse_op(GGML_OP_MUL_MAT_ID);
    const Inputs fresh = make_inputs(l, 2, 2, 4);  // a token count without a cached graph
    for (float v : run_node(ex, 0, l, fresh)) ASSERT_TRUE(std::isnan(v));
    // begin_forward() was not called in between, so the second failure must not replace the first
    // text.
    EXPECT_EQ(ex.error(), "V4.1 TP gate/up graph execution failed");  // the first text stays
    ex.begin_forward();
    EXPECT_EQ(ex.error(), "");
    // The same run after a reset now reports its own cause.
    for (float v : run_node(ex, 0, l, fresh)) ASSERT_TRUE(std::isnan(v));
    EXPECT_EQ(ex.error(), "V4.1 TP rank cannot execute its local MoE graph");
    // Reading the text a second time must not clear it; only begin_forward() does.
    EXPECT_EQ(ex.error(), "V4.1 TP rank cannot execute its local MoE graph");
    ex.begin_forward();
    EXPECT_EQ(ex.error(), "");
}

}  // namespace
