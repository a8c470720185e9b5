// Image and video model descriptors, valid ones of tiny models bent a field at a time:
// the Qwen-Image 2.1 transformer and Wan's transformer, text encoder and video VAE decoder
// and encoder. Host rows, weights and kernels are as large as the bent descriptor says.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/record_bending.h"
#include "graphops.h"
#include "graphops/qwen_image21.h"
#include "graphops/wan.h"
#include "graphops/wan_dit.h"
#include "testing/qwen_image21_model.h"
#include "testing/wan_dit_fixtures.h"
#include "testing/wan_vae_fixtures.h"

namespace {

using vxg_fuzz::Bender;
using vxg_fuzz::count;

// Rows of a host array whose row count the descriptor gives: had rows of its had floats
// become now rows of the same width.
template <class T>
T* rows(Bender& b, T* src, int64_t floats, int64_t had, int64_t now) {
    const int64_t width = had > 0 ? floats / had : 0;
    return b.resized(src, floats, width * count(now));
}

void qi21(FuzzedDataProvider& in, Bender& b) {
    static vxg_test::Qi21Model m(vxg_test::Qi21Spec{});
    VXGQi21Desc d = m.desc();
    const VXGQi21Desc had = d;
    b.fields(d, &VXGQi21Desc::size, &VXGQi21Desc::hidden, &VXGQi21Desc::heads, &VXGQi21Desc::head_dim,
             &VXGQi21Desc::channels, &VXGQi21Desc::text_width, &VXGQi21Desc::image_row_count,
             &VXGQi21Desc::text_row_count, &VXGQi21Desc::total, &VXGQi21Desc::prefix, &VXGQi21Desc::eps,
             &VXGQi21Desc::cache_type, &VXGQi21Desc::ranks);
    auto weight = [&](VXGQi21Weight& w) { b.weight(w.data, w.type, w.in, w.out, w.bytes); };
    for (VXGQi21Weight* w : {&d.img_in, &d.txt_in_in, &d.txt_in_out, &d.time_linear_1, &d.time_linear_2, &d.modulation,
                             &d.norm_out, &d.proj_out})
        weight(*w);
    d.layers = b.records(d.layers, d.layer_count, [&](VXGQi21Layer& l) {
        for (VXGQi21Weight* w : {&l.to_q, &l.to_k, &l.to_v, &l.to_out, &l.mlp_gate, &l.mlp_up, &l.mlp_out}) weight(*w);
        b.pointers(l, &VXGQi21Layer::q_norm, &VXGQi21Layer::k_norm);
    });
    d.segments = b.records(d.segments, d.segment_count, [&](VXGQi21Segment& s) {
        b.fields(s, &VXGQi21Segment::start, &VXGQi21Segment::end, &VXGQi21Segment::source_offset,
                 &VXGQi21Segment::kind);
    });
    d.image_rows = rows(b, d.image_rows, int64_t(m.image.size()), had.image_row_count, d.image_row_count);
    d.text_rows = rows(b, d.text_rows, int64_t(m.text.size()), had.text_row_count, d.text_row_count);
    d.rope_cos = rows(b, d.rope_cos, int64_t(m.cos.size()), had.total, d.total);
    d.rope_sin = rows(b, d.rope_sin, int64_t(m.sin.size()), had.total, d.total);
    d.output =
        rows(b, d.output, int64_t(m.output().size()), int64_t(had.total) - had.prefix, int64_t(d.total) - d.prefix);
    b.pointers(d, &VXGQi21Desc::timestep, &VXGQi21Desc::text_norm);
    if (in.ConsumeBool()) d.cache_key = &m;
    vxg_fuzz::tell("QwenImage21Forward", VXGgml_QwenImage21Forward(&d));
    if (d.cache_key) VXGgml_QwenImage21ReleasePrefixCache(d.cache_key);
}

void wan_dit(Bender& b) {
    static vxg_test::wan_dit::TinyDit m(vxg_test::wan_dit::DitSpec{});
    const vxg_test::wan_dit::DitSpec& s = m.spec;
    VXGgmlWanDitDesc d = m.d;
    const VXGgmlWanDitDesc had = d;
    using D = VXGgmlWanDitDesc;
    b.fields(d, &D::dim, &D::ffn_dim, &D::heads, &D::head_dim, &D::tokens, &D::text_tokens, &D::time_dim, &D::text_dim,
             &D::first_frame_tokens, &D::eps, &D::size);
    auto lin = [&](VXGWanLin& l) {
        b.weight(l.weight, l.type, l.ne0, l.ne1, l.bytes);
        l.bias = b.pointer(l.bias);
    };
    for (VXGWanLin* l :
         {&d.patch_embed, &d.text_embed0, &d.text_embed2, &d.time_embed0, &d.time_embed2, &d.time_proj, &d.head})
        lin(*l);
    d.blocks = b.records(d.blocks, d.layers, [&](VXGWanDitBlock& k) {
        for (VXGWanLin* l : {&k.self_q, &k.self_k, &k.self_v, &k.self_o, &k.cross_q, &k.cross_k, &k.cross_v, &k.cross_o,
                             &k.ffn_up, &k.ffn_down})
            lin(*l);
        using K = VXGWanDitBlock;
        b.pointers(k, &K::modulation, &K::self_q_norm, &K::self_k_norm, &K::cross_norm_w, &K::cross_norm_b,
                   &K::cross_q_norm, &K::cross_k_norm);
    });
    d.x = rows(b, d.x, int64_t(s.P) * s.L, had.tokens, d.tokens);
    d.out = rows(b, d.out, int64_t(s.O) * s.L, had.tokens, d.tokens);
    d.context = rows(b, d.context, int64_t(s.Ct) * s.Lt, had.text_tokens, d.text_tokens);
    d.rope_cos = rows(b, d.rope_cos, int64_t(s.Dh) * s.L, had.tokens, d.tokens);
    d.rope_sin = rows(b, d.rope_sin, int64_t(s.Dh) * s.L, had.tokens, d.tokens);
    b.pointers(d, &D::t, &D::t0, &D::head_modulation);
    vxg_fuzz::tell("WanDitForward", VXGgml_WanDitForward(&d));
}

void wan_t5(Bender& b) {
    static vxg_test::wan_dit::TinyT5 m(vxg_test::wan_dit::T5Spec{});
    VXGgmlWanT5Desc d = m.d;
    const VXGgmlWanT5Desc had = d;
    using D = VXGgmlWanT5Desc;
    b.fields(d, &D::tokens, &D::dim, &D::reserved, &D::heads, &D::head_dim, &D::eps, &D::size);
    auto lin = [&](VXGWanLin& l) { b.weight(l.weight, l.type, l.ne0, l.ne1, l.bytes); };
    lin(d.token_embedding);
    d.layers = b.records(d.layers, d.layer_count, [&](VXGWanT5Layer& l) {
        for (VXGWanLin* x : {&l.q, &l.k, &l.v, &l.o, &l.ffn_gate, &l.ffn_up, &l.ffn_down}) lin(*x);
        b.pointers(l, &VXGWanT5Layer::attn_norm, &VXGWanT5Layer::ffn_norm, &VXGWanT5Layer::rel_bias);
    });
    // Token ids and buckets bent one by one, then as many as the (bent) token count says.
    const int64_t n = had.tokens, now = count(d.tokens);
    d.token_ids = b.resized(b.array(d.token_ids, size_t(n)), n, now);
    d.buckets = b.resized(b.array(d.buckets, size_t(n * n)), n * n, now * now);
    d.key_bias = b.resized(d.key_bias, n, now);
    d.out = rows(b, d.out, int64_t(m.out.size()), n, now);
    d.final_norm = b.pointer(d.final_norm);
    vxg_fuzz::tell("WanT5Encode", VXGgml_WanT5Encode(&d));
}

// A convolution's taps as large as its (bent) geometry says: kt taps of k x k x cin x
// cout values of its weight type.
void conv(Bender& b, VXGWanVaeConv& c) {
    auto bytes = [](const VXGWanVaeConv& x) {
        return count(x.k) * count(x.k) * count(x.cin) * count(x.cout) * (x.weight_type == 1 ? 2 : 4);
    };
    const int64_t had = bytes(c);
    const int64_t had_cout = c.cout;
    b.fields(c, &VXGWanVaeConv::kt, &VXGWanVaeConv::k, &VXGWanVaeConv::cin, &VXGWanVaeConv::cout,
             &VXGWanVaeConv::weight_type);
    for (const void*& t : c.tap)
        if (t) t = b.pointer(b.memory().copy(t, had, bytes(c)));
    if (c.bias) c.bias = b.resized(c.bias, had_cout, count(c.cout));
}
void norm(Bender& b, VXGWanVaeNorm& n) {
    n.channels = b.value(n.channels);
    n.gamma = b.pointer(n.gamma);
}
void block(Bender& b, VXGWanVaeResBlockW& r) {
    norm(b, r.norm1);
    norm(b, r.norm2);
    conv(b, r.conv1);
    conv(b, r.conv2);
    conv(b, r.shortcut);
}
void attn(Bender& b, VXGWanVaeAttnW& a) {
    norm(b, a.norm);
    b.pointers(a, &VXGWanVaeAttnW::qkv_w, &VXGWanVaeAttnW::qkv_b, &VXGWanVaeAttnW::proj_w, &VXGWanVaeAttnW::proj_b);
}
void resample(Bender& b, VXGWanVaeResample& r) {
    for (VXGWanVaeConv& c : r.conv) conv(b, c);
}

// The output floats a VAE descriptor expects.
int64_t elements(int64_t n) {
    return n > 0 && n < (int64_t(1) << 20) ? n : 0;
}

void wan_vae(FuzzedDataProvider& in, Bender& b) {
    const int variant = in.PickValueInArray({0, 2});
    if (in.ConsumeBool()) {
        static vxg_test::wan_fix::TinyDecoder m0(0, 1), m2(2, 1);
        vxg_test::wan_fix::TinyDecoder& m = variant ? m2 : m0;
        VXGgmlWanVaeDecodeDesc d = m.d;
        using D = VXGgmlWanVaeDecodeDesc;
        b.fields(d, &D::W, &D::H, &D::T, &D::C, &D::variant, &D::patch, &D::size, &D::expected_elements);
        conv(b, d.post_conv);
        conv(b, d.input_conv);
        block(b, d.mid_block0);
        block(b, d.mid_block1);
        attn(b, d.mid_attn);
        for (auto& stage : d.stages)
            for (VXGWanVaeResBlockW& r : stage) block(b, r);
        for (VXGWanVaeResample& r : d.upsamplers) resample(b, r);
        norm(b, d.head_norm);
        conv(b, d.head_conv);
        d.latent = b.resized(d.latent, int64_t(m.latent.size()), count(d.W) * count(d.H) * count(d.C) * count(d.T));
        d.out = b.resized(d.out, 0, elements(d.expected_elements));
        vxg_fuzz::tell("WanVaeDecode", VXGgml_WanVaeDecode(&d));
    } else {
        static vxg_test::wan_fix::TinyEncoder m0(0, 1), m2(2, 1);
        vxg_test::wan_fix::TinyEncoder& m = variant ? m2 : m0;
        VXGgmlWanVaeEncodeDesc d = m.d;
        using D = VXGgmlWanVaeEncodeDesc;
        b.fields(d, &D::W, &D::H, &D::C, &D::T, &D::z, &D::variant, &D::size, &D::expected_elements);
        conv(b, d.input_conv);
        for (auto& stage : d.stages)
            for (VXGWanVaeResBlockW& r : stage) block(b, r);
        for (VXGWanVaeResample& r : d.downsamplers) resample(b, r);
        block(b, d.mid_block0);
        block(b, d.mid_block1);
        attn(b, d.mid_attn);
        norm(b, d.head_norm);
        conv(b, d.head_conv);
        conv(b, d.quant_conv);
        d.video = b.resized(d.video, int64_t(m.video.size()), count(d.W) * count(d.H) * count(d.C) * count(d.T));
        d.out = b.resized(d.out, 0, elements(d.expected_elements));
        vxg_fuzz::tell("WanVaeEncode", VXGgml_WanVaeEncode(&d));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return vxg_fuzz::start_on_cpu();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vxg_fuzz::run_input(
        data, size,
        [](FuzzedDataProvider& in, Bender& b) {
            switch (in.ConsumeIntegralInRange<int>(0, 2)) {
                case 0:
                    qi21(in, b);
                    break;
                case 1:
                    if (in.ConsumeBool()) {
                        wan_dit(b);
                    } else {
                        wan_t5(b);
                    }
                    break;
                default:
                    wan_vae(in, b);
            }
        },
        [] {
            VXGgml_QwenImage21ResetForwardCache();
            VXGgml_WanResetForwardCache();
        });
}
