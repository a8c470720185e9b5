// Segmented execution over hand-made rank graphs x -> 2x | -> sqr | -> half, cut after
// the first two nodes: every rank must end with the sum-then-continue result, whichever
// reduction path runs, and malformed plans are refused with their lines.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "glm/glm_forward.h"
#include "glm/glm_graph_cache.h"
#include "testing/capture_output.h"

namespace vxg_glm {
namespace {

// The fixture builds one small graph per rank on the CPU backend, gives each rank a different
// input and runs compute_segmented over them. expected works out the same result in closed form,
// so a reduction that was skipped, done twice or done on one rank only shows up as a wrong number.
// FakeComm stands for the backend collective and counts its calls and frees, which tells which
// path ran and when the model dropped it. The refusal test spoils one field of a good set of plans
// at a time and compares the whole stderr text.
constexpr int kN = 8;

// Lives on the test's stack rather than in the model, so its counters can still be read after the
// model has released the comm.
struct FakeComm {
    bool works = true;
    int calls = 0;
    int frees = 0;
    int n_rank = 2;
};

bool fake_allreduce(void* c, ggml_tensor** t) {
    FakeComm& f = *static_cast<FakeComm*>(c);
    ++f.calls;
    // Fails before touching any tensor, so the host path that takes over still finds the unsummed
    // values.
    if (!f.works) return false;
    const size_t n = size_t(ggml_nelements(t[0]));
    std::vector<float> sum(n, 0.0f), v(n);
    for (int r = 0; r < f.n_rank; ++r) {
        ggml_backend_tensor_get(t[r], v.data(), 0, n * sizeof(float));
        for (size_t i = 0; i < n; ++i) sum[i] += v[i];
    }
    for (int r = 0; r < f.n_rank; ++r) ggml_backend_tensor_set(t[r], sum.data(), 0, n * sizeof(float));
    return true;
}

void fake_free(void* c) { ++static_cast<FakeComm*>(c)->frees; }

// A rank's graph input and final output; both belong to the ggml context of that rank's
// graph_build_result.
struct Rank {
    ggml_tensor* x = nullptr;
    ggml_tensor* z = nullptr;
};

// Rank r's input: r + 1 + i / 8.
void set_x(const Rank& k, int r) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(k.x)));
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(r + 1) + float(i) / 8.0f;
    ggml_backend_tensor_set(k.x, v.data(), 0, v.size() * sizeof(float));
}

class GlmSegments : public ::testing::Test {
protected:
    void SetUp() override {
        model_.backends[0] = ggml_backend_cpu_init();
        model_.n_backends = 1;
        model_.n_rank = 2;
    }

    // Rank r's graph and plan in g, its input set.
    Rank build(graph_build_result& g, int r, int n = kN) {
        // The last argument makes the context hold metadata only; tensor data comes from the graph
        // allocator below. Sixteen tensor slots leave room for the four made here and the extra
        // one a refusal case adds.
        g.ctx = ggml_init({ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true});
        g.graph = ggml_new_graph(g.ctx);
        g.rank_local = true;
        g.rank = r;
        Rank k;
        k.x = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, n);
        // Being an input does not keep x's memory from being reused by a later node, which is why
        // a second run sets x again.
        ggml_set_input(k.x);
        ggml_tensor* y1 = ggml_scale(g.ctx, k.x, 2.0f);
        ggml_tensor* y2 = ggml_sqr(g.ctx, y1);
        k.z = ggml_scale(g.ctx, y2, 0.5f);
        // An output's memory is not reused by the allocator, so z can be read after the run.
        ggml_set_output(k.z);
        ggml_build_forward_expand(g.graph, k.z);
        g.plan.graph = g.graph;
        g.plan.boundary = {y1, y2};
        // Cuts after y1 and y2 make three segments of one node each, with two reductions between
        // them.
        EXPECT_TRUE(vxg::tp_plan_segments(g.plan, {y1, y2}));
        g.gallocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(model_.backends[0]));
        EXPECT_TRUE(ggml_gallocr_alloc_graph(g.gallocr, g.graph));
        // Must follow the allocation, since x has no memory before it.
        set_x(k, r);
        return k;
    }

    // Two (or n) well-formed ranks.
    std::vector<Rank> build_all(graph_build_result& rank0, int n = 2) {
        // Rank 0 stays with the caller, while the other ranks' graphs are owned by its
        // rank_graphs, the layout compute_segmented expects.
        std::vector<Rank> out{build(rank0, 0)};
        for (int r = 1; r < n; ++r) {
            rank0.rank_graphs.push_back(std::make_unique<graph_build_result>());
            out.push_back(build(*rank0.rank_graphs.back(), r));
        }
        return out;
    }

    glm_model model_;
};

// (2 x0 + 2 x1 + ...)^2 summed over ranks, halved: n_rank s^2 / 2 with s the first sum.
std::vector<double> expected(int n_rank) {
    std::vector<double> out(kN);
    for (int i = 0; i < kN; ++i) {
        // For i = 0 and two ranks the inputs are 1 and 2, so s = 2 + 4 = 6. Each rank squares it
        // to 36, the second reduction gives 72 and the halving 36, the same as 2 * 36 / 2.
        double s = 0.0;
        for (int r = 0; r < n_rank; ++r) s += 2.0 * (r + 1 + i / 8.0);
        out[size_t(i)] = n_rank * s * s / 2.0;
    }
    return out;
}

// Every rank is held to the same values, since after the last reduction all of them continue from
// one sum.
void expect_result(const std::vector<Rank>& ranks) {
    const std::vector<double> want = expected(int(ranks.size()));
    for (size_t r = 0; r < ranks.size(); ++r) {
        std::vector<float> got(kN);
        ggml_backend_tensor_get(ranks[r].z, got.data(), 0, got.size() * sizeof(float));
        // Eighths doubled, summed over the ranks and squared stay exact in F32: only ulps of slack.
        for (int i = 0; i < kN; ++i) EXPECT_NEAR(got[size_t(i)], want[size_t(i)], 1e-6 * want[size_t(i)]) << r << "," << i;
    }
}

TEST_F(GlmSegments, EveryReductionPathSumsAcrossRanksAndIsAnnouncedOnce) {
    struct Row {
        const char* name;
        int comm;  // 0 none, 1 working, 2 failing, 3 without an all-reduce function
        int ranks;
        const char* via;
    };
    const Row rows[] = {{"host", 0, 2, "host staging"},
                        {"three ranks", 0, 3, "host staging"},
                        {"collective", 1, 2, "backend device collective"},
                        {"failing collective", 2, 2, "host staging"},
                        {"no all-reduce", 3, 2, "host staging"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        model_.n_rank = r.ranks;
        // The fixture's model is shared by all rows, so the flag is cleared to make each row
        // announce its own path.
        model_.tp_reduction_announced = false;
        FakeComm comm;
        comm.works = r.comm == 1;
        comm.n_rank = r.ranks;
        // The row without an all-reduce function still has a context and a free function, so it
        // tests that such a comm is dropped without being called.
        model_.tp_comm.reset(r.comm == 0 ? nullptr
                                         : new glm_tp_comm(&comm, fake_free, r.comm == 3 ? nullptr : fake_allreduce));
        graph_build_result rank0;
        const std::vector<Rank> ranks = build_all(rank0, r.ranks);
        bool ok = false;
        std::string out = vxg_test::capture_output(stderr, [&] { ok = compute_segmented(model_, rank0); });
        EXPECT_TRUE(ok);
        EXPECT_EQ(out, std::string("[glm] segmented TP reductions active via ") + r.via + "\n");
        expect_result(ranks);
        // A second run says nothing and keeps the path chosen.
        for (size_t k = 0; k < ranks.size(); ++k) set_x(ranks[k], int(k));
        out = vxg_test::capture_output(stderr, [&] { ok = compute_segmented(model_, rank0); });
        EXPECT_TRUE(ok);
        EXPECT_EQ(out, "");
        expect_result(ranks);
        // Two reductions in each of two runs make 4 calls for a working collective. A failing one
        // is called once and then dropped, so the remaining three reductions never reach it.
        EXPECT_EQ(comm.calls, r.comm == 1 ? 4 : r.comm == 2 ? 1 : 0);
        EXPECT_EQ(model_.tp_comm != nullptr, r.comm == 1);
        // Both unusable comms are freed during the first reduction; the working one is still held
        // here.
        EXPECT_EQ(comm.frees, r.comm >= 2 ? 1 : 0);
        // Releasing the comm calls fake_free on the row's local FakeComm, so it must happen before
        // that goes out of scope.
        model_.tp_comm.reset();
    }
}

TEST_F(GlmSegments, MalformedPlansAreRefused) {
    model_.tp_reduction_announced = true;  // only the refusals' lines
    const std::string failed = "[glm] segmented TP graph compute failed\n";
    struct Row {
        const char* name;
        std::function<void(graph_build_result&)> spoil;
        std::string line;
    };
    // The first row fails before anything is computed. The others are found inside the segment
    // loop, so earlier segments have already run by then.
    const Row rows[] = {
        {"missing rank graph", [](graph_build_result& g) { g.rank_graphs.clear(); }, failed},
        {"segment counts differ", [](graph_build_result& g) { g.rank_graphs[0]->plan.ends.pop_back(); }, failed},
        {"boundary missing", [](graph_build_result& g) { g.rank_graphs[0]->plan.boundary.clear(); }, failed},
        {"boundary null", [](graph_build_result& g) { g.rank_graphs[0]->plan.boundary[0] = nullptr; },
         "[glm] invalid rank 1 TP reduction tensor at segment 0\n" + failed},
        {"boundary not F32",
         [](graph_build_result& g) {
             graph_build_result& k = *g.rank_graphs[0];
             // The tensor has no memory, which is harmless because its type is checked before any
             // data is read. As boundary 1 it is reached only after a good first reduction, hence
             // segment 1 in the line.
             k.plan.boundary[1] = ggml_new_tensor_1d(k.ctx, GGML_TYPE_F16, kN);
         },
         "[glm] invalid rank 1 TP reduction tensor at segment 1\n" + failed},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        graph_build_result rank0;
        build_all(rank0);
        r.spoil(rank0);
        bool ok = true;
        const std::string out = vxg_test::capture_output(stderr, [&] { ok = compute_segmented(model_, rank0); });
        EXPECT_FALSE(ok);
        // Comparing the full text also shows that nothing else was printed, such as a second
        // refusal.
        EXPECT_EQ(out, r.line);
    }
    // One rank's boundary with fewer elements than rank 0's.
    graph_build_result rank0;
    build(rank0, 0);
    rank0.rank_graphs.push_back(std::make_unique<graph_build_result>());
    graph_build_result& other = *rank0.rank_graphs.back();
    // Rank 1's graph is valid by itself with 4 elements, so its first segment computes; the
    // mismatch with rank 0's 8 appears only when the boundaries are compared.
    build(other, 1, kN / 2);
    bool ok = true;
    const std::string out = vxg_test::capture_output(stderr, [&] { ok = compute_segmented(model_, rank0); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "[glm] invalid rank 1 TP reduction tensor at segment 0\n" + failed);
}

}  // namespace
}  // namespace vxg_glm
