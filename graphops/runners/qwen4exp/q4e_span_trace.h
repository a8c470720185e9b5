#pragma once
// Diagnostic lines of the token span on standard error.

#include <vector>

#include "ggml.h"

namespace vxg::q4e {

// VX_Q4E_PHASE and VX_Q4E_SPAN_TRACE, read once: on when the first character is "1".
bool q4e_span_phase_on();
bool q4e_span_trace_on();

// "[q4e-gdn0] <when> pos=<start>:" and the L2 norm of each listed GDN intermediate.
void q4e_span_report_gdn_probes(const std::vector<ggml_tensor*>& probes, const char* when, int start);
// "[q4e-trace] span ..": every listed layer output's L2 norm and a hash of its words.
void q4e_span_report_trace(const std::vector<ggml_tensor*>& outputs, int first, int end, int T, int start);

// "[q4e-probe] ..": up to three attention intermediates named scores, probs, attn.
void q4e_span_report_attn_probes(const std::vector<ggml_tensor*>& probes);
// "[q4e-kvpad] ..": half cache tensors [D, R, heads] with non-zero rows visible .. L - 1.
void q4e_span_scan_kv_padding(const std::vector<ggml_tensor*>& caches, int visible, int L);

// The 64-bit hash of the trace: from 0x14650FB0739D0383, per word exclusive-or it in and
// multiply by 0x100000001B3.
uint64_t q4e_trace_hash(const float* values, size_t count);

}  // namespace vxg::q4e
