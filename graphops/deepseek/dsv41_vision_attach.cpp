// The V4.1 vision companion on a text model: attaching it (per-layer text and image
// routing biases on the layers' devices) and the forward whose masked positions take
// image embeddings instead of token embeddings.

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "deepseek/dsv41_vision_encoder.h"
#include "deepseek/dsv4_entry.h"
#include "deepseek/dsv4_forward.h"
#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_slot.h"
#include "deepseek/vision_attachment.h"
#include "ggml-backend.h"
#include "graphops/dsv4.h"

namespace {

using vxg_dsv4::dsv4_model;

[[noreturn]] void refuse(const char* text) { throw std::runtime_error(text); }

// Reads the layer's bias back from its backend as n_expert floats, converting other types through
// ggml's to_float. A layer without a bias is refused, so attaching needs one on every layer.
std::vector<float> text_bias(const dsv4_model& m, int l) {
    const ggml_tensor* t = m.layers[size_t(l)].exp_probs_b;
    if (!t || !t->buffer || ggml_nelements(t) != m.n_expert) refuse("Invalid V4.1 text routing bias");
    std::vector<float> out(static_cast<size_t>(m.n_expert));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
        return out;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    if (!traits || !traits->to_float) refuse("Unsupported V4.1 text routing bias type");
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    traits->to_float(raw.data(), out.data(), m.n_expert);
    return out;
}

// Builds the whole attachment in a local object and hands it to the model as the last step, so a
// refusal on the way leaves the model without a companion and attaching can be tried again.
int attach(dsv4_model& m, void* handle) {
    std::shared_ptr<vxg_dsv41_vision::encoder> enc = vxg_dsv41_vision::from_handle(handle);
    if (!m.is_v41 || m.vision) refuse("V4.1 vision requires a V4.1 model without an existing companion");
    const vxg_dsv41_vision::vision_params& p = enc->params();
    if (p.text_width != m.n_embd || p.text_layers != m.n_layer || p.router_bias_width != m.n_expert ||
        p.tokenizer_fingerprint != m.engram.tokenizer_hash || p.image_token_id < 0 || p.image_token_id >= m.n_vocab)
        refuse("V4.1 vision companion does not match the text model and tokenizer");

    auto a = std::make_unique<vxg_dsv4::dsv41_vision_attachment>();
    a->encoder = enc;
    a->router_bias.assign(size_t(m.n_layer), nullptr);
    std::vector<std::vector<float>> vision(size_t(m.n_layer));
    // First pass: only tensor headers are created, grouped by the device of their layer, so that
    // one buffer per device can then be allocated for all of them together.
    for (int l = 0; l < m.n_layer; ++l) {
        const size_t d = size_t(m.layers[size_t(l)].device);
        if (!a->contexts[d]) {
            // Sized as if all layers sat on this device. The context is no_alloc, so it needs room
            // for headers, not for data.
            ggml_init_params ip{size_t(m.n_layer + 4) * ggml_tensor_overhead() + 4096, nullptr, true};
            a->contexts[d] = ggml_init(ip);
            if (!a->contexts[d]) refuse("V4.1 vision bias context allocation failed");
        }
        // Two rows of n_expert values: row 0 is the text bias, row 1 the image bias.
        ggml_tensor* t = ggml_new_tensor_2d(a->contexts[d], GGML_TYPE_F32, m.n_expert, 2);
        ggml_format_name(t, "blk.%d.ffn_router_text_vision_bias", l);
        a->router_bias[size_t(l)] = t;
        vision[size_t(l)] = enc->router_bias(l);
        bool finite = vision[size_t(l)].size() == size_t(m.n_expert);
        for (float v : vision[size_t(l)]) finite = finite && std::isfinite(v);
        if (!finite) refuse("Invalid V4.1 visual routing bias");
    }
    for (size_t d = 0; d < a->contexts.size(); ++d) {
        // Devices that hold no layer got no context and need no buffer.
        if (!a->contexts[d]) continue;
        a->buffers[d] = m.backends[d] ? ggml_backend_alloc_ctx_tensors(a->contexts[d], m.backends[d]) : nullptr;
        if (!a->buffers[d]) refuse("V4.1 vision bias buffer allocation failed");
        ggml_backend_buffer_set_usage(a->buffers[d], GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    // Data can be written only now that the buffers exist. With 8 experts, rows holds 16 floats: 8
    // from the text model, then 8 from the companion.
    for (int l = 0; l < m.n_layer; ++l) {
        std::vector<float> rows = text_bias(m, l);
        rows.insert(rows.end(), vision[size_t(l)].begin(), vision[size_t(l)].end());
        ggml_backend_tensor_set(a->router_bias[size_t(l)], rows.data(), 0, rows.size() * sizeof(float));
    }
    m.vision.reset(a.release());
    return 0;
}

// Refusals of the vision forward's input, before anything changes.
void check_visual_input(const dsv4_model& m, const int32_t* tokens, const uint8_t* mask, const float* embd, int n,
                        int rows) {
    const int64_t n_past = m.active_slot->n_past;
    // Subtracting in 64 bits avoids the overflow that adding n to n_past could cause.
    if (n_past < 0 || int64_t(m.n_ctx) - n_past < n) refuse("V4.1 visual prompt exceeds the context limit");
    int masked = 0;
    for (int i = 0; i < n; ++i) {
        // Mask bytes must be exactly 0 or 1, because run_visual adds them up to count image rows.
        if (mask[i] > 1 || tokens[i] < 0 || tokens[i] >= m.n_vocab) refuse("Invalid V4.1 image mask or token ID");
        if (!mask[i]) continue;
        // This also refuses a masked position on a model without a companion, which the caller
        // lets through when the row count is 0.
        if (!m.vision || tokens[i] != m.vision->encoder->params().image_token_id)
            refuse("Visual positions must use the checkpoint's image token ID");
        ++masked;
    }
    // run_visual advances through embd by the number of masked positions, so a mismatch would read
    // the wrong rows or run past the end.
    if (masked != rows) refuse("V4.1 compact image row count differs from its position mask");
    for (int64_t i = 0; i < int64_t(rows) * m.n_embd; ++i)
        if (!std::isfinite(embd[i])) refuse("V4.1 image embeddings must be finite");
}

// The micro-batches of a forward with image rows: -3 when one fails; throws otherwise.
int run_visual(dsv4_model& m, const int32_t* tokens, const uint8_t* mask, const float* embd, int n, float* logits) {
    vxg_dsv4::dsv4_slot& s = *m.active_slot;
    const float* next_rows = embd;
    for (int64_t done = 0; done < n;) {
        const int64_t nt = std::min<int64_t>(m.ubatch, n - done);
        const bool final = done + nt == n;
        int h = 0;
        // h is the number of image rows in this micro-batch. With ubatch 8, 20 tokens and
        // positions 3, 4, 5, 9 and 10 masked, the batches of 8, 8 and 4 take 3, 2 and 0 rows.
        for (int64_t i = done; i < done + nt; ++i) h += mask[i];
        // Only the last micro-batch is given the logits buffer.
        if (!vxg_dsv4::dsv4_forward_ubatch(m, tokens + done, nt, s.n_past, final, final ? logits : nullptr, false,
                                           mask + done, next_rows, h)) {
            // Earlier micro-batches have already moved n_past, so the sequence is part way through
            // the prompt and the slot is marked unusable until reset.
            s.failed = true;
            return -3;
        }
        next_rows += int64_t(h) * m.n_embd;
        s.n_past += int32_t(nt);
        done += nt;
    }
    vxg_dsv4::dsv4_checkpoint_after_forward(m, n);
    return 0;
}

constexpr const char* kVisualFailed = "[dsv41] visual forward failed: %s\n";

}  // namespace

// Returns 0 on success, -1 for a null argument and -2 when attach refuses, with the reason on
// stderr.
extern "C" int VXGgml_Dsv41AttachVision(void* model, void* vision_handle) {
    dsv4_model* m = static_cast<dsv4_model*>(model);
    if (!m || !vision_handle) return -1;
    return vxg_dsv4::dsv4_entry(
        -2, [&] { return attach(*m, vision_handle); }, "[dsv41] vision attachment failed: %s\n",
        "[dsv41] vision attachment failed: unknown exception\n");
}

// Returns -1 for unusable arguments, -2 for a refusal or an exception, -3 when a micro-batch fails
// and -4 when the slot had already failed. Refusals found before the forward starts leave the slot
// as it was; a failure after that marks it failed.
extern "C" int VXGgml_Dsv41ForwardVision(void* model, const int32_t* tokens, const uint8_t* image_mask,
                                         const float* image_embd, int n_tokens, int n_image_rows, float* logits) {
    dsv4_model* m = static_cast<dsv4_model*>(model);
    if (!m || !tokens || !image_mask || !logits || n_tokens <= 0 || n_image_rows < 0 || n_image_rows > n_tokens ||
        (!image_embd && n_image_rows > 0) || !m->active_slot || m->ubatch < 1)
        return -1;
    if (!m->is_v41) {
        std::fprintf(stderr, kVisualFailed, "Visual inference requires an attached V4.1 vision companion");
        return -2;
    }
    if (m->active_slot->failed) {
        std::fprintf(stderr,
                     "[dsv41] sequence execution previously failed; reset or destroy the slot before reuse\n");
        return -4;
    }
    if (n_image_rows > 0 && !m->vision) {
        std::fprintf(stderr, kVisualFailed, "Visual inference requires an attached V4.1 vision companion");
        return -2;
    }
    // The check has its own guarded call, so that a refusal returns here without reaching the line
    // that marks the slot failed.
    const int checked = vxg_dsv4::dsv4_entry(
        -2,
        [&] {
            check_visual_input(*m, tokens, image_mask, image_embd, n_tokens, n_image_rows);
            return 0;
        },
        kVisualFailed, "[dsv41] visual forward failed: unknown exception\n");
    if (checked != 0) return checked;
    // Text-only input takes the plain forward, which also makes this call usable on a V4.1 model
    // without a companion.
    if (n_image_rows == 0) return VXGgml_Dsv4Forward(model, tokens, n_tokens, logits);

    vxg_dsv4::dsv4_begin_request(*m, int64_t(m->active_slot->n_past) + n_tokens);
    const int rc = vxg_dsv4::dsv4_entry(
        -2, [&] { return run_visual(*m, tokens, image_mask, image_embd, n_tokens, logits); }, kVisualFailed,
        "[dsv41] visual forward failed: unknown exception\n");
    // Covers exceptions as well, which leave run_visual without setting the flag themselves.
    if (rc != 0) m->active_slot->failed = true;
    return rc;
}
