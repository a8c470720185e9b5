// The vision encoder of the MiniMax H3 generator: a vision transformer over image patches
// whose tokens are merged in groups, with extra outputs tapped from chosen layers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graphops/minimax_h3.h"
#include "media/minimax_h3/h3_attend.h"
#include "media/minimax_h3/h3_call.h"
#include "media/minimax_h3/h3_encoder_records.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/memory/span_math.h"

namespace vxg_h3 {

namespace {

using Desc = VXGgmlMiniMaxH3VisionEncodeDesc;
// Bytes in one float; it turns the element offsets and row steps of the qkv views into the byte
// strides ggml views take.
constexpr size_t kF = sizeof(float);
// Node allowance for a probe run only; an ordinary run passes the budget computed from its layers
// and mergers.
constexpr size_t kProbeNodes = 16384;

// Null is tested first and the size next, so no later field is read from a descriptor of another
// size. tap_layers is left out because it may be null when there are no taps; the entry tests it
// separately.
bool descriptor_set(const Desc* d) {
    return d && d->size == kVisionDescBytes && d->patches_in && d->positions_in && d->rope_cos && d->rope_sin &&
           d->out && d->block_table && d->mergers && d->layers >= 1 && d->tokens >= 1;
}

// Every tap layer must fire in an ordinary run, so one outside the layers is refused here.
bool taps_fire(const Desc& d) {
    // A negative count must stop here: later loops run to i <= taps, so -1 would check no merger
    // at all.
    if (d.taps < 0) return false;
    // Layers count from 0: with 2 layers, 0 and 1 pass and 2 is refused. With no taps the table is
    // not read, so it may be null.
    for (int t = 0; t < d.taps; ++t)
        if (d.tap_layers[t] < 0 || d.tap_layers[t] >= d.layers) return false;
    return true;
}

// Returns an empty string when all shapes fit, otherwise the first problem with ": " in front,
// ready to follow the entry name.
std::string check_weights(const Desc& d) {
    // A merged row holds merge_size x merge_size tokens side by side: hidden 16 with merge size 2
    // gives 64. The cast comes first so the product is formed in 64 bits.
    const int64_t D = d.hidden, m2D = int64_t(d.merge_size) * d.merge_size * D;
    std::string p = linear_problem(d.patch_embed, d.patch_width, D, "patch embedding");
    if (!p.empty()) return ": " + p;
    for (int i = 0; i < d.layers; ++i) {
        const VXGH3VisBlock& b = d.block_table[i];
        const std::string w = "block " + std::to_string(i);
        // The inner width comes from fc1 itself, so blocks may differ in it, but fc2 must take in
        // exactly what fc1 gives out.
        const int64_t F = b.fc1.out;
        p = linears_problem({{b.qkv, D, 3 * D, w + " qkv projection"},
                             {b.out, D, D, w + " attention output projection"},
                             {b.fc1, D, F, w + " fc1"},
                             {b.fc2, F, D, w + " fc2"}});
        if (!p.empty()) return ": " + p;
    }
    // There are taps + 1 mergers: number 0 reads the last layer, number t + 1 serves tap t.
    for (int i = 0; i <= d.taps; ++i) {
        const VXGH3VisMerger& mg = d.mergers[i];
        const std::string w = "merger " + std::to_string(i);
        const int64_t F = mg.fc1.out;
        p = linears_problem({{mg.fc1, m2D, F, w + " fc1"}, {mg.fc2, F, d.out_width, w + " fc2"}});
        if (!p.empty()) return ": " + p;
    }
    return {};
}

// What the graph makes over the tokens and the merged rows.
std::string check_activations(const Desc& d) {
    // R is the row count after merging, for example 8 tokens with merge size 2 give 2 rows. The
    // entry has already refused a merge size below 1 and a remainder.
    const int64_t D = d.hidden, N = d.tokens, R = N / (int64_t(d.merge_size) * d.merge_size);
    int64_t fc1 = 0, merged = 0;
    // All layers run over the same N tokens, so the widest fc1 stands for the others; the mergers
    // share R in the same way.
    for (int i = 0; i < d.layers; ++i) fc1 = std::max(fc1, d.block_table[i].fc1.out);
    for (int i = 0; i <= d.taps; ++i) merged = std::max(merged, d.mergers[i].fc1.out);
    const std::string p = activations_problem({{d.patch_width, N, "patches"},
                                               {d.head_dim, N, "rotary table"},
                                               {D, N, "hidden states"},
                                               {3 * D, N, "qkv projection"},
                                               {fc1, N, "fc1"},
                                               {merged, R, "merger fc1"},
                                               {d.out_width, R, "output", int64_t(d.taps) + 1}});
    return p.empty() ? p : ": " + p;
}

// The probe point of this call: 0 after the patch embedding, k after layer k; -1 none.
int probe_point(const Desc& d) {
    const char* v = std::getenv("VX_H3_VIS_STOP");
    if (!v) return -1;
    // atoi gives 0 for text that is not a number, so such a value selects stage 0 and does not
    // switch the probe off.
    const int k = std::atoi(v);
    // With 2 layers the stages are 0, 1 and 2; 3 or -1 falls back to an ordinary run.
    return k >= 0 && k <= d.layers ? k : -1;
}

void report_probe(int stage, const ggml_tensor* at, const std::vector<float>& values) {
    size_t bad = 0, finite = 0;
    double sum = 0;
    for (float v : values) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        // With the sign bit masked off, 0x7f7fffff is the largest finite float, so anything above
        // it is an infinity or a NaN. Testing bits keeps the count independent of floating-point
        // comparison rules.
        if ((bits & 0x7fffffffu) > 0x7f7fffffu) {
            ++bad;
            continue;
        }
        ++finite;
        // Squares are summed in double, where even the square of the largest float does not
        // overflow.
        sum += double(v) * double(v);
    }
    // With no finite value the divisor becomes 1, so the rms prints as 0 and not as 0/0.
    const double rms = std::sqrt(sum / double(finite > 0 ? finite : 1));
    char line[256];
    std::snprintf(line, sizeof line, "[h3-vis-probe] stage %d: %lld x %lld, nan/inf=%zu of %zu rms=%.6f\n", stage,
                  static_cast<long long>(at->ne[0]), static_cast<long long>(at->ne[1]), bad, values.size(), rms);
    std::fputs(line, stderr);
    if (const char* path = std::getenv("VX_H3_VIS_DUMP")) {
        // Append mode lets successive probe calls collect in one file. If it cannot be opened, the
        // line still went to stderr and the call goes on.
        if (FILE* f = std::fopen(path, "a")) {
            std::fputs(line, f);
            std::fclose(f);
        }
    }
}

// Builds the graph for one call. It keeps references to the call and the descriptor, so both must
// outlive it, and build must run before block, which reads the rotary tensors build sets.
class VisionBuilder {
public:
    VisionBuilder(H3Call& call, const Desc& d) : call_(call), ctx_(call.ctx()), d_(d) {}

    // The merged outputs; with a probe point, the hidden states there instead.
    ggml_tensor* build(int probe) {
        const int64_t D = d_.hidden, Dh = d_.head_dim, N = d_.tokens;
        ggml_tensor* patches = call_.input(d_.patches_in, d_.patch_width, N);
        ggml_tensor* positions = call_.input(d_.positions_in, D, N);
        cos_ = call_.input(d_.rope_cos, Dh, N);
        sin_ = call_.input(d_.rope_sin, Dh, N);
        // The position rows already have the hidden width, one per token, so they are added
        // straight onto the embedded patches.
        ggml_tensor* x = ggml_add(ctx_, proj(d_.patch_embed, patches), positions);
        if (probe == 0) return x;
        // Slot 0 is held for the main output, which comes first in the result but can be made only
        // after the last layer.
        std::vector<ggml_tensor*> list(1, nullptr);
        for (int i = 0; i < d_.layers; ++i) {
            x = block(d_.block_table[i], x);
            // Leaves before this layer's taps, so the probed graph holds no merger.
            if (probe == i + 1) return x;
            // Outputs are collected in layer order, not in tap order. With taps {1, 0}, layer 0
            // fires tap 1 through merger 2, then layer 1 fires tap 0 through merger 1, so the rows
            // come as mergers 0, 2, 1. Two taps on one layer both fire.
            for (int t = 0; t < d_.taps; ++t)
                if (d_.tap_layers[t] == i) list.push_back(merge(d_.mergers[t + 1], x));
        }
        list[0] = merge(d_.mergers[0], x);
        ggml_tensor* out = list[0];
        // Joins along the rows: with 2 merged rows and 2 taps the result has 6 rows of out_width.
        for (size_t i = 1; i < list.size(); ++i) out = ggml_concat(ctx_, out, list[i], 1);
        return out;
    }

private:
    ggml_tensor* proj(const VXGH3Lin& lin, ggml_tensor* x) { return call_.apply(call_.linear(lin), x, true); }
    ggml_tensor* layer_norm(ggml_tensor* x, const float* scale, const float* shift) {
        return call_.layer_norm(x, scale, shift, d_.eps);
    }

    // Attention and the two-layer projection each read a normalized copy and add their result to
    // the unnormalized x, so the residual path itself is never normalized.
    ggml_tensor* block(const VXGH3VisBlock& b, ggml_tensor* x) {
        const int64_t D = d_.hidden, H = d_.heads, Dh = d_.head_dim, N = d_.tokens;
        ggml_tensor* qkv = proj(b.qkv, layer_norm(x, b.norm1_scale, b.norm1_shift));
        // A qkv row holds D floats each of q, k and v. Part i starts i x D floats in and is seen
        // as heads of Dh floats; with D = 16 the parts start at bytes 0, 64 and 128. This needs
        // heads x head_dim to equal hidden.
        auto part = [&](int i) {
            return ggml_cont(ctx_, ggml_view_3d(ctx_, qkv, Dh, H, N, Dh * kF, qkv->nb[1], size_t(i * D) * kF));
        };
        // Only q and k are rotated; the values go into attention as they are.
        ggml_tensor* q = h3_vit_rope(ctx_, part(0), cos_, sin_, int(Dh), int(H), int(N), int(Dh));
        ggml_tensor* k = h3_vit_rope(ctx_, part(1), cos_, sin_, int(Dh), int(H), int(N), int(Dh));
        ggml_tensor* o = h3_attend(ctx_, call_.backend(), q, k, part(2), int(Dh), int(H), int(N),
                                   float(1.0 / std::sqrt(double(Dh))), true);
        x = ggml_add(ctx_, x, proj(b.out, o));
        // Layers use ggml's approximate GELU while the mergers use the erf form; swapping them
        // would shift the results.
        ggml_tensor* h = ggml_gelu(ctx_, proj(b.fc1, layer_norm(x, b.norm2_scale, b.norm2_shift)));
        return ggml_add(ctx_, x, proj(b.fc2, h));
    }

    // Turns each run of merge_size squared consecutive tokens into one row, so tokens that belong
    // together must already be neighbours in the input.
    ggml_tensor* merge(const VXGH3VisMerger& mg, ggml_tensor* x) {
        const int64_t m2 = int64_t(d_.merge_size) * d_.merge_size, R = d_.tokens / m2;
        // Normalizing before the reshape works per token over the hidden width; after it, per
        // merged row over the wider width. The norm weights must have the matching length.
        if (mg.norm_before_merge) x = layer_norm(x, mg.norm_weight, mg.norm_bias);
        x = ggml_reshape_2d(ctx_, ggml_cont(ctx_, x), m2 * d_.hidden, R);
        if (!mg.norm_before_merge) x = layer_norm(x, mg.norm_weight, mg.norm_bias);
        return proj(mg.fc2, ggml_gelu_erf(ctx_, proj(mg.fc1, x)));
    }

    H3Call& call_;
    ggml_context* ctx_;
    const Desc& d_;
    ggml_tensor* cos_ = nullptr;
    ggml_tensor* sin_ = nullptr;
};

}  // namespace

}  // namespace vxg_h3

extern "C" int VXGgml_MiniMaxH3VisionEncode(const VXGgmlMiniMaxH3VisionEncodeDesc* desc) {
    static const vxg::EntryName kEntry{vxg::UnknownErrorForm::kEntrySuffix, "MiniMaxH3VisionEncode"};
    return vxg::guarded_entry(kEntry, 0, [&]() -> int {
        if (!vxg_h3::descriptor_set(desc)) return vxg::fail("MiniMaxH3VisionEncode: bad descriptor.");
        if (!vxg::ensure_backend()) return 0;
        const auto& d = *desc;
        if (!vxg_h3::heads_fill(d.heads, d.head_dim, d.hidden)) return vxg::fail("MiniMaxH3VisionEncode: bad head geometry.");
        // The merge size is tested first because 0 would divide by zero in the remainder. Six
        // tokens in blocks of 4 leave 2 and are refused.
        if (d.merge_size < 1 || d.tokens % (int64_t(d.merge_size) * d.merge_size) != 0)
            return vxg::fail("MiniMaxH3VisionEncode: token count is not a whole number of merge blocks.");
        // Must come before taps_fire, which reads the table. A negative count passes here and is
        // refused there.
        if (d.taps > 0 && !d.tap_layers) return vxg::fail("MiniMaxH3VisionEncode: tap layers are missing.");
        if (!vxg_h3::taps_fire(d)) return vxg::fail("MiniMaxH3VisionEncode: deepstack tap layers did not all fire.");
        std::string problem = vxg_h3::check_weights(d);
        // Runs only when the weights fit, so the first problem found is the one reported.
        if (problem.empty()) problem = vxg_h3::check_activations(d);
        if (!problem.empty()) return vxg::fail(kEntry.name + problem);
        // Attention over more tokens than one explicit query piece holds adds its pieces.
        const int64_t extra = vxg_h3::attend_extra_nodes(vxg::active_backend(), d.head_dim, d.heads, d.tokens, true);
        if (extra < 0)
            return vxg::fail(std::string(kEntry.name) + ": attention over " + std::to_string(d.tokens) +
                             " tokens of " + std::to_string(d.heads) + " heads is too large.");
        const int probe = vxg_h3::probe_point(d);
        vxg_h3::H3Call call(kEntry.name);
        if (!call.init()) return 0;
        // Every merger adds its norm, products and join.
        vxg::SpanSum nodes;
        // Node budget: 104 plus the attention extras per layer, 24 per merger and 4096 on top. Two
        // layers with two taps and no extras give 208 + 72 + 4096 = 4376. New operations in block
        // or merge must stay within these shares.
        const size_t budget = size_t(
            nodes.add_product(104 + extra, d.layers).add_product(24, int64_t(d.taps) + 1).add(4096).value());
        // Tested before building, so an oversized graph is refused before any node is made.
        if (!call.fits(budget)) return call.fail(": ctx alloc failed.");
        vxg_h3::VisionBuilder builder(call, d);
        ggml_tensor* result = builder.build(probe);
        // Only an ordinary run is given d.out. Probed states have another shape, hidden x tokens,
        // and go to a local vector.
        if (probe < 0) {
            call.output(result, d.out);
            return call.run(budget);
        }
        std::vector<float> values;
        if (!call.probe(result, vxg_h3::kProbeNodes, values, ": probe buffer alloc failed.",
                        ": probe compute failed."))
            return 0;
        // A probe still returns success although d.out was not written, so callers must not read
        // it while the probe variable is set.
        vxg_h3::report_probe(probe, result, values);
        return vxg::succeed();
    });
}
