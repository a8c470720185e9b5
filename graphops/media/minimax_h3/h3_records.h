/*
 * Compile-time checks that fix the size of each host record and the place of its fields, with no
 * code left at run time. The smaller records come first and the descriptor last, because 48-byte
 * steps the size of VXGH3Lin recur inside the larger ones: a change to that record shows at its
 * own asserts and again wherever it is embedded. The numbers assume 8-byte pointers, so a 32-bit
 * build stops here. Adding, moving or widening a field means updating its assert, those of the
 * fields behind it and the sizes of the records that contain it.
 */
#pragma once
// The MiniMax H3 host records are part of the C API: their sizes and field offsets are
// pinned here, so a layout drift fails the build instead of misreading caller memory.

#include <cstddef>

#include "graphops/minimax_h3.h"

namespace vxg_h3 {

// The descriptor's size assert below repeats this number as a literal, so the two have to change
// together.
constexpr int32_t kDitDescBytes = 528;

// Two pointers and three 8-byte slots fill the first 40 bytes. The last 8 hold type and any tail
// padding that keeps the pointers aligned when records follow one another.
static_assert(sizeof(VXGH3Lin) == 48);
static_assert(offsetof(VXGH3Lin, weight) == 0);
static_assert(offsetof(VXGH3Lin, bias) == 8);
static_assert(offsetof(VXGH3Lin, in) == 16);
static_assert(offsetof(VXGH3Lin, out) == 24);
// The reserved slot is pinned as well, since type sits right behind it and would move with it.
static_assert(offsetof(VXGH3Lin, reserved) == 32);
static_assert(offsetof(VXGH3Lin, type) == 40);

// Four 8-byte extents lie between the pointers and type: 16 + 4 * 8 = 48.
static_assert(sizeof(VXGH3Conv) == 56);
static_assert(offsetof(VXGH3Conv, weight) == 0);
static_assert(offsetof(VXGH3Conv, bias) == 8);
static_assert(offsetof(VXGH3Conv, kw) == 16);
static_assert(offsetof(VXGH3Conv, kh) == 24);
static_assert(offsetof(VXGH3Conv, in_channels) == 32);
static_assert(offsetof(VXGH3Conv, out_channels) == 40);
static_assert(offsetof(VXGH3Conv, type) == 48);

// The four fields from type onwards are 4 bytes apart and end exactly at 64, so there is no tail
// padding and one more field would enlarge the record.
static_assert(sizeof(VXGH3Conv1d) == 64);
static_assert(offsetof(VXGH3Conv1d, weight) == 0);
static_assert(offsetof(VXGH3Conv1d, bias) == 8);
static_assert(offsetof(VXGH3Conv1d, k) == 16);
static_assert(offsetof(VXGH3Conv1d, dim1) == 24);
static_assert(offsetof(VXGH3Conv1d, dim2) == 32);
// The bias length is stored apart from the extents because the output axis depends on the use:
// SignalShape::conv compares it with dim2, SignalShape::up with dim1.
static_assert(offsetof(VXGH3Conv1d, bias_len) == 40);
static_assert(offsetof(VXGH3Conv1d, type) == 48);
static_assert(offsetof(VXGH3Conv1d, stride) == 52);
static_assert(offsetof(VXGH3Conv1d, padding) == 56);
static_assert(offsetof(VXGH3Conv1d, dilation) == 60);

// This record is as large as VXGH3Conv1d but laid out differently from offset 24 on, so the size
// alone would not tell the two apart.
static_assert(sizeof(VXGH3Conv3d) == 64);
static_assert(offsetof(VXGH3Conv3d, weight) == 0);
static_assert(offsetof(VXGH3Conv3d, bias) == 8);
static_assert(offsetof(VXGH3Conv3d, kw) == 16);
static_assert(offsetof(VXGH3Conv3d, kh) == 24);
static_assert(offsetof(VXGH3Conv3d, kt) == 32);
static_assert(offsetof(VXGH3Conv3d, in_channels) == 40);
static_assert(offsetof(VXGH3Conv3d, out_channels) == 48);
static_assert(offsetof(VXGH3Conv3d, type) == 56);

// channels starts at 16, and the size is rounded up to 24 so that the pointers of a following
// record stay aligned.
static_assert(sizeof(VXGH3Snake1d) == 24);
static_assert(offsetof(VXGH3Snake1d, alpha) == 0);
static_assert(offsetof(VXGH3Snake1d, beta) == 8);
static_assert(offsetof(VXGH3Snake1d, channels) == 16);

// Four pointers take 32 bytes, then channels and taps share the last 8 without padding.
static_assert(sizeof(VXGH3Act1d) == 40);
static_assert(offsetof(VXGH3Act1d, alpha) == 0);
static_assert(offsetof(VXGH3Act1d, beta) == 8);
static_assert(offsetof(VXGH3Act1d, up_filter) == 16);
static_assert(offsetof(VXGH3Act1d, down_filter) == 24);
static_assert(offsetof(VXGH3Act1d, channels) == 32);
static_assert(offsetof(VXGH3Act1d, taps) == 36);

static_assert(sizeof(VXGH3VisMerger) == 120);
static_assert(offsetof(VXGH3VisMerger, norm_weight) == 0);
static_assert(offsetof(VXGH3VisMerger, norm_bias) == 8);
// fc1 and fc2 each take 48 bytes, so 16 + 48 = 64 and 64 + 48 = 112 give the next two offsets.
static_assert(offsetof(VXGH3VisMerger, fc1) == 16);
static_assert(offsetof(VXGH3VisMerger, fc2) == 64);
static_assert(offsetof(VXGH3VisMerger, norm_before_merge) == 112);

// Four 8-byte fields and four 48-byte ones: 32 + 4 * 48 = 224. The size is also the step between
// neighbours in an array of these, so a wrong one would misread every block after the first.
static_assert(sizeof(VXGH3DitTextBlock) == 224);
static_assert(offsetof(VXGH3DitTextBlock, norm1) == 0);
static_assert(offsetof(VXGH3DitTextBlock, norm2) == 8);
static_assert(offsetof(VXGH3DitTextBlock, q_norm) == 16);
static_assert(offsetof(VXGH3DitTextBlock, k_norm) == 24);
static_assert(offsetof(VXGH3DitTextBlock, qkv) == 32);
static_assert(offsetof(VXGH3DitTextBlock, out) == 80);
static_assert(offsetof(VXGH3DitTextBlock, up) == 128);
static_assert(offsetof(VXGH3DitTextBlock, down) == 176);

// Up to offset 32 this matches VXGH3DitTextBlock. There modulation comes in and pushes qkv and the
// rest back by 48 bytes, so the two block types cannot stand in for each other.
static_assert(sizeof(VXGH3DitBlock) == 272);
static_assert(offsetof(VXGH3DitBlock, norm1) == 0);
static_assert(offsetof(VXGH3DitBlock, norm2) == 8);
static_assert(offsetof(VXGH3DitBlock, q_norm) == 16);
static_assert(offsetof(VXGH3DitBlock, k_norm) == 24);
static_assert(offsetof(VXGH3DitBlock, modulation) == 32);
static_assert(offsetof(VXGH3DitBlock, qkv) == 80);
static_assert(offsetof(VXGH3DitBlock, out) == 128);
static_assert(offsetof(VXGH3DitBlock, up) == 176);
static_assert(offsetof(VXGH3DitBlock, down) == 224);

static_assert(sizeof(VXGH3DitSegment) == 16);
static_assert(offsetof(VXGH3DitSegment, start) == 0);
static_assert(offsetof(VXGH3DitSegment, end) == 4);
static_assert(offsetof(VXGH3DitSegment, column_base) == 8);

static_assert(sizeof(VXGH3DitChunk) == 8);
static_assert(offsetof(VXGH3DitChunk, kind) == 0);
static_assert(offsetof(VXGH3DitChunk, rows) == 4);

// The last field starts at 524 and is 4 bytes wide, which ends the descriptor at 528, a multiple
// of 8, without tail padding.
static_assert(sizeof(VXGgmlMiniMaxH3DitDesc) == 528);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, size) == 0);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, layers) == 4);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, text_layers) == 8);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, segments) == 12);
// Four 4-byte fields come first, so the 8-byte ones start aligned at 16 with no gap.
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, video_in) == 16);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, audio_in) == 24);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, text_in) == 32);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, modulation_in) == 40);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, rope_cos) == 48);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, rope_sin) == 56);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, video_out) == 64);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, audio_out) == 72);
// From here the three projections advance by 48 bytes each: 80, 128, 176, and then text_blocks at
// 224.
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, video_in_proj) == 80);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, audio_in_proj) == 128);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, text_proj) == 176);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, text_blocks) == 224);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, text_final_norm) == 232);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, blocks) == 240);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, segment_table) == 248);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, final_norm) == 256);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, final_modulation) == 264);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, video_out_proj) == 312);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, audio_out_proj) == 360);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, seq_len) == 408);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, text_count) == 412);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, cond_video_rows) == 416);
// An 8-byte field has to start at a multiple of 8. The space from 416 to 424 thus holds
// cond_video_rows and whatever padding its width leaves.
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, cond_audio_in) == 424);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, chunk_table) == 432);
// From here to the end the fields are 4 bytes apart, 22 of them: 440 + 22 * 4 = 528. Swapping two
// would leave the size unchanged, and only the offset asserts would notice.
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, chunks) == 440);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, cond_audio_rows) == 444);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, audio_start) == 448);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, audio_rows) == 452);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, video_start) == 456);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, video_rows) == 460);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, final_audio_column) == 464);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, final_video_column) == 468);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, hidden) == 472);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, heads) == 476);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, head_dim) == 480);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, attn_width) == 484);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, ffn_width) == 488);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, rope_width) == 492);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, modulation_width) == 496);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, modulation_rows) == 500);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, video_channels) == 504);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, audio_channels) == 508);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, text_width) == 512);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, eps) == 516);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, video_out_scale) == 520);
static_assert(offsetof(VXGgmlMiniMaxH3DitDesc, audio_out_scale) == 524);

}  // namespace vxg_h3
