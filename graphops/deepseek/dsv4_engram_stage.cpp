/*
 * Feeds one step's Engram lookups into the graph inputs. dsv41_stage_engram checks the dimensions,
 * then either uploads each layer's row ids, when the tables live on the devices, or builds one job
 * per layer with prepare_lookup, runs the jobs on the pool or inline, and uploads the gathered
 * floats. Host layers go in windows that share a bounded set of staging buffers, so a window must
 * be uploaded before the next one refills them.
 */
#include "deepseek/dsv4_engram_stage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace vxg_dsv41 {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

void check_ids(const int32_t* ids, uint64_t n, int64_t rows) {
    for (uint64_t j = 0; j < n; ++j)
        if (ids[j] < 0 || int64_t(ids[j]) >= rows) fail("DeepSeek V4.1 Engram lookup is out of bounds");
}

}  // namespace

// Checks layout and ids once, then returns a job that writes lookup j as K floats at staging + j *
// K. Different j write disjoint ranges, so they can run in parallel. The job keeps raw pointers:
// table, ids and staging must outlive it.
std::function<void(size_t)> engram_data::prepare_lookup(size_t layer, const void* data, size_t row_stride,
                                                        int64_t rows, const int32_t* ids, int64_t count,
                                                        float* staging, row_format format) const {
    if (!data) fail("V4.1 Engram lookup requires a host-resident table");
    // Lookups per token: an n-gram limit of 3 with 2 heads gives (3 - 1) * 2 = 4. A limit of 0 or
    // 1 gives 0, which is refused below.
    const uint64_t L = uint64_t(max_ngram > 0 ? max_ngram - 1 : 0) * head_count, K = key_length;
    // Dividing the maximum bounds rows * row_stride and count * L * K * 4 without forming a
    // product that could wrap; the zero tests stand before the divisions that need them.
    const bool fits = layer < layers.size() && rows == layers[layer].rows && rows >= 0 && row_stride != 0 &&
                      (rows == 0 || uint64_t(rows) <= kU64Max / row_stride) && L != 0 && K != 0 && ids &&
                      staging && count >= 0 && uint64_t(count) <= kU64Max / L / K / 4;
    if (!fits) fail("DeepSeek V4.1 Engram lookup table does not match metadata");
    check_ids(ids, uint64_t(count) * L, rows);
    const auto* base = static_cast<const uint8_t*>(data);
    return [base, row_stride, ids, staging, K, format](size_t j) {
        const uint8_t* row = base + size_t(ids[j]) * row_stride;
        float* dst = staging + j * K;
        if (format.type == GGML_TYPE_F32) {
            std::memcpy(dst, row, K * sizeof(float));
            return;
        }
        if (!format.to_float) fail("Unsupported V4.1 Engram quantization");
        format.to_float(row, dst, int64_t(K));
    };
}

}  // namespace vxg_dsv41

namespace vxg_dsv4 {

namespace {

// ggml_backend_tensor_set asserts that its tensor has a buffer, so inputs that got none are
// skipped.
bool has_buffer(const ggml_tensor* t) { return t && t->buffer; }

// i counts Engram layers; the layout maps it to the model layer that holds the table.
ggml_tensor* layer_table(const dsv4_model& m, size_t i) {
    const int layer = m.engram.layers[i].layer;
    return layer >= 0 && layer < int(m.layers.size()) ? m.layers[size_t(layer)].engram_embd : nullptr;
}

}  // namespace

void dsv41_stage_engram(dsv4_model& m, graph_build_result& r, const int32_t* ids, int64_t T, const uint8_t* token_mask,
                        int32_t use_mask) {
    const vxg_dsv41::engram_data& e = m.engram;
    if (has_buffer(r.engram_stream_rows) && m.n_hc > 0) {
        std::vector<int32_t> rows(size_t(m.n_hc));
        std::iota(rows.begin(), rows.end(), 0);
        ggml_backend_tensor_set(r.engram_stream_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    }
    const uint64_t L = uint64_t(e.max_ngram > 0 ? e.max_ngram - 1 : 0) * e.head_count, K = e.key_length;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    if (T < 1 || L < 1 || K < 1 || uint64_t(T) > max / L || uint64_t(T) * L > max / K / 4)
        throw std::runtime_error("V4.1 Engram staging dimensions overflow");
    const uint64_t per_layer = uint64_t(T) * L;
    const size_t n_layers = e.layers.size();

    if (m.engram_on_device) {
        for (size_t i = 0; i < n_layers; ++i) {
            const ggml_tensor* table = layer_table(m, i);
            // A missing table counts as 0 rows, so its first id is refused.
            const int64_t rows = table ? table->ne[1] : 0;
            const int32_t* layer_ids = ids + i * per_layer;
            for (uint64_t j = 0; j < per_layer; ++j)
                if (layer_ids[j] < 0 || int64_t(layer_ids[j]) >= rows)
                    throw std::runtime_error("DeepSeek V4.1 Engram lookup is out of bounds");
            ggml_tensor* in = i < r.engram_ids.size() ? r.engram_ids[i] : nullptr;
            if (has_buffer(in)) ggml_backend_tensor_set(in, layer_ids, 0, size_t(per_layer) * sizeof(int32_t));
        }
        return;
    }

    const uint64_t bytes = per_layer * K * 4;
    // A window takes as many layers as fit in 64 MiB, but at least one. With T = 5, L = 4 and K =
    // 16 a layer needs 1280 bytes, so two layers share one window.
    const size_t group = std::max<size_t>(1, std::min<size_t>(size_t((uint64_t(64) << 20) / bytes), n_layers));
    std::vector<std::vector<float>> staging(group, std::vector<float>(size_t(per_layer * K), 0.0f));
    std::vector<std::function<void(size_t)>> jobs(n_layers);
    // All layers are validated before a job runs, so a bad id in the last layer throws before any
    // gathered floats are uploaded.
    for (size_t i = 0; i < n_layers; ++i) {
        const ggml_tensor* table = layer_table(m, i);
        if (!table || !table->data || !table->buffer || !ggml_backend_buffer_is_host(table->buffer))
            throw std::runtime_error("V4.1 Engram lookup requires a host-resident table");
        const ggml_type_traits* traits = ggml_get_type_traits(table->type);
        jobs[i] = e.prepare_lookup(i, table->data, table->nb[1], table->ne[1], ids + i * per_layer, T,
                                   staging[i % group].data(), {table->type, traits ? traits->to_float : nullptr});
    }
    for (size_t w = 0; w < n_layers; w += group) {
        const size_t F = std::min(group, n_layers - w);
        auto job = [&](size_t x) {
            // Neighbouring x go to different layers: with F = 2, x = 5 is lookup 2 of the window's
            // second layer. As w is a multiple of group, layer % group gives each layer in the
            // window its own buffer.
            const size_t layer = w + x % F;
            const size_t y = x / F;
            // y / L is the token that owns lookup y. The zeros must be written because the buffer
            // may still hold an earlier window's rows.
            if (use_mask && token_mask && token_mask[y / L]) {
                std::fill_n(staging[layer % group].data() + y * K, size_t(K), 0.0f);
                return;
            }
            jobs[layer](y);
        };
        if (m.engram_pool)
            m.engram_pool->run(F * size_t(per_layer), job);
        else
            for (size_t x = 0; x < F * size_t(per_layer); ++x) job(x);
        for (size_t layer = w; layer < w + F; ++layer) {
            ggml_tensor* in = layer < r.engram_lookup.size() ? r.engram_lookup[layer] : nullptr;
            if (has_buffer(in)) ggml_backend_tensor_set(in, staging[layer % group].data(), 0, size_t(bytes));
        }
    }
}

}  // namespace vxg_dsv4
