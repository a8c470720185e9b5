/*
 * Loads a kit and pushes token batches through its compute graph directly, standing in for the
 * forward entry. A run acquires a graph for the active slot, fills its inputs from the slot's
 * n_past, computes it either through the scheduler or segment by segment over the ranks, copies
 * the logits out and advances n_past. That position is the state shared between runs, so batches
 * must be given in sequence order. The remaining functions supply benchmark models and a fixed
 * series of steps built on the same run.
 */
#include "testing/glm_graph_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ggml-backend.h"
#include "ggml-impl.h"
#include "glm/glm_pool_inputs.h"
#include "glm/glm_slot.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/glm_read_back.h"

namespace vxg_test {
namespace {

// A graph has just the inputs its layers use, and one that no node reads may be left without a
// buffer. ggml_backend_tensor_set needs a buffer, so both cases are skipped.
void set_if(ggml_tensor* t, const void* data, size_t bytes) {
    if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, data, 0, bytes);
}

}  // namespace

GlmLoadedKit::~GlmLoadedKit() { VXGgml_GlmFree(handle); }

std::unique_ptr<GlmLoadedKit> glm_load_kit(const GlmKitSpec& spec, const std::string& path, int tp, int n_ctx) {
    auto m = std::make_unique<GlmLoadedKit>(spec);
    // A failed write returns the object with a null handle and an empty log, so callers must test
    // the handle before using model().
    if (!m->kit.write(path)) return m;
    m->log = capture_output(stderr, [&] {
        m->handle = VXGgml_GlmLoadModel(path.c_str(), 0, n_ctx, 0, 1, 0, glm_test_backend_name(), tp, 1, 0);
    });
    return m;
}

void glm_fill_inputs(const vxg_glm::glm_model& m, vxg_glm::graph_build_result& g, const std::vector<int32_t>& tokens,
                     int64_t n_past) {
    const int64_t n = int64_t(tokens.size()), N = g.n_kv;
    std::vector<int32_t> pos(static_cast<size_t>(n)), out_ids;
    std::vector<int64_t> rows(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        pos[size_t(i)] = int32_t(n_past + i);
        rows[size_t(i)] = n_past + i;
    }
    // A single output row means the last token of the batch. Otherwise the first n_outputs rows
    // are read in order, which covers the whole batch when n_outputs equals n.
    if (g.n_outputs == 1) {
        out_ids.push_back(int32_t(n - 1));
    } else {
        for (int64_t i = 0; i < g.n_outputs; ++i) out_ids.push_back(int32_t(i));
    }
    std::vector<float> mask32(static_cast<size_t>(N * n));
    std::vector<ggml_fp16_t> mask16(static_cast<size_t>(N * n));
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t k = 0; k < N; ++k) {
            // Causal mask: row i sees cached cells 0 to n_past + i, its own included. With n_past
            // 3, row 0 sees cells 0 to 3 and has minus infinity from cell 4 on.
            const float v = k <= n_past + i ? 0.0f : -INFINITY;
            mask32[size_t(i * N + k)] = v;
            mask16[size_t(i * N + k)] = ggml_fp32_to_fp16(v);
        }
    }
    vxg_glm::pool_inputs pool;
    vxg_glm::fill_pool_inputs(pool, m.hparams.indexer_kpool, N, n_past, n);
    // Rank graphs have input tensors of their own, so each one needs the same values as the main
    // graph.
    std::vector<vxg_glm::graph_build_result*> feed{&g};
    for (auto& r : g.rank_graphs) feed.push_back(r.get());
    for (vxg_glm::graph_build_result* f : feed) {
        // The bound is inclusive because there are n_gpu + 1 input places; a model without GPUs
        // still fills place 0.
        for (int d = 0; d <= m.n_gpu; ++d) {
            set_if(f->inp_tokens[d], tokens.data(), tokens.size() * sizeof(int32_t));
            set_if(f->inp_pos[d], pos.data(), pos.size() * sizeof(int32_t));
            set_if(f->kv_idxs[d], rows.data(), rows.size() * sizeof(int64_t));
            // The tensor's own type picks the copy, since the byte count and encoding must match
            // it. Both arrays hold the same mask.
            if (f->kq_mask[d] != nullptr && f->kq_mask[d]->type == GGML_TYPE_F16) {
                set_if(f->kq_mask[d], mask16.data(), mask16.size() * sizeof(ggml_fp16_t));
            } else {
                set_if(f->kq_mask[d], mask32.data(), mask32.size() * sizeof(float));
            }
            set_if(f->lid_mask[d], mask16.data(), mask16.size() * sizeof(ggml_fp16_t));
            set_if(f->pool_cells[d], pool.cells.data(), pool.cells.size() * sizeof(int32_t));
            if (f->pool_bias[d] != nullptr && f->pool_bias[d]->type == GGML_TYPE_F16) {
                set_if(f->pool_bias[d], pool.bias16.data(), pool.bias16.size() * sizeof(ggml_fp16_t));
            } else {
                set_if(f->pool_bias[d], pool.bias32.data(), pool.bias32.size() * sizeof(float));
            }
            set_if(f->trail_cells[d], pool.trail_cells.data(), pool.trail_cells.size() * sizeof(int32_t));
            set_if(f->trail_vals[d], pool.trail_vals.data(), pool.trail_vals.size() * sizeof(float));
        }
        // The output row list exists once per graph, not once per place, so it is set outside the
        // loop over d.
        set_if(f->out_ids, out_ids.data(), out_ids.size() * sizeof(int32_t));
    }
}

// All ranks finish segment s before any starts s + 1, because the next segment reads the summed
// boundary instead of a rank's own partial. The ranks run one after another here, so no further
// synchronisation is needed.
bool glm_compute_segmented(const vxg_glm::glm_model& m, vxg_glm::graph_build_result& g) {
    std::vector<vxg_glm::graph_build_result*> ranks{&g};
    for (auto& r : g.rank_graphs) ranks.push_back(r.get());
    const size_t segments = g.plan.ends.size();
    std::vector<float> sum, part;
    for (size_t s = 0; s < segments; ++s) {
        for (size_t k = 0; k < ranks.size(); ++k) {
            vxg_glm::graph_build_result& r = *ranks[k];
            // Segments are paired by index across ranks, so a different number of them would add
            // unrelated tensors.
            if (r.plan.ends.size() != segments) return false;
            // The ends are exclusive node indices: with ends 10 and 25, segment 0 runs nodes 0 to
            // 9 and segment 1 runs 10 to 24.
            const int start = s == 0 ? 0 : r.plan.ends[s - 1];
            ggml_cgraph view = ggml_graph_view(r.graph, start, r.plan.ends[s]);
            ggml_backend_t b = m.backends[vxg_glm::rank_place(int(k), m.n_gpu)];
            if (ggml_backend_graph_compute(b, &view) != GGML_STATUS_SUCCESS) return false;
        }
        // A segment without a boundary tensor has nothing to exchange, so the ranks go straight on
        // to the next one.
        if (s >= g.plan.boundary.size() || g.plan.boundary[s] == nullptr) continue;
        const size_t n = size_t(ggml_nelements(g.plan.boundary[s]));
        sum.assign(n, 0.0f);
        part.resize(n);
        for (vxg_glm::graph_build_result* r : ranks) {
            // The element count comes from the first rank's boundary and the data is read as
            // float, so every rank's boundary must be F32 and of that size.
            ggml_backend_tensor_get(r->plan.boundary[s], part.data(), 0, n * sizeof(float));
            // Float addition depends on order, so adding in a fixed rank order keeps the result
            // repeatable.
            for (size_t i = 0; i < n; ++i) sum[i] += part[i];
        }
        for (vxg_glm::graph_build_result* r : ranks) ggml_backend_tensor_set(r->plan.boundary[s], sum.data(), 0, n * sizeof(float));
    }
    return true;
}

GlmGraphRun glm_run_graph(vxg_glm::glm_model& m, const std::vector<int32_t>& tokens, bool want_logits,
                          const std::vector<float>& embd_rows, const std::vector<int64_t>& embd_idx) {
    GlmGraphRun run;
    vxg_glm::glm_slot& slot = *m.active_slot;
    const int64_t n_past = slot.n_past;
    run.graph = vxg_glm::acquire_graph(m, slot, int64_t(tokens.size()), n_past, 1, want_logits, &run.reused, false, 0,
                                       int64_t(embd_idx.size()));
    // Leaving here keeps n_past unchanged, as no graph ran for these tokens.
    if (run.graph == nullptr) return run;
    glm_fill_inputs(m, *run.graph, tokens, n_past);
    // The replacement count was passed to acquire_graph, so embd_rows must hold n_embd floats for
    // each entry of embd_idx.
    set_if(run.graph->embd_rows, embd_rows.data(), embd_rows.size() * sizeof(float));
    set_if(run.graph->embd_idx, embd_idx.data(), embd_idx.size() * sizeof(int64_t));
    run.computed = run.graph->rank_local ? glm_compute_segmented(m, *run.graph)
                                         : ggml_backend_sched_graph_compute(run.graph->sched, run.graph->graph) ==
                                               GGML_STATUS_SUCCESS;
    // logits stays empty when the computation failed or the graph has no logits tensor.
    if (run.computed && run.graph->logits != nullptr) {
        run.logits.resize(size_t(ggml_nelements(run.graph->logits)));
        ggml_backend_tensor_get(run.graph->logits, run.logits.data(), 0, run.logits.size() * sizeof(float));
    }
    slot.n_past += int64_t(tokens.size());
    return run;
}

GlmKitSpec glm_dsa_bench_spec() {
    GlmKitSpec s = glm_bench_widths(glm_dsa_graph_spec());
    // glm_bench_widths leaves the expert width alone, so it is set here.
    s.n_ff_exp = 512;
    return s;
}

void* glm_bench_load(const GlmKit& kit, const std::string& path, int threads) {
    setenv("VX_CPU_MOE_THREADS", std::to_string(threads).c_str(), 0);
    if (!kit.write(path)) {
        std::printf("cannot write the model\n");
        return nullptr;
    }
    void* h = nullptr;
    capture_output(stderr, [&] { h = VXGgml_GlmLoadModel(path.c_str(), 0, 512, 0, threads, 0, "CPU", 0, 1, 0); });
    if (h == nullptr) std::printf("load failed\n");
    return h;
}

const std::vector<std::vector<int32_t>>& glm_dsa_steps() {
    // The running totals are 3, 4, 5, 8 and 9 tokens. With the graph spec's top_k of 4, the second
    // step just reaches the limit and the third is the first to exceed it.
    static const std::vector<std::vector<int32_t>> steps = {{3, 17, 8}, {41}, {5}, {22, 9, 30}, {12}};
    return steps;
}

std::vector<std::vector<float>> glm_run_steps(vxg_glm::glm_model& m) {
    std::vector<std::vector<float>> out;
    for (const auto& toks : glm_dsa_steps()) {
        const GlmGraphRun r = glm_run_graph(m, toks);
        // Logits of earlier steps are dropped too, so a caller never compares a partial run.
        if (!r.computed) return {};
        out.push_back(r.logits);
    }
    return out;
}

}  // namespace vxg_test
