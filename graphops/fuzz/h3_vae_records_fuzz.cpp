// MiniMax H3 video VAE decode, audio VAE decode and encode, and image and clip encoder
// descriptors, valid ones of tiny models bent a field at a time. Every weight's memory is
// as large as its (bent) shape and type say, every host array as large as the descriptor's
// counts say, and the encoders' outputs as large as their (bent) kernels and strides make.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "fuzz/h3_bending.h"
#include "fuzz/record_bending.h"
#include "graphops.h"
#include "graphops/minimax_h3.h"
#include "testing/h3_audio_decoder_model.h"
#include "testing/h3_audio_encoder_model.h"
#include "testing/h3_clip_encoder_model.h"
#include "testing/h3_image_encoder_model.h"
#include "testing/h3_vae_decoder_model.h"

namespace {

using vxg_fuzz::Bender;
using vxg_fuzz::count;
using vxg_fuzz::product;
using vxg_fuzz::h3::conv;
using vxg_fuzz::h3::conv1d;
using vxg_fuzz::h3::host;
using vxg_fuzz::h3::lin;
using vxg_fuzz::h3::table;

void vae_decode(Bender& b) {
    static vxg_test::h3::vae::DecModel m(vxg_test::h3::vae::DecShape{});
    using V = VXGgmlMiniMaxH3VideoVaeDecodeDesc;
    V d = m.d;
    const V h = d;
    b.fields(d, &V::size, &V::tokens, &V::latent_channels, &V::hidden, &V::heads, &V::head_dim, &V::ffn_width,
             &V::rope_width, &V::extra_count, &V::out_width, &V::eps);
    for (VXGH3Lin* l : {&d.in_proj1, &d.in_proj2, &d.out_proj}) lin(b, *l);
    d.block_table = b.records(d.block_table, d.blocks, [&](VXGH3VaeDecBlock& k) {
        for (VXGH3Lin* l : {&k.qkv, &k.out, &k.up, &k.down}) lin(b, *l);
        for (const float** v : {&k.norm1_scale, &k.norm2_scale, &k.attn_gain, &k.ffn_gain})
            *v = host(b, *v, h.hidden, 1, d.hidden, 1);
    });
    auto tokens = [](const V& x) { return int64_t(x.tokens) + std::max(x.extra_count, 0) + 1; };
    d.latents_in = host(b, d.latents_in, h.latent_channels, h.tokens, d.latent_channels, d.tokens);
    d.out = host(b, d.out, h.out_width, h.tokens, d.out_width, d.tokens);
    d.rope_cos = host(b, d.rope_cos, h.rope_width, tokens(h), d.rope_width, tokens(d));
    d.rope_sin = host(b, d.rope_sin, h.rope_width, tokens(h), d.rope_width, tokens(d));
    d.extra_tokens = host(b, d.extra_tokens, h.hidden, h.extra_count, d.hidden, d.extra_count);
    d.final_norm_scale = host(b, d.final_norm_scale, h.hidden, 1, d.hidden, 1);
    d.final_norm_shift = host(b, d.final_norm_shift, h.hidden, 1, d.hidden, 1);
    // Attention over more tokens than this takes longer than a run affords; past 32 bits
    // the call is refused before any work.
    vxg_fuzz::skip_if(tokens(d) > vxg_fuzz::kTinyPositions && tokens(d) <= INT32_MAX);
    vxg_fuzz::tell("MiniMaxH3VideoVaeDecode", VXGgml_MiniMaxH3VideoVaeDecode(&d));
}

void audio_decode(Bender& b) {
    static vxg_test::h3::audio_dec::AudioModel m(vxg_test::h3::audio_dec::AudioShape{});
    using A = VXGgmlMiniMaxH3AudioVaeDecodeDesc;
    A d = m.d;
    const A h = d;
    b.fields(d, &A::size, &A::stages, &A::frames, &A::latent_channels, &A::res_blocks, &A::samples);
    // The tables stay as long as the honest counts make them: fewer stages or blocks read less.
    d.stages = std::min(d.stages, h.stages), d.res_blocks = std::min(d.res_blocks, h.res_blocks);
    for (VXGH3Conv1d* c : {&d.conv_pre1, &d.conv_pre2, &d.conv_post}) conv1d(b, *c);
    const size_t U = size_t(h.stages), B = size_t(h.res_blocks);
    d.conv_table = table(b, d.conv_table, U + 6 * B * U, [&](VXGH3Conv1d& c) { conv1d(b, c); });
    d.activations = table(b, d.activations, 6 * B * U + 1, [&](VXGH3Act1d& a) { vxg_fuzz::h3::act(b, a); });
    d.up_strides = b.array(d.up_strides, U);
    d.latents_in = host(b, d.latents_in, h.frames, h.latent_channels, d.frames, d.latent_channels);
    d.out = host(b, d.out, h.samples, 1, d.samples, 1);
    // The work grows with the samples the stages generate: past what a run affords, skip.
    auto held = [](int64_t v) { return std::clamp<int64_t>(v, 0, 1 << 20); };
    int64_t length = std::max(d.frames, 1) + 2 * held(d.conv_pre1.padding) + 2 * held(d.conv_pre2.padding);
    for (int32_t i = 0; d.up_strides && d.conv_table && i < d.stages; ++i)
        length = length * std::max<int64_t>(held(d.up_strides[i]), 1) + held(d.conv_table[i].k);
    vxg_fuzz::skip_if(length > (int64_t(1) << 14));
    vxg_fuzz::tell("MiniMaxH3AudioVaeDecode", VXGgml_MiniMaxH3AudioVaeDecode(&d));
}

void audio_encode(Bender& b) {
    static vxg_test::h3::audio_enc::EncModel m;
    using A = VXGgmlMiniMaxH3AudioVaeEncodeDesc;
    A d = m.d;
    const A h = d;
    b.fields(d, &A::size, &A::heads, &A::samples, &A::frames, &A::latent_width, &A::width, &A::eps);
    for (VXGH3Conv1d* c : {&d.conv_in, &d.conv_out, &d.final_conv}) conv1d(b, *c);
    vxg_fuzz::h3::snake(b, d.final_snake);
    d.stage_table = b.records(d.stage_table, d.stages, [&](VXGH3AudioEncStage& s) {
        for (VXGH3AudioResUnit& u : s.units) {
            vxg_fuzz::h3::snake(b, u.snake1);
            conv1d(b, u.conv1);
            vxg_fuzz::h3::snake(b, u.snake2);
            conv1d(b, u.conv2);
        }
        vxg_fuzz::h3::snake(b, s.snake);
        conv1d(b, s.down);
    });
    for (VXGH3Lin* l : {&d.qkv, &d.pooled, &d.skip, &d.gate, &d.up, &d.down}) lin(b, *l);
    for (const float** v : {&d.norm1_scale, &d.norm1_shift, &d.norm2_scale, &d.norm2_shift})
        *v = host(b, *v, h.width, 1, d.width, 1);
    for (const float** v : {&d.norm3_scale, &d.norm3_shift, &d.norm4_scale, &d.norm4_shift})
        *v = host(b, *v, h.latent_width, 1, d.latent_width, 1);
    d.qkv_bias = host(b, d.qkv_bias, 3, h.width, 3, d.width);
    d.audio_in = host(b, d.audio_in, h.samples, 1, d.samples, 1);
    d.out = host(b, d.out, h.frames, h.latent_width, d.frames, d.latent_width);
    vxg_fuzz::tell("MiniMaxH3AudioVaeEncode", VXGgml_MiniMaxH3AudioVaeEncode(&d));
}

// The sizes of a map through the encoder's chain of padded, strided convolutions, walked
// here on their own so that an output as large as the record makes it is given.
struct Walk {
    int64_t w, h, t;
    void conv(int64_t kw, int64_t kh, int pad, int s, int ts = 1) {
        auto one = [&](int64_t n, int64_t k) { return n + pad >= k && k >= 1 && s >= 1 ? (n + pad - k) / s + 1 : 0; };
        w = one(w, kw), h = one(h, kh);
        t = ts == 0 ? 1 : ts > 0 ? (t - 1) / ts + 1 : 0;
    }
    template <class K>
    void block(const K& c1, const K& c2) {
        conv(c1.kw, c1.kh, 2, 1);
        conv(c2.kw, c2.kh, 2, 1);
    }
    int64_t floats(int64_t q) const { return product(w, h, t, q); }
};

// Spatial and temporal strides of a stage's downsample.
std::pair<int, int> strides(const VXGH3EncStage& s) { return {s.downsample_stride, 1}; }
std::pair<int, int> strides(const VXGH3EncStage3d& s) { return {s.spatial_stride, s.temporal_stride}; }
void bend_strides(Bender& b, VXGH3EncStage& s) { s.downsample_stride = b.value(s.downsample_stride); }
void bend_strides(Bender& b, VXGH3EncStage3d& s) {
    b.fields(s, &VXGH3EncStage3d::spatial_stride, &VXGH3EncStage3d::temporal_stride);
}

// The convolutions, stages and norms of an image or clip encoder, the norms as long as the
// (bent) channels of the convolution after them.
template <class E>
void bend_encoder(Bender& b, E& d) {
    using Stage = std::remove_const_t<std::remove_pointer_t<decltype(d.stage_table)>>;
    const int64_t had_cout = d.conv_out.in_channels;
    auto norm = [&](const float* v, int64_t had, int64_t now) { return host(b, v, had, 1, now, 1); };
    for (auto* c : {&d.conv_in, &d.conv_out, &d.final_conv}) conv(b, *c);
    d.stage_table = b.records(d.stage_table, d.stages, [&](Stage& s) {
        for (auto* k : {&s.block1, &s.block2}) {
            const int64_t had1 = k->conv1.in_channels, had2 = k->conv2.in_channels;
            for (auto* c : {&k->conv1, &k->conv2, &k->shortcut}) conv(b, *c);
            k->norm1_scale = norm(k->norm1_scale, had1, k->conv1.in_channels);
            k->norm1_shift = norm(k->norm1_shift, had1, k->conv1.in_channels);
            k->norm2_scale = norm(k->norm2_scale, had2, k->conv2.in_channels);
            k->norm2_shift = norm(k->norm2_shift, had2, k->conv2.in_channels);
        }
        conv(b, s.downsample);
        bend_strides(b, s);
    });
    d.out_norm_scale = norm(d.out_norm_scale, had_cout, d.conv_out.in_channels);
    d.out_norm_shift = norm(d.out_norm_shift, had_cout, d.conv_out.in_channels);
}

// An output as large as the (bent) encoder d makes from frames t.
template <class E>
float* encoder_out(Bender& b, const E& d, int64_t t) {
    Walk x{d.width, d.height, t};
    x.conv(d.conv_in.kw, d.conv_in.kh, 2, 1);
    for (int i = 0; d.stage_table && i < d.stages; ++i) {
        const auto& s = d.stage_table[i];
        x.block(s.block1.conv1, s.block1.conv2);
        x.block(s.block2.conv1, s.block2.conv2);
        const auto [sp, tp] = strides(s);
        if (s.downsample.weight) x.conv(s.downsample.kw, s.downsample.kh, sp == 2 ? 1 : 0, sp, tp);
    }
    x.conv(d.conv_out.kw, d.conv_out.kh, 2, 1);
    if (d.final_conv.weight) x.conv(d.final_conv.kw, d.final_conv.kh, 0, 1);
    return static_cast<float*>(b.memory().floats(x.floats(d.out_channels)));
}

void image_encode(Bender& b) {
    static vxg_test::h3::image::EncModel m(vxg_test::h3::image::EncShape{});
    using E = VXGgmlMiniMaxH3VideoVaeEncodeDesc;
    E d = m.d;
    const E h = d;
    b.fields(d, &E::size, &E::width, &E::height, &E::out_channels, &E::groups, &E::eps);
    bend_encoder(b, d);
    d.image_in = host(b, d.image_in, int64_t(h.width) * h.height, 3, product(d.width, d.height), 3);
    d.out = encoder_out(b, d, 1);
    // Pixels past a tiny image's that the library computes, through every convolution.
    vxg_fuzz::skip_if(vxg_fuzz::computed_past_tiny(product(d.width, d.height), 3 * 4));
    vxg_fuzz::tell("MiniMaxH3VideoVaeEncode", VXGgml_MiniMaxH3VideoVaeEncode(&d));
}

void clip_encode(Bender& b) {
    static vxg_test::h3::clip::ClipModel m(vxg_test::h3::clip::ClipShape{});
    using E = VXGgmlMiniMaxH3VideoVaeEncode3DDesc;
    E d = m.d;
    const E h = d;
    b.fields(d, &E::size, &E::width, &E::height, &E::frames, &E::latent_frames, &E::out_channels, &E::groups,
             &E::eps);
    bend_encoder(b, d);
    d.clip_in = host(b, d.clip_in, int64_t(h.width) * h.height, int64_t(3) * h.frames,
                     product(d.width, d.height), product(3, d.frames));
    d.out = encoder_out(b, d, d.frames);
    // Pixels past a tiny clip's that the library computes, through every convolution.
    vxg_fuzz::skip_if(vxg_fuzz::computed_past_tiny(product(d.width, d.height, d.frames), 3 * 4));
    vxg_fuzz::tell("MiniMaxH3VideoVaeEncode3D", VXGgml_MiniMaxH3VideoVaeEncode3D(&d));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return vxg_fuzz::start_backend();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vxg_fuzz::run_input(
        data, size,
        [](FuzzedDataProvider& in, Bender& b) {
            switch (in.ConsumeIntegralInRange<int>(0, 4)) {
                case 0:
                    return vae_decode(b);
                case 1:
                    return audio_decode(b);
                case 2:
                    return audio_encode(b);
                case 3:
                    return image_encode(b);
                default:
                    return clip_encode(b);
            }
        },
        [] {});
}
