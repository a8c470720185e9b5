#pragma once
// Test support: DeepSeek V4 layers and models in double, from the kit's tensor values,
// for checking the model graph.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_kit.h"
#include "testing/gguf_kit.h"

namespace vxg_test {

using Vec = std::vector<double>;

double f16_round(double v);

// The shared expert and the routed experts (without the shared part) of one token.
Vec dsv4_shexp_ref(const GgufKit& kit, int l, const Vec& x, double limit);
// bias (optional) replaces the layer's routing bias.
Vec dsv4_routed_ref(const GgufKit& kit, const vxg_dsv4::dsv4_model& m, int l, const Vec& x, int token, double limit,
                    const std::vector<double>* bias = nullptr);

// The V4 attention layer in double, written out position by position: forward() takes
// the attention input of every position (n_embd each) and returns every output. Cached
// keys are rounded to F16 where the graph stores them. Positions whose indexer choice is
// a near tie are reported as ambiguous: either choice is right there.
class Dsv4AttentionRef {
public:
    Dsv4AttentionRef(const GgufKit& kit, const Dsv4KitConfig& c, int l) : kit_(kit), c_(c), l_(l) {
        ratio_ = c.compress_ratios[size_t(l)];
    }

    bool ambiguous(int64_t p) const { return std::find(ambiguous_.begin(), ambiguous_.end(), p) != ambiguous_.end(); }

    Vec forward(const std::vector<float>& xs, int64_t n_pos) {
        const int64_t E = c_.n_embd, K = c_.head_dim, H = c_.n_head;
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
            const Vec y = grouped_output(heads);
            out.insert(out.end(), y.begin(), y.end());
        }
        return out;
    }

    const GgufTensor& t(const std::string& suffix) const {
        const GgufTensor* p = kit_.find_tensor("blk." + std::to_string(l_) + "." + suffix);
        if (!p) throw std::runtime_error("kit lacks " + suffix);
        return *p;
    }

    // The trailing n_rot features of v[0..w) rotated in adjacent pairs (inverse: backward).
    // Compressed layers of a model with a scaling factor take ggml's YaRN blend (extension
    // factor 1, the kit's betas 32 and 1); their attention factor cancels its magnitude
    // correction.
    void rope(double* v, int64_t w, double pos, bool compressed, bool backward) const {
        const int64_t P = c_.n_rot;
        const double base = compressed ? c_.compress_rope_freq_base : c_.rope_freq_base;
        const bool yarn = compressed && c_.rope_scaling_factor > 0;
        auto corr_dim = [&](double beta) {
            return double(P) * std::log(c_.n_ctx_orig / (beta * 2 * M_PI)) / (2 * std::log(base));
        };
        const double lo = std::max(0.0, std::floor(corr_dim(32.0)));
        const double hi = std::min(double(P - 1), std::ceil(corr_dim(1.0)));
        double* tail = v + (w - P);
        for (int64_t i = 0; i < P / 2; ++i) {
            const double extrap = pos * std::pow(base, -2.0 * double(i) / double(P));
            double theta = extrap;
            if (yarn) {
                const double ramp = 1.0 - std::min(1.0, std::max(0.0, (double(i) - lo) / std::max(0.001, hi - lo)));
                theta = extrap / c_.rope_scaling_factor * (1.0 - ramp) + extrap * ramp;
            }
            if (backward) theta = -theta;
            const double a = tail[2 * i], b = tail[2 * i + 1];
            tail[2 * i] = a * std::cos(theta) - b * std::sin(theta);
            tail[2 * i + 1] = a * std::sin(theta) + b * std::cos(theta);
        }
    }

    // Softmax attention with a sink logit; the keys double as values.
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

    // The grouped output projection of the per-head outputs (head-major).
    Vec grouped_output(const Vec& heads) const {
        const int64_t G = c_.n_out_group, O = c_.o_lora_rank, width = c_.n_head / G * c_.head_dim;
        const GgufTensor& wa = t("attn_output_a.weight");
        Vec low(static_cast<size_t>(G * O));
        for (int64_t g = 0; g < G; ++g)
            for (int64_t o = 0; o < O; ++o) {
                double s = 0.0;
                for (int64_t i = 0; i < width; ++i)
                    s += wa.values[size_t((g * O + o) * width + i)] * heads[size_t(g * width + i)];
                low[size_t(g * O + o)] = s;
            }
        return kit_matvec(t("attn_output_b.weight"), low);
    }

private:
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
        if (k == 0) return {};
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


// The whole V4.1 model with every compressed row visible to attention (top_k at least
// the compressed row count, so no sparse choice; or top_k 0, where none is): last-position
// logits after each prefix length in ends. Round trips run through the fused CPU kernel,
// on the values the reference computes.
// Image positions (optional): mask[p] set takes the next of rows instead of the token's
// embedding, adds no Engram memory and routes with the layer's entry of bias.
// entry_means (optional) receives per layer and position the mean of the streams entering
// the layer's attention (after its Engram block).
struct Dsv41ImageInput {
    std::vector<uint8_t> mask;
    std::vector<Vec> rows;
    std::vector<std::vector<double>> bias;  // per layer
};
std::vector<Vec> dsv41_model_ref(const GgufKit& kit, const Dsv4KitConfig& c, const vxg_dsv4::dsv4_model& m,
                                 const std::vector<int32_t>& tokens, const std::vector<int64_t>& ends,
                                 const Dsv41ImageInput* images = nullptr,
                                 std::vector<std::vector<Vec>>* entry_means = nullptr);

// The whole V4 model: last-position logits after each prefix length in `ends`
// (n_vocab each), for tokens. With hc_native unset nothing changes: the reference has
// one form. Attention inputs of ambiguous indexer choices are reported through
// `ambiguous` (position list).
// stream_means (optional) receives per layer and position the mean of the streams the
// layer leaves.
std::vector<Vec> dsv4_model_ref(const GgufKit& kit, const Dsv4KitConfig& c, const vxg_dsv4::dsv4_model& m,
                                const std::vector<int32_t>& tokens, const std::vector<int64_t>& ends,
                                std::vector<int64_t>* ambiguous = nullptr,
                                std::vector<std::vector<Vec>>* stream_means = nullptr);

// A DSpark draft after the prompt: the drafter's key rows from the main model's
// target-layer stream means, the stage layers over the block [token, noise...] (which
// sees the last window positions and the whole block), the head and the Markov chain.
// margins[i] is the gap between the best and second-best biased logit of token i.
// V4.1 (c.v41) takes the means where its layers enter attention, round-trips every key
// row through FP8, chains the site gates and reduces the head with the FFN site's gates;
// its main model must see every compressed row (as dsv41_model_ref).
struct Dsv4DraftRef {
    std::vector<int32_t> tokens;
    std::vector<double> confidence;
    std::vector<double> margins;
};
Dsv4DraftRef dsv4_dspark_draft_ref(const GgufKit& kit, const GgufKit& drafter, const Dsv4KitConfig& c,
                                   const vxg_dsv4::dsv4_model& m, const std::vector<int32_t>& prompt, int token);

}  // namespace vxg_test
