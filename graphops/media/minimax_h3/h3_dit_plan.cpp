/*
 * Checks a diffusion-transformer descriptor against the graph it describes and turns it into a
 * DitPlan. dit_descriptor_set has to pass first: it establishes the required pointers and positive
 * counts that plan_dit then relies on. plan_dit fills the plan as it goes, so its order matters:
 * the text flag and the conditioning pieces must be in place before rows, weights and activations
 * are checked against them. The helpers return a message, empty for success, and the first message
 * ends the check. The node budget comes last, from the finished plan.
 */
#include "media/minimax_h3/h3_dit_plan.h"

#include <algorithm>

#include "media/minimax_h3/h3_attend.h"
#include "media/minimax_h3/h3_call.h"
#include "media/minimax_h3/h3_records.h"
#include "runtime/core/backend.h"
#include "runtime/memory/span_math.h"

namespace vxg_h3 {

namespace {

const std::string kName = "MiniMaxH3DitForward: ";

std::string str(int64_t v) { return std::to_string(v); }

// Works in two passes: the first bounds every segment, empty ones included, and sums the lengths;
// the second requires the non-empty ones to follow one another from row 0 and records them.
// Segments without gaps whose lengths sum to S must end at S, so the end needs no check of its
// own.
std::string check_segments(const VXGgmlMiniMaxH3DitDesc& d, DitPlan& plan) {
    const int64_t S = d.seq_len, columns = 18 * int64_t(d.modulation_rows);
    int64_t covered = 0;
    for (int i = 0; i < d.segments; ++i) {
        const VXGH3DitSegment& s = d.segment_table[i];
        if (s.start < 0 || s.end < s.start || s.end > S)
            return kName + "segment " + str(i) + " range [" + str(s.start) + "," + str(s.end) +
                   ") is outside [0," + str(S) + ").";
        // A segment needs columns base to base + 5 to exist. Two modulation rows give 36 columns:
        // base 30 reaches column 35 and passes, 31 is refused.
        if (s.column_base < 0 || int64_t(s.column_base) + 5 >= columns)
            return kName + "segment " + str(i) + " column base " + str(s.column_base) + " + 5 exceeds " +
                   str(columns) + ".";
        covered += int64_t(s.end) - s.start;
    }
    if (covered != S)
        return kName + "segments cover " + str(covered) + " tokens but the sequence has " + str(S) + ".";
    // The right total can still hide an overlap beside a gap. Empty segments hold no rows.
    int64_t next = 0;
    for (int i = 0; i < d.segments; ++i) {
        const VXGH3DitSegment& s = d.segment_table[i];
        if (s.end == s.start) continue;
        // Segments [0,9) and [7,15) sum to 17 just as a correct pair would; here the second starts
        // at 7 where 9 is due.
        if (s.start != next)
            return kName + "segment " + str(i) + " starts at " + str(s.start) + " but the previous one ended at " +
                   str(next) + ".";
        plan.segments.push_back({s.start, int64_t(s.end) - s.start, s.column_base});
        next = s.end;
    }
    return {};
}

// The conditioning rows in chunk order; without a chunk table the video rows alone.
std::string walk_chunks(const VXGgmlMiniMaxH3DitDesc& d, DitPlan& plan) {
    const int64_t ncv = d.cond_video_rows, nca = d.cond_audio_rows;
    // Conditioning audio is placed only by chunks, so without a table cond_audio_rows adds no
    // piece and is not counted in the row total either.
    if (!d.chunk_table || d.chunks < 1) {
        if (ncv > 0) plan.cond.push_back({true, 0, ncv});
        return {};
    }
    const bool have_audio = d.cond_audio_in && nca >= 1;
    // Each cursor is both the rows used so far and the start of the next piece within its own
    // stream. Chunks of video 2, audio 1, video 1 give video from 0, audio from 0, video from 2.
    int64_t vc = 0, ac = 0;
    for (int i = 0; i < d.chunks; ++i) {
        const VXGH3DitChunk& c = d.chunk_table[i];
        // Skipping before the kind is read keeps empty pieces out of the plan and stops a negative
        // count from moving a cursor back.
        if (c.rows <= 0) continue;
        if (c.kind == 0) {
            if (ncv < 1 || vc + c.rows > ncv) return kName + "conditioning video chunks overrun.";
            plan.cond.push_back({true, vc, c.rows});
            vc += c.rows;
        } else {
            if (!have_audio || ac + c.rows > nca) return kName + "conditioning audio chunks overrun.";
            plan.cond.push_back({false, ac, c.rows});
            ac += c.rows;
        }
    }
    // Overruns have already returned, so a mismatch here means rows that no chunk claimed.
    if (vc != ncv || ac != nca) return kName + "conditioning chunks do not cover every row.";
    plan.cond_audio = ac > 0;
    return {};
}

// Must run after walk_chunks and after plan.text is set. The joint order is text, conditioning,
// audio, video: 3 + 4 + 4 + 6 rows make 17, with audio starting at 7 and video at 11.
std::string check_rows(const VXGgmlMiniMaxH3DitDesc& d, const DitPlan& plan) {
    int64_t cond = 0;
    for (const CondPiece& p : plan.cond) cond += p.rows;
    // A text_count without a text input counts as zero rows, because no text stream is built then.
    const int64_t text = plan.text ? d.text_count : 0;
    const int64_t total = text + cond + d.audio_rows + d.video_rows;
    if (total != d.seq_len)
        return kName + "rows do not add up to the sequence (text " + str(text) + ", conditioning " + str(cond) +
               ", audio " + str(d.audio_rows) + ", video " + str(d.video_rows) + ", sequence " + str(d.seq_len) +
               ").";
    if (d.audio_start != text + cond || d.video_start != text + cond + d.audio_rows)
        return kName + "audio start " + str(d.audio_start) + " and video start " + str(d.video_start) +
               " are off the row order (expected " + str(text + cond) + " and " + str(text + cond + d.audio_rows) +
               ").";
    return {};
}

// The norms and projections of one block; mod: the main blocks' modulation projection.
template <class Block>
std::string check_block(const VXGgmlMiniMaxH3DitDesc& d, const Block& b, const std::string& what,
                        const VXGH3Lin* mod) {
    const int64_t D = d.hidden, X = d.attn_width, F = d.ffn_width;
    if (!b.norm1 || !b.norm2) return kName + what + " norm is missing.";
    std::string p;
    // Null for text blocks, which have no modulation to check. The 18 * D outputs are one D-wide
    // vector for each of the 18 columns a modulation row contributes.
    if (mod && !(p = linear_problem(*mod, d.modulation_width, 18 * D, what + " modulation projection")).empty())
        return kName + p;
    if (!(p = linear_problem(b.qkv, D, 3 * X, what + " qkv projection")).empty()) return kName + p;
    if (!(p = linear_problem(b.out, X, D, what + " attention output projection")).empty()) return kName + p;
    // up yields twice the width that down takes in, so the two must be checked against 2 * F and
    // F, not against each other.
    if (!(p = linear_problem(b.up, D, 2 * F, what + " up projection")).empty()) return kName + p;
    if (!(p = linear_problem(b.down, F, D, what + " down projection")).empty()) return kName + p;
    return {};
}

std::string check_weights(const VXGgmlMiniMaxH3DitDesc& d, const DitPlan& plan) {
    const int64_t D = d.hidden;
    if (!d.final_norm) return kName + "final norm is missing.";
    struct Io {
        const VXGH3Lin& lin;
        int64_t in, out;
        const char* what;
    };
    std::vector<Io> io = {{d.video_in_proj, d.video_channels, D, "video in projection"},
                          {d.audio_in_proj, d.audio_channels, D, "audio in projection"},
                          {d.final_modulation, d.modulation_width, 2 * D, "final modulation projection"},
                          {d.video_out_proj, D, d.video_channels, "video out projection"},
                          {d.audio_out_proj, D, d.audio_channels, "audio out projection"}};
    // Text weights are checked only when the text stream is built; a descriptor without text may
    // leave them unset.
    if (plan.text) io.push_back({d.text_proj, d.text_width, D, "text projection"});
    for (const Io& l : io) {
        const std::string p = linear_problem(l.lin, l.in, l.out, l.what);
        if (!p.empty()) return kName + p;
    }
    for (int i = 0; i < d.layers; ++i) {
        const VXGH3DitBlock& b = d.blocks[i];
        const std::string p = check_block(d, b, "block " + str(i), &b.modulation);
        // check_block has already added the prefix, unlike linear_problem, so its message is
        // passed on unchanged.
        if (!p.empty()) return p;
    }
    if (!plan.text || d.text_layers < 1) return {};
    if (!d.text_blocks) return kName + "text blocks are missing.";
    for (int i = 0; i < d.text_layers; ++i) {
        const std::string p = check_block(d, d.text_blocks[i], "text block " + str(i), nullptr);
        if (!p.empty()) return p;
    }
    return {};
}

// The activations the graph makes from the descriptor's widths and row counts: inputs,
// the joint sequence and the widest products over it, the modulation tables.
std::string check_activations(const VXGgmlMiniMaxH3DitDesc& d, const DitPlan& plan) {
    const int64_t D = d.hidden, S = d.seq_len, n = d.modulation_rows;
    // Video conditioning and predicted rows are summed, while for audio only the larger of the two
    // counts is taken. Without text the text entry gets width 0.
    const std::string p = activations_problem({{d.video_channels, int64_t(d.cond_video_rows) + d.video_rows, "video input"},
                                               {d.audio_channels, std::max(d.audio_rows, d.cond_audio_rows), "audio input"},
                                               {d.modulation_width, n, "modulation input"},
                                               {d.rope_width, S, "rotary table"},
                                               {plan.text ? d.text_width : 0, d.text_count, "text input"},
                                               {D, S, "hidden states"},
                                               {3 * int64_t(d.attn_width), S, "qkv projection"},
                                               {2 * int64_t(d.ffn_width), S, "up projection"},
                                               {18 * D, n, "modulation table"}});
    return p.empty() ? p : kName + p;
}

}  // namespace

bool dit_descriptor_set(const VXGgmlMiniMaxH3DitDesc* d) {
    // The size is compared before the other fields are read, so a record of another size is not
    // interpreted any further.
    if (!d || d->size != kDitDescBytes) return false;
    if (!d->video_in || !d->audio_in || !d->modulation_in || !d->rope_cos || !d->rope_sin || !d->video_out ||
        !d->audio_out || !d->blocks || !d->segment_table)
        return false;
    if (d->layers < 1 || d->segments < 1 || d->seq_len <= 0) return false;
    // Every width of the graph, and both predicted streams.
    return d->hidden >= 1 && d->ffn_width >= 1 && d->modulation_width >= 1 && d->modulation_rows >= 1 &&
           d->video_channels >= 1 && d->audio_channels >= 1 && d->audio_rows >= 1 && d->video_rows >= 1 &&
           d->cond_video_rows >= 0 && d->cond_audio_rows >= 0;
}

// Requires dit_descriptor_set to have accepted d, since blocks and segment_table are read without
// a null check. After a refusal plan may be partly filled and is not to be used.
std::string plan_dit(const VXGgmlMiniMaxH3DitDesc& d, DitPlan& plan) {
    plan = DitPlan{};
    const int64_t S = d.seq_len;
    // The product is taken in 64 bits so that it cannot wrap into a match. The rotary width may be
    // zero or narrower than a head, but must be even.
    if (d.heads < 1 || d.head_dim < 1 || int64_t(d.heads) * d.head_dim != d.attn_width || d.rope_width < 0 ||
        d.rope_width % 2 != 0 || d.rope_width > d.head_dim)
        return kName + "bad head geometry.";
    std::string p = check_segments(d, plan);
    if (!p.empty()) return p;
    if (d.audio_start < 0 || int64_t(d.audio_start) + d.audio_rows > S || d.video_start < 0 ||
        int64_t(d.video_start) + d.video_rows > S)
        return kName + "audio/video span outside the sequence.";
    // Each stream takes two neighbouring columns of the final layer. With two modulation rows
    // there are 4 columns, so base 2 is the last that fits.
    const int64_t final_columns = 2 * int64_t(d.modulation_rows);
    if (d.final_audio_column < 0 || int64_t(d.final_audio_column) + 1 >= final_columns ||
        d.final_video_column < 0 || int64_t(d.final_video_column) + 1 >= final_columns)
        return kName + "final-layer column base out of range (audio " + str(d.final_audio_column) + ", video " +
               str(d.final_video_column) + ", columns " + str(final_columns) + ").";
    if (d.text_count < 0 || d.text_count > S) return kName + "text_count outside the sequence.";
    plan.text = d.text_in && d.text_count >= 1;
    if (plan.text && d.text_width < 1) return kName + "bad descriptor.";
    if (!(p = walk_chunks(d, plan)).empty()) return p;
    if (!(p = check_rows(d, plan)).empty()) return p;
    if (!(p = check_weights(d, plan)).empty()) return p;
    if (!(p = check_activations(d, plan)).empty()) return p;
    const int64_t text_layers = plan.text && d.text_layers > 0 ? d.text_layers : 0;
    // Attention over more tokens than one explicit query piece holds adds its pieces.
    const int64_t extra = attend_extra_nodes(vxg::active_backend(), d.head_dim, d.heads, S, true);
    const int64_t text_extra = text_layers ? attend_extra_nodes(vxg::active_backend(), d.head_dim, d.heads,
                                                                d.text_count, true)
                                           : 0;
    if (extra < 0 || text_extra < 0)
        return kName + "attention over " + str(extra < 0 ? S : d.text_count) + " tokens of " + str(d.heads) +
               " heads is too large.";
    vxg::SpanSum budget;
    // Each conditioning piece is cut from its stream and joined on.
    budget.add_product(int64_t(d.segments) * 32 + 104 + extra, d.layers)
        .add_product(104 + text_extra, text_layers)
        .add_product(4, int64_t(plan.cond.size()))
        .add(4096);
    plan.node_budget = size_t(budget.value());
    return {};
}

}  // namespace vxg_h3
