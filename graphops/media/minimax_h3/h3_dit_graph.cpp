/*
 * Builds the graph of one transformer step over a single sequence of rows: text, condition pieces,
 * audio, then video. Text rows first pass through their own blocks; the joined sequence then runs
 * through the main blocks, where each segment is shifted, scaled and gated by vectors projected
 * from the modulation input. The audio and video rows are finally cut out, normed, modulated and
 * projected to the two outputs. Nothing is computed here: DitBuilder only adds tensors to the
 * context of the H3Call, and the segments and flags of the plan must match the row order that
 * build() lays down.
 */
#include "media/minimax_h3/h3_dit_graph.h"

#include <cmath>
#include <vector>

namespace vxg_h3 {

namespace {

constexpr size_t kF = sizeof(float);

// Rotary tables of [rope_width, rows]; the rows have to match those of the sequence given to
// attention().
struct Tables {
    ggml_tensor* cos;
    ggml_tensor* sin;
};

// Holds references to the call, descriptor and plan, so it must not outlive them.
class DitBuilder {
public:
    DitBuilder(H3Call& call, const VXGgmlMiniMaxH3DitDesc& d, const DitPlan& plan)
        : call_(call), ctx_(call.ctx()), d_(d), plan_(plan) {}

    void build();

private:
    // Rows [start, start + n) of a [width, rows] tensor, as a view.
    ggml_tensor* rows(ggml_tensor* t, int64_t start, int64_t n) {
        // Shares the memory of t: the offset is start whole rows of nb[1] bytes.
        return ggml_view_2d(ctx_, t, t->ne[0], n, t->nb[1], size_t(start) * t->nb[1]);
    }
    ggml_tensor* cont_rows(ggml_tensor* t, int64_t start, int64_t n) { return ggml_cont(ctx_, rows(t, start, n)); }
    // A null a stands for a sequence with no rows yet, so the first piece is taken as it is; later
    // ones are appended along the rows.
    ggml_tensor* join(ggml_tensor* a, ggml_tensor* b) { return a ? ggml_concat(ctx_, a, b, 1) : b; }
    ggml_tensor* norm(ggml_tensor* x, ggml_tensor* w) { return ggml_mul(ctx_, ggml_rms_norm(ctx_, x, d_.eps), w); }
    ggml_tensor* proj(const VXGH3Lin& lin, ggml_tensor* x, bool prescale) {
        // Binds the record anew on each use, so a projection applied twice gets two weight
        // tensors.
        return call_.apply(call_.linear(lin), x, prescale);
    }

    ggml_tensor* attention(const VXGH3DitTextBlock& b, ggml_tensor* h, const Tables& t);
    ggml_tensor* feed_forward(const VXGH3DitTextBlock& b, ggml_tensor* h);
    // h_s + h_s M[base + scale] + M[base + shift] per segment.
    ggml_tensor* modulate(ggml_tensor* h, ggml_tensor* m, int shift, int scale);
    // x_s + f_s M[base + gate] per segment.
    ggml_tensor* gated_residual(ggml_tensor* x, ggml_tensor* f, ggml_tensor* m, int gate);
    ggml_tensor* column(ggml_tensor* m, int64_t k) {
        // One vector of m as [width, 1], which ggml broadcasts over the rows of a segment.
        return ggml_view_2d(ctx_, m, m->ne[0], 1, m->nb[1], size_t(k) * m->nb[1]);
    }
    ggml_tensor* final_rows(ggml_tensor* x, ggml_tensor* mf, ggml_tensor* final_norm, int64_t start, int64_t n,
                            int64_t col, const VXGH3Lin& out, float scale);

    H3Call& call_;
    ggml_context* ctx_;
    const VXGgmlMiniMaxH3DitDesc& d_;
    const DitPlan& plan_;
};

// A main block carries the same attention and feed-forward records as a text block.
VXGH3DitTextBlock common_part(const VXGH3DitBlock& b) {
    // Filled by position, so the order here must follow the fields of VXGH3DitTextBlock.
    return {b.norm1, b.norm2, b.q_norm, b.k_norm, b.qkv, b.out, b.up, b.down};
}

ggml_tensor* DitBuilder::attention(const VXGH3DitTextBlock& b, ggml_tensor* h, const Tables& t) {
    const int64_t Dh = d_.head_dim, H = d_.heads, X = d_.attn_width, L = h->ne[1];
    ggml_tensor* qkv = proj(b.qkv, h, true);
    auto head_view = [&](int i) {
        // Each row of qkv holds q, k and v side by side, X floats each. With Dh 4, H 2 and X 8, k
        // starts at byte 32 of the row and v at byte 64. The views skip over the other two parts,
        // so ggml_cont packs them.
        return ggml_cont(ctx_, ggml_view_3d(ctx_, qkv, Dh, H, L, Dh * kF, qkv->nb[1], size_t(i) * X * kF));
    };
    ggml_tensor* q = head_view(0);
    ggml_tensor* k = head_view(1);
    ggml_tensor* v = head_view(2);
    // The norms are optional and act on each head's Dh values, with one weight shared by the
    // heads. They come before the rotation; v gets neither.
    if (ggml_tensor* qn = call_.vector(b.q_norm, Dh)) q = norm(q, qn);
    if (ggml_tensor* kn = call_.vector(b.k_norm, Dh)) k = norm(k, kn);
    q = h3_vit_rope(ctx_, q, t.cos, t.sin, int(Dh), int(H), int(L), d_.rope_width);
    k = h3_vit_rope(ctx_, k, t.cos, t.sin, int(Dh), int(H), int(L), d_.rope_width);
    // Scores are scaled by 1 / sqrt(Dh), which is 0.125 for heads of 64 values.
    ggml_tensor* o = h3_attend(ctx_, call_.backend(), q, k, v, int(Dh), int(H), int(L),
                               float(1.0 / std::sqrt(double(Dh))), true);
    return proj(b.out, o, true);
}

// The up projection yields two halves of F values: the first goes through SiLU and gates the
// second, which starts F floats into the row.
ggml_tensor* DitBuilder::feed_forward(const VXGH3DitTextBlock& b, ggml_tensor* h) {
    const int64_t F = d_.ffn_width;
    ggml_tensor* u = proj(b.up, h, true);
    ggml_tensor* g = ggml_cont(ctx_, ggml_view_2d(ctx_, u, F, u->ne[1], u->nb[1], 0));
    ggml_tensor* w = ggml_cont(ctx_, ggml_view_2d(ctx_, u, F, u->ne[1], u->nb[1], size_t(F) * kF));
    return proj(b.down, ggml_mul(ctx_, ggml_silu(ctx_, g), w), true);
}

// The result is put together segment by segment, so the segments must follow one another from row
// 0 and cover every row; otherwise its rows would no longer line up with x. For a value 2 with
// scale 0.5 and shift 1 the result is 2 + 1 + 1 = 4.
ggml_tensor* DitBuilder::modulate(ggml_tensor* h, ggml_tensor* m, int shift, int scale) {
    ggml_tensor* out = nullptr;
    for (const SegmentSpan& s : plan_.segments) {
        ggml_tensor* hs = rows(h, s.start, s.rows);
        ggml_tensor* y = ggml_add(ctx_, ggml_add(ctx_, hs, ggml_mul(ctx_, hs, column(m, s.base + scale))),
                                  column(m, s.base + shift));
        out = join(out, y);
    }
    return out;
}

// f must have the same rows as x. A gate of 0 leaves the rows of a segment as they were.
ggml_tensor* DitBuilder::gated_residual(ggml_tensor* x, ggml_tensor* f, ggml_tensor* m, int gate) {
    ggml_tensor* out = nullptr;
    for (const SegmentSpan& s : plan_.segments) {
        ggml_tensor* y = ggml_add(ctx_, rows(x, s.start, s.rows),
                                  ggml_mul(ctx_, rows(f, s.start, s.rows), column(m, s.base + gate)));
        out = join(out, y);
    }
    return out;
}

ggml_tensor* DitBuilder::final_rows(ggml_tensor* x, ggml_tensor* mf, ggml_tensor* final_norm, int64_t start,
                                    int64_t n, int64_t col, const VXGH3Lin& out, float scale) {
    ggml_tensor* y = norm(cont_rows(x, start, n), final_norm);
    // Vector col is the shift and col + 1 the scale, the order the blocks use as well.
    y = ggml_add(ctx_, ggml_add(ctx_, y, ggml_mul(ctx_, y, column(mf, col + 1))), column(mf, col));
    return ggml_scale(ctx_, proj(out, y, true), scale);
}

void DitBuilder::build() {
    const int64_t D = d_.hidden, S = d_.seq_len, R = d_.rope_width, n = d_.modulation_rows;
    const int64_t ncv = d_.cond_video_rows, Na = d_.audio_rows, Nv = d_.video_rows;
    // Condition rows come first in this one input: with 2 of them and 6 video rows, rows 0 to 1
    // are the condition and rows 2 to 7 the video.
    ggml_tensor* video_in = call_.input(d_.video_in, d_.video_channels, ncv + Nv);
    ggml_tensor* audio_in = call_.input(d_.audio_in, d_.audio_channels, Na);
    ggml_tensor* cond_audio_in =
        plan_.cond_audio ? call_.input(d_.cond_audio_in, d_.audio_channels, d_.cond_audio_rows) : nullptr;
    ggml_tensor* mod_in = call_.input(d_.modulation_in, d_.modulation_width, n);
    const Tables full{call_.input(d_.rope_cos, R, S), call_.input(d_.rope_sin, R, S)};
    ggml_tensor* text_in = plan_.text ? call_.input(d_.text_in, d_.text_width, d_.text_count) : nullptr;

    ggml_tensor* x = nullptr;
    if (text_in) {
        const int64_t T = d_.text_count;
        // Text leads the sequence, so its positions are the first T rows of the full tables.
        const Tables tt{ggml_view_2d(ctx_, full.cos, R, T, full.cos->nb[1], 0),
                        ggml_view_2d(ctx_, full.sin, R, T, full.sin->nb[1], 0)};
        ggml_tensor* t = proj(d_.text_proj, text_in, true);
        for (int i = 0; i < d_.text_layers; ++i) {
            const VXGH3DitTextBlock& b = d_.text_blocks[i];
            // The norm is applied to the branch only; t itself is carried on unnormed.
            t = ggml_add(ctx_, t, attention(b, norm(t, call_.vector(b.norm1, D)), tt));
            t = ggml_add(ctx_, t, feed_forward(b, norm(t, call_.vector(b.norm2, D))));
        }
        if (ggml_tensor* fn = call_.vector(d_.text_final_norm, D)) t = norm(t, fn);
        x = t;
    }

    // Condition and target video share a projection, so they are multiplied together and split
    // afterwards.
    ggml_tensor* v = proj(d_.video_in_proj, video_in, true);
    ggml_tensor* au = proj(d_.audio_in_proj, audio_in, true);
    ggml_tensor* ca = cond_audio_in ? proj(d_.audio_in_proj, cond_audio_in, true) : nullptr;
    ggml_tensor* cv = nullptr;
    if (ncv >= 1) {
        cv = cont_rows(v, 0, ncv);
        v = cont_rows(v, ncv, Nv);
    }
    // The plan decides the order of the pieces and whether each is cut from the video or the audio
    // condition.
    for (const CondPiece& p : plan_.cond) x = join(x, cont_rows(p.video ? cv : ca, p.start, p.rows));
    // audio_start and video_start, used at the end, must agree with this order.
    x = join(join(x, au), v);

    for (int i = 0; i < d_.layers; ++i) {
        const VXGH3DitBlock& blk = d_.blocks[i];
        const VXGH3DitTextBlock b = common_part(blk);
        // Each modulation row yields 18 vectors of width D. From a segment's base, offsets 0 to 2
        // are shift, scale and gate of the attention, 3 to 5 those of the feed-forward: base 6
        // reads vectors 6 to 8, then 9 to 11.
        ggml_tensor* m = ggml_reshape_2d(ctx_, proj(blk.modulation, mod_in, false), D, 18 * n);
        ggml_tensor* h = modulate(norm(x, call_.vector(b.norm1, D)), m, 0, 1);
        x = gated_residual(x, attention(b, h, full), m, 2);
        // Starts from the x that attention has already updated, so the two halves of a block
        // cannot be swapped.
        h = modulate(norm(x, call_.vector(b.norm2, D)), m, 3, 4);
        x = gated_residual(x, feed_forward(b, h), m, 5);
    }

    // Two vectors per modulation row, so a final column can be at most 2 * n - 2 for its scale to
    // exist.
    ggml_tensor* mf = ggml_reshape_2d(ctx_, proj(d_.final_modulation, mod_in, false), D, 2 * n);
    ggml_tensor* final_norm = call_.vector(d_.final_norm, D);
    // Only the target rows are read out; text and condition rows end here.
    ggml_tensor* video = final_rows(x, mf, final_norm, d_.video_start, Nv, d_.final_video_column,
                                    d_.video_out_proj, d_.video_out_scale);
    ggml_tensor* audio = final_rows(x, mf, final_norm, d_.audio_start, Na, d_.final_audio_column,
                                    d_.audio_out_proj, d_.audio_out_scale);
    call_.output(video, d_.video_out);
    call_.output(audio, d_.audio_out);
}

}  // namespace

// Expects a call whose init() succeeded and whose context has room for the plan's budget. The host
// arrays of d must stay valid until the call has run, as the tensors refer to them.
void build_dit_graph(H3Call& call, const VXGgmlMiniMaxH3DitDesc& d, const DitPlan& plan) {
    DitBuilder(call, d, plan).build();
}

}  // namespace vxg_h3
