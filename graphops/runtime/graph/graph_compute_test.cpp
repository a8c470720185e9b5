// The profiled graph runner and its diagnostics. Settings are read once per process, so
// each case runs in a child process that creates its own backend.
#include "runtime/graph/graph_compute.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/backend.h"
#include "runtime/core/backend_id_log.h"
#include "runtime/graph/compute.h"
#include "runtime/core/handles.h"
#include "runtime/graph/node_profile.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::run_in_child;

// Leaves the enclosing function with n, so the result that the parent compares with 0 tells which
// check failed. The do/while makes it a single statement, usable as the body of a loop without
// braces.
#define CHILD_CHECK(n, cond)   \
    do {                       \
        if (!(cond)) return n; \
    } while (0)

// A file that cannot be opened reads as an empty string, so a missing file and an empty one both
// count zero lines.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The default empty pattern is found in any line, so the count is then of all lines. A final
// newline adds no extra line.
int count_lines(const std::string& s, const std::string& containing = "") {
    int n = 0;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);)
        if (line.find(containing) != std::string::npos) ++n;
    return n;
}

// The process id keeps test processes that run at once apart. The tests build the name before they
// start the child, so parent and child use the same path.
std::string temp_path(const char* name) {
    return (testing::TempDir() + "vxg_" + std::to_string(getpid()) + "_" + name);
}

// graph and out point into the context that g owns. buf is declared after g and so destroyed
// first, which frees the tensors' memory before their context.
struct Graph {
    vxg_test::TestGraph g;
    vxg::BufferHandle buf;
    ggml_cgraph* graph;
    ggml_tensor* out;
};

// Three nodes (scale, add, sqr) over seeded input.
Graph small_graph() {
    Graph g{vxg_test::elementwise_graph(512), {}, nullptr, nullptr};
    g.graph = g.g.graph;
    g.out = g.g.out;
    // Gives each tensor memory of its own, so no node overwrites an input and the graph can be
    // computed again and again with the same result. The inputs can be filled only after this.
    g.buf.reset(ggml_backend_alloc_ctx_tensors(g.g.ctx.get(), vxg::active_backend()));
    vxg_test::fill_inputs(g.g.ctx.get(), 1);
    return g;
}

// Runs fn in a child with the settings given and standard error in a file.
int run_with_settings(const std::vector<std::pair<const char*, const char*>>& env, const std::string& err_path,
                      const std::function<int()>& fn) {
    // The environment is set before the backend is created and before fn runs, since a setting
    // cached earlier would not change. Codes 90 and 91 mark a failed setup and stay clear of the
    // small numbers that CHILD_CHECK returns.
    return run_in_child([&] {
        for (auto [k, v] : env) setenv(k, v, 1);
        if (!std::freopen(err_path.c_str(), "w", stderr)) return 90;
        if (!vxg_test::ensure_test_backend()) return 91;
        return fn();
    });
}

// With no interval set the report comes every 64 graphs: 63 profiled runs must print nothing and
// the next one prints the report.
TEST(GraphComputeTest, ProfiledRunReportsEvery64GraphsAndMatchesThePlainRun) {
    const std::string err = temp_path("profile.err");
    EXPECT_EQ(run_with_settings({{"VX_GGML_NODE_PROFILE", "1"}}, err, [&] {
                  Graph g = small_graph();
                  // The plain run gives the reference bytes. It bypasses the profiler, so the
                  // count checked below is 64 although the graph is computed 65 times.
                  CHILD_CHECK(1, vxg::graph_compute_checked(vxg::active_backend(), g.graph) == GGML_STATUS_SUCCESS);
                  const auto plain = vxg_test::download_bytes(g.out);
                  for (int i = 0; i < 63; ++i)
                      CHILD_CHECK(2, vxg::graph_compute_profiled(vxg::active_backend(), g.graph, "decode") ==
                                         GGML_STATUS_SUCCESS);
                  // The file is read through a second stream, so a report still held in the buffer
                  // would be missed and the next check would pass wrongly.
                  std::fflush(stderr);
                  CHILD_CHECK(3, count_lines(read_file(err), "[node-profile]") == 0);
                  CHILD_CHECK(4, vxg::graph_compute_profiled(vxg::active_backend(), g.graph, "decode") ==
                                     GGML_STATUS_SUCCESS);
                  CHILD_CHECK(5, vxg_test::download_bytes(g.out) == plain);
                  CHILD_CHECK(6, vxg::node_profile_state().graphs() == 64);
                  return 0;
              }),
              0);
    const std::string text = read_file(err);
    EXPECT_EQ(count_lines(text, "[node-profile] decode: 64 graphs x 3 nodes, "), 1) << text;
    EXPECT_EQ(count_lines(text, "(profiled, includes a synchronize per node)"), 1);
    // The four spaces are the indent of an operation's line in the report; each of the graph's
    // three operations has one such line.
    for (const char* op : {"SCALE", "ADD", "SQR"}) EXPECT_EQ(count_lines(text, std::string("    ") + op), 1) << op;
    std::remove(err.c_str());
}

// The filter is a substring test: "model-decode" contains "decode" and is profiled, while a null
// tag and "prefill" are computed plainly.
TEST(GraphComputeTest, TagFilterRunsOtherGraphsPlainlyAndUnlogged) {
    const std::string err = temp_path("filter.err");
    const std::string log = temp_path("filter.log");
    EXPECT_EQ(run_with_settings({{"VX_GGML_NODE_PROFILE", "1"}, {"VX_GGML_NODE_PROFILE_TAG", "decode"},
                                 {"VX_GGML_NODE_PROFILE_EVERY", "1"}},
                                err,
                                [&] {
                                    vxg::backend_id_log_reset_for_tests(log.c_str());
                                    Graph g = small_graph();
                                    for (const char* tag : {(const char*)nullptr, "prefill"})
                                        CHILD_CHECK(1, vxg::graph_compute_profiled(vxg::active_backend(), g.graph,
                                                                                   tag) == GGML_STATUS_SUCCESS);
                                    // With an interval of 1 a single recorded graph would already
                                    // print a report, so the count must still be 0 here.
                                    CHILD_CHECK(2, vxg::node_profile_state().graphs() == 0);
                                    CHILD_CHECK(3, vxg::graph_compute_profiled(vxg::active_backend(), g.graph,
                                                                               "model-decode") == GGML_STATUS_SUCCESS);
                                    CHILD_CHECK(4, vxg::node_profile_state().graphs() == 1);
                                    return 0;
                                }),
              0);
    // Three graphs were computed, but only the one that passed the filter reached the log.
    EXPECT_EQ(count_lines(read_file(log)), 1);
    EXPECT_EQ(count_lines(read_file(err), "[node-profile] model-decode: 1 graphs x 3 nodes"), 1);
    std::remove(err.c_str());
    std::remove(log.c_str());
}

TEST(GraphComputeTest, FirstFourComputationsAreLoggedOwnerOnly) {
    const std::string err = temp_path("idlog.err");
    const std::string log = temp_path("idlog.log");
    // Removes a leftover file, so that the lines and the permission bits checked below come from
    // this run.
    std::remove(log.c_str());
    std::string name;
    EXPECT_EQ(run_with_settings({}, err,
                                [&] {
                                    vxg::backend_id_log_reset_for_tests(log.c_str());
                                    Graph g = small_graph();
                                    // Five tags against a limit of four lines: "e" must be absent.
                                    // The null tag comes second, within the limit, and is logged
                                    // as "?".
                                    const char* tags[] = {"a", nullptr, "c", "d", "e"};
                                    for (const char* tag : tags)
                                        CHILD_CHECK(1, vxg::graph_compute_profiled(vxg::active_backend(), g.graph,
                                                                                   tag) == GGML_STATUS_SUCCESS);
                                    // A null graph fails without being computed. The four lines
                                    // are used up by then, so this call adds none.
                                    CHILD_CHECK(2, vxg::graph_compute_profiled(vxg::active_backend(), nullptr, "x") ==
                                                       GGML_STATUS_FAILED);
                                    return 0;
                                }),
              0);
    const std::string text = read_file(log);
    EXPECT_EQ(count_lines(text), 4) << text;
    EXPECT_EQ(count_lines(text, "compute=(nil) tag=a n=3"), 1) << text;
    EXPECT_EQ(count_lines(text, "tag=? n=3"), 1) << text;
    EXPECT_EQ(count_lines(text, "tag=e"), 0) << text;
    // rfind with position 0 can match only at the start of the text, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("backend=0x", 0), 0u) << text;
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The mask 077 selects the group and other bits: mode 0600 gives 0, while 0644 would give 044.
    EXPECT_EQ(st.st_mode & 077, 0u);
    std::remove(err.c_str());
    std::remove(log.c_str());
}

TEST(GraphComputeTest, LogRefusesASymbolicLinkAtItsName) {
    const std::string target = temp_path("victim");
    const std::string link = temp_path("link.log");
    { std::ofstream(target) << "precious\n"; }
    std::remove(link.c_str());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The refusal must be reported as false, and the file behind the link must keep its content.
    EXPECT_FALSE(vxg::append_backend_id_line(link.c_str(), "backend=0x1\n"));
    EXPECT_EQ(read_file(target), "precious\n");
    // Removes the link and not its target. The same name then works as an ordinary file, and the
    // second call appends to it instead of replacing it.
    std::remove(link.c_str());
    EXPECT_TRUE(vxg::append_backend_id_line(link.c_str(), "backend=0x1\n"));
    EXPECT_TRUE(vxg::append_backend_id_line(link.c_str(), "backend=0x2\n"));
    EXPECT_EQ(read_file(link), "backend=0x1\nbackend=0x2\n");
    std::remove(link.c_str());
    std::remove(target.c_str());
}

TEST(NodeProfileTest, ReportListsTheFifteenCostliestOperations) {
    auto ctx = vxg_test::make_graph_context();
    ggml_context* c = ctx.get();
    ggml_tensor* x = ggml_new_tensor_3d(c, GGML_TYPE_F32, 4, 3, 2);
    ggml_cgraph* g = ggml_new_graph(c);
    using Op = std::function<ggml_tensor*(ggml_context*, ggml_tensor*)>;
    // Sixteen operations with distinct names; the last one costs most.
    const std::vector<Op> ops = {
        ggml_sqr, ggml_sqrt, ggml_log, ggml_sin, ggml_cos, ggml_sum, ggml_sum_rows, ggml_mean, ggml_cont,
        ggml_transpose, ggml_dup, ggml_neg,
        [](ggml_context* c, ggml_tensor* t) { return ggml_add(c, t, t); },
        [](ggml_context* c, ggml_tensor* t) { return ggml_mul(c, t, t); },
        [](ggml_context* c, ggml_tensor* t) { return ggml_scale(c, t, 2.0f); },
        [](ggml_context* c, ggml_tensor* t) { return ggml_rms_norm(c, t, 1e-5f); }};
    // Each operation is applied to x itself and adds one node, so the graph has sixteen nodes in
    // the order of the list.
    for (const Op& f : ops) ggml_build_forward_expand(g, f(c, x));
    const int n = ggml_graph_n_nodes(g);
    ASSERT_EQ(n, 16);
    std::vector<double> times;
    // Times are in microseconds: node 0 (SQR) gets 1000 and node 15 (RMS_NORM) gets 16000, so cost
    // rises with the index.
    for (int i = 0; i < n; ++i) times.push_back(1000.0 * (i + 1));
    std::FILE* out = std::tmpfile();
    vxg::NodeProfileState state;
    // With an interval of 2 the first call only accumulates and the second prints. Two graphs of
    // 50000 us average 50.000 ms, and a null tag is printed as "graph".
    state.record(g, times, 50000.0, nullptr, 2, out);
    state.record(g, times, 50000.0, nullptr, 2, out);
    std::rewind(out);
    std::string text;
    for (int ch; (ch = std::fgetc(out)) != EOF;) text += static_cast<char>(ch);
    std::fclose(out);
    EXPECT_EQ(count_lines(text, "[node-profile] graph: 2 graphs x " + std::to_string(n) + " nodes, 50.000 ms/graph"), 1)
        << text;
    // The two spaces after the unit match the operation lines but not the heading, which has the
    // unit too.
    EXPECT_EQ(count_lines(text, " ms/graph  "), 15) << text;
    EXPECT_EQ(count_lines(text, "worst ["), 15) << text;
    const size_t first_bucket = text.find('\n') + 1;
    // Four spaces, the eight letters of RMS_NORM and one space make 13 characters; the closing
    // space shows that the name ends there.
    EXPECT_EQ(text.substr(first_bucket, 13), "    RMS_NORM ") << text;
    // The space after SQR keeps the SQRT line, which is in the report, from matching.
    EXPECT_EQ(count_lines(text, "    SQR "), 0) << text;  // the cheapest of sixteen is left out
}

}  // namespace
