/*
 * Turns a change in the layout of the layer record into a compile error instead of a misread field
 * at run time. The pinned offsets run in bands: 8-byte slots up to 336, 4-byte slots from there
 * through 440, then 8-byte slots again to the end. kLayerDescBytes serves the run-time half of the
 * check, where prefill compares it with the size the caller stored in the first record.
 */
#pragma once
// The front-end's GPT-OSS layer record: its layout is part of the C API, so every field
// offset is pinned here.

#include <cstddef>

#include "graphops/gptoss.h"

namespace vxg_gptoss {

// Callers store this number in the record's size field, and prefill refuses a first record with
// another value, such as 500, before it reads any other field of it. It has to change together
// with the sizeof assert below and with the callers.
constexpr int32_t kLayerDescBytes = 504;

// Catches growth at the tail, which no offset would show: the last pinned slot starts at 496 and
// its 8 bytes end at 504.
static_assert(sizeof(VXGgmlGptOssLayerDesc) == 504);
// 21 consecutive 8-byte slots start here, which puts the shapes at 168. Swapping two neighbours
// such as wq and bq keeps the total size but still fails these asserts.
static_assert(offsetof(VXGgmlGptOssLayerDesc, attn_norm) == 0);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wq) == 8);
static_assert(offsetof(VXGgmlGptOssLayerDesc, bq) == 16);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wk) == 24);
static_assert(offsetof(VXGgmlGptOssLayerDesc, bk) == 32);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wv) == 40);
static_assert(offsetof(VXGgmlGptOssLayerDesc, bv) == 48);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wo) == 56);
static_assert(offsetof(VXGgmlGptOssLayerDesc, bo) == 64);
static_assert(offsetof(VXGgmlGptOssLayerDesc, k_cache) == 72);
static_assert(offsetof(VXGgmlGptOssLayerDesc, v_cache) == 80);
static_assert(offsetof(VXGgmlGptOssLayerDesc, sinks) == 88);
static_assert(offsetof(VXGgmlGptOssLayerDesc, ffn_norm) == 96);
static_assert(offsetof(VXGgmlGptOssLayerDesc, router) == 104);
static_assert(offsetof(VXGgmlGptOssLayerDesc, router_bias) == 112);
static_assert(offsetof(VXGgmlGptOssLayerDesc, gate_exps) == 120);
static_assert(offsetof(VXGgmlGptOssLayerDesc, gate_bias) == 128);
static_assert(offsetof(VXGgmlGptOssLayerDesc, up_exps) == 136);
static_assert(offsetof(VXGgmlGptOssLayerDesc, up_bias) == 144);
static_assert(offsetof(VXGgmlGptOssLayerDesc, down_exps) == 152);
static_assert(offsetof(VXGgmlGptOssLayerDesc, down_bias) == 160);
// Each weight's shape group takes 24 bytes: ne0, ne1 and a byte count. From 168 that gives wk at
// 192, wv at 216 and wo at 240, so a field added inside one group shifts the next ne0 and trips
// its assert.
static_assert(offsetof(VXGgmlGptOssLayerDesc, wq_ne0) == 168);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wq_ne1) == 176);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wq_bytes) == 184);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wk_ne0) == 192);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wv_ne0) == 216);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wo_ne0) == 240);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wo_bytes) == 256);
static_assert(offsetof(VXGgmlGptOssLayerDesc, gate_ne0) == 264);
static_assert(offsetof(VXGgmlGptOssLayerDesc, up_ne0) == 288);
static_assert(offsetof(VXGgmlGptOssLayerDesc, down_ne0) == 312);
static_assert(offsetof(VXGgmlGptOssLayerDesc, down_bytes) == 328);
static_assert(offsetof(VXGgmlGptOssLayerDesc, size) == 336);
static_assert(offsetof(VXGgmlGptOssLayerDesc, hidden) == 340);
static_assert(offsetof(VXGgmlGptOssLayerDesc, n_heads) == 344);
static_assert(offsetof(VXGgmlGptOssLayerDesc, n_kv_heads) == 348);
static_assert(offsetof(VXGgmlGptOssLayerDesc, head_dim) == 352);
static_assert(offsetof(VXGgmlGptOssLayerDesc, cache_rows) == 356);
static_assert(offsetof(VXGgmlGptOssLayerDesc, sliding) == 360);
static_assert(offsetof(VXGgmlGptOssLayerDesc, window) == 364);
static_assert(offsetof(VXGgmlGptOssLayerDesc, rope_dims) == 368);
static_assert(offsetof(VXGgmlGptOssLayerDesc, rope_ctx_orig) == 372);
static_assert(offsetof(VXGgmlGptOssLayerDesc, kv_type) == 376);
static_assert(offsetof(VXGgmlGptOssLayerDesc, n_experts) == 380);
static_assert(offsetof(VXGgmlGptOssLayerDesc, n_experts_used) == 384);
static_assert(offsetof(VXGgmlGptOssLayerDesc, separate_qkv) == 388);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wq_type) == 392);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wk_type) == 396);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wv_type) == 400);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wo_type) == 404);
static_assert(offsetof(VXGgmlGptOssLayerDesc, gate_type) == 408);
static_assert(offsetof(VXGgmlGptOssLayerDesc, up_type) == 412);
static_assert(offsetof(VXGgmlGptOssLayerDesc, down_type) == 416);
static_assert(offsetof(VXGgmlGptOssLayerDesc, host_moe) == 420);
static_assert(offsetof(VXGgmlGptOssLayerDesc, rms_eps) == 424);
static_assert(offsetof(VXGgmlGptOssLayerDesc, rope_freq_base) == 428);
static_assert(offsetof(VXGgmlGptOssLayerDesc, rope_freq_scale) == 432);
static_assert(offsetof(VXGgmlGptOssLayerDesc, swiglu_alpha) == 436);
static_assert(offsetof(VXGgmlGptOssLayerDesc, swiglu_limit) == 440);
// A 4-byte value at 440 ends at 444, while 8-byte slots sit on multiples of 8, so the offsets
// resume at 448. A caller that packs its struct without this gap would place these seven slots
// four bytes too low.
static_assert(offsetof(VXGgmlGptOssLayerDesc, wq_f16) == 448);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wk_f16) == 456);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wv_f16) == 464);
static_assert(offsetof(VXGgmlGptOssLayerDesc, wo_f16) == 472);
static_assert(offsetof(VXGgmlGptOssLayerDesc, gate_f16) == 480);
static_assert(offsetof(VXGgmlGptOssLayerDesc, up_f16) == 488);
static_assert(offsetof(VXGgmlGptOssLayerDesc, down_f16) == 496);

}  // namespace vxg_gptoss
