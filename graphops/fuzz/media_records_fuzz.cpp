// Image and video model descriptors, valid ones of tiny models bent a field at a time:
// the Qwen-Image 2.1 transformer, VAE op list (its attention and one convolution alone
// too) and text-encoder trunk, and Wan's transformer, text encoder and video VAE decoder
// and encoder. Host rows, weights and kernels are as large as the bent descriptor says.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/record_bending.h"
#include "graphops.h"
#include "graphops/conv2d.h"
#include "graphops/qwen_image21.h"
#include "graphops/qwen_text_encoder.h"
#include "graphops/qwen_vae.h"
#include "graphops/wan.h"
#include "graphops/wan_dit.h"
#include "testing/graph_test_util.h"
#include "testing/qwen_image21_model.h"
#include "testing/qwen_te_trunk_model.h"
#include "testing/qwen_vae_chain.h"
#include "testing/wan_dit_fixtures.h"
#include "testing/wan_vae_fixtures.h"

namespace {

using vxg_fuzz::Bender;
using vxg_fuzz::count;
using vxg_fuzz::product;

// Rows of a host array whose row count the descriptor gives: had rows of its had floats
// become now rows of the same width.
template <class T>
T* rows(Bender& b, T* src, int64_t floats, int64_t had, int64_t now) {
    // A row's width comes from the unbent array, so 96 floats in 3 rows give 32, and a bent count
    // of 5 asks for 5 * 32 = 160. An original count of zero or less gives width 0 instead of a
    // division by zero.
    const int64_t width = had > 0 ? floats / had : 0;
    return b.resized(src, floats, product(width, now));
}

// The scalars are bent first and the arrays sized afterwards, because each array's new length is
// worked out from the bent counts. The order has to stay: sizing an array before its count is bent
// would leave the two disagreeing.
void qi21(FuzzedDataProvider& in, Bender& b) {
    // Built on the first call and kept for later inputs, so its address stays the same, which the
    // cache key below relies on.
    static vxg_test::Qi21Model m(vxg_test::Qi21Spec{});
    VXGQi21Desc d = m.desc();
    // The row counts as they were before bending. They still describe the arrays m holds, so
    // rows() can derive widths from them once d's own counts have changed.
    const VXGQi21Desc had = d;
    // layer_count and segment_count are not in this list. They go to b.records below, together
    // with the arrays they count.
    b.fields(d, &VXGQi21Desc::size, &VXGQi21Desc::hidden, &VXGQi21Desc::heads, &VXGQi21Desc::head_dim,
             &VXGQi21Desc::channels, &VXGQi21Desc::text_width, &VXGQi21Desc::image_row_count,
             &VXGQi21Desc::text_row_count, &VXGQi21Desc::total, &VXGQi21Desc::prefix, &VXGQi21Desc::eps,
             &VXGQi21Desc::cache_type, &VXGQi21Desc::ranks);
    auto weight = [&](VXGQi21Weight& w) { b.weight(w.data, w.type, w.in, w.out, w.bytes); };
    for (VXGQi21Weight* w : {&d.img_in, &d.txt_in_in, &d.txt_in_out, &d.time_linear_1, &d.time_linear_2, &d.modulation,
                             &d.norm_out, &d.proj_out})
        weight(*w);
    // The array that records returns replaces d.layers, so the library is handed the bent layers.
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
    // The rope tables have one row per position of total, while the image and text rows each
    // follow a count of their own.
    d.rope_cos = rows(b, d.rope_cos, int64_t(m.cos.size()), had.total, d.total);
    d.rope_sin = rows(b, d.rope_sin, int64_t(m.sin.size()), had.total, d.total);
    // The output has rows just for the positions after the prefix: with total 10 and prefix 4 that
    // is 6 rows. Both terms are widened before the subtraction so that bent extremes do not
    // overflow 32 bits.
    d.output =
        rows(b, d.output, int64_t(m.output().size()), int64_t(had.total) - had.prefix, int64_t(d.total) - d.prefix);
    b.pointers(d, &VXGQi21Desc::timestep, &VXGQi21Desc::text_norm);
    // About half the inputs run with a key. The model's address serves because it is non-null and
    // does not change between inputs.
    if (in.ConsumeBool()) d.cache_key = &m;
    vxg_fuzz::tell("QwenImage21Forward", VXGgml_QwenImage21Forward(&d));
    // The key is the same address from one input to the next, so it is released here, before
    // another input can present it with different rows.
    if (d.cache_key) VXGgml_QwenImage21ReleasePrefixCache(d.cache_key);
}

// Works on a copy of the model's descriptor, so the static model stays as built for the next
// input. W, H, C and output_elements are bent before the input and output are sized from them.
void qwen_vae(Bender& b) {
    static const vxg_test::QwenVaeChain m;
    VXGgmlQwenVaeRunDesc d = m.desc;
    using D = VXGgmlQwenVaeRunDesc;
    // The reserved fields are bent as well, so the library also meets values there that a valid
    // descriptor does not carry.
    b.fields(d, &D::W, &D::H, &D::C, &D::reserved0, &D::output_elements, &D::reserved1, &D::size);
    d.ops = b.records(d.ops, d.op_count, [&](VXGgmlQwenVaeOp& op) {
        using O = VXGgmlQwenVaeOp;
        b.fields(op, &O::kind, &O::weight_a, &O::weight_b, &O::src, &O::dst, &O::aux);
        // Taken by reference so that the bent value lands back in the op's own parameter array.
        for (int32_t& p : op.p) p = b.value(p);
    });
    // These weights carry just a byte count, with no type or shape beside it, so the shorter form
    // of b.weight is used.
    d.weights = b.records(d.weights, d.weight_count, [&](VXGgmlQwenVaeWeight& w) { b.weight(w.data, w.bytes); });
    d.input = b.resized(d.input, int64_t(m.input.size()), product(d.W, d.H, d.C));
    // Sized from output_elements and not from W, H and C, so the declared output and the geometry
    // can disagree. The 0 says that the source has no floats to carry over.
    d.output = b.resized(d.output, 0, count(d.output_elements));
    vxg_fuzz::tell("QwenVaeRun", VXGgml_QwenVaeRun(&d));
}

// The VAE's attention alone: q, k and v of C rows of N positions each.
void qwen_vae_attention(Bender& b) {
    // Three matrices of C = 4 rows by N = 20 positions, 240 floats in all, which is what the
    // unbent descriptor asks for.
    static const std::vector<float> qkv = vxg_test::seeded_values(size_t(3 * 4 * 20), 21);
    const int32_t C = b.value(4), N = b.value(20);
    // Positions past a tiny model's that the library computes: each attends to every other.
    vxg_fuzz::skip_if(vxg_fuzz::computed_past_tiny(N, product(C, 12)));
    const float* in = b.resized(qkv.data(), int64_t(qkv.size()), product(3, C, N));
    // One matrix where the input has three: 4 * 20 = 80 floats when nothing is bent.
    float* out = b.resized(qkv.data(), 0, product(C, N));
    vxg_fuzz::tell("QwenVaeAttention", VXGgml_QwenVaeAttention(in, out, C, N));
}

// One convolution: [8, 8, 3] through a 3x3 kernel into 2 channels at stride 2, padded at
// the ends, with a bias; the output as large as the bent geometry makes it.
void qwen_conv(Bender& b) {
    // 192 input floats, 54 kernel floats and 2 biases, matching the unbent geometry set below.
    static const std::vector<float> input = vxg_test::seeded_values(8 * 8 * 3, 31),
                                    kernel = vxg_test::seeded_values(3 * 3 * 3 * 2, 32),
                                    bias = vxg_test::seeded_values(2, 33);
    // The braces zero whatever is not set below: weight_type, the left and top padding and the
    // reserved fields. Weight type 0 is the one whose byte need is computed further down.
    VXGgmlConv2dDesc d{};
    d.width = d.height = 8;
    d.channels = d.kernel_in_channels = 3;
    d.kw = d.kh = 3;
    d.out_channels = 2;
    d.weight_bytes = kernel.size() * sizeof(float);
    d.stride_x = d.stride_y = 2;
    d.pad_right = d.pad_bottom = 1;
    d.size = int32_t(sizeof(VXGgmlConv2dDesc));
    // Keeps the true kernel size, 54 * 4 = 216 bytes, for when d.weight_bytes has been bent and no
    // longer tells how much the source holds.
    const VXGgmlConv2dDesc h = d;
    using D = VXGgmlConv2dDesc;
    b.fields(d, &D::width, &D::height, &D::channels, &D::reserved0, &D::weight_type, &D::kw, &D::kh,
             &D::kernel_in_channels, &D::out_channels, &D::reserved1, &D::weight_bytes, &D::stride_x, &D::stride_y,
             &D::pad_left, &D::pad_right, &D::pad_top, &D::pad_bottom, &D::size, &D::reserved2);
    // The bytes that the bent kernel shape needs at 4 per value: 3 * 3 * 3 * 2 * 4 = 216 when
    // unbent. For other weight types no need is worked out and -1 is passed.
    const int64_t need = d.weight_type == 0 ? product(d.kw, d.kh, d.kernel_in_channels, d.out_channels, 4) : -1;
    d.weight = b.pointer(b.memory().weight(kernel.data(), vxg_fuzz::wide(h.weight_bytes),
                                           vxg_fuzz::wide(d.weight_bytes), need));
    d.input = b.resized(input.data(), int64_t(input.size()), product(d.width, d.height, d.channels));
    d.bias = b.resized(bias.data(), int64_t(bias.size()), count(d.out_channels));
    // Output length along one axis. Unbent, n = 8 with 0 before, 1 after, k = 3 and stride 2 gives
    // (9 - 3) / 2 + 1 = 4. A stride below 1, which could divide by zero, or a kernel longer than
    // the padded input gives 0. The 64-bit parameters leave room to add bent 32-bit fields.
    auto out = [](int64_t n, int64_t before, int64_t after, int64_t k, int64_t stride) {
        return stride >= 1 && n + before + after >= k ? (n + before + after - k) / stride + 1 : 0;
    };
    d.output = b.resized(input.data(), 0,
                         product(out(d.width, d.pad_left, d.pad_right, d.kw, d.stride_x),
                                 out(d.height, d.pad_top, d.pad_bottom, d.kh, d.stride_y), d.out_channels));
    vxg_fuzz::tell("Conv2dF32", VXGgml_Conv2dF32(&d));
}

// Picks one of two static models, F32 or Q8_0, and bends a copy of its descriptor. Both are built
// on the first call, whichever is chosen.
void qwen_te(FuzzedDataProvider& in, Bender& b) {
    static const vxg_test::QwenTeTrunkModel f32(GGML_TYPE_F32, {}), q8(GGML_TYPE_Q8_0, {4, 2, 8, 3, 2});
    const vxg_test::QwenTeTrunkModel& m = in.ConsumeBool() ? f32 : q8;
    VXGgmlQwenTeTrunkDesc d = m.desc;
    // The widths before bending, which are still the lengths of the model's own norm arrays.
    const VXGgmlQwenTeTrunkDesc h = d;
    using D = VXGgmlQwenTeTrunkDesc;
    // Must come before the layers, because the lambda below reads the bent d.hidden and d.head_dim
    // to size each layer's norms.
    b.fields(d, &D::size, &D::hidden, &D::heads, &D::kv_heads, &D::head_dim, &D::T, &D::eps, &D::addition_count,
             &D::reserved);
    // Norms as wide as the bent widths say, biases as the bent output counts.
    d.layers = b.records(d.layers, d.layer_count, [&](VXGgmlQwenTeLayer& l) {
        for (VXGgmlQwenTeWeight* w : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down}) {
            // Read before b.weight, which may bend w->out. The bias still has the original number
            // of floats, and that is the source length resized needs.
            const int64_t out = w->out;
            b.weight(w->data, w->type, w->in, w->out, w->bytes);
            // A weight without a bias keeps its null pointer.
            if (w->bias) w->bias = b.resized(w->bias, out, count(w->out));
        }
        // The loop goes over the addresses of the pointer fields, so the resized array is stored
        // back in the layer. These two norms are hidden wide, the next two head_dim wide.
        for (const float** n : {&l.attn_norm, &l.mlp_norm}) *n = b.resized(*n, h.hidden, count(d.hidden));
        for (const float** n : {&l.q_norm, &l.k_norm}) *n = b.resized(*n, h.head_dim, count(d.head_dim));
    });
    // Rows of T tokens, the additions as many as their count says.
    d.input = b.resized(d.input, int64_t(m.input.size()), product(d.hidden, d.T));
    d.output = b.resized(d.output, 0, product(d.hidden, d.T));
    d.rope_cos = b.resized(d.rope_cos, int64_t(m.cos.size()), product(d.head_dim, d.T));
    d.rope_sin = b.resized(d.rope_sin, int64_t(m.sin.size()), product(d.head_dim, d.T));
    // Each addition is a full hidden by T block, hence three factors where the input has two.
    d.additions = b.resized(d.additions, int64_t(m.additions.size()), product(d.addition_count, d.hidden, d.T));
    vxg_fuzz::tell("QwenTeTrunk", VXGgml_QwenTeTrunk(&d));
}

// Bends a copy of the tiny transformer's descriptor. The array lengths before bending come from
// the model's spec s, the row counts from had, and the new row counts from d after b.fields has
// run.
void wan_dit(Bender& b) {
    static vxg_test::wan_dit::TinyDit m(vxg_test::wan_dit::DitSpec{});
    const vxg_test::wan_dit::DitSpec& s = m.spec;
    VXGgmlWanDitDesc d = m.d;
    const VXGgmlWanDitDesc had = d;
    using D = VXGgmlWanDitDesc;
    b.fields(d, &D::dim, &D::ffn_dim, &D::heads, &D::head_dim, &D::tokens, &D::text_tokens, &D::time_dim, &D::text_dim,
             &D::first_frame_tokens, &D::eps, &D::size);
    // Used both for the descriptor's own linear layers and for those inside each block.
    auto lin = [&](VXGWanLin& l) {
        b.weight(l.weight, l.type, l.ne0, l.ne1, l.bytes);
        l.bias = b.pointer(l.bias);
    };
    for (VXGWanLin* l :
         {&d.patch_embed, &d.text_embed0, &d.text_embed2, &d.time_embed0, &d.time_embed2, &d.time_proj, &d.head})
        lin(*l);
    // In this descriptor layers is the number of blocks and blocks is the array, whereas in the
    // Qwen-Image one layers is the array itself.
    d.blocks = b.records(d.blocks, d.layers, [&](VXGWanDitBlock& k) {
        for (VXGWanLin* l : {&k.self_q, &k.self_k, &k.self_v, &k.self_o, &k.cross_q, &k.cross_k, &k.cross_v, &k.cross_o,
                             &k.ffn_up, &k.ffn_down})
            lin(*l);
        using K = VXGWanDitBlock;
        b.pointers(k, &K::modulation, &K::self_q_norm, &K::self_k_norm, &K::cross_norm_w, &K::cross_norm_b,
                   &K::cross_q_norm, &K::cross_k_norm);
    });
    // Latent, output and rope rows follow the bent tokens, while the context rows follow
    // text_tokens. The products are formed in 64 bits.
    d.x = rows(b, d.x, int64_t(s.P) * s.L, had.tokens, d.tokens);
    d.out = rows(b, d.out, int64_t(s.O) * s.L, had.tokens, d.tokens);
    d.context = rows(b, d.context, int64_t(s.Ct) * s.Lt, had.text_tokens, d.text_tokens);
    d.rope_cos = rows(b, d.rope_cos, int64_t(s.Dh) * s.L, had.tokens, d.tokens);
    d.rope_sin = rows(b, d.rope_sin, int64_t(s.Dh) * s.L, had.tokens, d.tokens);
    b.pointers(d, &D::t, &D::t0, &D::head_modulation);
    // Tokens past a tiny model's that the library computes: attention over all of them.
    vxg_fuzz::skip_if(vxg_fuzz::computed_past_tiny(d.tokens, product(d.dim, 4)) ||
                      vxg_fuzz::computed_past_tiny(d.text_tokens, product(d.dim, 4)));
    vxg_fuzz::tell("WanDitForward", VXGgml_WanDitForward(&d));
}

// Beyond the descriptor's fields this also bends the contents of the token and bucket arrays,
// since those are integers the encoder takes as input and not plain float data.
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
    // The inner call goes over the n ids the model really holds, and the resize follows. Using the
    // bent count in the inner call would read past the source whenever now is larger than n.
    d.token_ids = b.resized(b.array(d.token_ids, size_t(n)), n, now);
    // A square table with one entry per pair of tokens, so it grows with the square of the count:
    // 4 tokens bent to 6 take it from 16 entries to 36.
    d.buckets = b.resized(b.array(d.buckets, size_t(n * n)), n * n, now * now);
    d.key_bias = b.resized(d.key_bias, n, now);
    d.out = rows(b, d.out, int64_t(m.out.size()), n, now);
    d.final_norm = b.pointer(d.final_norm);
    // Tokens past a tiny model's that the library computes: each attends to every other.
    vxg_fuzz::skip_if(vxg_fuzz::computed_past_tiny(d.tokens, product(d.tokens, 4)));
    vxg_fuzz::tell("WanT5Encode", VXGgml_WanT5Encode(&d));
}

// A convolution's taps as large as its (bent) geometry says: kt taps of k x k x cin x
// cout values of its weight type.
void conv(Bender& b, VXGWanVaeConv& c) {
    // The bytes of one tap, at 2 per value for weight type 1 and 4 for the rest. With k = 3, cin =
    // 4 and cout = 8 that is 288 values, so 576 or 1152 bytes. kt is not a factor because each tap
    // has its own pointer.
    auto bytes = [](const VXGWanVaeConv& x) {
        return product(x.k, x.k, x.cin, x.cout, x.weight_type == 1 ? 2 : 4);
    };
    // Both old sizes must be taken before b.fields changes c, as they say how much the source taps
    // and bias really hold.
    const int64_t had = bytes(c);
    const int64_t had_cout = c.cout;
    b.fields(c, &VXGWanVaeConv::kt, &VXGWanVaeConv::k, &VXGWanVaeConv::cin, &VXGWanVaeConv::cout,
             &VXGWanVaeConv::weight_type);
    // Goes over the whole tap array and not kt entries, since kt may be bent by now. Null slots
    // stay null, so a bent kt can disagree with the number of taps present.
    for (const void*& t : c.tap)
        if (t) t = b.pointer(b.memory().copy(t, had, bytes(c)));
    if (c.bias) c.bias = b.resized(c.bias, had_cout, count(c.cout));
}
void norm(Bender& b, VXGWanVaeNorm& n) {
    n.channels = b.value(n.channels);
    n.gamma = b.pointer(n.gamma);
}
// The shortcut goes through conv like the others. If its taps or bias are null they stay so, while
// its geometry fields are still bent.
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
    // Counts from 1 to 1048575 pass through, and zero, negative or larger ones become 0. A bent
    // count therefore cannot ask for 4 MiB of floats or more.
    return n > 0 && n < (int64_t(1) << 20) ? n : 0;
}

void wan_vae(FuzzedDataProvider& in, Bender& b) {
    // Chooses which model supplies the weights. The descriptor's own variant field is bent
    // separately, so the library may be told a variant that the weights were not made for.
    const int variant = in.PickValueInArray({0, 2});
    // One time in eight more than one latent frame, the temporal resamplers then running
    // too (a decode of several times the work).
    const bool frames = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    if (in.ConsumeBool()) {
        // Named by variant, with a t for the models of more than one frame. All four are built the
        // first time this branch runs.
        static vxg_test::wan_fix::TinyDecoder m0(0, 1), m2(2, 1), m0t(0, 2), m2t(2, 2);
        vxg_test::wan_fix::TinyDecoder& m = frames ? (variant ? m2t : m0t) : (variant ? m2 : m0);
        VXGgmlWanVaeDecodeDesc d = m.d;
        using D = VXGgmlWanVaeDecodeDesc;
        b.fields(d, &D::W, &D::H, &D::T, &D::C, &D::variant, &D::patch, &D::size, &D::expected_elements);
        conv(b, d.post_conv);
        conv(b, d.input_conv);
        block(b, d.mid_block0);
        block(b, d.mid_block1);
        attn(b, d.mid_attn);
        // The stages are walked in full, whatever the bent fields say, and each residual block is
        // bent in the descriptor's copy.
        for (auto& stage : d.stages)
            for (VXGWanVaeResBlockW& r : stage) block(b, r);
        for (VXGWanVaeResample& r : d.upsamplers) resample(b, r);
        norm(b, d.head_norm);
        conv(b, d.head_conv);
        d.latent = b.resized(d.latent, int64_t(m.latent.size()), product(d.W, d.H, d.C, d.T));
        // Sized from the declared element count and not from W, H, T and C, so a geometry that
        // calls for more output than was declared meets a buffer of the declared size.
        d.out = b.resized(d.out, 0, elements(d.expected_elements));
        vxg_fuzz::tell("WanVaeDecode", VXGgml_WanVaeDecode(&d));
    } else {
        // The longer models take 5 here where the decoder's take 2.
        static vxg_test::wan_fix::TinyEncoder m0(0, 1), m2(2, 1), m0t(0, 5), m2t(2, 5);
        vxg_test::wan_fix::TinyEncoder& m = frames ? (variant ? m2t : m0t) : (variant ? m2 : m0);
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
        // The encoder's last convolution, bent through the same helper as the rest, so its taps
        // and bias follow its own bent geometry.
        conv(b, d.quant_conv);
        d.video = b.resized(d.video, int64_t(m.video.size()), product(d.W, d.H, d.C, d.T));
        d.out = b.resized(d.out, 0, elements(d.expected_elements));
        vxg_fuzz::tell("WanVaeEncode", VXGgml_WanVaeEncode(&d));
    }
}

}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return vxg_fuzz::start_backend();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vxg_fuzz::run_input(
        data, size,
        [](FuzzedDataProvider& in, Bender& b) {
            // If the draws are even, the image transformer and the text encoder each get 1/9 of
            // the inputs, the VAE op list 1/18, and its attention and the lone convolution 1/36
            // each. Wan's transformer and text encoder get 1/6 each and its VAE 1/3. Changing the
            // order or the ranges of these draws changes what inputs already saved in a corpus
            // mean.
            switch (in.ConsumeIntegralInRange<int>(0, 2)) {
                case 0:
                    // The Qwen-Image models: the transformer, its VAE and its text encoder.
                    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
                        case 0:
                            qi21(in, b);
                            break;
                        case 1:
                            // The VAE's op list, now and then its attention or one convolution alone.
                            switch (in.ConsumeIntegralInRange<int>(0, 3)) {
                                case 0:
                                    qwen_vae_attention(b);
                                    break;
                                case 1:
                                    qwen_conv(b);
                                    break;
                                // Draws 2 and 3 both land here, so the op list runs about half the
                                // time.
                                default:
                                    qwen_vae(b);
                            }
                            break;
                        default:
                            qwen_te(in, b);
                    }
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
            // The forward caches are reset in a callback of their own, so the functions above need
            // not do it. They are shared library state, while the arrays behind a descriptor are
            // made for a single input.
            VXGgml_QwenImage21ResetForwardCache();
            VXGgml_WanResetForwardCache();
        });
}
