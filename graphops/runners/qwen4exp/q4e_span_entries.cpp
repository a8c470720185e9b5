// The token span's entry points: computing, and handing back a tensor-parallel plan.
#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_span.h"
#include "runtime/core/entry.h"

using namespace vxg;
using namespace vxg::q4e;

namespace {

// Both entry points pass through this one mapping, so they can't drift apart in how an argument
// reaches its field. Long runs of neighbouring parameters share the type int, so two swapped names
// would still compile; keep the order in step with the two signatures below. Pointers are stored
// as they come and no array is copied here, so the caller's buffers must stay alive for the whole
// call.
Q4eSpanCall span_call(const VXGgmlQwen4ExpFfnArgs* ffn, const VXGgmlQwen4ExpGdnArgs* gdn,
                      const VXGgmlQwen4ExpAttnArgs* attn, const uint8_t* kinds, int first, int end, float* hidden,
                      const uint16_t* mask, int H, int n, int M, int T, int Dk, int Dv, int Hk, int Hv, int C, int D,
                      int Hq, int Hkv, int R, int visible_end, int start, int rotary_width, float rope_base,
                      float rope_scale, float attention_scale, int E, int K, int F, int S, float eps, int slot,
                      const VXGgmlQwen4ExpHeadArgs* head, float* logits_out, const VXGgmlQwen4ExpPleArgs* ple,
                      int ple_layer, const float* ple_rows, const int* positions, const int* sections,
                      int position_base, int device, float* final_hidden_out, int logit_rows,
                      const VXGgmlQwen4ExpQsaArgs* qsa, const int* qsa_history, int qsa_history_len) {
    // Nothing is checked while filling the record. A null pointer or a negative count is stored as
    // given and left for the implementation to refuse.
    Q4eSpanCall c;
    c.ffn = ffn;
    c.gdn = gdn;
    c.attn = attn;
    c.kinds = kinds;
    c.first = first;
    c.end = end;
    c.hidden = hidden;
    c.mask = mask;
    c.H = H, c.n = n, c.M = M, c.T = T, c.Dk = Dk, c.Dv = Dv, c.Hk = Hk, c.Hv = Hv, c.C = C;
    c.D = D, c.Hq = Hq, c.Hkv = Hkv, c.R = R, c.visible_end = visible_end, c.start = start;
    c.rotary_width = rotary_width;
    c.rope_base = rope_base, c.rope_scale = rope_scale, c.attention_scale = attention_scale;
    c.E = E, c.K = K, c.F = F, c.S = S, c.eps = eps, c.slot = slot;
    c.head = head;
    c.logits = logits_out;
    c.ple = ple;
    c.ple_layer = ple_layer;
    c.ple_rows = ple_rows;
    c.positions = positions;
    c.sections = sections;
    c.position_base = position_base;
    c.device = device;
    // The field drops the _out of its parameter, as logits does above, and history drops the qsa_
    // of its own. plan_out is not a parameter here; the tensor-parallel entry sets it afterwards.
    c.final_hidden = final_hidden_out;
    c.logit_rows = logit_rows;
    c.qsa = qsa;
    c.history = qsa_history;
    c.history_len = qsa_history_len;
    return c;
}

}  // namespace

// Returns 1 when the span has run and 0 when it is refused, with the reason left for
// VXGgml_GetLastError. Without a head, hidden is both input and output; with one it is input only
// and results go to logits_out and, if given, final_hidden_out.
extern "C" int VXGgml_Qwen4ExpTokenSpan(
    const VXGgmlQwen4ExpFfnArgs* ffn, const VXGgmlQwen4ExpGdnArgs* gdn, const VXGgmlQwen4ExpAttnArgs* attn,
    const uint8_t* kinds, int first, int end, float* hidden, const uint16_t* mask, int H, int n, int M, int T, int Dk,
    int Dv, int Hk, int Hv, int C, int D, int Hq, int Hkv, int R, int visible_end, int start, int rotary_width,
    float rope_base, float rope_scale, float attention_scale, int E, int K, int F, int S, float eps, int slot,
    const VXGgmlQwen4ExpHeadArgs* head, float* logits_out, const VXGgmlQwen4ExpPleArgs* ple, int ple_layer,
    const float* ple_rows, const int* positions, const int* sections, int position_base, int device,
    float* final_hidden_out, int logit_rows, const VXGgmlQwen4ExpQsaArgs* qsa, const int* qsa_history,
    int qsa_history_len) {
    return q4e_token_span_impl(span_call(ffn, gdn, attn, kinds, first, end, hidden, mask, H, n, M, T, Dk, Dv, Hk, Hv,
                                         C, D, Hq, Hkv, R, visible_end, start, rotary_width, rope_base, rope_scale,
                                         attention_scale, E, K, F, S, eps, slot, head, logits_out, ple, ple_layer,
                                         ple_rows, positions, sections, position_base, device, final_hidden_out,
                                         logit_rows, qsa, qsa_history, qsa_history_len));
}

// The same arguments in the same order as the plain entry, plus plan_out at the end. A parameter
// added to one signature has to be added to the other and to span_call.
extern "C" int VXGgml_Qwen4ExpTokenSpanTp(
    const VXGgmlQwen4ExpFfnArgs* ffn, const VXGgmlQwen4ExpGdnArgs* gdn, const VXGgmlQwen4ExpAttnArgs* attn,
    const uint8_t* kinds, int first, int end, float* hidden, const uint16_t* mask, int H, int n, int M, int T, int Dk,
    int Dv, int Hk, int Hv, int C, int D, int Hq, int Hkv, int R, int visible_end, int start, int rotary_width,
    float rope_base, float rope_scale, float attention_scale, int E, int K, int F, int S, float eps, int slot,
    const VXGgmlQwen4ExpHeadArgs* head, float* logits_out, const VXGgmlQwen4ExpPleArgs* ple, int ple_layer,
    const float* ple_rows, const int* positions, const int* sections, int position_base, int device,
    float* final_hidden_out, int logit_rows, const VXGgmlQwen4ExpQsaArgs* qsa, const int* qsa_history,
    int qsa_history_len, void** plan_out) {
    // A null plan_out must be caught here, because in the record it would look the same as a plain
    // call and the span would go on without the plan the caller asked for. The refusal goes
    // through guarded_entry so that it reports as other failures do: result 0 and a message.
    if (!plan_out)
        return guarded_entry(EntryName{UnknownErrorForm::kEntrySuffix, "qwen4exp token span"}, 0,
                             [] { return fail("qwen4exp TP: missing plan output"); });
    Q4eSpanCall c = span_call(ffn, gdn, attn, kinds, first, end, hidden, mask, H, n, M, T, Dk, Dv, Hk, Hv, C, D, Hq,
                              Hkv, R, visible_end, start, rotary_width, rope_base, rope_scale, attention_scale, E, K,
                              F, S, eps, slot, head, logits_out, ple, ple_layer, ple_rows, positions, sections,
                              position_base, device, final_hidden_out, logit_rows, qsa, qsa_history, qsa_history_len);
    // This assignment is the only difference from the plain entry in what the implementation
    // receives, and it has to come after span_call, which builds the record without it.
    c.plan_out = plan_out;
    return q4e_token_span_impl(c);
}

// Takes no arguments and looks at no device: this body answers 0 each time and leaves the
// requirement as the last error, so a caller can show the reason as well as the refusal.
extern "C" int VXGgml_Qwen4ExpTpWeightSupported(void) {
    return guarded_entry(EntryName{UnknownErrorForm::kEntrySuffix, "qwen4exp TP"}, 0, [] {
        return fail("qwen4exp model TP currently requires a qualified CUDA MMQ device");
    });
}
