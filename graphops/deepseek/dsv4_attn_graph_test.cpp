#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_model_graph_inputs.h"
#include "deepseek/dsv4_placement.h"
#include "graphops/dsv4.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_kit.h"

namespace vxg_test {
namespace {

using vxg_dsv4::dsv4_model;
using vxg_dsv4::graph_builder;
using Vec = std::vector<double>;

double f16_round(double v) { return double(ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(v)))); }

struct Step {
    int64_t p0, nt;
};

// Runs layer l's attention over the steps on x (n_embd values per position) and returns
// the outputs of every position in order.
std::vector<float> run_layer(dsv4_model& m, int l, const std::vector<Step>& steps, const std::vector<float>& xs) {
    std::vector<float> out;
    const int d = m.layers[size_t(l)].device;
    for (const Step& s : steps) {
        Dsv4GraphRun run(m, s.nt);
        vxg_dsv4::graph_build_result& r = run.record();
        vxg_dsv4::micro_batch_plans plans = vxg_dsv4::dsv4_micro_batch_plans(m, s.nt, s.p0);
        r.csa_plan = plans.csa;
        r.hca_plan = plans.hca;
        r.lid_plan = plans.lid;
        graph_builder gb(m, run.ctx(), run.graph(), r, s.nt, s.p0);
        gb.create_device_inputs(d);
        ggml_tensor* x = run.input(GGML_TYPE_F32, m.n_embd, s.nt, d, "x");
        ggml_tensor* y = m.is_v41 ? gb.build_attention_v41(l, x, r.positions[size_t(d)])
                                  : gb.build_attention(l, x, r.positions[size_t(d)]);
        if (!run.alloc(y)) throw std::runtime_error("allocation failed");
        vxg_dsv4::dsv4_write_ubatch_inputs(m, r, nullptr, nullptr, s.nt, s.p0);
        Dsv4GraphRun::set_f32(x, std::vector<float>(xs.begin() + s.p0 * m.n_embd,
                                                    xs.begin() + (s.p0 + s.nt) * m.n_embd));
        if (!run.compute()) throw std::runtime_error("compute failed");
        const std::vector<float> part = Dsv4GraphRun::read(y);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The V4 layer in double, written out position by position.
class V4AttentionRef {
public:
    V4AttentionRef(const GgufKit& kit, const Dsv4KitConfig& c, int l) : kit_(kit), c_(c), l_(l) {
        ratio_ = c.compress_ratios[size_t(l)];
    }

    bool ambiguous(int64_t p) const { return std::find(ambiguous_.begin(), ambiguous_.end(), p) != ambiguous_.end(); }

    Vec forward(const std::vector<float>& xs, int64_t n_pos) {
        const int64_t E = c_.n_embd, K = c_.head_dim, H = c_.n_head, G = c_.n_out_group, O = c_.o_lora_rank;
        const size_t n = static_cast<size_t>(n_pos);
        std::vector<Vec> x(n), qa(n), keys(n);
        for (int64_t p = 0; p < n_pos; ++p) {
            x[size_t(p)] = Vec(xs.begin() + p * E, xs.begin() + (p + 1) * E);
            qa[size_t(p)] = rms_norm_ref(kit_matvec(t("attn_q_a.weight"), x[size_t(p)]), c_.rms_eps, &t("attn_q_a_norm.weight"));
            Vec k = rms_norm_ref(kit_matvec(t("attn_kv.weight"), x[size_t(p)]), c_.rms_eps, &t("attn_kv_a_norm.weight"));
            rope(k.data(), K, double(p), ratio_ != 0, false);
            for (double& v : k) v = f16_round(v);
            keys[size_t(p)] = k;
        }
        std::vector<Vec> comp, lid;
        if (ratio_ == 4) {
            comp = compress(x, n_pos, "attn_compressor_", K, 4);
            lid = compress(x, n_pos, "indexer_compressor_", c_.indexer_head_dim, 4);
        } else if (ratio_ == 128) {
            comp = compress(x, n_pos, "attn_compressor_", K, 128);
        }

        Vec out;
        for (int64_t p = 0; p < n_pos; ++p) {
            std::vector<const Vec*> kv;
            for (int64_t s = std::max<int64_t>(0, p - c_.sliding_window + 1); s <= p; ++s) kv.push_back(&keys[size_t(s)]);
            const int64_t visible = ratio_ ? std::min<int64_t>((p + 1) / ratio_, int64_t(comp.size())) : 0;
            if (ratio_ == 128)
                for (int64_t b = 0; b < visible; ++b) kv.push_back(&comp[size_t(b)]);
            if (ratio_ == 4)
                for (int64_t b : select(qa[size_t(p)], x[size_t(p)], lid, visible, p)) kv.push_back(&comp[size_t(b)]);

            Vec q = kit_matvec(t("attn_q_b.weight"), qa[size_t(p)]);
            Vec heads(static_cast<size_t>(H * K));
            for (int64_t h = 0; h < H; ++h) {
                Vec qh = rms_norm_ref(Vec(q.begin() + h * K, q.begin() + (h + 1) * K), c_.rms_eps);
                rope(qh.data(), K, double(p), ratio_ != 0, false);
                Vec o = attend(qh, kv, t("attn_sinks.weight").values[size_t(h)]);
                rope(o.data(), K, double(p), ratio_ != 0, true);
                std::copy(o.begin(), o.end(), heads.begin() + h * K);
            }
            const int64_t width = H / G * K;
            const GgufTensor& wa = t("attn_output_a.weight");
            Vec low(static_cast<size_t>(G * O));
            for (int64_t g = 0; g < G; ++g)
                for (int64_t o = 0; o < O; ++o) {
                    double s = 0.0;
                    for (int64_t i = 0; i < width; ++i)
                        s += wa.values[size_t((g * O + o) * width + i)] * heads[size_t(g * width + i)];
                    low[size_t(g * O + o)] = s;
                }
            const Vec y = kit_matvec(t("attn_output_b.weight"), low);
            out.insert(out.end(), y.begin(), y.end());
        }
        return out;
    }

private:
    const GgufTensor& t(const std::string& suffix) const {
        const GgufTensor* p = kit_.find_tensor("blk." + std::to_string(l_) + "." + suffix);
        if (!p) throw std::runtime_error("kit lacks " + suffix);
        return *p;
    }

    // The trailing n_rot features of v[0..w) rotated in adjacent pairs (inverse: backward).
    void rope(double* v, int64_t w, double pos, bool compressed, bool backward) const {
        const int64_t P = c_.n_rot;
        const double base = compressed ? c_.compress_rope_freq_base : c_.rope_freq_base;
        double* tail = v + (w - P);
        for (int64_t i = 0; i < P / 2; ++i) {
            const double theta = pos * std::pow(base, -2.0 * double(i) / double(P)) * (backward ? -1.0 : 1.0);
            const double a = tail[2 * i], b = tail[2 * i + 1];
            tail[2 * i] = a * std::cos(theta) - b * std::sin(theta);
            tail[2 * i + 1] = a * std::sin(theta) + b * std::cos(theta);
        }
    }

    Vec attend(const Vec& q, const std::vector<const Vec*>& kv, double sink) const {
        const double scale = 1.0 / std::sqrt(double(q.size()));
        std::vector<double> s(kv.size(), 0.0);
        double mx = sink;
        for (size_t j = 0; j < kv.size(); ++j) {
            s[j] = scale * std::inner_product(q.begin(), q.end(), kv[j]->begin(), 0.0);
            mx = std::max(mx, s[j]);
        }
        double den = std::exp(sink - mx);
        for (double& v : s) den += (v = std::exp(v - mx));
        Vec o(q.size(), 0.0);
        for (size_t j = 0; j < kv.size(); ++j)
            for (size_t i = 0; i < o.size(); ++i) o[i] += s[j] / den * (*kv[j])[i];
        return o;
    }

    // Completed blocks of a compressor: for ratio 4 each block pools the previous block's
    // first-half features and its own second-half features; ratio 128 pools its own rows.
    std::vector<Vec> compress(const std::vector<Vec>& x, int64_t n_pos, const std::string& prefix, int64_t width,
                              int64_t ratio) const {
        const bool overlap = ratio == 4;
        const GgufTensor& ape = t(prefix + "ape.weight");
        const int64_t wide = overlap ? 2 * width : width;
        std::vector<Vec> ck, cs;
        for (int64_t p = 0; p < n_pos; ++p) {
            ck.push_back(kit_matvec(t(prefix + "kv.weight"), x[size_t(p)]));
            Vec s = kit_matvec(t(prefix + "gate.weight"), x[size_t(p)]);
            for (int64_t i = 0; i < wide; ++i) s[size_t(i)] += ape.values[size_t((p % ratio) * wide + i)];
            cs.push_back(s);
        }
        std::vector<Vec> rows;
        for (int64_t b = 0; (b + 1) * ratio <= n_pos; ++b) {
            Vec row(static_cast<size_t>(width));
            for (int64_t i = 0; i < width; ++i) {
                std::vector<std::pair<double, double>> parts;  // (score, key)
                if (overlap && b > 0)
                    for (int64_t p = (b - 1) * ratio; p < b * ratio; ++p)
                        parts.emplace_back(cs[size_t(p)][size_t(i)], ck[size_t(p)][size_t(i)]);
                const int64_t col = overlap ? width + i : i;
                for (int64_t p = b * ratio; p < (b + 1) * ratio; ++p)
                    parts.emplace_back(cs[size_t(p)][size_t(col)], ck[size_t(p)][size_t(col)]);
                double mx = -INFINITY, den = 0.0, num = 0.0;
                for (auto& [s, k] : parts) mx = std::max(mx, s);
                for (auto& [s, k] : parts) {
                    den += std::exp(s - mx);
                    num += std::exp(s - mx) * k;
                }
                row[size_t(i)] = num / den;
            }
            row = rms_norm_ref(row, c_.rms_eps, &t(prefix + "norm.weight"));
            rope(row.data(), width, double(b * ratio), true, false);
            for (double& v : row) v = f16_round(v);
            rows.push_back(row);
        }
        return rows;
    }

    // The indexer's choice among the visible compressed rows.
    std::vector<int64_t> select(const Vec& qa, const Vec& x, const std::vector<Vec>& lid, int64_t visible,
                                int64_t p) const {
        const int64_t D = c_.indexer_head_dim, IH = c_.indexer_n_head;
        std::vector<int64_t> rows(static_cast<size_t>(visible));
        std::iota(rows.begin(), rows.end(), 0);
        if (visible <= c_.indexer_top_k) return rows;
        const Vec iq = kit_matvec(t("indexer.attn_q_b.weight"), qa);
        const Vec w = kit_matvec(t("indexer.proj.weight"), x);
        std::vector<double> score(static_cast<size_t>(visible), 0.0);
        for (int64_t h = 0; h < IH; ++h) {
            Vec qh(iq.begin() + h * D, iq.begin() + (h + 1) * D);
            rope(qh.data(), D, double(p), true, false);
            for (int64_t c = 0; c < visible; ++c)
                score[size_t(c)] += std::max(0.0, std::inner_product(qh.begin(), qh.end(), lid[size_t(c)].begin(), 0.0)) *
                                    w[size_t(h)] / std::sqrt(double(IH * D));
        }
        std::stable_sort(rows.begin(), rows.end(), [&](int64_t a, int64_t b) { return score[size_t(a)] > score[size_t(b)]; });
        const size_t k = size_t(c_.indexer_top_k);
        double amax = 0.0;
        for (double v : score) amax = std::max(amax, std::fabs(v));
        if (std::fabs(score[size_t(rows[k - 1])] - score[size_t(rows[k])]) <= 1e-3 * amax) ambiguous_.push_back(p);
        rows.resize(k);
        return rows;
    }

    const GgufKit& kit_;
    const Dsv4KitConfig& c_;
    int l_;
    int ratio_ = 0;
    mutable std::vector<int64_t> ambiguous_;
};

struct AttnCase {
    const char* name;
    int layer;
    bool flash;
    std::vector<Step> steps;
};

class Dsv4AttentionGraph : public ::testing::TestWithParam<AttnCase> {};

TEST_P(Dsv4AttentionGraph, V4LayerMatchesDoubleReference) {
    const AttnCase& k = GetParam();
    const Dsv4KitConfig c = dsv4_tiny_config(false);
    const GgufKit kit = make_dsv4_kit(c);
    auto b = dsv4_uploaded_model(c, kit, 512);
    ASSERT_TRUE(b);
    dsv4_model& m = b->model();
    m.flash_attn = k.flash;
    m.ring_rows = vxg_dsv4_plan::ring_rows_for(64, m.sliding_window);
    ASSERT_EQ(VXGgml_Dsv4SlotAlloc(&m), 0);
    ASSERT_EQ(VXGgml_Dsv4SetActiveSlot(&m, 0), 0);

    const int64_t n_pos = k.steps.back().p0 + k.steps.back().nt;
    const std::vector<float> xs = seeded_values(size_t(n_pos * m.n_embd), 11, 1.5f);
    const std::vector<float> got = run_layer(m, k.layer, k.steps, xs);
    V4AttentionRef ref(kit, c, k.layer);
    const Vec want = ref.forward(xs, n_pos);
    // Positions whose top-k choice is a near tie may pick either row; the rest must agree.
    std::vector<float> got_sure;
    Vec want_sure;
    for (int64_t p = 0; p < n_pos; ++p) {
        if (ref.ambiguous(p)) continue;
        got_sure.insert(got_sure.end(), got.begin() + p * m.n_embd, got.begin() + (p + 1) * m.n_embd);
        want_sure.insert(want_sure.end(), want.begin() + p * m.n_embd, want.begin() + (p + 1) * m.n_embd);
    }
    EXPECT_GT(got_sure.size(), got.size() * 3 / 4) << k.name;
    EXPECT_LT(relative_error(got_sure, want_sure), 2e-3) << k.name;
}

const std::vector<Step> kShort = {{0, 5}, {5, 1}, {6, 4}, {10, 1}};
const std::vector<Step> kLong = {{0, 64}, {64, 66}, {130, 1}, {131, 3}, {134, 1}};

const AttnCase kAttnCases[] = {
    {"window_sinks", 0, false, kShort},
    {"window_sinks_flash", 0, true, kShort},
    {"ratio4_indexer", 1, false, kLong},
    {"ratio4_indexer_flash", 1, true, kLong},
    {"ratio128", 2, false, kLong},
};

INSTANTIATE_TEST_SUITE_P(Cases, Dsv4AttentionGraph, ::testing::ValuesIn(kAttnCases),
                         [](const ::testing::TestParamInfo<AttnCase>& i) { return std::string(i.param.name); });

TEST(Dsv41RawWindowIds, RingSlotsOfTheWindowAscending) {
    struct Row {
        int64_t pos, ring, window;
        std::vector<int32_t> want;
    };
    const Row rows[] = {
        {10, 8, 4, {0, 1, 2, 7}},
        {5, 8, 4, {2, 3, 4, 5}},
        {7, 8, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {3, 8, 4, {0, 1, 2, 3}},
        {8, 8, 1, {0}},
    };
    for (const Row& r : rows) {
        std::vector<int32_t> out;
        vxg_dsv4::dsv41_raw_window_ids(r.pos, r.ring, r.window, out);
        EXPECT_EQ(out, r.want) << r.pos << " " << r.ring << " " << r.window;
    }
    struct Refusal {
        int64_t pos, ring, window;
    };
    const Refusal refusals[] = {{10, int64_t(1) << 31, 4}, {10, 8, 0}, {10, 4, 8}, {2, 8, 4}};
    for (const Refusal& r : refusals) {
        std::vector<int32_t> out;
        try {
            vxg_dsv4::dsv41_raw_window_ids(r.pos, r.ring, r.window, out);
            ADD_FAILURE() << "accepted " << r.pos << " " << r.ring << " " << r.window;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "V4.1 raw gather requires a complete window within an I32-addressable ring");
        }
    }
}

}  // namespace
}  // namespace vxg_test
