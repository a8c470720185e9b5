// One micro-batch through the cached model graph.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "deepseek/dsv4_engram_stage.h"
#include "deepseek/dsv4_forward_perf.h"
#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_model_graph_inputs.h"
#include "deepseek/dsv4_slot.h"
#include "deepseek/tp_executor.h"
#include "ggml-backend.h"

namespace vxg_dsv4 {

// The builder lives only for this call; whatever must last has to be in r, ctx or graph.
void dsv4_build_model_graph(dsv4_model& m, ggml_context* ctx, ggml_cgraph* graph, graph_build_result& r, int64_t nt,
                            int64_t p0) {
    graph_builder b(m, ctx, graph, r, nt, p0);
    b.build();
}

namespace {

// An input that the built graph does not use may have been given no memory, and ggml cannot write
// to a tensor without a buffer.
bool has_buffer(const ggml_tensor* t) { return t && t->buffer; }

void fail_slot(dsv4_model& m) {
    // The flag is sticky here: dsv4_forward_ubatch refuses a failed slot on entry.
    if (m.active_slot) m.active_slot->failed = true;
}

}  // namespace

bool dsv4_forward_ubatch(dsv4_model& m, const int32_t* tokens, int64_t nt, int64_t p0, bool final, float* logits,
                         bool all_logits, const uint8_t* image_mask, const float* image_embd, int n_image_rows) {
    if (!m.active_slot || m.active_slot->failed) return false;
    // Only a non-final batch may return before its work is done, since the caller needs no logits
    // from it.
    const bool async = !final && !m.is_v41 && m.n_dev >= 2;
    const int perf = dsv4_perf_level();
    using clock = std::chrono::steady_clock;
    auto ms = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    ubatch_timing timing;
    const clock::time_point t0 = clock::now();
    bool reused = false;
    graph_build_result* r = dsv4_acquire_graph(m, nt, p0, async, &reused, all_logits, n_image_rows);
    if (!r) return false;
    const clock::time_point t1 = clock::now(), t2 = clock::now();
    timing.build_ms = ms(t0, t1);
    timing.alloc_ms = ms(t1, t2);
    // An earlier asynchronous run of this same graph may still be reading its inputs, so its
    // events are awaited before anything is overwritten.
    if (reused)
        for (ggml_backend_event_t e : r->events)
            if (e) ggml_backend_event_synchronize(e);

    std::vector<int32_t> image_types;
    std::vector<int64_t> image_rows;
    if (n_image_rows != 0 && image_mask) {
        image_types.resize(size_t(nt));
        for (int64_t j = 0; j < nt; ++j) {
            // Any nonzero mask byte becomes exactly 1, because the graph computes the text weight
            // as 1 - type.
            image_types[size_t(j)] = image_mask[j] ? 1 : 0;
            // Rows are collected in ascending order, which must match the order of image_embd: a
            // mask of 0, 1, 1, 0 gives rows 1 and 2.
            if (image_mask[j]) image_rows.push_back(j);
        }
    }
    dsv4_write_ubatch_inputs(m, *r, tokens, image_types.empty() ? nullptr : image_types.data(), nt, p0);
    if (has_buffer(r->output_rows)) {
        // The row count must match the tensor made by build(): nt entries with all_logits,
        // otherwise one entry, the last token.
        std::vector<int32_t> rows;
        if (all_logits)
            for (int64_t j = 0; j < nt; ++j) rows.push_back(int32_t(j));
        else
            rows.push_back(int32_t(nt - 1));
        ggml_backend_tensor_set(r->output_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    }
    if (has_buffer(r->image_rows) && !image_rows.empty())
        ggml_backend_tensor_set(r->image_rows, image_rows.data(), 0,
                                std::min(ggml_nbytes(r->image_rows), image_rows.size() * sizeof(int64_t)));
    if (has_buffer(r->image_embd) && image_embd)
        ggml_backend_tensor_set(r->image_embd, image_embd, 0, size_t(n_image_rows) * size_t(m.n_embd) * sizeof(float));

    if (m.is_v41 && !m.engram.layers.empty()) {
        // Hashing works on a copy in which image tokens become -1, so their ids never enter the
        // hash and the caller's array stays unchanged.
        std::vector<int32_t> row(tokens, tokens + nt);
        if (n_image_rows != 0 && image_mask)
            for (int64_t j = 0; j < nt; ++j)
                if (image_mask[j]) row[size_t(j)] = -1;
        const std::vector<int32_t> ids =
            m.engram.hash_tokens(row.data(), size_t(nt), size_t(p0), m.active_slot->engram_history);
        dsv41_stage_engram(m, *r, ids.data(), nt, image_mask, n_image_rows != 0 ? 1 : 0);
    }

    const clock::time_point t3 = clock::now();
    timing.inputs_ms = ms(t2, t3);
    ggml_status status = GGML_STATUS_SUCCESS;
    if (async) {
        status = ggml_backend_sched_graph_compute_async(r->sched, r->graph);
        for (int d = 0; d < m.n_dev && d < kMaxDevices; ++d) {
            ggml_backend_t b = m.backends[size_t(d)];
            if (!b) continue;
            // The reference stores a new event in the record, so it is created once per device and
            // found again when the graph is reused.
            ggml_backend_event_t& e = r->events[size_t(d)];
            if (!e) {
                ggml_backend_dev_t dev = ggml_backend_get_device(b);
                ggml_backend_dev_props props{};
                ggml_backend_dev_get_props(dev, &props);
                if (props.caps.events) e = ggml_backend_event_new(dev);
            }
            // A device without events cannot be waited on later: finish its work now.
            if (e)
                ggml_backend_event_record(e, b);
            else
                ggml_backend_synchronize(b);
        }
    } else {
        status = ggml_backend_sched_graph_compute(r->sched, r->graph);
    }
    if (status != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "[dsv4] graph compute failed\n");
        fail_slot(m);
        return false;
    }
    if (m.tp) {
        // The executor reports its errors apart from the ggml status, so a compute that returned
        // success can still fail here. The check has to come before the logits are read.
        const std::string error = m.tp->error();
        if (!error.empty()) {
            std::fprintf(stderr, "[dsv41] tensor-parallel compute failed: %s\n", error.c_str());
            fail_slot(m);
            return false;
        }
    }
    timing.compute_ms = ms(t3, clock::now());
    if (perf > 1) dsv4_print_ubatch_perf(*r, nt, p0, timing, reused, perf);
    if (final && logits && r->logits) {
        if (async) ggml_backend_sched_synchronize(r->sched);
        // Must agree with the rows the graph was built for: n_vocab floats for each of nt rows, or
        // for the last one alone. The caller's buffer has to hold that many.
        const size_t n = size_t(m.n_vocab) * size_t(all_logits ? nt : 1);
        ggml_backend_tensor_get(r->logits, logits, 0, n * sizeof(float));
    }
    return true;
}

}  // namespace vxg_dsv4
