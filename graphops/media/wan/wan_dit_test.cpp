// The transformer forward against the double forward: first-frame split, attention and
// K/V settings, layer limit, feed-forward chunks, the tap report and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "graphops.h"
#include "media/wan/wan_dit_graph.h"
#include "platform/metal_backend.h"
#include "runtime/core/last_error.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"
#include "testing/wan_dit_fixtures.h"

namespace {

using vxg_test::max_rel_diff;
using vxg_test::run_in_child;
using vxg_test::wan_dit::dit_reference;
using vxg_test::wan_dit::DitSpec;
using vxg_test::wan_dit::TinyDit;

// K and V rounded to F16 by default (4.9e-4 relative), 4x; F32 throughout otherwise:
// products of at most 64 terms through two layers and their norms.
constexpr double kF16Tol = 2e-3;
constexpr double kF32Tol = 1e-4;

std::string temp_path(const char* stem) {
    return std::string("/tmp/") + stem + "_" + std::to_string(getpid()) + "_" + vxg_test::backend_label();
}

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

DitSpec split_spec() {
    DitSpec s;
    s.A = 1;
    s.t0 = true;
    return s;
}

// Settings read once per process: each case in a fresh child, forked before this
// process makes a backend (these tests come first).
struct OnceCase {
    const char* name;
    const char* var;
    const char* value;
};

int run_once_case(const OnceCase& c, const std::string& dump, bool refuse_flash) {
    return run_in_child([&] {
        setenv(c.var, c.value, 1);
        if (std::string(c.var) != "VX_WAN_DIT_KV_F16") setenv("VX_WAN_DIT_KV_F16", "0", 1);
        if (!vxg_test::ensure_test_backend()) return 1;
        if (refuse_flash) vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, true);
        TinyDit m(split_spec(), 9);
        m.out.assign(m.out.size(), NAN);
        if (VXGgml_WanDitForward(&m.d) != 1) return 2;
        const int layers = std::string(c.var) == "VX_WAN_DIT_MAX_LAYERS" ? std::atoi(c.value) : -1;
        const double err = max_rel_diff(m.out, dit_reference(m.d, layers >= 0 && layers < 2 ? layers : -1));
        if (!(err < kF32Tol)) {
            std::fprintf(stderr, "%s: %g\n", c.name, err);
            return 3;
        }
        if (!dump.empty()) {
            FILE* f = std::fopen(dump.c_str(), "wb");
            if (!f) return 4;
            std::fwrite(m.out.data(), sizeof(float), m.out.size(), f);
            std::fclose(f);
        }
        return 0;
    });
}

std::vector<float> read_floats(const std::string& path) {
    std::vector<float> v;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return v;
    float x;
    while (std::fread(&x, sizeof x, 1, f) == 1) v.push_back(x);
    std::fclose(f);
    return v;
}

TEST(WanDitOnce, SettingsReadOncePerProcess) {
    const OnceCase cases[] = {
        {"F32 keys and values", "VX_WAN_DIT_KV_F16", "0"},
        {"no layers", "VX_WAN_DIT_MAX_LAYERS", "0"},
        {"one layer", "VX_WAN_DIT_MAX_LAYERS", "1"},
        {"limit past the count", "VX_WAN_DIT_MAX_LAYERS", "7"},
        {"negative limit", "VX_WAN_DIT_MAX_LAYERS", "-3"},
        {"no chunking", "VX_WAN_DIT_FFN_CHUNK_MB", "0"},
    };
    for (const OnceCase& c : cases) EXPECT_EQ(run_once_case(c, "", false), 0) << c.name;
}

TEST(WanDitOnce, FlashOffAndFlashRefusedAgree) {
    const std::string off = temp_path("wan_dit_flash_off"), refused = temp_path("wan_dit_flash_refused");
    ASSERT_EQ(run_once_case({"flash off", "VX_WAN_DIT_FLASH", "0"}, off, false), 0);
    // The stand-in refuses the flash node; on the CPU type the flash path itself runs.
    ASSERT_EQ(run_once_case({"flash on", "VX_WAN_DIT_FLASH", "1"}, refused, vxg_test::backend_type() == 1), 0);
    const std::vector<float> a = read_floats(off), b = read_floats(refused);
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    // F32 keys and values on both paths, each within kF32Tol of the reference.
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], kF32Tol * std::max(1.0f, std::fabs(a[i]))) << i;
    std::remove(off.c_str());
    std::remove(refused.c_str());
}


// What one more layer adds to the graph stays inside the per-layer budget, and the
// context holds its tensors up to the most layers taken, with the split and every
// fallback node (flash, F16 copies) in the context.
TEST(WanDitOnce, EachLayerFitsItsNodeBudget) {
    for (const char* fallback : {"0", "1"}) {
        EXPECT_EQ(run_in_child([&] {
                      setenv("VX_WAN_DIT_FLASH", fallback, 1);
                      setenv("VX_WAN_DIT_KV_F16", fallback, 1);
                      if (!vxg_test::ensure_test_backend()) return 1;
                      if (*fallback == '1') {
                          vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, true);
                          vxg::platform::metal_standin_set_op_refused(GGML_OP_CPY, true);
                      }
                      DitSpec s = split_spec();
                      s.layers = 3;
                      s.L = 10;
                      TinyDit m(s);
                      vxg::wan::wan_ffn_chunk_bytes_for_tests(4 * 64 * 3);  // three columns: chunks 3, 3, 3, 1
                      int64_t nodes[2] = {}, tensors[2] = {};
                      for (int i = 0; i < 2; ++i) {
                          m.d.layers = 1 + 2 * i;
                          ggml_init_params p{vxg::wan::wan_dit_context_bytes(m.d), nullptr, true};
                          ggml_context* ctx = ggml_init(p);
                          vxg::wan::WanDitGraph g;
                          if (!vxg::wan::wan_dit_build_graph(ctx, m.d, g)) return 2;
                          nodes[i] = ggml_graph_n_nodes(g.graph);
                          for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t))
                              ++tensors[i];
                          ggml_free(ctx);
                      }
                      const int64_t budget = vxg::wan::wan_dit_layer_nodes(m.d);
                      if (budget != 160 + 8 * 4) return 3;
                      if ((nodes[1] - nodes[0]) / 2 > budget) return 4;
                      // Tensors outgrow the node budget a little (weights, nodes left out of the
                      // graph); the context's spare bytes hold that for the most layers taken.
                      const int64_t spare = 3072 + int64_t((size_t(8) << 20) / ggml_tensor_overhead());
                      if ((tensors[1] - tensors[0]) / 2 * 1024 + tensors[0] > budget * 1024 + spare) return 5;
                      return 0;
                  }),
                  0)
            << fallback;
    }
}

class WanDit : public vxg_test::BackendTest {};

// Every weight's byte count: a caller's buffers may run past the weights.
void set_weight_bytes(TinyDit& m, uint64_t bytes) {
    for (VXGWanLin* l : {&m.d.patch_embed, &m.d.text_embed0, &m.d.text_embed2, &m.d.time_embed0, &m.d.time_embed2,
                         &m.d.time_proj, &m.d.head})
        l->bytes = bytes;
    for (VXGWanDitBlock& b : m.blocks)
        for (VXGWanLin* l : {&b.self_q, &b.self_k, &b.self_v, &b.self_o, &b.cross_q, &b.cross_k, &b.cross_v, &b.cross_o,
                             &b.ffn_up, &b.ffn_down})
            l->bytes = bytes;
}

TEST_F(WanDit, MatchesTheDoubleForwardWithAndWithoutTheFirstFrameSplit) {
    struct Case {
        const char* name;
        int A;
        bool t0;
        uint64_t weight_bytes;  // 0: each weight's own
    } cases[] = {{"no split", 0, false, 0},
                 {"split", 1, true, 0},
                 {"t0 missing", 1, false, 0},
                 {"A = L", 4, true, 0},
                 {"byte counts of all ones", 1, true, UINT64_MAX}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DitSpec s;
        s.A = c.A;
        s.t0 = c.t0;
        TinyDit m(s);
        if (c.weight_bytes) set_weight_bytes(m, c.weight_bytes);
        m.out.assign(m.out.size(), NAN);
        ASSERT_EQ(VXGgml_WanDitForward(&m.d), 1) << VXGgml_GetLastError();
        EXPECT_LT(max_rel_diff(m.out, dit_reference(m.d)), kF16Tol);
        // The next model may get this one's addresses: its device copies go with it.
        VXGgml_ClearHostBufferCache();
    }
    // The split changes the result: the first token sees its own timestep, in the head too.
    TinyDit a(split_spec(), 5);
    a.out.assign(a.out.size(), NAN);
    ASSERT_EQ(VXGgml_WanDitForward(&a.d), 1);
    const std::vector<float> split = a.out;
    a.d.t0 = nullptr;
    a.out.assign(a.out.size(), NAN);
    ASSERT_EQ(VXGgml_WanDitForward(&a.d), 1);
    EXPECT_LT(max_rel_diff(a.out, dit_reference(a.d)), kF16Tol);
    EXPECT_GT(max_rel_diff(split, dit_reference(a.d)), 1e-2);
    a.d.layers = 0;
    a.d.t0 = a.d.t;  // equal vectors: the split must not matter
    a.out.assign(a.out.size(), NAN);
    ASSERT_EQ(VXGgml_WanDitForward(&a.d), 1);
    EXPECT_LT(max_rel_diff(a.out, dit_reference(a.d)), kF16Tol);
}

TEST_F(WanDit, ChunkedFeedForwardEqualsUnchunked) {
    DitSpec s;
    s.L = 10;
    TinyDit m(s);
    // 4F bytes per token column: 1024 bytes take 4 columns, in chunks 4, 4 and 2.
    const int64_t budget = 4 * 4 * s.F;
    const vxg::wan::WanFfnChunks c = vxg::wan::wan_ffn_chunks(10, s.F, budget);
    EXPECT_EQ(c.rows, 4);
    EXPECT_EQ(c.count, 3);
    vxg::wan::wan_ffn_chunk_bytes_for_tests(budget);
    EXPECT_EQ(vxg::wan::wan_dit_layer_nodes(m.d), 160 + 24);
    m.out.assign(m.out.size(), NAN);
    ASSERT_EQ(VXGgml_WanDitForward(&m.d), 1) << VXGgml_GetLastError();
    const std::vector<float> chunked = m.out;
    vxg::wan::wan_ffn_chunk_bytes_for_tests(0);
    EXPECT_EQ(vxg::wan::wan_dit_layer_nodes(m.d), 168);
    m.out.assign(m.out.size(), NAN);
    ASSERT_EQ(VXGgml_WanDitForward(&m.d), 1) << VXGgml_GetLastError();
    vxg::wan::wan_ffn_chunk_bytes_for_tests(-1);
    // ggml's CPU product of F32 weights makes each element one dot product of a weight row
    // and a token column, whatever the column count, block or thread split (llamafile's
    // sgemm, not built here, would too for chunks of two columns or more, as these are); the
    // bias add and gelu go element by element. So the chunks give the whole product's
    // numbers bit for bit, on both types (the stand-in computes with the same kernels), and
    // so do the F16 keys and values made from them downstream.
    EXPECT_EQ(chunked, m.out);
    EXPECT_LT(max_rel_diff(chunked, dit_reference(m.d)), kF16Tol);
}

TEST(WanDitChunks, BudgetRule) {
    struct Case {
        int64_t L, F, budget, rows, count;
    } cases[] = {
        {10, 64, 1024, 4, 3},  // the last chunk is shorter
        {10, 64, 0, 10, 1},    // off
        {10, 64, 255, 10, 1},  // under one token column: off
        {10, 64, 2560, 10, 1}, // everything fits
        {8, 64, 1024, 4, 2},
    };
    for (const Case& c : cases) {
        const vxg::wan::WanFfnChunks r = vxg::wan::wan_ffn_chunks(c.L, c.F, c.budget);
        EXPECT_EQ(r.rows, c.rows) << c.budget;
        EXPECT_EQ(r.count, c.count) << c.budget;
    }
}

using Blocks = std::vector<VXGWanDitBlock>;

// Each row edits a valid two-layer model. Rows past 64 bits are refused before any
// caller array is read, so their arrays keep the valid call's sizes.
struct RefuseCase {
    const char* name;
    void (*edit)(VXGgmlWanDitDesc&, Blocks&);
    const char* message = "WanDitForward: bad descriptor.";
    bool flash_off = false;  // the fallback attention (VX_WAN_DIT_FLASH 0, read once per process)
};

const RefuseCase kRefusals[] = {
    {"size", [](VXGgmlWanDitDesc& d, Blocks&) { d.size = 448; }},
    {"heads x head dim", [](VXGgmlWanDitDesc& d, Blocks&) { d.heads = 2; }},
    {"odd head dim", [](VXGgmlWanDitDesc& d, Blocks&) { d.heads = 32; d.head_dim = 1; }},
    {"null x", [](VXGgmlWanDitDesc& d, Blocks&) { d.x = nullptr; }},
    {"null rope", [](VXGgmlWanDitDesc& d, Blocks&) { d.rope_sin = nullptr; }},
    {"null head modulation", [](VXGgmlWanDitDesc& d, Blocks&) { d.head_modulation = nullptr; }},
    {"null blocks", [](VXGgmlWanDitDesc& d, Blocks&) { d.blocks = nullptr; }},
    {"null block modulation", [](VXGgmlWanDitDesc&, Blocks& b) { b[1].modulation = nullptr; }},
    {"null norm", [](VXGgmlWanDitDesc&, Blocks& b) { b[1].cross_norm_b = nullptr; }},
    {"null weight", [](VXGgmlWanDitDesc&, Blocks& b) { b[1].ffn_down.weight = nullptr; }},
    {"weight shape", [](VXGgmlWanDitDesc&, Blocks& b) { b[1].self_v.ne0 = 16; }},
    {"short weight bytes", [](VXGgmlWanDitDesc& d, Blocks&) { d.head.bytes -= 4; }},
    {"text width", [](VXGgmlWanDitDesc& d, Blocks&) { d.text_dim = 8; }},
    {"no tokens", [](VXGgmlWanDitDesc& d, Blocks&) { d.tokens = 0; }},
    {"weight type ggml does not multiply", [](VXGgmlWanDitDesc&, Blocks& b) { b[1].self_q.type = GGML_TYPE_I32; },
     "WanDitForward: block 1 self-attention q weight type 26 is not one ggml multiplies."},
    {"weight type -1", [](VXGgmlWanDitDesc& d, Blocks&) { d.head.type = -1; },
     "WanDitForward: head weight type -1 is not one ggml multiplies."},
    {"partial quantized blocks", [](VXGgmlWanDitDesc& d, Blocks&) { d.patch_embed.type = GGML_TYPE_Q4_0; },
     "WanDitForward: patch embedding weight rows of 6 values are not whole blocks of type 2."},
    {"F32 weight row past 64 bits",
     [](VXGgmlWanDitDesc& d, Blocks&) {
         d.patch_embed.ne0 = INT64_MAX;
         d.patch_embed.bytes = UINT64_MAX;
     },
     "WanDitForward: patch embedding weight of 9223372036854775807 x 32 values is past 64 bits."},
    {"F32 weight bytes past 64 bits",
     [](VXGgmlWanDitDesc& d, Blocks&) {
         d.head.ne1 = int64_t(1) << 57;
         d.head.bytes = UINT64_MAX;
     },
     "WanDitForward: head weight of 32 x 144115188075855872 values is past 64 bits."},
    {"quantized weight values past 64 bits",
     [](VXGgmlWanDitDesc& d, Blocks&) {
         d.patch_embed.type = GGML_TYPE_Q4_0;
         d.patch_embed.ne0 = int64_t(1) << 59;
         d.patch_embed.bytes = UINT64_MAX;
     },
     "WanDitForward: patch embedding weight of 576460752303423488 x 32 values is past 64 bits."},
    {"patch tokens past 64 bits",
     [](VXGgmlWanDitDesc& d, Blocks&) {
         d.patch_embed.type = GGML_TYPE_Q4_0;
         d.patch_embed.ne0 = int64_t(1) << 33;
         d.patch_embed.bytes = UINT64_MAX;
         d.tokens = 1 << 30;
     },
     "WanDitForward: patch tokens of 8589934592 x 1073741824 values is past 64 bits."},
    {"output past 64 bits",
     [](VXGgmlWanDitDesc& d, Blocks&) {
         d.head.ne1 = int64_t(1) << 32;
         d.head.bytes = UINT64_MAX;
         d.tokens = 1 << 30;
     },
     "WanDitForward: output of 4294967296 x 1073741824 values is past 64 bits."},
    {"text features past 64 bits",
     [](VXGgmlWanDitDesc& d, Blocks&) {
         d.text_dim = d.text_tokens = INT32_MAX;
         d.text_embed0.ne0 = INT32_MAX;
         d.text_embed0.bytes = UINT64_MAX;
     },
     "WanDitForward: text features of 2147483647 x 2147483647 values is past 64 bits."},
    {"feed-forward states past 64 bits",
     [](VXGgmlWanDitDesc& d, Blocks& b) {
         d.ffn_dim = d.tokens = INT32_MAX;
         for (VXGWanDitBlock& k : b) {
             k.ffn_up.ne1 = k.ffn_down.ne0 = INT32_MAX;
             k.ffn_up.bytes = k.ffn_down.bytes = UINT64_MAX;
         }
     },
     "WanDitForward: feed-forward states of 2147483647 x 2147483647 values is past 64 bits."},
    // One feed-forward chunk per token column: 2^31 nodes a layer, more than a graph counts.
    {"feed-forward chunks past a graph's node count",
     [](VXGgmlWanDitDesc& d, Blocks& b) {
         d.ffn_dim = 1 << 26;
         d.tokens = 1 << 28;
         for (VXGWanDitBlock& k : b) {
             k.ffn_up.ne1 = k.ffn_down.ne0 = d.ffn_dim;
             k.ffn_up.bytes = k.ffn_down.bytes = UINT64_MAX;
         }
     },
     "WanDitForward: ctx alloc failed."},
    // One score per key, query and head: [2^30, 2^30, 4] floats.
    {"fallback attention scores past 64 bits", [](VXGgmlWanDitDesc& d, Blocks&) { d.tokens = 1 << 30; },
     "WanDitForward: attention scores of 1073741824 x 1073741824 x 4 values is past 64 bits.", true},
};

// Runs one row: refused with its message, out untouched.
void expect_refused(const RefuseCase& c) {
    SCOPED_TRACE(c.name);
    TinyDit m(DitSpec{});
    VXGgmlWanDitDesc d = m.d;
    c.edit(d, m.blocks);
    m.out.assign(m.out.size(), 42.0f);
    EXPECT_EQ(VXGgml_WanDitForward(&d), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), c.message);
    EXPECT_EQ(m.out[0], 42.0f);
}

TEST(WanDitOnce, FallbackAttentionRefusals) {
    for (const RefuseCase& c : kRefusals) {
        if (!c.flash_off) continue;
        EXPECT_EQ(run_in_child([&] {
                      setenv("VX_WAN_DIT_FLASH", "0", 1);
                      if (!vxg_test::ensure_test_backend()) return 1;
                      expect_refused(c);
                      return ::testing::Test::HasFailure() ? 2 : 0;
                  }),
                  0)
            << c.name;
    }
}

TEST_F(WanDit, RefusesBadDescriptors) {
    for (const RefuseCase& c : kRefusals)
        if (!c.flash_off) expect_refused(c);
    EXPECT_EQ(VXGgml_WanDitForward(nullptr), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "WanDitForward: bad descriptor.");
}

std::vector<std::string> trace_names(const std::string& text) {
    std::vector<std::string> names;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string tag, name;
        w >> tag >> name;
        if (!name.empty() && name.back() == ':') name.pop_back();
        names.push_back(name);
    }
    return names;
}

// "[wan-trace] " and the name padded to 14 columns, then a space.
std::string line_start(const std::string& name) {
    return "[wan-trace] " + name + std::string(14 - name.size(), ' ') + " ";
}

TEST_F(WanDit, TapReportListsTheTapsInOrder) {
    const std::string path = temp_path("wan_dit_trace");
    std::remove(path.c_str());
    setenv("VX_WAN_DIT_TRACE", path.c_str(), 1);
    TinyDit m(DitSpec{});
    m.out.assign(m.out.size(), NAN);
    ASSERT_EQ(VXGgml_WanDitForward(&m.d), 1) << VXGgml_GetLastError();
    const std::string two = read_text(path);
    EXPECT_EQ(trace_names(two), (std::vector<std::string>{"patch_embed", "time_e", "time_e0", "text_embed",
                                                          "block0_out", "block1_out", "head_norm"}));
    EXPECT_NE(two.find(line_start("time_e0") + "ne=[192,1] nan=0/192 min="), std::string::npos) << two;
    // Taps keep their memory: the report does not disturb the result.
    EXPECT_LT(max_rel_diff(m.out, dit_reference(m.d)), kF16Tol);
    std::remove(path.c_str());

    m.d.layers = 1;
    ASSERT_EQ(VXGgml_WanDitForward(&m.d), 1);
    EXPECT_EQ(trace_names(read_text(path)), (std::vector<std::string>{"patch_embed", "time_e", "time_e0",
                                                                      "text_embed", "block0_out", "head_norm"}));
    std::remove(path.c_str());

    for (size_t i = 0; i < size_t(m.spec.P * m.spec.L); ++i) const_cast<float*>(m.d.x)[i] = NAN;
    ASSERT_EQ(VXGgml_WanDitForward(&m.d), 1);
    const std::string nan = read_text(path);
    EXPECT_NE(nan.find(line_start("patch_embed") + "ne=[32,4] nan=128/128 min=1e+300 max=-1e+300 mean=0\n"),
              std::string::npos)
        << nan;
    std::remove(path.c_str());
    unsetenv("VX_WAN_DIT_TRACE");
    ASSERT_EQ(VXGgml_WanDitForward(&m.d), 1);
    EXPECT_TRUE(read_text(path).empty());
}

}  // namespace
