/*
 * Checks the decode team against two other computations of the same layer, the ggml graph route
 * and a plain reference, and checks which layers it declines. The tests build a small seeded
 * layer, encode its weights in a chosen type, wrap them in a segment and call the entry points.
 * The thread count and the team are global to the process, so tests set the count they need and
 * the fixture sets it to 0 afterwards. The worker count read back shows whether a team exists and
 * how large it is.
 */
#include "runtime/host_moe/host_moe_decode_team.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "runtime/host_moe/host_moe_decode_accept.h"
#include "runtime/host_moe/host_moe_threads.h"
#include "runtime/moe/moe_ffn_prefill.h"
#include "testing/moe_reference.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::MoeCase;
using vxg_test::MoeData;
using vxg_test::MoeWeights;

// The width of 64 fills exactly one block of gate and up rows. The seed varies with both
// arguments: 3 rows and type_seed 8 give 29.
MoeCase decode_case(int rows, int type_seed) {
    MoeCase c;
    c.tokens = rows;
    c.hidden = 96;  // one full and one partial 64-row output block
    c.width = 64;
    c.experts = 6;
    c.used = 3;
    c.seed = unsigned(rows * 7 + type_seed);
    return c;
}

// The graph fallback computes the same layer from the same records.
std::vector<float> graph_path(const vxg::HostMoeSegment& s, const MoeData& d) {
    std::vector<float> out(size_t(s.rows) * s.hidden);
    // The graph route takes mutable pointers while the segment holds const ones, so the cast
    // bridges the two signatures.
    auto data = [](const vxg::HostMoeExpertWeights& m) { return const_cast<void*>(m.data); };
    const int ok = vxg::moe_ffn_host_experts(
        d.input.data(), out.data(), s.rows, s.hidden, s.expert_width, s.experts, s.top_k, d.ids.data(),
        d.routing.data(), data(s.gate), int(s.gate.type), s.gate.ne0, s.gate.ne1, (long long)s.gate.bytes,
        data(s.up), int(s.up.type), s.up.ne0, s.up.ne1, (long long)s.up.bytes, data(s.down), int(s.down.type),
        s.down.ne0, s.down.ne1, (long long)s.down.bytes, nullptr, nullptr, nullptr, 0, 0.0f, 0.0f, false);
    EXPECT_EQ(ok, 1) << VXGgml_GetLastError();
    return out;
}

class HostMoeDecodeTeam : public vxg_test::BackendTest {
protected:
    // Runs even when an ASSERT ends a test early, so its thread count does not carry over to the
    // next test.
    void TearDown() override { VXGgml_SetHostMoeThreads(0); }
};

// The team equals the graph fallback and the plain reference, for one and several
// rows, with and without workers, on float and quantized experts.
TEST_F(HostMoeDecodeTeam, MatchesGraphFallback) {
    for (int threads : {1, 4}) {
        VXGgml_SetHostMoeThreads(threads);
        for (int type : {int(GGML_TYPE_F32), int(GGML_TYPE_F16), int(GGML_TYPE_Q8_0), int(GGML_TYPE_Q4_0)}) {
            // One row takes the path that sums inside the down product; 3 and 8 rows take the
            // sorted path with a separate sum, and 8 is the largest count the job arrays hold.
            for (int rows : {1, 3, 8}) {
                const MoeCase c = decode_case(rows, type);
                const MoeData d = vxg_test::make_moe_data(c);
                MoeWeights w;
                vxg_test::encode_moe_weights(c, d, type, w);
                const vxg::HostMoeSegment s = vxg_test::moe_host_segment(c, d, w);
                // Starts as NaN, so an output the team leaves unwritten does not pass for a
                // computed zero.
                std::vector<float> team(size_t(rows) * c.hidden, NAN);
                ASSERT_TRUE(vxg::host_moe_decode_experts_rows(s, d.input.data(), d.ids.data(), d.routing.data(),
                                                              team.data()))
                    << "type " << type << " rows " << rows;
                const std::vector<float> graph = graph_path(s, d);
                const std::vector<double> graph_d(graph.begin(), graph.end());
                // The team's SiLU (libm exp) and ggml's vector one differ by an ulp. Float
                // experts keep that ulp; where the down product converts the activations
                // (to F16, or to Q8_0 blocks under Q8_0 and Q4_0 weights) an ulp at a rounding
                // edge moves one activation by a whole step: 2^-10 of it, or 1/127 of its
                // block's largest value.
                const double to_graph = type == GGML_TYPE_F32 ? 1e-4 : type == GGML_TYPE_F16 ? 1e-3 : 1e-2;
                EXPECT_LT(vxg_test::moe_max_rel_diff(team, graph_d), to_graph) << "type " << type << " rows " << rows;
                // Quantization error of the weights (2^-11 for F16, 1/254 of a block's largest
                // value for Q8_0, 1/16 for Q4_0) and of the converted activations.
                const double to_reference = type == GGML_TYPE_F32   ? 2e-5
                                            : type == GGML_TYPE_F16  ? 2e-3
                                            : type == GGML_TYPE_Q8_0 ? 5e-2
                                                                     : 0.2;
                // The reference starts from the unencoded data, so for F16 and the quantized types
                // its bound is wider than that of the graph, which reads the same encoded weights.
                EXPECT_LT(vxg_test::moe_max_rel_diff(team, vxg_test::moe_reference(c, d, false, 0)), to_reference)
                    << "type " << type << " rows " << rows;
            }
        }
        // The team outlives its jobs, so it can still be counted here: 0 workers for 1 thread, 3
        // for 4.
        EXPECT_EQ(vxg::host_moe_decode_team_workers(), threads - 1);
    }
}

// Both layers are built the same way and differ in their row count, so the refusal of the second
// comes from the one-row check.
TEST_F(HostMoeDecodeTeam, OneRowEntryTakesOneRowOnly) {
    for (int rows : {1, 2}) {
        const MoeCase c = decode_case(rows, 0);
        const MoeData d = vxg_test::make_moe_data(c);
        MoeWeights w;
        vxg_test::encode_moe_weights(c, d, GGML_TYPE_F32, w);
        const vxg::HostMoeSegment s = vxg_test::moe_host_segment(c, d, w);
        std::vector<float> out(size_t(rows) * c.hidden);
        EXPECT_EQ(vxg::host_moe_decode_experts(s, d.input.data(), d.ids.data(), d.routing.data(), out.data()),
                  rows == 1);
    }
}

TEST_F(HostMoeDecodeTeam, DeclinesWhatItCannotCompute) {
    struct Case {
        const char* what;
        void (*mutate)(vxg::HostMoeSegment&, std::vector<int32_t>&);
    };
    // The limits are tried one step outside: 9 rows against 8, 65 choices against 64, id 6 among
    // experts 0 to 5. The bias cases need only a non-null pointer, so they borrow the address of a
    // float in the segment.
    const Case cases[] = {
        {"rows 9", [](vxg::HostMoeSegment& s, std::vector<int32_t>&) { s.rows = 9; }},
        {"top-k 65", [](vxg::HostMoeSegment& s, std::vector<int32_t>&) { s.top_k = 65; }},
        {"gate bias", [](vxg::HostMoeSegment& s, std::vector<int32_t>&) { s.gate_bias = &s.activation_alpha; }},
        {"down bias", [](vxg::HostMoeSegment& s, std::vector<int32_t>&) { s.down_bias = &s.activation_alpha; }},
        {"clamped activation", [](vxg::HostMoeSegment& s, std::vector<int32_t>&) { s.activation = 1; }},
        {"no up", [](vxg::HostMoeSegment& s, std::vector<int32_t>&) { s.up.data = nullptr; }},
        {"id at the expert count", [](vxg::HostMoeSegment& s, std::vector<int32_t>& ids) { ids[2] = s.experts; }},
        {"negative id", [](vxg::HostMoeSegment&, std::vector<int32_t>& ids) { ids[0] = -1; }},
        {"gate bytes short", [](vxg::HostMoeSegment& s, std::vector<int32_t>&) { s.gate.bytes -= 1; }},
        {"down bytes long", [](vxg::HostMoeSegment& s, std::vector<int32_t>&) { s.down.bytes += 4; }},
        {"hidden differs from down", [](vxg::HostMoeSegment& s, std::vector<int32_t>&) { s.down.ne1 = 32; }},
        {"unknown type", [](vxg::HostMoeSegment& s, std::vector<int32_t>&) { s.up.type = 200; }},
        {"no experts", [](vxg::HostMoeSegment& s, std::vector<int32_t>&) { s.experts = 0; }},
    };
    const MoeCase c = decode_case(2, 0);
    const MoeData d = vxg_test::make_moe_data(c);
    MoeWeights w;
    vxg_test::encode_moe_weights(c, d, GGML_TYPE_F32, w);
    std::vector<float> out(size_t(c.tokens) * c.hidden);
    for (const Case& k : cases) {
        // A fresh segment and a fresh copy of the ids for each case keep one change from leaking
        // into the next, so a decline can be traced to its own case.
        vxg::HostMoeSegment s = vxg_test::moe_host_segment(c, d, w);
        std::vector<int32_t> ids = d.ids;
        k.mutate(s, ids);
        EXPECT_FALSE(vxg::host_moe_decode_experts_rows(s, d.input.data(), ids.data(), d.routing.data(), out.data()))
            << k.what;
    }
    // Quantized rows must hold whole blocks: 48 values are not a multiple of Q4_0's 32.
    MoeCase odd = c;
    odd.hidden = 48;
    const MoeData od = vxg_test::make_moe_data(odd);
    MoeWeights ow;
    vxg_test::encode_moe_weights(odd, od, GGML_TYPE_F32, ow);
    vxg::HostMoeSegment s = vxg_test::moe_host_segment(odd, od, ow);
    vxg::DecodeKernels k;
    // The F32 form is accepted first, so the decline below comes from the changed gate type and
    // not from the hidden size alone.
    EXPECT_TRUE(vxg::host_moe_decode_accepts(s, od.input.data(), od.ids.data(), od.routing.data(), out.data(), k));
    s.gate.type = GGML_TYPE_Q4_0;
    EXPECT_FALSE(vxg::host_moe_decode_accepts(s, od.input.data(), od.ids.data(), od.routing.data(), out.data(), k));
}

// A new thread count releases the team; the next job starts one of the new size.
TEST_F(HostMoeDecodeTeam, ThreadCountChangeRestartsTeam) {
    const MoeCase c = decode_case(1, 0);
    const MoeData d = vxg_test::make_moe_data(c);
    MoeWeights w;
    vxg_test::encode_moe_weights(c, d, GGML_TYPE_F32, w);
    const vxg::HostMoeSegment s = vxg_test::moe_host_segment(c, d, w);
    std::vector<float> out(c.hidden);
    // Gives teams of 2, 0 and 1 workers, so the size both falls and rises. The -1 before each job
    // shows that setting the count leaves no team running; only the job starts one.
    for (int threads : {3, 1, 2}) {
        VXGgml_SetHostMoeThreads(threads);
        EXPECT_EQ(vxg::host_moe_decode_team_workers(), -1);
        ASSERT_TRUE(vxg::host_moe_decode_experts(s, d.input.data(), d.ids.data(), d.routing.data(), out.data()));
        EXPECT_EQ(vxg::host_moe_decode_team_workers(), threads - 1);
    }
    // Releasing the host expert route must stop the team too.
    vxg::moe_ffn_host_release();
    EXPECT_EQ(vxg::host_moe_decode_team_workers(), -1);
}

// I32 is a valid ggml type and still gives null, so null also covers known types without a usable
// dot kernel.
TEST(HostMoeDecodeTraits, DotTraits) {
    EXPECT_NE(vxg::dot_traits(GGML_TYPE_F32), nullptr);
    EXPECT_NE(vxg::dot_traits(GGML_TYPE_Q8_0), nullptr);
    EXPECT_EQ(vxg::dot_traits(GGML_TYPE_I32), nullptr);
    EXPECT_EQ(vxg::dot_traits(43), nullptr);
    EXPECT_EQ(vxg::dot_traits(-1), nullptr);
}

}  // namespace
