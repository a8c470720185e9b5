// The diffusion output head against the double reference (soft-cap, fewer logits kept
// than the weight has rows), its caching of the large weight, the sample entry that
// always fails, and the head's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "graphops.h"
#include "testing/cache_fixture.h"
#include "testing/gemma4_reference_parts.h"
#include "testing/model_weights.h"

namespace {

using vxg_test::Vec;

class DiffusionLmHead : public vxg_test::CacheTest {};

std::string last() { return VXGgml_GetLastError(); }

struct Head {
    int embd, rows, vocab;  // vocab: rows of the weight
    float eps = 1e-6f;
    std::vector<float> hidden, norm, output;
    const float* weight;  // the caller's copy of output handed to the head
    Head(int e, int r, int v)
        : embd(e), rows(r), vocab(v), hidden(vxg_test::seeded_values(size_t(r) * e, 3, 2.0f)),
          norm(vxg_test::seeded_values(size_t(e), 4, 0.2f)), output(vxg_test::seeded_values(size_t(v) * e, 5)),
          weight(output.data()) {
        for (float& w : norm) w += 1.0f;
    }
    // bytes: the weight's byte count as named; 0: its own.
    int run(std::vector<float>& logits, int n_vocab, float softcap, int64_t bytes = 0) {
        logits.assign(size_t(rows) * n_vocab, std::numeric_limits<float>::quiet_NaN());
        return VXGgml_DiffusionLmHead(hidden.data(), embd, rows, norm.data(), weight, 0, embd, vocab, eps,
                                      softcap, bytes ? bytes : int64_t(output.size() * sizeof(float)),
                                      logits.data(), n_vocab);
    }
    // The first n_vocab logits of every row.
    std::vector<double> reference(int n_vocab, float softcap) const {
        std::vector<double> out;
        for (int r = 0; r < rows; ++r) {
            const Vec x(hidden.begin() + long(r) * embd, hidden.begin() + long(r + 1) * embd);
            const Vec y = vxg_test::g4_matvec(output, embd, vxg_test::g4_rms(x, eps, &norm), 0, n_vocab);
            for (double v : y) out.push_back(softcap > 0 ? std::tanh(v / softcap) * softcap : v);
        }
        return out;
    }
};

double max_diff(const std::vector<float>& a, const std::vector<double>& b) {
    double d = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const double e = std::fabs(double(a[i]) - b[i]);
        if (!(e <= d)) d = e;  // a NaN left in the output stays the worst
    }
    return d;
}

TEST_F(DiffusionLmHead, MatchesTheDoubleReference) {
    const struct {
        const char* what;
        int rows, n_vocab;
        float softcap;
        int64_t bytes = 0;  // the weight's count as named; 0: its own
    } cases[] = {
        {"uncapped", 4, 96, 0.0f},
        {"negative cap leaves logits uncapped", 3, 96, -1.0f},
        {"capped at 3", 4, 96, 3.0f},
        {"fewer logits kept than the weight has rows", 5, 40, 0.0f},
        {"one row", 1, 96, 30.0f},
        // A longer caller buffer: only the weight's own bytes are read.
        {"byte count one row past the weight", 4, 96, 0.0f, 97 * 64 * 4},
        {"byte count INT64_MAX", 4, 96, 0.0f, INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Head h(64, c.rows, 96);
        if (c.bytes) {
            // Aligned, so that the rank's cache may hold the weight by the count it is given.
            float* aligned = reinterpret_cast<float*>(region(h.output.size() * sizeof(float)));
            std::copy(h.output.begin(), h.output.end(), aligned);
            h.weight = aligned;
        }
        std::vector<float> logits;
        ASSERT_EQ(h.run(logits, c.n_vocab, c.softcap, c.bytes), 1) << last();
        // F32 norm and sums of 64 products up to 1.2 against double: ~1e-5 worst.
        EXPECT_LT(max_diff(logits, h.reference(c.n_vocab, c.softcap)), 1e-3);
        if (c.softcap > 0)
            for (float v : logits) ASSERT_LT(std::fabs(v), c.softcap);
    }
}

TEST_F(DiffusionLmHead, TheLargeWeightStaysInTheRanksCache) {
    Head h(512, 2, 64);  // a norm of 2048 bytes, a weight of 128 KiB
    // Aligned, so that the CPU device may also keep it (as a wrap of the caller's memory).
    float* aligned = reinterpret_cast<float*>(region(h.output.size() * sizeof(float)));
    std::copy(h.output.begin(), h.output.end(), aligned);
    h.weight = aligned;
    std::vector<float> first, second;
    ASSERT_EQ(h.run(first, 64, 0.0f), 1) << last();
    EXPECT_TRUE(cached(aligned));
    EXPECT_FALSE(cached(h.norm.data())) << "small weights are uploaded on every call";
    ASSERT_EQ(h.run(second, 64, 0.0f), 1) << last();
    EXPECT_EQ(first, second);
}

TEST_F(DiffusionLmHead, SampleIsNotProvided) {
    EXPECT_EQ(VXGgml_DiffusionLmHeadSample(), 0);
    EXPECT_EQ(last(), "Diffusion lm_head sample: CUDA not enabled in this build.");
}

TEST_F(DiffusionLmHead, RefusesWhatItCannotRun) {
    Head h(64, 3, 96);
    std::vector<float> logits(size_t(3) * 200, -7.0f);
    struct Call {
        const float* hidden;
        int embd, rows;
        const float* norm;
        const void* output;
        int type;
        int64_t ne0, ne1, bytes;
        float* logits;
        int n_vocab;
    };
    const Call good{h.hidden.data(), 64, 3, h.norm.data(), h.output.data(), 0, 64, 96,
                    int64_t(h.output.size() * 4), logits.data(), 96};
    const struct {
        const char* what;
        std::function<void(Call&)> edit;
        const char* message;
    } cases[] = {
        {"no hidden", [](Call& c) { c.hidden = nullptr; }, "Diffusion lm_head: invalid arguments."},
        {"no norm", [](Call& c) { c.norm = nullptr; }, "Diffusion lm_head: invalid arguments."},
        {"no weight", [](Call& c) { c.output = nullptr; }, "Diffusion lm_head: invalid arguments."},
        {"no logits", [](Call& c) { c.logits = nullptr; }, "Diffusion lm_head: invalid arguments."},
        {"no rows", [](Call& c) { c.rows = 0; }, "Diffusion lm_head: n_rows below 1."},
        {"no vocabulary", [](Call& c) { c.n_vocab = 0; }, "Diffusion lm_head: n_vocab below 1."},
        {"vocabulary past the weight", [](Call& c) { c.n_vocab = 97; },
         "Diffusion lm_head: n_vocab (97) exceeds the output weight's rows (96)."},
        {"width", [](Call& c) { c.embd = 32; },
         "Diffusion lm_head: n_embd (32) differs from the output weight's row length (64)."},
        {"short weight", [](Call& c) { c.bytes -= 4; }, "Diffusion lm_head: output is not a usable 64 x 96 weight."},
        {"unknown type", [](Call& c) { c.type = 99; }, "Diffusion lm_head: output is not a usable 64 x 96 weight."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Call a = good;
        c.edit(a);
        EXPECT_EQ(VXGgml_DiffusionLmHead(a.hidden, a.embd, a.rows, a.norm, a.output, a.type, a.ne0, a.ne1, 1e-6f,
                                         0.0f, a.bytes, a.logits, a.n_vocab),
                  0);
        EXPECT_EQ(last(), c.message);
        for (float v : logits) ASSERT_EQ(v, -7.0f) << "nothing is written on a refusal";
    }
}

}  // namespace
