// MiniMax H3 diffusion-transformer, text-encoder and vision-encoder descriptors, valid
// ones of tiny models bent a field at a time. Their projections carry no byte count: their
// memory is as large as their (bent) widths and type say, and every host array as large as
// the descriptor's counts say.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/h3_bending.h"
#include "fuzz/record_bending.h"
#include "graphops.h"
#include "graphops/minimax_h3.h"
#include "testing/h3_dit_model.h"
#include "testing/h3_text_model.h"
#include "testing/h3_vision_model.h"

namespace {

using vxg_fuzz::Bender;
using vxg_fuzz::count;
using vxg_fuzz::product;
using D = VXGgmlMiniMaxH3DitDesc;
using vxg_fuzz::h3::host;
using vxg_fuzz::h3::lin;

void dit(Bender& b) {
    static vxg_test::H3DitModel m(vxg_test::H3DitShape{}, 5);
    D d = m.desc;
    const D h = d;
    b.fields(d, &D::size, &D::seq_len, &D::text_count, &D::cond_video_rows, &D::cond_audio_rows, &D::audio_start,
             &D::audio_rows, &D::video_start, &D::video_rows, &D::final_audio_column, &D::final_video_column,
             &D::hidden, &D::heads, &D::head_dim, &D::attn_width, &D::ffn_width, &D::rope_width, &D::modulation_width,
             &D::modulation_rows, &D::video_channels, &D::audio_channels, &D::text_width, &D::eps, &D::video_out_scale,
             &D::audio_out_scale);
    for (VXGH3Lin* l :
         {&d.video_in_proj, &d.audio_in_proj, &d.text_proj, &d.final_modulation, &d.video_out_proj, &d.audio_out_proj})
        lin(b, *l);
    d.text_blocks = b.records(d.text_blocks, d.text_layers, [&](VXGH3DitTextBlock& k) {
        for (VXGH3Lin* l : {&k.qkv, &k.out, &k.up, &k.down}) lin(b, *l);
        using K = VXGH3DitTextBlock;
        b.pointers(k, &K::norm1, &K::norm2, &K::q_norm, &K::k_norm);
    });
    d.blocks = b.records(d.blocks, d.layers, [&](VXGH3DitBlock& k) {
        for (VXGH3Lin* l : {&k.modulation, &k.qkv, &k.out, &k.up, &k.down}) lin(b, *l);
        using K = VXGH3DitBlock;
        b.pointers(k, &K::norm1, &K::norm2, &K::q_norm, &K::k_norm);
    });
    d.segment_table = b.records(d.segment_table, d.segments, [&](VXGH3DitSegment& s) {
        b.fields(s, &VXGH3DitSegment::start, &VXGH3DitSegment::end, &VXGH3DitSegment::column_base);
    });
    d.chunk_table = b.records(d.chunk_table, d.chunks,
                              [&](VXGH3DitChunk& c) { b.fields(c, &VXGH3DitChunk::kind, &VXGH3DitChunk::rows); });
    d.video_in = host(b, d.video_in, h.video_channels, int64_t(h.cond_video_rows) + h.video_rows, d.video_channels,
                      int64_t(d.cond_video_rows) + d.video_rows);
    d.audio_in = host(b, d.audio_in, h.audio_channels, h.audio_rows, d.audio_channels, d.audio_rows);
    d.text_in = host(b, d.text_in, h.text_width, h.text_count, d.text_width, d.text_count);
    d.modulation_in =
        host(b, d.modulation_in, h.modulation_width, h.modulation_rows, d.modulation_width, d.modulation_rows);
    d.rope_cos = host(b, d.rope_cos, h.rope_width, h.seq_len, d.rope_width, d.seq_len);
    d.rope_sin = host(b, d.rope_sin, h.rope_width, h.seq_len, d.rope_width, d.seq_len);
    d.video_out = host(b, d.video_out, h.video_channels, h.video_rows, d.video_channels, d.video_rows);
    d.audio_out = host(b, d.audio_out, h.audio_channels, h.audio_rows, d.audio_channels, d.audio_rows);
    d.cond_audio_in =
        host(b, d.cond_audio_in, h.audio_channels, h.cond_audio_rows, d.audio_channels, d.cond_audio_rows);
    b.pointers(d, &D::text_final_norm, &D::final_norm);
    // Modulation rows past a tiny model's the transformer computes, each through its
    // projections.
    vxg_fuzz::skip_if(vxg_fuzz::computed_past_tiny(d.modulation_rows, product(d.modulation_width, 4)));
    vxg_fuzz::tell("MiniMaxH3DitForward", VXGgml_MiniMaxH3DitForward(&d));
}

void text(Bender& b) {
    // Two layers over five tokens, one slice of additions.
    static vxg_test::h3::TextModel m([] {
        vxg_test::h3::TextShape s;
        s.A = 1;
        return s;
    }());
    using T = VXGgmlMiniMaxH3TextEncodeDesc;
    T d = m.d;
    const T h = d;
    b.fields(d, &T::size, &T::hidden, &T::heads, &T::kv_heads, &T::head_dim, &T::tokens, &T::causal, &T::eps,
             &T::additions);
    d.layer_table = b.records(d.layer_table, d.layers, [&](VXGH3TextLayer& l) {
        for (VXGH3Lin* x : {&l.q, &l.k, &l.v, &l.out, &l.gate, &l.up, &l.down}) lin(b, *x);
        b.pointers(l, &VXGH3TextLayer::attn_norm, &VXGH3TextLayer::ffn_norm, &VXGH3TextLayer::q_norm,
                   &VXGH3TextLayer::k_norm);
    });
    d.hidden_in = host(b, d.hidden_in, h.hidden, h.tokens, d.hidden, d.tokens);
    d.hidden_out = host(b, d.hidden_out, h.hidden, h.tokens, d.hidden, d.tokens);
    d.rope_cos = host(b, d.rope_cos, h.head_dim, h.tokens, d.head_dim, d.tokens);
    d.rope_sin = host(b, d.rope_sin, h.head_dim, h.tokens, d.head_dim, d.tokens);
    d.layer_additions = host(b, d.layer_additions, int64_t(h.hidden) * h.tokens, h.additions,
                             int64_t(d.hidden) * d.tokens, d.additions);
    d.final_norm = b.pointer(d.final_norm);
    // Tokens past a tiny model's: the library lays out a causal mask of tokens squared on
    // the host and attends over them all.
    vxg_fuzz::skip_if(d.tokens > vxg_fuzz::kTinyPositions);
    vxg_fuzz::tell("MiniMaxH3TextEncode", VXGgml_MiniMaxH3TextEncode(&d));
}

void vision(Bender& b) {
    static vxg_test::h3::VisModel m(vxg_test::h3::VisShape{});
    using V = VXGgmlMiniMaxH3VisionEncodeDesc;
    V d = m.d;
    const V h = d;
    b.fields(d, &V::size, &V::taps, &V::tokens, &V::hidden, &V::heads, &V::head_dim, &V::patch_width, &V::merge_size,
             &V::out_width, &V::eps);
    lin(b, d.patch_embed);
    d.block_table = b.records(d.block_table, d.layers, [&](VXGH3VisBlock& k) {
        for (VXGH3Lin* x : {&k.qkv, &k.out, &k.fc1, &k.fc2}) lin(b, *x);
        using K = VXGH3VisBlock;
        b.pointers(k, &K::norm1_scale, &K::norm1_shift, &K::norm2_scale, &K::norm2_shift);
    });
    // The tap table and the mergers (the final one, then one a tap) as many as the taps say.
    int32_t mergers = h.taps + 1;
    const VXGH3VisMerger* merged = b.records(d.mergers, mergers, [&](VXGH3VisMerger& g) {
        lin(b, g.fc1);
        lin(b, g.fc2);
        // The norm runs on tokens (D values) before the merge, else on groups of m^2 tokens.
        auto width = [](const V& x, int32_t before) {
            return before ? count(x.hidden) : product(x.merge_size, x.merge_size, x.hidden);
        };
        const int64_t had = width(h, g.norm_before_merge);
        g.norm_before_merge = b.value(g.norm_before_merge);
        g.norm_weight = b.resized(g.norm_weight, had, width(d, g.norm_before_merge));
        g.norm_bias = b.resized(g.norm_bias, had, width(d, g.norm_before_merge));
    });
    const int64_t taps = count(d.taps);
    d.mergers = b.resized(merged, int64_t(h.taps) + 1, taps + 1);
    d.tap_layers = b.resized(b.array(d.tap_layers, size_t(h.taps)), h.taps, taps);
    d.patches_in = host(b, d.patches_in, h.patch_width, h.tokens, d.patch_width, d.tokens);
    d.positions_in = host(b, d.positions_in, h.hidden, h.tokens, d.hidden, d.tokens);
    d.rope_cos = host(b, d.rope_cos, h.head_dim, h.tokens, d.head_dim, d.tokens);
    d.rope_sin = host(b, d.rope_sin, h.head_dim, h.tokens, d.head_dim, d.tokens);
    auto groups = [](const V& x) {
        return x.merge_size >= 1 ? count(x.tokens) / product(x.merge_size, x.merge_size) : 0;
    };
    d.out = host(b, d.out, h.out_width, groups(h) * (h.taps + 1), d.out_width, groups(d) * (taps + 1));
    // Taps or tokens past a tiny model's: the library checks every tap layer and merges
    // after each, and attends over all the tokens.
    vxg_fuzz::skip_if(d.taps > vxg_fuzz::kTinyPositions ||
                      vxg_fuzz::computed_past_tiny(d.tokens, product(d.hidden, 4)));
    vxg_fuzz::tell("MiniMaxH3VisionEncode", VXGgml_MiniMaxH3VisionEncode(&d));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return vxg_fuzz::start_backend();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vxg_fuzz::run_input(
        data, size,
        [](FuzzedDataProvider& in, Bender& b) {
            if (in.ConsumeBool()) {
                dit(b);
            } else if (in.ConsumeBool()) {
                text(b);
            } else {
                vision(b);
            }
        },
        [] {});
}
