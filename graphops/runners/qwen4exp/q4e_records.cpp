// The records are a binary interface: their layout is fixed by offset, not by the compiler.
#include <cstddef>

#include "graphops/qwen4exp.h"

// A moved field stops the build with a message naming the record and field. The semicolon comes
// from the place of use.
#define Q4E_AT(T, field, off) static_assert(offsetof(T, field) == (off), #T "." #field)

// Only fields at the borders of each group are pinned. From 96 to 168 lie nine steps of 8 bytes,
// and from 176 to 212 nine steps of 4, so a field inserted in between shifts the next pinned one.
Q4E_AT(VXGgmlQwen4ExpFfnArgs, shared_down, 88);
Q4E_AT(VXGgmlQwen4ExpFfnArgs, mix_in_bytes, 96);
Q4E_AT(VXGgmlQwen4ExpFfnArgs, shared_down_bytes, 168);
Q4E_AT(VXGgmlQwen4ExpFfnArgs, mix_in_type, 176);
Q4E_AT(VXGgmlQwen4ExpFfnArgs, shared_down_type, 212);
Q4E_AT(VXGgmlQwen4ExpFfnArgs, host_experts, 216);
Q4E_AT(VXGgmlQwen4ExpFfnArgs, reserved, 220);
// 220 plus 4 bytes ends at 224, a multiple of 8, so there is no tail padding in which an added
// field could hide.
static_assert(sizeof(VXGgmlQwen4ExpFfnArgs) == 224);

Q4E_AT(VXGgmlQwen4ExpGdnArgs, out_proj, 96);
Q4E_AT(VXGgmlQwen4ExpGdnArgs, conv_state, 104);
Q4E_AT(VXGgmlQwen4ExpGdnArgs, delta_state, 112);
Q4E_AT(VXGgmlQwen4ExpGdnArgs, mix_in_bytes, 120);
Q4E_AT(VXGgmlQwen4ExpGdnArgs, out_proj_bytes, 176);
Q4E_AT(VXGgmlQwen4ExpGdnArgs, mix_in_type, 184);
Q4E_AT(VXGgmlQwen4ExpGdnArgs, out_proj_type, 212);
static_assert(sizeof(VXGgmlQwen4ExpGdnArgs) == 216);

Q4E_AT(VXGgmlQwen4ExpAttnArgs, key_cache, 80);
Q4E_AT(VXGgmlQwen4ExpAttnArgs, value_cache, 88);
Q4E_AT(VXGgmlQwen4ExpAttnArgs, mix_in_bytes, 96);
Q4E_AT(VXGgmlQwen4ExpAttnArgs, cache_bytes, 152);
Q4E_AT(VXGgmlQwen4ExpAttnArgs, mix_in_type, 160);
Q4E_AT(VXGgmlQwen4ExpAttnArgs, cache_type, 188);
static_assert(sizeof(VXGgmlQwen4ExpAttnArgs) == 192);

Q4E_AT(VXGgmlQwen4ExpPleArgs, state, 48);
Q4E_AT(VXGgmlQwen4ExpPleArgs, projection_bytes, 56);
Q4E_AT(VXGgmlQwen4ExpPleArgs, projection_type, 72);
Q4E_AT(VXGgmlQwen4ExpPleArgs, taps, 80);
Q4E_AT(VXGgmlQwen4ExpPleArgs, gap, 84);
static_assert(sizeof(VXGgmlQwen4ExpPleArgs) == 88);

Q4E_AT(VXGgmlQwen4ExpHeadArgs, output, 24);
Q4E_AT(VXGgmlQwen4ExpHeadArgs, mix_in_bytes, 32);
Q4E_AT(VXGgmlQwen4ExpHeadArgs, mix_in_type, 56);
Q4E_AT(VXGgmlQwen4ExpHeadArgs, vocabulary, 68);
static_assert(sizeof(VXGgmlQwen4ExpHeadArgs) == 72);

// 32 bytes leave room for four pointers of 8 bytes, so these offsets hold only on 64-bit targets.
Q4E_AT(VXGgmlQwen4ExpQsaArgs, index_cache, 32);
Q4E_AT(VXGgmlQwen4ExpQsaArgs, index_key_bytes, 40);
Q4E_AT(VXGgmlQwen4ExpQsaArgs, index_cache_bytes, 56);
Q4E_AT(VXGgmlQwen4ExpQsaArgs, index_key_type, 64);
Q4E_AT(VXGgmlQwen4ExpQsaArgs, index_width, 76);
Q4E_AT(VXGgmlQwen4ExpQsaArgs, block_size, 84);
Q4E_AT(VXGgmlQwen4ExpQsaArgs, selected_count, 88);
// Four 4-byte sections take 16 bytes, which puts the next field at 92 + 16 = 108.
Q4E_AT(VXGgmlQwen4ExpQsaArgs, rotary_sections, 92);
Q4E_AT(VXGgmlQwen4ExpQsaArgs, reserved, 108);
static_assert(sizeof(VXGgmlQwen4ExpQsaArgs) == 112);

Q4E_AT(VXGgmlQwen4ExpMtpConfig, input_projection_bytes, 24);
Q4E_AT(VXGgmlQwen4ExpMtpConfig, input_projection_type, 32);
Q4E_AT(VXGgmlQwen4ExpMtpConfig, H, 36);
Q4E_AT(VXGgmlQwen4ExpMtpConfig, device, 84);
Q4E_AT(VXGgmlQwen4ExpMtpConfig, eps, 88);
Q4E_AT(VXGgmlQwen4ExpMtpConfig, attention_scale, 100);
Q4E_AT(VXGgmlQwen4ExpMtpConfig, rotary_sections, 104);
// Here the sections come last: 104 + 16 = 120.
static_assert(sizeof(VXGgmlQwen4ExpMtpConfig) == 120);
