/*
 * Stops the build when the compiler lays out the layer record differently from the byte offsets
 * listed here; it produces no code. The checks run from the lowest offset to the highest:
 * pointers, then 64-bit shapes and byte counts, then four-byte fields. Going from wide to narrow
 * leaves no padding between the groups. A field added or moved needs the same change in the
 * front-end's record and in these offsets.
 */
#pragma once
// The front-end's Gemma 4 mixture-of-experts layer record: its layout is part of the C
// API, so every field offset is pinned here.

#include <cstddef>
#include <cstdint>

#include "graphops/gemma4_moe.h"

namespace vxg_gemma4 {

// The sizeof check below repeats this number as its own literal, so the two must change together.
constexpr int32_t kMoeLayerDescBytes = 504;
using MoeDesc = VXGgmlGemma4MoeLayerDesc;

static_assert(sizeof(MoeDesc) == 504);
static_assert(offsetof(MoeDesc, hidden) == 0);
static_assert(offsetof(MoeDesc, attn_norm) == 8);
static_assert(offsetof(MoeDesc, wq) == 16);
static_assert(offsetof(MoeDesc, wk) == 24);
static_assert(offsetof(MoeDesc, wv) == 32);
static_assert(offsetof(MoeDesc, attn_q_norm) == 40);
static_assert(offsetof(MoeDesc, attn_k_norm) == 48);
static_assert(offsetof(MoeDesc, wo) == 56);
static_assert(offsetof(MoeDesc, attn_post_norm) == 64);
static_assert(offsetof(MoeDesc, k_cache) == 72);
static_assert(offsetof(MoeDesc, v_cache) == 80);
static_assert(offsetof(MoeDesc, rope_freqs) == 88);
static_assert(offsetof(MoeDesc, ffn_norm) == 96);
static_assert(offsetof(MoeDesc, ffn_gate_up) == 104);
static_assert(offsetof(MoeDesc, ffn_down) == 112);
static_assert(offsetof(MoeDesc, ffn_post_norm_1) == 120);
static_assert(offsetof(MoeDesc, ffn_gate_inp) == 128);
static_assert(offsetof(MoeDesc, ffn_gate_inp_scale) == 136);
static_assert(offsetof(MoeDesc, ffn_norm_2) == 144);
static_assert(offsetof(MoeDesc, ffn_gate_up_exps) == 152);
static_assert(offsetof(MoeDesc, ffn_down_exps) == 160);
static_assert(offsetof(MoeDesc, ffn_down_exps_scale) == 168);
static_assert(offsetof(MoeDesc, ffn_post_norm_2) == 176);
static_assert(offsetof(MoeDesc, ffn_post_norm) == 184);
// Twenty-four pointers of 8 bytes end at 192. From here eight weights take 24 bytes each, with the
// byte count 16 bytes in: wq_bytes at 208, then wk_ne0 at 216.
static_assert(offsetof(MoeDesc, wq_ne0) == 192);
static_assert(offsetof(MoeDesc, wq_bytes) == 208);
static_assert(offsetof(MoeDesc, wk_ne0) == 216);
static_assert(offsetof(MoeDesc, wv_ne0) == 240);
static_assert(offsetof(MoeDesc, wo_ne0) == 264);
static_assert(offsetof(MoeDesc, ffn_gate_up_ne0) == 288);
static_assert(offsetof(MoeDesc, ffn_down_ne0) == 312);
static_assert(offsetof(MoeDesc, ffn_gate_up_exps_ne0) == 336);
static_assert(offsetof(MoeDesc, ffn_down_exps_ne0) == 360);
static_assert(offsetof(MoeDesc, ffn_down_exps_bytes) == 376);
// 192 + 8 * 24 = 384. One more pointer would move this to 392, and a caller with the old layout
// would have another field read as its size.
static_assert(offsetof(MoeDesc, struct_size) == 384);
static_assert(offsetof(MoeDesc, n_embd) == 388);
static_assert(offsetof(MoeDesc, n_heads) == 392);
static_assert(offsetof(MoeDesc, n_kv_heads) == 396);
static_assert(offsetof(MoeDesc, head_dim) == 400);
static_assert(offsetof(MoeDesc, kv_rows) == 404);
static_assert(offsetof(MoeDesc, is_swa) == 408);
static_assert(offsetof(MoeDesc, kv_shared) == 412);
static_assert(offsetof(MoeDesc, swa_window) == 416);
static_assert(offsetof(MoeDesc, position) == 420);
static_assert(offsetof(MoeDesc, n_rot) == 424);
static_assert(offsetof(MoeDesc, kv_type) == 428);
static_assert(offsetof(MoeDesc, n_expert) == 432);
static_assert(offsetof(MoeDesc, n_expert_used) == 436);
static_assert(offsetof(MoeDesc, n_rope_freqs) == 440);
// The first and last type fields are 28 bytes apart, which makes eight four-byte fields, one for
// each weight above.
static_assert(offsetof(MoeDesc, wq_type) == 444);
static_assert(offsetof(MoeDesc, ffn_down_exps_type) == 472);
static_assert(offsetof(MoeDesc, separate_kv) == 476);
static_assert(offsetof(MoeDesc, host_experts) == 480);
static_assert(offsetof(MoeDesc, eps) == 484);
static_assert(offsetof(MoeDesc, rope_base) == 488);
static_assert(offsetof(MoeDesc, router_scale) == 492);
// Ends at 500; the pointers' 8-byte alignment rounds the record up to 504.
static_assert(offsetof(MoeDesc, layer_scale) == 496);

}  // namespace vxg_gemma4
