/*
 * Recomputes logits and draft tokens in double precision from the kit's tensors, one position at a
 * time. Each position carries four streams: a site computed from them gives the gates that
 * collapse them into one sublayer input and the weights that spread the sublayer's output back.
 * Two model passes share these helpers but differ in which site's gates they read and in how
 * attention keys are gathered. The draft reference first runs the matching model pass for its
 * per-layer stream means, then turns them into cached keys and decodes a block of tokens greedily.
 */
#include <array>

#include "testing/dsv4_fused_node.h"
#include "testing/dsv4_reference.h"

namespace vxg_test {

namespace {

constexpr int kStreams = 4;

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

using Streams = std::array<Vec, kStreams>;

// pre weighs the streams into one sublayer input, post scales the sublayer's output for each
// stream, and comb carries the old streams over into the new ones.
struct HcSite {
    std::array<double, kStreams> pre{}, post{};
    std::array<std::array<double, kStreams>, kStreams> comb{};  // [dst][src]
};

// Stream 0 comes first; the site matrices are applied to this concatenation, so the order must
// match their columns.
Vec flatten(const Streams& x) {
    Vec flat;
    for (const Vec& s : x) flat.insert(flat.end(), s.begin(), s.end());
    return flat;
}

// One matrix product over the normalised streams yields 24 values: 0 to 3 for pre, 4 to 7 for post
// and 8 to 23 for comb. Each group has its own scale, s[0] to s[2], while base holds one offset
// per value.
HcSite hc_site(const GgufTensor& fn, const GgufTensor& scale, const GgufTensor& base, const Streams& x,
               const Dsv4KitConfig& c) {
    const Vec mixes = kit_matvec(fn, rms_norm_ref(flatten(x), c.rms_eps));
    const Vec& s = scale.values;
    const Vec& b = base.values;
    HcSite site;
    for (int h = 0; h < kStreams; ++h) {
        site.pre[size_t(h)] = sigmoid(mixes[size_t(h)] * s[0] + b[size_t(h)]) + c.hc_eps;
        // Doubling centres the gate on 1: an input of 0 gives 2 * 0.5 = 1, and the range is 0 to
        // 2.
        site.post[size_t(h)] = 2.0 * sigmoid(mixes[size_t(kStreams + h)] * s[1] + b[size_t(kStreams + h)]);
    }
    auto& m = site.comb;
    for (int src = 0; src < kStreams; ++src) {
        double v[kStreams], mx = -INFINITY, sum = 0.0;
        for (int dst = 0; dst < kStreams; ++dst) {
            // The destination runs fastest: dst 1 and src 2 read entry 8 + 1 + 4 * 2 = 17.
            const size_t i = size_t(2 * kStreams + dst + kStreams * src);
            v[dst] = mixes[i] * s[2] + b[i];
            mx = std::max(mx, v[dst]);
        }
        // Each entry is replaced by its exponential while being summed. With the maximum
        // subtracted first, the exponents are at most 0 and cannot overflow.
        for (double& e : v) sum += (e = std::exp(e - mx));
        for (int dst = 0; dst < kStreams; ++dst) m[size_t(dst)][size_t(src)] = v[dst] / sum + c.hc_eps;
    }
    // Scales each destination's row to a sum of about 1; the epsilon in the divisor keeps it
    // slightly below.
    auto norm_over_src = [&]() {
        for (auto& row : m) {
            double sum = c.hc_eps;
            for (double e : row) sum += e;
            for (double& e : row) e /= sum;
        }
    };
    auto norm_over_dst = [&]() {
        for (int src = 0; src < kStreams; ++src) {
            double sum = c.hc_eps;
            for (int dst = 0; dst < kStreams; ++dst) sum += m[size_t(dst)][size_t(src)];
            for (int dst = 0; dst < kStreams; ++dst) m[size_t(dst)][size_t(src)] /= sum;
        }
    };
    // The passes start and end with the rows, so the row sums are the ones that hold at the end.
    // An iteration count of 3 runs src, dst, src, dst, src; a count of 1 or less still runs the
    // first pass.
    norm_over_src();
    for (int i = 1; i < c.hc_sinkhorn_iters; ++i) {
        norm_over_dst();
        norm_over_src();
    }
    return site;
}

// A plain weighted sum: the gates are not normalised, so their total also scales the result.
Vec mix(const Streams& x, const std::array<double, kStreams>& gates) {
    Vec out(x[0].size(), 0.0);
    for (int h = 0; h < kStreams; ++h)
        for (size_t e = 0; e < out.size(); ++e) out[e] += x[size_t(h)][e] * gates[size_t(h)];
    return out;
}

// Builds new streams instead of updating in place, because each output stream reads all four old
// ones. The site must have been computed from the same x, before this update.
Streams post_update(const Vec& y, const Streams& x, const HcSite& s) {
    Streams out;
    for (int h = 0; h < kStreams; ++h) {
        out[size_t(h)].assign(y.size(), 0.0);
        for (size_t e = 0; e < y.size(); ++e) {
            double v = y[e] * s.post[size_t(h)];
            for (int k = 0; k < kStreams; ++k) v += s.comb[size_t(h)][size_t(k)] * x[size_t(k)][e];
            out[size_t(h)][e] = v;
        }
    }
    return out;
}

// Layer 2 with suffix attn_norm.weight looks up blk.2.attn_norm.weight. The reference points at
// the kit's own tensor, so the kit must outlive it; a missing tensor throws instead of returning
// null.
const GgufTensor& layer_tensor(const GgufKit& kit, int l, const char* suffix) {
    const GgufTensor* t = kit.find_tensor("blk." + std::to_string(l) + "." + suffix);
    if (!t) throw std::runtime_error(std::string("kit lacks ") + suffix);
    return *t;
}

const GgufTensor& global(const GgufKit& kit, const char* name) {
    const GgufTensor* t = kit.find_tensor(name);
    if (!t) throw std::runtime_error(std::string("kit lacks ") + name);
    return *t;
}

// A layer beyond the end of the list gets 0.0, so a list of three limits gives 0.0 for layer 3.
double limit_of(const std::vector<float>& v, int l) { return size_t(l) < v.size() ? double(v[size_t(l)]) : 0.0; }

// The fused kernel's quantisation round trip of one row (format 0: FP8, 1 and 2: FP4).
Vec round_trip(const Vec& v, int format) {
    // The rounding is taken from the kernel itself, not modelled here, so the row is narrowed to
    // float before the node runs.
    FusedNode f;
    std::vector<float> in(v.begin(), v.end());
    ggml_tensor* src = f.f32(in, int64_t(in.size()));
    ggml_tensor* out = f.node(GGML_TYPE_F32, int64_t(in.size()), 1, 1, 1, {src}, fused_desc(12, format));
    f.run();
    const std::vector<float> r = floats_of(out);
    return Vec(r.begin(), r.end());
}

Vec f16_row(Vec v) {
    for (double& e : v) e = f16_round(e);
    return v;
}

Vec mean_of(const Streams& x) {
    Vec out(x[0].size(), 0.0);
    for (const Vec& s : x)
        for (size_t e = 0; e < out.size(); ++e) out[e] += s[e] / kStreams;
    return out;
}

}  // namespace

// Runs layer by layer over all positions. Within a layer, the engram addition comes first, then
// the sites and keys of every position, then the compressed rows, and last attention and FFN per
// position. Gates are chained: attention reads its input through the gates of the previous layer's
// FFN site, and the FFN through those of this layer's attention site. The result has one logit row
// per entry of ends.
std::vector<Vec> dsv41_model_ref(const GgufKit& kit, const Dsv4KitConfig& c, const vxg_dsv4::dsv4_model& m,
                                 const std::vector<int32_t>& tokens, const std::vector<int64_t>& ends,
                                 const Dsv41ImageInput* images, std::vector<std::vector<Vec>>* entry_means) {
    const int64_t E = c.n_embd, K = c.head_dim, H = c.n_head, D = c.indexer_head_dim, n_pos = int64_t(tokens.size());
    const size_t n = static_cast<size_t>(n_pos);
    const GgufTensor& embd = global(kit, "token_embd.weight");
    std::vector<Streams> x(n);
    for (int64_t p = 0; p < n_pos; ++p) {
        const int64_t tok = tokens[size_t(p)];
        // All four streams start as the same embedding row.
        x[size_t(p)].fill(Vec(embd.values.begin() + tok * E, embd.values.begin() + (tok + 1) * E));
    }
    auto is_image = [&](int64_t p) { return images && images->mask[size_t(p)] != 0; };
    std::vector<int32_t> hashed = tokens;
    // row advances only on image positions, so images->rows is packed: a mask of 0, 1, 1, 0 puts
    // rows 0 and 1 at positions 1 and 2. Only the copy used for hashing is overwritten with -1;
    // tokens keeps its ids for the routed experts below.
    for (int64_t p = 0, row = 0; p < n_pos; ++p)
        if (is_image(p)) {
            x[size_t(p)].fill(images->rows[size_t(row++)]);
            hashed[size_t(p)] = -1;
        }
    std::vector<int32_t> history;
    const std::vector<int32_t> engram_ids = m.engram.hash_tokens(hashed.data(), n, 0, history);
    const int64_t lookups = int64_t(m.engram.max_ngram - 1) * m.engram.head_count, KL = m.engram.key_length;

    std::vector<std::array<double, kStreams>> gates_a(n), gates_b(n);
    bool have_b = false;
    // A layer whose comp_source is itself fills its slot, and later layers that name it read from
    // there, so a source has to come before its readers.
    std::vector<std::vector<Vec>> comp_rows(size_t(c.n_layer));  // per cache-source layer
    for (int l = 0; l < c.n_layer; ++l) {
        const vxg_dsv4::dsv4_layer& L = m.layers[size_t(l)];
        const int r = c.compress_ratios[size_t(l)];
        if (L.engram_index >= 0) {
            const GgufTensor& table = layer_tensor(kit, l, "engram_embd.weight");
            const GgufTensor& q = layer_tensor(kit, l, "engram_q.weight");
            const GgufTensor& k = layer_tensor(kit, l, "engram_k.weight");
            for (int64_t p = 0; p < n_pos; ++p) {
                if (is_image(p)) continue;  // no memory for image rows
                Vec emb;
                for (int64_t j = 0; j < lookups; ++j) {
                    // The ids are ordered by engram layer, position, then lookup. With 5 positions
                    // and 16 lookups, engram layer 1, position 2 and lookup 3 read entry (1 * 5 +
                    // 2) * 16 + 3 = 115.
                    const int64_t row = engram_ids[size_t((L.engram_index * n_pos + p) * lookups + j)];
                    emb.insert(emb.end(), table.values.begin() + row * KL, table.values.begin() + (row + 1) * KL);
                }
                // The product holds five vectors of length E: one key for each stream, then a
                // single value at offset 4 * E that all streams share.
                const Vec kv = kit_matvec(layer_tensor(kit, l, "engram_wkv.weight"), emb);
                Streams& s = x[size_t(p)];
                for (int h = 0; h < kStreams; ++h) {
                    const Vec xn = rms_norm_ref(s[size_t(h)], c.rms_eps);
                    const Vec kn = rms_norm_ref(Vec(kv.begin() + h * E, kv.begin() + (h + 1) * E), c.rms_eps);
                    double dot = 0.0;
                    for (int64_t e = 0; e < E; ++e)
                        dot += xn[size_t(e)] * q.values[size_t(h * E + e)] * kn[size_t(e)] * k.values[size_t(h * E + e)];
                    dot /= std::sqrt(double(E));
                    // A signed square root tames the score before the sigmoid: 4 becomes 2 and a
                    // gate of about 0.88, while -4 gives about 0.12. The floor of 1e-6 keeps the
                    // root at 0.001 or more, so a score of 0 lands just above 0.5.
                    const double gate = sigmoid((dot >= 0 ? 1.0 : -1.0) * std::sqrt(std::max(std::fabs(dot), 1e-6)));
                    for (int64_t e = 0; e < E; ++e) s[size_t(h)][size_t(e)] += kv[size_t(kStreams * E + e)] * gate;
                }
            }
        }

        // Taken after the engram addition and before attention, so entry l holds what layer l's
        // attention site sees.
        if (entry_means) {
            entry_means->emplace_back();
            for (const Streams& s : x) entry_means->back().push_back(mean_of(s));
        }

        Dsv4AttentionRef a(kit, c, l);
        std::vector<HcSite> sites;
        std::vector<Vec> in(n), keys(n);
        for (int64_t p = 0; p < n_pos; ++p) {
            sites.push_back(hc_site(layer_tensor(kit, l, "hc_attn_fn.weight"), layer_tensor(kit, l, "hc_attn_scale.weight"),
                                    layer_tensor(kit, l, "hc_attn_base.weight"), x[size_t(p)], c));
            // Layer 0 has no earlier FFN site to take gates from and falls back to the stream
            // mean.
            const Vec mixed = have_b ? mix(x[size_t(p)], gates_b[size_t(p)]) : mean_of(x[size_t(p)]);
            gates_a[size_t(p)] = sites.back().pre;
            in[size_t(p)] = rms_norm_ref(mixed, c.rms_eps, &layer_tensor(kit, l, "attn_norm.weight"));
            Vec kr = rms_norm_ref(kit_matvec(a.t("attn_kv.weight"), in[size_t(p)]), c.rms_eps, &a.t("attn_kv_a_norm.weight"));
            a.rope(kr.data(), K, double(p), r != 0, false);
            // The order matters: the key is normalised and roped first, and the rounded result is
            // what the queries later meet.
            keys[size_t(p)] = f16_row(round_trip(kr, 0));
        }
        if (r != 0 && L.comp_source == l) {
            std::vector<Vec>& rows = comp_rows[size_t(l)];
            // Only complete blocks produce a row: 10 positions at ratio 4 give blocks 0 and 1, and
            // positions 8 and 9 give none.
            for (int64_t b = 0; (b + 1) * r <= n_pos; ++b) {
                Vec latent;
                if (r == 1) {
                    latent = rms_norm_ref(kit_matvec(a.t("attn_compressor_kv.weight"), in[size_t(b)]), c.rms_eps,
                                          &a.t("attn_compressor_norm.weight"));
                } else {
                    latent.assign(size_t(K), 0.0);
                    std::vector<Vec> ck, cs;
                    for (int64_t p = b * r; p < (b + 1) * r; ++p) {
                        ck.push_back(kit_matvec(a.t("attn_compressor_kv.weight"), in[size_t(p)]));
                        cs.push_back(kit_matvec(a.t("attn_compressor_gate.weight"), in[size_t(p)]));
                    }
                    // Each channel has its own softmax over the block's positions. Two scores of 0
                    // and ln 3 get weights 1/3 and 1, so the latent is a quarter of the first
                    // value plus three quarters of the second.
                    for (int64_t i = 0; i < K; ++i) {
                        double mx = -INFINITY, den = 0.0, num = 0.0;
                        for (const Vec& s : cs) mx = std::max(mx, s[size_t(i)]);
                        for (size_t j = 0; j < cs.size(); ++j) {
                            const double w = std::exp(cs[j][size_t(i)] - mx);
                            den += w;
                            num += w * ck[j][size_t(i)];
                        }
                        latent[size_t(i)] = num / den;
                    }
                    latent = rms_norm_ref(latent, c.rms_eps, &a.t("attn_compressor_norm.weight"));
                }
                // A row takes the position of its block's first token: block 1 at ratio 4 is roped
                // at position 4.
                a.rope(latent.data(), K, double(b * r), true, false);
                rows.push_back(f16_row(round_trip(latent, 2)));
            }
            (void)D;
        }
        Vec out;
        // Positions can be finished one after another although x changes in the loop, because
        // attention reads only keys and rows computed before it.
        for (int64_t p = 0; p < n_pos; ++p) {
            std::vector<const Vec*> kv;
            // The window counts the current position: with a window of 4, position 10 sees keys 7
            // to 10.
            for (int64_t s = std::max<int64_t>(0, p - c.sliding_window + 1); s <= p; ++s) kv.push_back(&keys[size_t(s)]);
            if (r != 0 && c.indexer_top_k > 0) {  // top_k 0: the indexer keeps no row
                const std::vector<Vec>& rows = comp_rows[size_t(L.comp_source)];
                // A block becomes visible once its last token is reached: at ratio 4, position 6
                // sees one row and position 7 sees two. No ranking is done here; every completed
                // row joins.
                for (int64_t b = 0; b < (p + 1) / r && b < int64_t(rows.size()); ++b) kv.push_back(&rows[size_t(b)]);
            }
            const Vec qr = rms_norm_ref(kit_matvec(a.t("attn_q_a.weight"), in[size_t(p)]), c.rms_eps, &a.t("attn_q_a_norm.weight"));
            const Vec q = kit_matvec(a.t("attn_q_b.weight"), qr);
            Vec heads(static_cast<size_t>(H * K));
            for (int64_t h = 0; h < H; ++h) {
                Vec qh(q.begin() + h * K, q.begin() + (h + 1) * K);
                a.rope(qh.data(), K, double(p), r != 0, false);
                Vec o = a.attend(qh, kv, a.t("attn_sinks.weight").values[size_t(h)]);
                // The rows in kv serve as keys and values alike and are already roped, so the
                // attended vector is roped again at the query's position, with the last flag
                // flipped.
                a.rope(o.data(), K, double(p), r != 0, true);
                std::copy(o.begin(), o.end(), heads.begin() + h * K);
            }
            const Vec y = a.grouped_output(heads);
            x[size_t(p)] = post_update(y, x[size_t(p)], sites[size_t(p)]);

            // Computed from the streams attention has just updated, so it cannot be moved up to
            // the attention sites.
            const HcSite f = hc_site(layer_tensor(kit, l, "hc_ffn_fn.weight"), layer_tensor(kit, l, "hc_ffn_scale.weight"),
                                     layer_tensor(kit, l, "hc_ffn_base.weight"), x[size_t(p)], c);
            // Kept for the next layer's attention, or for the final readout after the last layer;
            // this FFN itself reads through gates_a.
            gates_b[size_t(p)] = f.pre;
            const Vec fin = rms_norm_ref(mix(x[size_t(p)], gates_a[size_t(p)]), c.rms_eps, &layer_tensor(kit, l, "ffn_norm.weight"));
            Vec z = dsv4_shexp_ref(kit, l, fin, limit_of(m.swiglu_clamp_shexp, l));
            const Vec rr = dsv4_routed_ref(kit, m, l, fin, tokens[size_t(p)], limit_of(m.swiglu_clamp_exp, l),
                                           is_image(p) ? &images->bias[size_t(l)] : nullptr);
            for (size_t i = 0; i < z.size(); ++i) z[i] += rr[i];
            x[size_t(p)] = post_update(z, x[size_t(p)], f);
        }
        have_b = true;
    }
    std::vector<Vec> logits;
    for (int64_t end : ends) {
        // Each end is a count of positions, so it must be at least 1, and the logits come from the
        // position before it.
        const Vec nrm = rms_norm_ref(mix(x[size_t(end - 1)], gates_b[size_t(end - 1)]), c.rms_eps, &global(kit, "output_norm.weight"));
        logits.push_back(kit_matvec(global(kit, "output.weight"), nrm));
    }
    return logits;
}

// Differs from dsv41_model_ref in that each sublayer collapses the streams with its own site's pre
// gates, and attention handles the whole sequence in one forward call. Positions the attention
// reference reports as ambiguous are appended once per layer, so the list can hold duplicates.
std::vector<Vec> dsv4_model_ref(const GgufKit& kit, const Dsv4KitConfig& c, const vxg_dsv4::dsv4_model& m,
                                const std::vector<int32_t>& tokens, const std::vector<int64_t>& ends,
                                std::vector<int64_t>* ambiguous, std::vector<std::vector<Vec>>* stream_means) {
    const int64_t E = c.n_embd, n_pos = int64_t(tokens.size());
    const GgufTensor& embd = global(kit, "token_embd.weight");
    std::vector<Streams> x(static_cast<size_t>(n_pos));
    for (int64_t p = 0; p < n_pos; ++p) {
        const int64_t tok = tokens[size_t(p)];
        Vec row(embd.values.begin() + tok * E, embd.values.begin() + (tok + 1) * E);
        x[size_t(p)].fill(row);
    }
    for (int l = 0; l < c.n_layer; ++l) {
        std::vector<HcSite> sites;
        // One flat float array, position after position, in the shape forward takes; its output is
        // sliced the same way, E values per position.
        std::vector<float> in;
        for (int64_t p = 0; p < n_pos; ++p) {
            sites.push_back(hc_site(layer_tensor(kit, l, "hc_attn_fn.weight"), layer_tensor(kit, l, "hc_attn_scale.weight"),
                                    layer_tensor(kit, l, "hc_attn_base.weight"), x[size_t(p)], c));
            const Vec a = rms_norm_ref(mix(x[size_t(p)], sites.back().pre), c.rms_eps, &layer_tensor(kit, l, "attn_norm.weight"));
            in.insert(in.end(), a.begin(), a.end());
        }
        Dsv4AttentionRef attn(kit, c, l);
        const Vec out = attn.forward(in, n_pos);
        for (int64_t p = 0; p < n_pos; ++p) {
            if (ambiguous && attn.ambiguous(p)) ambiguous->push_back(p);
            x[size_t(p)] = post_update(Vec(out.begin() + p * E, out.begin() + (p + 1) * E), x[size_t(p)], sites[size_t(p)]);
            const HcSite f = hc_site(layer_tensor(kit, l, "hc_ffn_fn.weight"), layer_tensor(kit, l, "hc_ffn_scale.weight"),
                                     layer_tensor(kit, l, "hc_ffn_base.weight"), x[size_t(p)], c);
            const Vec fin = rms_norm_ref(mix(x[size_t(p)], f.pre), c.rms_eps, &layer_tensor(kit, l, "ffn_norm.weight"));
            Vec y = dsv4_shexp_ref(kit, l, fin, limit_of(c.swiglu_clamp_shexp, l));
            const Vec r = dsv4_routed_ref(kit, m, l, fin, tokens[size_t(p)], limit_of(c.swiglu_clamp_exp, l));
            for (size_t i = 0; i < y.size(); ++i) y[i] += r[i];
            x[size_t(p)] = post_update(y, x[size_t(p)], f);
        }
        // Taken after the layer's FFN update, unlike entry_means in dsv41_model_ref, which is
        // taken before attention.
        if (stream_means) {
            stream_means->emplace_back();
            for (const Streams& s : x) stream_means->back().push_back(mean_of(s));
        }
    }
    std::vector<Vec> logits;
    // The readout has a site of its own with pre gates only: four mixes, one shared scale and four
    // offsets.
    const GgufTensor& fn = global(kit, "output_hc_fn.weight");
    const GgufTensor& scale = global(kit, "output_hc_scale.weight");
    const GgufTensor& base = global(kit, "output_hc_base.weight");
    for (int64_t end : ends) {
        const Streams& s = x[size_t(end - 1)];
        const Vec mixes = kit_matvec(fn, rms_norm_ref(flatten(s), c.rms_eps));
        std::array<double, kStreams> gates{};
        for (int h = 0; h < kStreams; ++h)
            gates[size_t(h)] = sigmoid(mixes[size_t(h)] * scale.values[0] + base.values[size_t(h)]) + c.hc_eps;
        const Vec n = rms_norm_ref(mix(s, gates), c.rms_eps, &global(kit, "output_norm.weight"));
        logits.push_back(kit_matvec(global(kit, "output.weight"), n));
    }
    return logits;
}

}  // namespace vxg_test

namespace vxg_test {

// Follows one draft block from a prompt and its next token. Prompt positions contribute keys made
// from the main model's stream means, the block's slots add their own, and every slot then goes
// through one attention and FFN stage. Tokens are picked slot by slot, because each choice biases
// the next slot's logits.
Dsv4DraftRef dsv4_dspark_draft_ref(const GgufKit& kit, const GgufKit& drafter, const Dsv4KitConfig& c,
                                   const vxg_dsv4::dsv4_model& m, const std::vector<int32_t>& prompt, int token) {
    const int64_t E = c.n_embd, K = c.head_dim, H = c.n_head, B = c.dspark_block_size, n_past = int64_t(prompt.size());
    const int S = c.n_layer;  // the stage's layer index
    const bool v41 = c.v41;
    std::vector<std::vector<Vec>> means;
    // Only the means are used and the logits are dropped, but the passes still read position
    // n_past - 1, so the prompt must not be empty.
    if (v41)
        dsv41_model_ref(kit, c, m, prompt, {n_past}, nullptr, &means);
    else
        dsv4_model_ref(kit, c, m, prompt, {n_past}, nullptr, &means);
    // V4.1 stores key rows after an FP8 round trip, both variants in F16.
    auto stored = [&](const Vec& k) { return f16_row(v41 ? round_trip(k, 0) : k); };

    // The stage's tensors under the layer name the shared references read.
    GgufKit stage;
    // With S = 3, mtp.0.attn_norm.weight becomes blk.3.attn_norm.weight; tensors under other
    // prefixes are skipped. Trailing dimensions of 1 are dropped when the tensor is added.
    for (const GgufTensor& t : drafter.tensors()) {
        if (t.name.rfind("mtp.0.", 0) != 0) continue;
        const std::string name = "blk." + std::to_string(S) + "." + t.name.substr(6);
        if (t.ne[2] > 1)
            stage.add_tensor_values(name, GGML_TYPE_F32, {t.ne[0], t.ne[1], t.ne[2]}, t.values);
        else if (t.ne[1] > 1)
            stage.add_tensor_values(name, GGML_TYPE_F32, {t.ne[0], t.ne[1]}, t.values);
        else
            stage.add_tensor_values(name, GGML_TYPE_F32, {t.ne[0]}, t.values);
    }
    Dsv4KitConfig cs = c;
    // Gives the stage's layer an entry of its own, with ratio 0, right after those of the model's
    // layers.
    cs.compress_ratios.push_back(0);
    Dsv4AttentionRef a(stage, cs, S);
    auto dt = [&](const char* name) -> const GgufTensor& { return global(drafter, name); };

    std::vector<Vec> cache;  // key row per prompt position
    for (int64_t p = 0; p < n_past; ++p) {
        Vec features;
        // The means are joined in the order of the configured layers, which has to fit the columns
        // of main_proj.
        for (int32_t target : c.dspark_target_layers)
            features.insert(features.end(), means[size_t(target)][size_t(p)].begin(),
                            means[size_t(target)][size_t(p)].end());
        const Vec h = rms_norm_ref(kit_matvec(dt("mtp.0.main_proj.weight"), features), c.rms_eps,
                                   &dt("mtp.0.main_norm.weight"));
        Vec k = rms_norm_ref(kit_matvec(a.t("attn_kv.weight"), h), c.rms_eps, &a.t("attn_kv_a_norm.weight"));
        a.rope(k.data(), K, double(p), false, false);
        cache.push_back(stored(k));
    }

    const GgufTensor& embd = global(kit, "token_embd.weight");
    std::vector<Streams> x(static_cast<size_t>(B));
    std::vector<HcSite> sites;
    std::vector<std::array<double, kStreams>> gates_a(static_cast<size_t>(B));
    std::vector<Vec> in(static_cast<size_t>(B)), block_keys(static_cast<size_t>(B));
    for (int64_t i = 0; i < B; ++i) {
        // Slot 0 holds the given token and the others the last vocabulary id, so the slots' inputs
        // do not depend on the tokens drafted before them.
        const int64_t tok = i == 0 ? token : c.n_vocab - 1;
        x[size_t(i)].fill(Vec(embd.values.begin() + tok * E, embd.values.begin() + (tok + 1) * E));
        sites.push_back(hc_site(a.t("hc_attn_fn.weight"), a.t("hc_attn_scale.weight"), a.t("hc_attn_base.weight"),
                                x[size_t(i)], c));
        // V4.1's first site has no FFN gates to chain from: it reads the stream mean.
        gates_a[size_t(i)] = sites.back().pre;
        const Vec mixed = v41 ? mean_of(x[size_t(i)]) : mix(x[size_t(i)], sites.back().pre);
        in[size_t(i)] = rms_norm_ref(mixed, c.rms_eps, &a.t("attn_norm.weight"));
        Vec k = rms_norm_ref(kit_matvec(a.t("attn_kv.weight"), in[size_t(i)]), c.rms_eps, &a.t("attn_kv_a_norm.weight"));
        // Slots continue the prompt's positions: after 10 prompt tokens, slot 0 sits at position
        // 10.
        a.rope(k.data(), K, double(n_past + i), false, false);
        block_keys[size_t(i)] = stored(k);
    }
    std::vector<const Vec*> kv;
    // Every slot sees the same rows: the last sliding_window prompt keys, 6 to 9 for a prompt of
    // 10 and a window of 4, plus the whole block, later slots included. kv holds pointers, so
    // cache and block_keys must not grow from here on.
    for (int64_t p = std::max<int64_t>(0, n_past - c.sliding_window); p < n_past; ++p) kv.push_back(&cache[size_t(p)]);
    for (const Vec& k : block_keys) kv.push_back(&k);

    const GgufTensor& w1 = dt("mtp.0.markov_head.markov_w1.weight");
    const GgufTensor& w2 = dt("mtp.0.markov_head.markov_w2.weight");
    const GgufTensor& conf = dt("mtp.0.confidence_head.proj.weight");
    const int64_t R = c.dspark_markov_rank;
    Dsv4DraftRef out;
    int32_t prev = token;
    for (int64_t i = 0; i < B; ++i) {
        const Vec qa = rms_norm_ref(kit_matvec(a.t("attn_q_a.weight"), in[size_t(i)]), c.rms_eps, &a.t("attn_q_a_norm.weight"));
        const Vec q = kit_matvec(a.t("attn_q_b.weight"), qa);
        Vec heads(static_cast<size_t>(H * K));
        for (int64_t hd = 0; hd < H; ++hd) {
            Vec qh(q.begin() + hd * K, q.begin() + (hd + 1) * K);
            // Only V4 normalises each query head, without a weight, before the rope.
            if (!v41) qh = rms_norm_ref(qh, c.rms_eps);
            a.rope(qh.data(), K, double(n_past + i), false, false);
            Vec o = a.attend(qh, kv, a.t("attn_sinks.weight").values[size_t(hd)]);
            a.rope(o.data(), K, double(n_past + i), false, true);
            std::copy(o.begin(), o.end(), heads.begin() + hd * K);
        }
        Streams& s = x[size_t(i)];
        s = post_update(a.grouped_output(heads), s, sites[size_t(i)]);
        const HcSite f = hc_site(a.t("hc_ffn_fn.weight"), a.t("hc_ffn_scale.weight"), a.t("hc_ffn_base.weight"), s, c);
        const Vec fin = rms_norm_ref(mix(s, v41 ? gates_a[size_t(i)] : f.pre), c.rms_eps, &a.t("ffn_norm.weight"));
        Vec y = dsv4_shexp_ref(stage, S, fin, limit_of(m.swiglu_clamp_shexp, S));
        const Vec r = dsv4_routed_ref(stage, m, S, fin, 0, limit_of(m.swiglu_clamp_exp, S));
        for (size_t e = 0; e < y.size(); ++e) y[e] += r[e];
        s = post_update(y, s, f);

        std::array<double, kStreams> gates = f.pre;
        // V4.1 reads the streams out with the FFN site's gates; V4 computes fresh ones from the
        // updated streams.
        if (!v41) {
            const Vec mixes = kit_matvec(dt("mtp.0.hc_head_fn.weight"), rms_norm_ref(flatten(s), c.rms_eps));
            for (int hh = 0; hh < kStreams; ++hh)
                gates[size_t(hh)] = sigmoid(mixes[size_t(hh)] * dt("mtp.0.hc_head_scale.weight").values[0] +
                                            dt("mtp.0.hc_head_base.weight").values[size_t(hh)]) +
                                    c.hc_eps;
        }
        const Vec hidden = mix(s, gates);
        // The output matrix belongs to the main model, while the norm before it is the drafter's.
        const Vec logits =
            kit_matvec(global(kit, "output.weight"), rms_norm_ref(hidden, c.rms_eps, &dt("mtp.0.norm.weight")));
        // Row prev of w1, R values long; w2 turns it into one bias per vocabulary entry. For slot
        // 0, prev is the token passed in.
        const Vec mk(w1.values.begin() + int64_t(prev) * R, w1.values.begin() + (int64_t(prev) + 1) * R);
        const Vec bias = kit_matvec(w2, mk);
        std::vector<double> biased(logits.size());
        for (size_t v = 0; v < biased.size(); ++v) biased[v] = logits[v] + bias[v];
        std::vector<size_t> order(biased.size());
        std::iota(order.begin(), order.end(), size_t(0));
        // Only the two best entries need sorting, for the token and its margin, so the vocabulary
        // must have at least two.
        std::partial_sort(order.begin(), order.begin() + 2, order.end(),
                          [&](size_t p, size_t q2) { return biased[p] > biased[q2]; });
        // Confidence is scored on the hidden vector before its norm, followed by the Markov row of
        // the preceding token, not of the one picked here.
        Vec feat = hidden;
        feat.insert(feat.end(), mk.begin(), mk.end());
        double dot = 0.0;
        for (size_t e = 0; e < feat.size(); ++e) dot += conf.values[e] * feat[e];
        prev = int32_t(order[0]);
        out.tokens.push_back(prev);
        out.confidence.push_back(sigmoid(dot));
        // The lead over the runner-up, never negative: scores of 3.2 and 3.1 give 0.1. At a small
        // margin, slight numeric differences can change the token.
        out.margins.push_back(biased[order[0]] - biased[order[1]]);
    }
    return out;
}

}  // namespace vxg_test
