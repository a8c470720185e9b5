/*
 * Fixes the binary layout of the encoder and VAE records at compile time, for the text, vision,
 * video and audio descriptors and the per-layer records their tables use. Each descriptor's total
 * size is a named constant that is asserted against the real struct, so code using the constant
 * and the struct cannot disagree. The offsets catch what a size cannot, such as two pointers
 * trading places. No code runs from here; including the header is enough to have the checks made.
 */
#pragma once
// Sizes and field offsets of the encoder and VAE records of the C API, pinned so that a
// layout drift fails the build instead of misreading caller memory.

#include <cstddef>

#include "graphops/minimax_h3.h"

namespace vxg_h3 {

// Total bytes of each descriptor, tail padding included. Growing a record means changing its
// constant here and the layout used by every caller that fills the record in.
constexpr int32_t kTextDescBytes = 96;
constexpr int32_t kVisionDescBytes = 160;
constexpr int32_t kVaeDecodeDescBytes = 256;
// Equal to the 3D video encoder's size below, so a size alone does not tell which kind of record
// was passed.
constexpr int32_t kAudioDecodeDescBytes = 272;
constexpr int32_t kAudioEncodeDescBytes = 640;
constexpr int32_t kVideoEncodeDescBytes = 240;
constexpr int32_t kVideoEncode3DDescBytes = 272;

// Four eight-byte slots, then seven projections of 48 bytes each: 32 + 7 * 48 = 368. A change to
// the projection record would therefore shift every offset from k onwards.
static_assert(sizeof(VXGH3TextLayer) == 368);
static_assert(offsetof(VXGH3TextLayer, ffn_norm) == 8);
// q_norm and k_norm have the same width, so swapping them would leave the size at 368; only these
// offsets would notice.
static_assert(offsetof(VXGH3TextLayer, q_norm) == 16);
static_assert(offsetof(VXGH3TextLayer, k_norm) == 24);
static_assert(offsetof(VXGH3TextLayer, q) == 32);
static_assert(offsetof(VXGH3TextLayer, k) == 80);
static_assert(offsetof(VXGH3TextLayer, v) == 128);
static_assert(offsetof(VXGH3TextLayer, out) == 176);
static_assert(offsetof(VXGH3TextLayer, gate) == 224);
static_assert(offsetof(VXGH3TextLayer, up) == 272);
static_assert(offsetof(VXGH3TextLayer, down) == 320);

// The eight-byte fields fill 8 to 64 and the four-byte fields 64 to 96, which leaves no padding.
// One more four-byte field would grow the record to 104, as its alignment is eight.
static_assert(sizeof(VXGgmlMiniMaxH3TextEncodeDesc) == kTextDescBytes);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, layers) == 4);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, hidden_in) == 8);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, hidden_out) == 16);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, rope_cos) == 24);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, rope_sin) == 32);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, final_norm) == 40);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, layer_additions) == 48);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, layer_table) == 56);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, hidden) == 64);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, heads) == 68);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, kv_heads) == 72);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, head_dim) == 76);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, tokens) == 80);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, causal) == 84);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, eps) == 88);
static_assert(offsetof(VXGgmlMiniMaxH3TextEncodeDesc, additions) == 92);

// Four eight-byte slots and four 48-byte projections: 32 + 4 * 48 = 224. The VAE decoder block
// further down has the same size with other fields, so the two can be told apart only by their
// offsets.
static_assert(sizeof(VXGH3VisBlock) == 224);
static_assert(offsetof(VXGH3VisBlock, norm1_shift) == 8);
static_assert(offsetof(VXGH3VisBlock, norm2_scale) == 16);
static_assert(offsetof(VXGH3VisBlock, norm2_shift) == 24);
static_assert(offsetof(VXGH3VisBlock, qkv) == 32);
static_assert(offsetof(VXGH3VisBlock, out) == 80);
static_assert(offsetof(VXGH3VisBlock, fc1) == 128);
static_assert(offsetof(VXGH3VisBlock, fc2) == 176);

static_assert(sizeof(VXGgmlMiniMaxH3VisionEncodeDesc) == kVisionDescBytes);
// The next field starts at 16, so a four-byte value here is followed by four bytes that no check
// in this list names.
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, taps) == 8);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, patches_in) == 16);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, positions_in) == 24);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, rope_cos) == 32);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, rope_sin) == 40);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, out) == 48);
// The projection is stored inside the descriptor rather than pointed to, which is why the next
// field comes 48 bytes later, at 104.
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, patch_embed) == 56);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, block_table) == 104);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, tap_layers) == 112);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, mergers) == 120);
// From here on the fields are four bytes each, eight of them up to 160. Keeping them after the
// eight-byte ones avoids padding between them.
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, tokens) == 128);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, hidden) == 132);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, heads) == 136);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, head_dim) == 140);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, patch_width) == 144);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, merge_size) == 148);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, out_width) == 152);
static_assert(offsetof(VXGgmlMiniMaxH3VisionEncodeDesc, eps) == 156);

// Same arithmetic as the vision block, 32 + 4 * 48, but the second slot holds norm2_scale where
// that one has norm1_shift.
static_assert(sizeof(VXGH3VaeDecBlock) == 224);
static_assert(offsetof(VXGH3VaeDecBlock, norm2_scale) == 8);
static_assert(offsetof(VXGH3VaeDecBlock, attn_gain) == 16);
static_assert(offsetof(VXGH3VaeDecBlock, ffn_gain) == 24);
static_assert(offsetof(VXGH3VaeDecBlock, qkv) == 32);
static_assert(offsetof(VXGH3VaeDecBlock, out) == 80);
static_assert(offsetof(VXGH3VaeDecBlock, up) == 128);
static_assert(offsetof(VXGH3VaeDecBlock, down) == 176);

static_assert(sizeof(VXGgmlMiniMaxH3VideoVaeDecodeDesc) == kVaeDecodeDescBytes);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, blocks) == 4);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, latents_in) == 8);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, out) == 16);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, rope_cos) == 24);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, rope_sin) == 32);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, extra_tokens) == 40);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, final_norm_scale) == 48);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, final_norm_shift) == 56);
// Three projections in a row, at 64, 112 and 160, bring the block table to 160 + 48 = 208.
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, in_proj1) == 64);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, in_proj2) == 112);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, out_proj) == 160);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, block_table) == 208);
// Ten four-byte fields end the record: 216 + 10 * 4 = 256.
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, tokens) == 216);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, latent_channels) == 220);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, hidden) == 224);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, heads) == 228);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, head_dim) == 232);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, ffn_width) == 236);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, rope_width) == 240);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, extra_count) == 244);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, out_width) == 248);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeDecodeDesc, eps) == 252);

static_assert(sizeof(VXGgmlMiniMaxH3AudioVaeDecodeDesc) == kAudioDecodeDescBytes);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, stages) == 4);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, latents_in) == 16);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, out) == 24);
// The convolutions here take 64 bytes each, not the 48 of a projection: 32, 96 and 160, then the
// table at 224.
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, conv_pre1) == 32);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, conv_pre2) == 96);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, conv_post) == 160);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, conv_table) == 224);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, activations) == 232);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, up_strides) == 240);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, frames) == 248);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, latent_channels) == 252);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, res_blocks) == 256);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, samples) == 260);
// Pinned although reserved, since it accounts for the last eight bytes; dropping it would change
// the size callers have to pass.
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeDecodeDesc, reserved1) == 264);

// Two pairs of a 24-byte activation record and a 64-byte convolution: 24 + 64 + 24 + 64 = 176.
static_assert(sizeof(VXGH3AudioResUnit) == 176);
static_assert(offsetof(VXGH3AudioResUnit, conv1) == 24);
static_assert(offsetof(VXGH3AudioResUnit, snake2) == 88);
static_assert(offsetof(VXGH3AudioResUnit, conv2) == 112);
static_assert(sizeof(VXGH3AudioEncStage) == 616);
// The space before snake is exactly three residual units, 3 * 176 = 528. Adding 24 for the
// activation and 64 for the convolution gives the stage's 616 bytes, the stride from one table
// entry to the next.
static_assert(offsetof(VXGH3AudioEncStage, snake) == 528);
static_assert(offsetof(VXGH3AudioEncStage, down) == 552);

// The largest of the descriptors, because its convolutions, norms and projections are mostly held
// inline; only the stages sit in a table of their own.
static_assert(sizeof(VXGgmlMiniMaxH3AudioVaeEncodeDesc) == kAudioEncodeDescBytes);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, audio_in) == 8);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, out) == 16);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, conv_in) == 24);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, stage_table) == 88);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, final_snake) == 96);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, conv_out) == 120);
// The norms are pairs of eight-byte slots, scale before shift, so norm1 to norm4 start at 184,
// 200, 216 and 232. The last shift at 240 confirms that all four pairs are there.
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, norm1_scale) == 184);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, norm2_scale) == 200);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, norm3_scale) == 216);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, norm4_shift) == 240);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, qkv) == 248);
// A single eight-byte slot between 48-byte projections, which is why pooled starts at 304 and not
// at 296.
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, qkv_bias) == 296);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, pooled) == 304);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, skip) == 352);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, gate) == 400);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, up) == 448);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, down) == 496);
// A four-byte field here leaves four bytes before final_conv, which has to start on a multiple of
// eight.
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, heads) == 544);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, final_conv) == 552);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, samples) == 616);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, frames) == 620);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, latent_width) == 624);
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, width) == 628);
// The record runs on to 640, past a four-byte value here, so the size assertion is what guards the
// tail.
static_assert(offsetof(VXGgmlMiniMaxH3AudioVaeEncodeDesc, eps) == 632);

// The 2D convolution record takes 56 bytes: 32 + 3 * 56 = 200 for the block.
static_assert(sizeof(VXGH3ResBlock) == 200);
static_assert(offsetof(VXGH3ResBlock, conv1) == 32);
static_assert(offsetof(VXGH3ResBlock, conv2) == 88);
static_assert(offsetof(VXGH3ResBlock, shortcut) == 144);
// Two blocks of 200 and one convolution of 56 put the stride at 456; the stage is then rounded up
// to a multiple of eight, 464.
static_assert(sizeof(VXGH3EncStage) == 464);
static_assert(offsetof(VXGH3EncStage, block2) == 200);
static_assert(offsetof(VXGH3EncStage, downsample) == 400);
static_assert(offsetof(VXGH3EncStage, downsample_stride) == 456);
static_assert(sizeof(VXGgmlMiniMaxH3VideoVaeEncodeDesc) == kVideoEncodeDescBytes);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncodeDesc, conv_in) == 24);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncodeDesc, stage_table) == 80);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncodeDesc, out_norm_scale) == 88);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncodeDesc, conv_out) == 104);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncodeDesc, final_conv) == 160);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncodeDesc, width) == 216);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncodeDesc, out_channels) == 224);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncodeDesc, eps) == 232);

// Each 3D convolution is eight bytes larger than its 2D counterpart, so a block with three of them
// grows from 200 to 224.
static_assert(sizeof(VXGH3ResBlock3d) == 224);
static_assert(offsetof(VXGH3ResBlock3d, conv1) == 32);
static_assert(offsetof(VXGH3ResBlock3d, conv2) == 96);
static_assert(offsetof(VXGH3ResBlock3d, shortcut) == 160);
static_assert(sizeof(VXGH3EncStage3d) == 520);
static_assert(offsetof(VXGH3EncStage3d, block2) == 224);
static_assert(offsetof(VXGH3EncStage3d, downsample) == 448);
// The spatial and temporal strides fill the last eight bytes together, 2 * 224 + 64 + 4 + 4 = 520,
// so swapping them would go unseen by the size.
static_assert(offsetof(VXGH3EncStage3d, spatial_stride) == 512);
static_assert(offsetof(VXGH3EncStage3d, temporal_stride) == 516);
// This is 32 bytes more than the 2D descriptor: 24 from its three inline convolutions, and 8 from
// the wider run of fields between width and out_channels, where latent_frames sits.
static_assert(sizeof(VXGgmlMiniMaxH3VideoVaeEncode3DDesc) == kVideoEncode3DDescBytes);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncode3DDesc, conv_in) == 24);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncode3DDesc, stage_table) == 88);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncode3DDesc, out_norm_scale) == 96);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncode3DDesc, conv_out) == 112);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncode3DDesc, final_conv) == 176);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncode3DDesc, width) == 240);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncode3DDesc, latent_frames) == 252);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncode3DDesc, out_channels) == 256);
static_assert(offsetof(VXGgmlMiniMaxH3VideoVaeEncode3DDesc, eps) == 264);

}  // namespace vxg_h3
