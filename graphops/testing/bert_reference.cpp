/*
 * Runs the encoder forward on the kit's own tensor values, so a loaded model can be compared with
 * it. Each sequence passes alone through embedding, the layers, pooling and scaling to unit
 * length, with no padding or mask. Tensors are looked up by name at each use, and a missing one
 * throws, except a bias, which then counts as zero. The configuration must be the one the kit was
 * built with, as it decides which names are read.
 */
#include "testing/bert_reference.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vxg_test {
namespace {

using Rows = std::vector<std::vector<double>>;  // one vector per token

const std::vector<double>& values(const GgufKit& kit, const std::string& name) {
    const GgufTensor* t = kit.find_tensor(name);
    if (!t) throw std::runtime_error("reference: no tensor " + name);
    return t->values;
}

// y = W x (+ b) for a [in, out] matrix stored out rows of in values, rows [first, first + n).
std::vector<double> project(const GgufKit& kit, const std::string& name, const std::vector<double>& x, int64_t first,
                            int64_t n) {
    // Output row o starts at o * in: with 32 inputs, weight (2, 5) is element 2 * 32 + 5 = 69.
    const std::vector<double>& w = values(kit, name + ".weight");
    const int64_t in = static_cast<int64_t>(x.size());
    const GgufTensor* bias = kit.find_tensor(name + ".bias");
    std::vector<double> y(static_cast<size_t>(n), 0.0);
    for (int64_t o = 0; o < n; ++o) {
        // The bias is offset by first just like the rows, so a slice of a fused matrix gets its
        // own biases.
        double s = bias ? bias->values[first + o] : 0.0;
        for (int64_t i = 0; i < in; ++i) s += w[(first + o) * in + i] * x[i];
        y[o] = s;
    }
    return y;
}

// Normalises one token's vector in place, with the variance divided by the full count and eps
// added under the root, then applies the learned scale and shift.
void layer_norm(const GgufKit& kit, const std::string& name, std::vector<double>& x, double eps) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= double(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    var /= double(x.size());
    const std::vector<double>& w = values(kit, name + ".weight");
    const std::vector<double>& b = values(kit, name + ".bias");
    for (size_t i = 0; i < x.size(); ++i) x[i] = (x[i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
}

// The tanh approximation of GELU, not the exact erf form.
double gelu(double x) {
    const double k = std::sqrt(2.0 / M_PI);
    return 0.5 * x * (1.0 + std::tanh(k * (x + 0.044715 * x * x * x)));
}

// NEOX: dimension i pairs with i + h/2, angle position * 1000^(-2i/h).
void rotate(std::vector<double>& v, int heads, int h, int position) {
    for (int hd = 0; hd < heads; ++hd) {
        double* x = v.data() + hd * h;
        for (int i = 0; i < h / 2; ++i) {
            // With h 16, dimension 4 pairs with 12 and turns by position * 1000^(-0.5), about
            // 0.0316 per position. Position 0 leaves the vector unchanged.
            const double theta = position * std::pow(1000.0, -2.0 * i / h);
            // Both values are read first, because the next line overwrites x[i] while the second
            // result still needs the old one.
            const double x0 = x[i], x1 = x[i + h / 2];
            x[i] = x0 * std::cos(theta) - x1 * std::sin(theta);
            x[i + h / 2] = x0 * std::sin(theta) + x1 * std::cos(theta);
        }
    }
}

std::vector<double> encode_one(const GgufKit& kit, const BertKitConfig& c, const std::vector<int32_t>& ids) {
    const int E = c.n_embd, H = c.n_head, h = E / H;
    const int n = static_cast<int>(ids.size());
    Rows x(n, std::vector<double>(E));
    for (int t = 0; t < n; ++t) {
        for (int i = 0; i < E; ++i) {
            double v = values(kit, "token_embd.weight")[int64_t(ids[t]) * E + i];
            // Reads the first E values, so every token has type 0.
            if (c.token_types) v += values(kit, "token_types.weight")[i];
            if (!c.nomic) v += values(kit, "position_embd.weight")[int64_t(t) * E + i];
            x[t][i] = v;
        }
        layer_norm(kit, "token_embd_norm", x[t], c.eps);
    }
    for (int l = 0; l < c.n_layer; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        Rows q(n), k(n), v(n);
        for (int t = 0; t < n; ++t) {
            if (c.fused_qkv) {
                // The fused matrix holds q, k and v in that order: with E 32 they are output rows
                // 0 to 31, 32 to 63 and 64 to 95.
                q[t] = project(kit, p + "attn_qkv", x[t], 0, E);
                k[t] = project(kit, p + "attn_qkv", x[t], E, E);
                v[t] = project(kit, p + "attn_qkv", x[t], 2 * E, E);
            } else {
                q[t] = project(kit, p + "attn_q", x[t], 0, E);
                k[t] = project(kit, p + "attn_k", x[t], 0, E);
                v[t] = project(kit, p + "attn_v", x[t], 0, E);
            }
            // Only q and k are rotated; v carries no position.
            if (c.nomic) {
                rotate(q[t], H, h, t);
                rotate(k[t], H, h, t);
            }
        }
        Rows att(n, std::vector<double>(E, 0.0));
        for (int hd = 0; hd < H; ++hd) {
            for (int i = 0; i < n; ++i) {
                std::vector<double> s(n);
                double top = -INFINITY;
                // Every token attends to every other, later ones included.
                for (int j = 0; j < n; ++j) {
                    double d = 0;
                    for (int e = 0; e < h; ++e) d += q[i][hd * h + e] * k[j][hd * h + e];
                    s[j] = d / std::sqrt(double(h));
                    top = std::max(top, s[j]);
                }
                double sum = 0;
                // Subtracting the top score makes the largest exponential 1, so none overflows.
                // The assignment inside the sum also replaces each score by its unnormalised
                // weight, which the next loop divides by sum.
                for (double& z : s) sum += (z = std::exp(z - top));
                for (int j = 0; j < n; ++j)
                    for (int e = 0; e < h; ++e) att[i][hd * h + e] += s[j] / sum * v[j][hd * h + e];
            }
        }
        for (int t = 0; t < n; ++t) {
            std::vector<double> y = project(kit, p + "attn_output", att[t], 0, E);
            // The residual is added before the normalisation, here and after the feed-forward
            // part.
            for (int i = 0; i < E; ++i) y[i] += x[t][i];
            layer_norm(kit, p + "attn_output_norm", y, c.eps);
            std::vector<double> f = project(kit, p + "ffn_up", y, 0, c.n_ff);
            if (c.nomic) {
                const std::vector<double> g = project(kit, p + "ffn_gate", y, 0, c.n_ff);
                // The gate passes through GELU and scales the up projection, which itself stays
                // linear.
                for (int i = 0; i < c.n_ff; ++i) f[i] *= gelu(g[i]);
            } else {
                for (double& z : f) z = gelu(z);
            }
            std::vector<double> d = project(kit, p + "ffn_down", f, 0, E);
            for (int i = 0; i < E; ++i) d[i] += y[i];
            layer_norm(kit, p + "layer_output_norm", d, c.eps);
            // Overwriting x[t] is fine here because att already holds the attention results of all
            // tokens in this layer.
            x[t] = d;
        }
    }
    std::vector<double> pooled(E, 0.0);
    if (c.pooling == 1) {
        for (int t = 0; t < n; ++t)
            for (int i = 0; i < E; ++i) pooled[i] += x[t][i] / n;
    } else {
        // Pooling 2 takes the first token; any value other than 1 and 2 takes the last.
        pooled = x[c.pooling == 2 ? 0 : n - 1];
    }
    double norm = 0;
    for (double z : pooled) norm += z * z;
    for (double& z : pooled) z /= std::sqrt(norm);
    return pooled;
}

}  // namespace

std::vector<double> bert_reference(const GgufKit& kit, const BertKitConfig& c,
                                   const std::vector<std::vector<int32_t>>& sequences) {
    std::vector<double> out;
    for (const auto& ids : sequences) {
        const std::vector<double> v = encode_one(kit, c, ids);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

}  // namespace vxg_test
