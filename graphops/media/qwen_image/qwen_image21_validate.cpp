/*
 * Lets a usable forward descriptor pass and throws std::invalid_argument for any other. The checks
 * go from the outside in: scalar fields and pointers, the segment list, the target segment, then
 * the LoRA adapters. Each stage relies on the ones before it; the segment walk, for example, needs
 * a non-null list and a positive count. The order also decides which message a caller gets for a
 * descriptor with several faults.
 */
#include "media/qwen_image/qwen_image21_validate.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "ggml.h"

namespace vxg_qi21 {

namespace {

[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument(text); }

bool descriptor_usable(const VXGQi21Desc* d) {
    if (!d || d->size != int32_t(sizeof(VXGQi21Desc))) return false;
    if (!d->image_rows || !d->text_rows || !d->timestep || !d->rope_cos || !d->rope_sin || !d->output) return false;
    if (!d->layers || !d->segments) return false;
    if (d->hidden <= 0 || d->heads <= 0 || d->head_dim <= 0 || d->head_dim % 2 != 0) return false;
    // As unsigned, a negative count such as -1 becomes 4294967295 and fails the upper bound too.
    const uint32_t ranks = uint32_t(d->ranks);
    if (ranks > 16) return false;
    // heads counts one rank's share, so with 2 ranks, 1 head and head_dim 4, hidden must be 8.
    // Rank counts 0 and 1 both mean unsharded.
    const int64_t width = int64_t(d->head_dim) * d->heads * (ranks >= 2 ? ranks : 1);
    if (int64_t(d->hidden) != width) return false;
    if (d->channels <= 0 || d->text_width <= 0 || d->layer_count <= 0 || d->segment_count <= 0) return false;
    if (d->image_row_count <= 0 || d->text_row_count <= 0) return false;
    if (d->prefix < 0 || d->total <= d->prefix) return false;
    // Written as a negation so that NaN, which fails every ordered comparison, is refused here.
    if (!(d->eps > 0.0f) || !std::isfinite(d->eps)) return false;
    return uint32_t(d->cache_type) <= 4;
}

// Segments must tile the sequence from 0 without gaps, overlaps or empty pieces: after ends at 3
// and 5, the next start has to be 5. Whether they reach total is left to validate.
bool segments_usable(const VXGQi21Desc* d) {
    int64_t at = 0;
    for (int32_t i = 0; i < d->segment_count; ++i) {
        const VXGQi21Segment& s = d->segments[i];
        if (s.start != at || s.end <= s.start || s.end > d->total || s.source_offset < 0) return false;
        const int64_t limit = s.kind == 0 ? d->text_row_count : d->image_row_count;
        if (int64_t(s.source_offset) + (int64_t(s.end) - s.start) > limit) return false;
        at = s.end;
    }
    return true;
}

}  // namespace

// A multiplier counts as use even at rank 0, while a negative rank without a multiplier counts as
// unused.
bool lora_in_use(const VXGQi21Lora& a) { return a.rank > 0 || a.multiplier != nullptr; }

void check_lora_fits(const VXGQi21Lora& a, const VXGQi21Weight& w, const char* name) {
    if (!lora_in_use(a)) return;
    bool ok = a.rank >= 0 && a.in == w.in && a.out == w.out && w.data != nullptr;
    // At rank 0 only the multiplier is left, so the type and the matrices are not looked at.
    if (ok && a.rank != 0)
        ok = (a.type == GGML_TYPE_F32 || a.type == GGML_TYPE_F16) && a.down != nullptr && a.up != nullptr;
    if (!ok) refuse(std::string("QwenImage21: LoRA update does not fit ") + name);
}

void validate(const VXGQi21Desc* d) {
    if (!descriptor_usable(d)) refuse("QwenImage21: invalid forward descriptor");
    if (!segments_usable(d)) refuse("QwenImage21: invalid sequence segment");
    const VXGQi21Segment& last = d->segments[d->segment_count - 1];
    if (last.end != d->total || last.start != d->prefix || last.kind == 0)
        refuse("QwenImage21: missing target image segment");
    const VXGQi21LoraSet* a = d->adapters;
    if (!a) return;
    if (a->size != int32_t(sizeof(VXGQi21LoraSet)) || a->layers != d->layer_count)
        refuse("QwenImage21: invalid LoRA adapter descriptor");
    // Pointers, names and a->global share one order. Index 7 is proj_out, which the head check
    // below relies on.
    const VXGQi21Weight* globals[8] = {&d->img_in,        &d->txt_in_in,  &d->txt_in_out, &d->time_linear_1,
                                       &d->time_linear_2, &d->modulation, &d->norm_out,   &d->proj_out};
    static const char* const kGlobalNames[8] = {"img_in",
                                                "txt_in.in_layer",
                                                "txt_in.out_layer",
                                                "timestep_embedder.linear_1",
                                                "timestep_embedder.linear_2",
                                                "modulation.1",
                                                "norm_out.linear",
                                                "proj_out"};
    for (int i = 0; i < 8; ++i) check_lora_fits(a->global[i], *globals[i], kGlobalNames[i]);
    if (a->head && ((a->head_type != GGML_TYPE_F32 && a->head_type != GGML_TYPE_F16) || lora_in_use(a->global[7])))
        refuse("QwenImage21: an output head replaces proj_out and cannot carry a LoRA");
    if (!a->layer_adapters) return;
    for (int32_t l = 0; l < d->layer_count; ++l) {
        const VXGQi21Layer& w = d->layers[l];
        // Seven adapters per layer, in the order checked below, so layer 2 starts at record 14.
        const VXGQi21Lora* la = a->layer_adapters + size_t(l) * 7;
        check_lora_fits(la[0], w.to_q, "attn.to_q");
        check_lora_fits(la[1], w.to_k, "attn.to_k");
        check_lora_fits(la[2], w.to_v, "attn.to_v");
        check_lora_fits(la[3], w.to_out, "attn.to_out.0");
        check_lora_fits(la[4], w.mlp_gate, "img_mlp gate");
        if (w.mlp_up.data)
            check_lora_fits(la[5], w.mlp_up, "img_mlp up");
        else if (lora_in_use(la[5]))
            refuse("QwenImage21: a fused gate_up weight takes its LoRA as one gate update");
        check_lora_fits(la[6], w.mlp_out, "img_mlp.out");
    }
}

}  // namespace vxg_qi21
