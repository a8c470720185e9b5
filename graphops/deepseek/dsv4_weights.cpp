/*
 * Turns entries of the tensor directory into ggml tensor descriptions inside the model's
 * per-backend weight contexts, then refuses a model whose layers lack tensors or carry shapes
 * their graphs cannot use. The global weights and the layers go through one creation helper, which
 * reports a missing name and returns null, so completeness is judged afterwards from the null
 * fields. A layer's device, its host-expert flag, the compression ratios and the contexts must be
 * set before creation, because they decide which tensors are made and where. Routed experts may
 * bypass ggml and be registered with the tensor-parallel executor as file locations. The
 * token-table check reads ids back from backend buffers, so it belongs after the upload.
 */
#include "deepseek/dsv4_weights.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek/tp_executor.h"
#include "ggml-backend.h"
#include "runtime/core/last_error.h"

namespace vxg_dsv4 {

// The name is looked up before the backend index is examined, so an absent tensor gives null and
// one line on standard error, while an unusable index or a full context throws. Callers can
// therefore go on creating after a null and have each missing name listed before they refuse. The
// name is formatted into 256 bytes and a longer one would be cut, then looked up in its cut form.
ggml_tensor* dsv4_create_weight(dsv4_model& m, const tensor_directory& dir, int backend_index, const char* format,
                                ...) {
    char name[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(name, sizeof(name), format, ap);
    va_end(ap);
    const auto it = dir.find(name);
    if (it == dir.end()) {
        std::fprintf(stderr, "[dsv4] missing tensor: %s\n", name);
        return nullptr;
    }
    // An index equal to the device count is legitimate: it is the auxiliary slot for host-resident
    // weights, so the bound is the array size and not the number of devices.
    if (backend_index < 0 || backend_index >= kMaxBackendIndices || !m.weight_ctx[size_t(backend_index)])
        throw std::runtime_error("weight context missing for backend index " + std::to_string(backend_index));
    ggml_context* ctx = m.weight_ctx[size_t(backend_index)];
    // ggml aborts on a full context; a file with more tensors than the context holds is refused.
    if (ggml_used_mem(ctx) + ggml_tensor_overhead() > ggml_get_mem_size(ctx))
        throw std::runtime_error("too many weight tensors for one device");
    const tensor_source& s = it->second;
    // Type and all four extents come from the directory entry, so the description mirrors the
    // file; whether they suit the graph is decided later by the shape checks.
    ggml_tensor* t = ggml_new_tensor_4d(ctx, ggml_type(s.type), s.ne[0], s.ne[1], s.ne[2], s.ne[3]);
    ggml_set_name(t, name);
    return t;
}

// Lets a caller test for an optional tensor without the missing-tensor line that an attempted
// creation would print. The name is built to the same pattern create_layer formats.
bool dsv4_has_layer_tensor(const tensor_directory& dir, int layer, const char* suffix) {
    return dir.count("blk." + std::to_string(layer) + "." + suffix) != 0;
}

// When neither name is present the fallback is the one reported as missing. The chosen name is
// passed as an argument to "%s", so a percent sign in it is not taken as a conversion.
ggml_tensor* dsv4_create_drafter_weight(dsv4_model& m, const tensor_directory& dir, int backend_index,
                                        const char* primary, const char* fallback) {
    return dsv4_create_weight(m, dir, backend_index, "%s", dir.count(primary) ? primary : fallback);
}

// With dims {E, Q} a tensor of extents {E, Q, 1, 1} passes and {E, Q, 2, 1} fails. A null tensor
// fails too, which lets callers check presence and shape in one step. More than four dims is
// rejected first, since ne has four entries.
bool dsv4_shape_is(const ggml_tensor* t, std::initializer_list<int64_t> dims) {
    if (!t || dims.size() > 4) return false;
    int i = 0;
    for (int64_t d : dims)
        if (t->ne[i++] != d) return false;
    for (; i < 4; ++i)
        if (t->ne[i] != 1) return false;
    return true;
}

// The embedding goes to the first device and the output tensors to the last. Every creation is
// attempted before the result is combined, so one run lists all missing globals. Only presence is
// tested here, not shape.
bool dsv4_create_global_weights(dsv4_model& m, const tensor_directory& dir) {
    const int last = m.n_dev - 1;
    m.token_embd = dsv4_create_weight(m, dir, 0, "token_embd.weight");
    m.output_norm = dsv4_create_weight(m, dir, last, "output_norm.weight");
    m.output = dsv4_create_weight(m, dir, last, "output.weight");
    bool ok = m.token_embd && m.output_norm && m.output;
    if (!m.is_v41) {
        m.output_hc_fn = dsv4_create_weight(m, dir, last, "output_hc_fn.weight");
        m.output_hc_base = dsv4_create_weight(m, dir, last, "output_hc_base.weight");
        m.output_hc_scale = dsv4_create_weight(m, dir, last, "output_hc_scale.weight");
        ok = ok && m.output_hc_fn && m.output_hc_base && m.output_hc_scale;
    }
    return ok;
}

namespace {

// Describes a routed expert tensor by shard path, offset, type and extents, creating no ggml
// tensor. An absent name or a shard index outside the list throws, unlike dsv4_create_weight,
// which returns null.
vxg_dsv41_tp::source executor_source(const tensor_directory& dir, const shard_files& shards, int L,
                                     const char* suffix) {
    const auto it = dir.find("blk." + std::to_string(L) + "." + suffix);
    if (it == dir.end() || it->second.shard < 0 || size_t(it->second.shard) >= shards.size())
        throw std::out_of_range("map::at:  key not found");
    vxg_dsv41_tp::source s;
    s.path = shards[size_t(it->second.shard)];
    s.offset = it->second.offset;
    s.type = it->second.type;
    for (int d = 0; d < 4; ++d) s.ne[d] = it->second.ne[d];
    return s;
}

// Fills one layer's fields without judging them: a failed creation leaves null for layer_complete
// to find. V4.1 picks its optional tensors by their presence in the directory, V4 by the layer's
// compression ratio.
void create_layer(dsv4_model& m, const tensor_directory& dir, const shard_files& shards, int L) {
    dsv4_layer& ly = m.layers[size_t(L)];
    const int D = ly.device;
    const int r = m.compress_ratios[size_t(L)];
    // An index of -1 means the layer's own device; only the Engram table and the routed experts
    // pass another one.
    auto w = [&](const char* suffix, int index = -1) {
        return dsv4_create_weight(m, dir, index < 0 ? D : index, "blk.%d.%s", L, suffix);
    };
    ly.attn_norm = w("attn_norm.weight");
    ly.attn_sinks = w("attn_sinks.weight");
    ly.attn_q_a = w("attn_q_a.weight");
    ly.attn_q_a_norm = w("attn_q_a_norm.weight");
    ly.attn_q_b = w("attn_q_b.weight");
    ly.attn_kv = w("attn_kv.weight");
    ly.attn_kv_a_norm = w("attn_kv_a_norm.weight");
    ly.attn_output_a = w("attn_output_a.weight");
    ly.attn_output_b = w("attn_output_b.weight");
    ly.hc_attn_fn = w("hc_attn_fn.weight");
    ly.hc_attn_base = w("hc_attn_base.weight");
    ly.hc_attn_scale = w("hc_attn_scale.weight");
    ly.hc_ffn_fn = w("hc_ffn_fn.weight");
    ly.hc_ffn_base = w("hc_ffn_base.weight");
    ly.hc_ffn_scale = w("hc_ffn_scale.weight");
    if (m.is_v41) {
        if (dsv4_has_layer_tensor(dir, L, "attn_compressor_kv.weight")) {
            ly.attn_compressor_kv = w("attn_compressor_kv.weight");
            // A source with ratio 1 has no gate, so asking for one would print a false
            // missing-tensor line.
            if (r > 1) ly.attn_compressor_gate = w("attn_compressor_gate.weight");
            ly.attn_compressor_norm = w("attn_compressor_norm.weight");
            ly.indexer_k = w("indexer.attn_k.weight");
            ly.indexer_k_norm = w("indexer.k_norm.weight");
        }
        if (dsv4_has_layer_tensor(dir, L, "indexer.attn_q_b.weight")) {
            ly.indexer_proj = w("indexer.proj.weight");
            ly.indexer_attn_q_b = w("indexer.attn_q_b.weight");
        }
        if (dsv4_has_layer_tensor(dir, L, "engram_embd.weight")) {
            // Just the table can move to the auxiliary index; its projections stay on the layer's
            // device.
            ly.engram_embd = w("engram_embd.weight", m.engram_on_device ? D : m.n_dev);
            ly.engram_k = w("engram_k.weight");
            ly.engram_q = w("engram_q.weight");
            ly.engram_wkv = w("engram_wkv.weight");
        }
    } else {
        // Ratio 0 takes neither group, ratio 128 the compressor alone, and ratio 4 both the
        // compressor and the indexer with its own compressor.
        if (r != 0) {
            ly.attn_compressor_kv = w("attn_compressor_kv.weight");
            ly.attn_compressor_gate = w("attn_compressor_gate.weight");
            ly.attn_compressor_ape = w("attn_compressor_ape.weight");
            ly.attn_compressor_norm = w("attn_compressor_norm.weight");
        }
        if (r == 4) {
            ly.indexer_proj = w("indexer.proj.weight");
            ly.indexer_attn_q_b = w("indexer.attn_q_b.weight");
            ly.indexer_compressor_kv = w("indexer_compressor_kv.weight");
            ly.indexer_compressor_gate = w("indexer_compressor_gate.weight");
            ly.indexer_compressor_ape = w("indexer_compressor_ape.weight");
            ly.indexer_compressor_norm = w("indexer_compressor_norm.weight");
        }
    }
    ly.ffn_gate_inp = w("ffn_gate_inp.weight");
    // Hashed layers route by a token-to-expert table and the others use a router bias, so exactly
    // one of the two is requested for a layer.
    if (L < m.n_hash_layer)
        ly.ffn_gate_tid2eid = w("ffn_gate_tid2eid.weight");
    else
        ly.exp_probs_b = w("exp_probs_b.bias");
    ly.ffn_norm = w("ffn_norm.weight");
    // Host experts win over the executor: such a layer gets ordinary tensors on the auxiliary
    // index even when an executor exists. Otherwise an executor takes the experts, and the three
    // fields stay unset for layer_complete to allow.
    if (!m.tp || ly.host_experts) {
        const int experts = ly.host_experts ? m.n_dev : D;
        ly.ffn_gate_exps = w("ffn_gate_exps.weight", experts);
        ly.ffn_down_exps = w("ffn_down_exps.weight", experts);
        ly.ffn_up_exps = w("ffn_up_exps.weight", experts);
    } else {
        const float clamp = m.swiglu_clamp_exp.empty() ? 0.0f : m.swiglu_clamp_exp[size_t(L)];
        // The executor takes gate, up, down, whereas the fields above are created gate, down, up;
        // up and down have transposed shapes, so the order matters.
        m.tp->add_layer(L, executor_source(dir, shards, L, "ffn_gate_exps.weight"),
                        executor_source(dir, shards, L, "ffn_up_exps.weight"),
                        executor_source(dir, shards, L, "ffn_down_exps.weight"), clamp);
    }
    ly.ffn_gate_shexp = w("ffn_gate_shexp.weight");
    ly.ffn_down_shexp = w("ffn_down_shexp.weight");
    ly.ffn_up_shexp = w("ffn_up_shexp.weight");
}

// Every tensor the layer's graph reads whatever the input: the attention and feed-forward
// tensors, the router's bias or token table, the hyper-connections, the shared expert and
// the compressor and indexer tensors its ratio selects.
bool layer_complete(const dsv4_model& m, const dsv4_layer& ly, int L, bool executor_layer) {
    const ggml_tensor* always[] = {ly.attn_norm,     ly.attn_sinks,     ly.attn_q_a,       ly.attn_q_a_norm,
                                   ly.attn_q_b,      ly.attn_kv,        ly.attn_kv_a_norm, ly.attn_output_a,
                                   ly.attn_output_b, ly.hc_attn_fn,     ly.hc_attn_base,   ly.hc_attn_scale,
                                   ly.hc_ffn_fn,     ly.hc_ffn_base,    ly.hc_ffn_scale,   ly.ffn_gate_inp,
                                   ly.ffn_norm,      ly.ffn_gate_shexp, ly.ffn_down_shexp, ly.ffn_up_shexp};
    for (const ggml_tensor* t : always)
        if (!t) return false;
    // Executor layers keep their routed experts outside the layer record, so null fields are
    // expected there.
    if (!executor_layer && !(ly.ffn_gate_exps && ly.ffn_down_exps && ly.ffn_up_exps)) return false;
    if (!(L < m.n_hash_layer ? ly.ffn_gate_tid2eid : ly.exp_probs_b)) return false;
    const int r = m.compress_ratios[size_t(L)];
    // create_layer requests the indexer pair together when the query tensor is in the directory,
    // so a query tensor without its projection means the projection was missing.
    if (m.is_v41) return !ly.indexer_attn_q_b || ly.indexer_proj;  // the rest is the topology check's
    if (r != 0 && !(ly.attn_compressor_kv && ly.attn_compressor_gate && ly.attn_compressor_ape &&
                    ly.attn_compressor_norm))
        return false;
    if (r == 4 && !(ly.indexer_proj && ly.indexer_attn_q_b && ly.indexer_compressor_kv &&
                    ly.indexer_compressor_gate && ly.indexer_compressor_ape && ly.indexer_compressor_norm))
        return false;
    return true;
}

}  // namespace

// Extents are in ggml order, input size first, so a weight from E to Q is {E, Q}. Absent tensors
// fail as well, hence the two flags: a hashed layer has no router bias and an executor layer has
// no routed expert tensors to measure.
bool dsv4_stage_shapes_ok(const dsv4_model& m, const dsv4_layer& ly, int64_t n_expert, bool check_routed,
                          bool check_router_bias) {
    const int64_t E = m.n_embd, H = m.n_head, K = m.head_dim, Q = m.q_lora_rank, G = m.n_out_group,
                  O = m.o_lora_rank, C = m.n_hc, F = m.n_ff_exp, S = m.n_expert_shared, X = n_expert;
    // Input width of one output group: 4 heads of 8 in 2 groups give 16. Zero groups yield 0
    // instead of a division by zero.
    const int64_t group_in = G == 0 ? 0 : H * K / G;
    // With C = 4 this is 4 * 6 = 24, the output width of both hyper-connection matrices and the
    // length of their bases.
    const int64_t hc = C * (C + 2);
    const bool ok =
        dsv4_shape_is(ly.attn_norm, {E}) && dsv4_shape_is(ly.ffn_norm, {E}) && dsv4_shape_is(ly.attn_q_a_norm, {Q}) &&
        dsv4_shape_is(ly.attn_kv_a_norm, {K}) && dsv4_shape_is(ly.attn_sinks, {H}) &&
        dsv4_shape_is(ly.attn_q_a, {E, Q}) && dsv4_shape_is(ly.attn_q_b, {Q, H * K}) &&
        dsv4_shape_is(ly.attn_kv, {E, K}) &&
        (dsv4_shape_is(ly.attn_output_a, {group_in, G * O}) || dsv4_shape_is(ly.attn_output_a, {group_in, O, G})) &&
        dsv4_shape_is(ly.attn_output_b, {G * O, E}) && dsv4_shape_is(ly.hc_attn_fn, {E * C, hc}) &&
        dsv4_shape_is(ly.hc_ffn_fn, {E * C, hc}) && dsv4_shape_is(ly.hc_attn_base, {hc}) &&
        dsv4_shape_is(ly.hc_ffn_base, {hc}) && dsv4_shape_is(ly.hc_attn_scale, {3}) &&
        dsv4_shape_is(ly.hc_ffn_scale, {3}) && dsv4_shape_is(ly.ffn_gate_inp, {E, X}) &&
        (!check_router_bias || dsv4_shape_is(ly.exp_probs_b, {X})) &&
        (!check_routed || (dsv4_shape_is(ly.ffn_gate_exps, {E, F, X}) && dsv4_shape_is(ly.ffn_up_exps, {E, F, X}) &&
                           dsv4_shape_is(ly.ffn_down_exps, {F, E, X}))) &&
        dsv4_shape_is(ly.ffn_gate_shexp, {E, F * S}) && dsv4_shape_is(ly.ffn_up_shexp, {E, F * S}) &&
        dsv4_shape_is(ly.ffn_down_shexp, {F * S, E});
    return ok;
}

// The layer list is grown but not shrunk, because entries past n_layer may already be reserved for
// drafter stages. Work stops at the first refused layer, so later layers are left uncreated.
bool dsv4_create_layer_weights(dsv4_model& m, const tensor_directory& dir, const shard_files& shards) {
    if (m.layers.size() < size_t(m.n_layer)) m.layers.resize(size_t(m.n_layer));
    for (int L = 0; L < m.n_layer; ++L) {
        create_layer(m, dir, shards, L);
        const dsv4_layer& ly = m.layers[size_t(L)];
        // Asking the executor whether it holds the layer matters: if it does not, the routed
        // tensors are required, and their null fields refuse the layer.
        const bool executor_layer = m.tp && !ly.host_experts && m.tp->has_layer(L);
        const bool hashed = L < m.n_hash_layer;
        if (!layer_complete(m, ly, L, executor_layer) ||
            !dsv4_stage_shapes_ok(m, ly, m.n_expert, !executor_layer, !hashed)) {
            vxg::report_load_refusal("[dsv4] layer %d incomplete\n", L);
            return false;
        }
        // The pointer is known to be set, since layer_complete demands the table of a hashed
        // layer. Each vocabulary entry has a row of n_expert_used ids.
        if (hashed && (ly.ffn_gate_tid2eid->type != GGML_TYPE_I32 ||
                       !dsv4_shape_is(ly.ffn_gate_tid2eid, {m.n_expert_used, m.n_vocab}))) {
            vxg::report_load_refusal("[dsv4] layer %d token-to-expert table is invalid\n", L);
            return false;
        }
    }
    return true;
}

// Run after upload, when the tables hold their ids. With 8 experts, ids 0 to 7 pass while 8 or -1
// refuse the load.
bool dsv4_check_token_tables(const dsv4_model& m) {
    for (int L = 0; L < m.n_layer && L < int(m.layers.size()); ++L) {
        const ggml_tensor* t = m.layers[size_t(L)].ffn_gate_tid2eid;
        // Layers without a table are skipped, and so are tables not yet given a buffer, from which
        // nothing could be read.
        if (!t || !t->buffer) continue;
        std::vector<int32_t> ids(size_t(ggml_nelements(t)));
        // Copies the table to host memory whichever backend holds it. Sizing by int32_t relies on
        // the I32 type check made at creation.
        ggml_backend_tensor_get(t, ids.data(), 0, ids.size() * sizeof(int32_t));
        for (int32_t id : ids) {
            if (id < 0 || id >= m.n_expert) {
                vxg::report_load_refusal("[dsv4] layer %d token-to-expert table is invalid\n", L);
                return false;
            }
        }
    }
    return true;
}

}  // namespace vxg_dsv4
