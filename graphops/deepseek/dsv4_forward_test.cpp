#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "deepseek/dsv4_slot.h"
#include "graphops/dsv4.h"
#include "testing/capture_output.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_loaded_model.h"
#include "testing/dsv4_reference.h"

namespace vxg_test {
namespace {

using Logits = std::vector<float>;

std::vector<int32_t> prompt(int64_t n, int vocab, int salt = 0) {
    std::vector<int32_t> t(static_cast<size_t>(n));
    for (int64_t p = 0; p < n; ++p) t[size_t(p)] = int32_t((p * 37 + 11 + salt * 13) % vocab);
    return t;
}

double max_rel(const Logits& a, const Logits& b) {
    double amax = 0.0, err = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
        amax = std::max(amax, double(std::fabs(b[i])));
        err = std::max(err, double(std::fabs(a[i] - b[i])));
    }
    return err / std::max(amax, 1e-30);
}

int argmax(const Logits& v) { return int(std::max_element(v.begin(), v.end()) - v.begin()); }

Logits row(const std::vector<float>& rows, int64_t i, int64_t n_vocab) {
    return Logits(rows.begin() + i * n_vocab, rows.begin() + (i + 1) * n_vocab);
}

// A loaded model with a quiet log; asserts it loaded.
#define LOAD_OR_SKIP(var, cfg, spec)                 \
    Dsv4LoadedModel var(cfg, spec);                  \
    ASSERT_NE(var.model(), nullptr) << var.log();

class Dsv4Forward : public ::testing::Test {
protected:
    void SetUp() override { dsv4_no_trim_headroom(); }
};

// One long Forward, single-token Forwards and a 4-token micro-batch size give the same
// last logits as the double reference, over more positions than the raw ring holds plus
// the window and past a 128-position block; intermediate decode logits match too.
TEST_F(Dsv4Forward, ChunkingDoesNotChangeLogits) {
    Dsv4KitConfig c = dsv4_tiny_config(false);
    c.indexer_top_k = 72;  // covers every ratio-4 row: no sparse choice
    const int64_t n = 280;
    const std::vector<int32_t> tokens = prompt(n, c.n_vocab);
    const std::vector<int64_t> ends = {1, 64, 129, 200, 265, 280};
    LOAD_OR_SKIP(big, c, (Dsv4LoadSpec{320, 64}));
    ASSERT_LT(big.model()->ring_rows + big.model()->sliding_window, n);
    const std::vector<Vec> want = dsv4_model_ref(big.kit(), c, *big.model(), tokens, ends);

    Logits whole(size_t(c.n_vocab));
    ASSERT_EQ(VXGgml_Dsv4Forward(big.handle(), tokens.data(), int(n), whole.data()), 0);
    EXPECT_EQ(VXGgml_Dsv4NPast(big.handle()), n);

    LOAD_OR_SKIP(small, c, (Dsv4LoadSpec{320, 4}));
    Logits chunked(size_t(c.n_vocab));
    ASSERT_EQ(VXGgml_Dsv4Forward(small.handle(), tokens.data(), int(n), chunked.data()), 0);

    ASSERT_EQ(VXGgml_Dsv4ResetChecked(big.handle()), 1);
    Logits single(size_t(c.n_vocab));
    size_t next_end = 0;
    for (int64_t p = 0; p < n; ++p) {
        ASSERT_EQ(VXGgml_Dsv4Forward(big.handle(), tokens.data() + p, 1, single.data()), 0) << p;
        if (p + 1 == ends[next_end]) {
            EXPECT_LT(relative_error(single, want[next_end]), 2e-3) << "decode after " << p + 1;
            ++next_end;
        }
    }
    for (const auto& [name, got] : {std::pair{"whole", &whole}, {"ubatch 4", &chunked}, {"single", &single}}) {
        EXPECT_LT(relative_error(*got, want.back()), 2e-3) << name;
        EXPECT_LT(max_rel(*got, whole), 1e-3) << name;
        EXPECT_EQ(argmax(*got), argmax(whole)) << name;
    }
}

}  // namespace
}  // namespace vxg_test
