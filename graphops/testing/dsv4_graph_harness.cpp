/*
 * Sets up small DeepSeek V4 models and graphs for tests and gives double-precision references to
 * hold them against. Dsv4GraphRun needs a fixed order: create inputs, build operations on them,
 * alloc, fill the inputs with the setters, compute, then read; the setters write into buffers that
 * alloc provides. Other helpers prepare a whole model, with its weights, slot, topology and rope
 * tables, and run forward steps on it. kit_matvec, rms_norm_ref and relative_error need no model.
 */
#include "testing/dsv4_graph_harness.h"

#include <algorithm>
#include <cstdlib>
#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <cmath>

#include "deepseek/dsv4_gguf_open.h"
#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_metadata.h"
#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_placement.h"
#include "graphops/dsv4.h"
#include "deepseek/engram_metadata.h"
#include "testing/temp_dir.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace vxg_test {

namespace {
constexpr size_t kMetaBytes = size_t(64) << 20;
constexpr size_t kNodes = 32768;
}  // namespace

Dsv4GraphRun::Dsv4GraphRun(vxg_dsv4::dsv4_model& m, int64_t nt) : m_(m) {
    // With no_alloc set, the context holds only tensor headers and graph structure; the scheduler
    // supplies the data buffers later.
    ggml_init_params p{kMetaBytes, nullptr, true};
    r_.ctx = ggml_init(p);
    r_.graph = ggml_new_graph_custom(r_.ctx, kNodes, false);
    r_.n_tokens = uint64_t(nt);
    r_.sched = ggml_backend_sched_new(m.sched_backends.data(), m.sched_bufts.data(), m.n_sched, kNodes, false, true);
}

ggml_tensor* Dsv4GraphRun::input(ggml_type type, int64_t ne0, int64_t ne1, int device, const char* name) {
    ggml_tensor* t = ggml_new_tensor_2d(r_.ctx, type, ne0, ne1);
    ggml_set_name(t, name);
    ggml_set_input(t);
    ggml_backend_sched_set_tensor_backend(r_.sched, t, m_.layer_backends[size_t(device)]);
    inputs_.push_back(t);
    return t;
}

bool Dsv4GraphRun::alloc(ggml_tensor* out) {
    ggml_set_output(out);
    // Inputs are added by themselves first, so even one that out does not use gets a buffer and
    // can be filled.
    for (ggml_tensor* t : inputs_) ggml_build_forward_expand(r_.graph, t);
    ggml_build_forward_expand(r_.graph, out);
    return vxg_dsv4::vxg_scheduler_alloc_graph(r_.sched, r_.graph);
}

bool Dsv4GraphRun::compute() { return ggml_backend_sched_graph_compute(r_.sched, r_.graph) == GGML_STATUS_SUCCESS; }

void Dsv4GraphRun::set_f32(ggml_tensor* t, const std::vector<float>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

void Dsv4GraphRun::set_f16(ggml_tensor* t, const std::vector<float>& v) {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), int64_t(v.size()));
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
}

void Dsv4GraphRun::set_i32(ggml_tensor* t, const std::vector<int32_t>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}

void Dsv4GraphRun::set_i64(ggml_tensor* t, const std::vector<int64_t>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int64_t));
}

std::vector<float> Dsv4GraphRun::read(const ggml_tensor* t) {
    const size_t n = size_t(ggml_nelements(t));
    std::vector<float> out(n);
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(n);
        ggml_backend_tensor_get(t, h.data(), 0, n * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(h.data(), out.data(), int64_t(n));
    } else {
        ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
    }
    return out;
}

std::unique_ptr<Dsv4RecordBuilder> dsv4_uploaded_model(const Dsv4KitConfig& c, const GgufKit& kit, int n_ctx,
                                                       bool fused_ops, const std::set<int>& host_expert_layers,
                                                       const std::vector<ggml_backend_dev_t>& devices) {
    auto b = std::make_unique<Dsv4RecordBuilder>(c, n_ctx);
    b->model().fused_ops = fused_ops;
    const std::vector<ggml_backend_dev_t> devs = devices.empty() ? std::vector<ggml_backend_dev_t>{dsv4_test_device()} : devices;
    // Each stage builds on the one before, so the chain stops at the first failure and the result
    // is null.
    if (!b->open_backends(devs) || !b->create_weights(kit, host_expert_layers) || !b->upload_weights(kit)) return nullptr;
    return b;
}

bool dsv4_open_test_slot(vxg_dsv4::dsv4_model& m) {
    m.ring_rows = vxg_dsv4_plan::ring_rows_for(64, m.sliding_window);
    return VXGgml_Dsv4SlotAlloc(&m) == 0 && VXGgml_Dsv4SetActiveSlot(&m, 0) == 0;
}

void dsv4_no_trim_headroom() {
    // The variable stays set for the rest of the process, so tests that run later see it too.
    setenv("VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "0", 1);
    vxg_dsv4::dsv4_reread_graph_cache_settings();
}

std::vector<int32_t> dsv4_test_tokens(int64_t n, int vocab) {
    std::vector<int32_t> tokens(static_cast<size_t>(n));
    // Gives the same ids on every call: vocab 48 starts with 11, 0, 37. As 37 is prime, no id
    // repeats within vocab tokens unless vocab is a multiple of 37.
    for (int64_t p = 0; p < n; ++p) tokens[size_t(p)] = int32_t((p * 37 + 11) % vocab);
    return tokens;
}

// tokens is the whole sequence, and each step takes nt of them from p0. Rows are appended to
// logits, and those of earlier steps stay when a later one fails.
bool dsv4_run_steps(vxg_dsv4::dsv4_model& m, const std::vector<int32_t>& tokens, const std::vector<Dsv4Step>& steps,
                    std::vector<std::vector<float>>& logits) {
    for (const Dsv4Step& s : steps) {
        std::vector<float> row(static_cast<size_t>(m.n_vocab));
        if (!vxg_dsv4::dsv4_forward_ubatch(m, tokens.data() + s.p0, s.nt, s.p0, true, row.data(), false, nullptr,
                                           nullptr, 0))
            return false;
        logits.push_back(row);
    }
    return true;
}

vxg_dsv4::graph_build_result* dsv4_step_record(vxg_dsv4::dsv4_model& m, const Dsv4Step& step) {
    bool reused = false;
    vxg_dsv4::graph_build_result* r = vxg_dsv4::dsv4_acquire_graph(m, step.nt, step.p0, false, &reused, false, 0);
    return reused ? r : nullptr;
}

void dsv41_apply_kit_topology(vxg_dsv4::dsv4_model& m, const GgufKit& kit) {
    TempDir dir;
    const std::string path = dir.file("topology.gguf");
    if (!kit.write_subset(path, {})) throw std::runtime_error("kit write failed");
    vxg_dsv4::gguf_file f(path.c_str());
    std::map<std::string, std::array<int64_t, 4>> dims;
    for (const GgufTensor& t : kit.tensors()) dims[t.name] = {t.ne[0], t.ne[1], t.ne[2], t.ne[3]};
    vxg_dsv41::engram_data e =
        vxg_dsv41::load_engram_gguf(f.gguf(), [&](const std::string& name) -> std::optional<std::array<int64_t, 4>> {
            const auto it = dims.find(name);
            if (it == dims.end()) return std::nullopt;
            return it->second;
        });
    vxg_dsv4::dsv4_apply_v41_topology(m, std::move(e));
    // cache and index hold the latest source layer met so far, and a source layer counts for
    // itself. With cache sources 0 and 3, compressed layers 0 to 2 get 0 and those from 3 on get
    // 3; uncompressed layers, and any before the first source, get -1.
    int cache = -1, index = -1;
    for (int l = 0; l < m.n_layer; ++l) {
        vxg_dsv4::dsv4_layer& L = m.layers[size_t(l)];
        auto has = [l](const std::vector<int32_t>& v) { return std::find(v.begin(), v.end(), l) != v.end(); };
        if (has(m.cache_source_layers)) cache = l;
        if (has(m.indexer_source_layers)) index = l;
        const bool compressed = m.compress_ratios[size_t(l)] != 0;
        L.comp_source = compressed ? cache : -1;
        L.indexer_source = compressed ? index : -1;
        L.engram_index = -1;
        for (size_t k = 0; k < m.engram.layers.size(); ++k)
            if (m.engram.layers[k].layer == l) L.engram_index = int32_t(k);
    }
}

// Afterwards the model's layers point into buf_, and the destructor does not restore them, so this
// object must outlive any use of those tables. The context has room for eight tensor headers,
// hence at most eight tables.
void Dsv4HostTables::take(vxg_dsv4::dsv4_model& m) {
    ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
    ctx_ = ggml_init(p);
    std::vector<std::pair<vxg_dsv4::dsv4_layer*, ggml_tensor*>> moved;
    for (vxg_dsv4::dsv4_layer& L : m.layers)
        if (L.engram_embd) moved.emplace_back(&L, ggml_dup_tensor(ctx_, L.engram_embd));
    // One allocation serves every tensor in the context, so all duplicates must exist before it;
    // the contents follow in a loop of their own.
    buf_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, ggml_backend_cpu_buffer_type());
    for (auto& [L, t] : moved) {
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        ggml_backend_tensor_get(L->engram_embd, bytes.data(), 0, bytes.size());
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        L->engram_embd = t;
    }
}

Dsv4HostTables::~Dsv4HostTables() {
    if (buf_) ggml_backend_buffer_free(buf_);
    if (ctx_) ggml_free(ctx_);
}

// Each position has n_rot floats, cosine and sine in turn. With n_rot 4 and base 10000, position 3
// has the angles 3 and 0.03, stored from index 12 as cos 3, sin 3, cos 0.03, sin 0.03. Tensors
// without a buffer are passed over.
void dsv4_fill_rope_tables(vxg_dsv4::dsv4_model& m) {
    const int64_t P = m.n_rot;
    for (int compressed = 0; compressed < 2; ++compressed) {
        const double base = compressed ? m.compress_rope_freq_base : m.rope_freq_base;
        std::vector<float> tab(size_t(P * m.n_ctx));
        for (int64_t pos = 0; pos < m.n_ctx; ++pos)
            for (int64_t i = 0; i < P / 2; ++i) {
                const double theta = double(pos) * std::pow(base, -2.0 * double(i) / double(P));
                tab[size_t(pos * P + 2 * i)] = float(std::cos(theta));
                tab[size_t(pos * P + 2 * i + 1)] = float(std::sin(theta));
            }
        for (int d = 0; d < m.n_dev; ++d) {
            ggml_tensor* t = compressed ? m.rope_tab_comp[size_t(d)] : m.rope_tab_raw[size_t(d)];
            if (t && t->buffer) ggml_backend_tensor_set(t, tab.data(), 0, tab.size() * sizeof(float));
        }
    }
}

// Weights are row-major with ne[0] as the input width, and plane picks one matrix of a stacked
// tensor: with 4 inputs and 2 outputs, plane 1 starts at value 8.
std::vector<double> kit_matvec(const GgufTensor& w, const std::vector<double>& x, int64_t plane) {
    const int64_t in = w.ne[0], outs = w.ne[1];
    std::vector<double> y(size_t(outs), 0.0);
    const double* base = w.values.data() + plane * in * outs;
    for (int64_t o = 0; o < outs; ++o) {
        double s = 0.0;
        for (int64_t i = 0; i < in; ++i) s += base[o * in + i] * x[size_t(i)];
        y[size_t(o)] = s;
    }
    return y;
}

// eps joins the mean square inside the root, so an all-zero x gives zeros when eps is positive.
// Without weights and with eps 0, the values 3 and 4 become about 0.849 and 1.131.
std::vector<double> rms_norm_ref(const std::vector<double>& x, double eps, const GgufTensor* weight) {
    double ss = 0.0;
    for (double v : x) ss += v * v;
    const double inv = 1.0 / std::sqrt(ss / double(x.size()) + eps);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * (weight ? weight->values[i] : 1.0);
    return y;
}

// Divides the worst difference by the largest wanted magnitude, not element by element: 0.5 and
// -1.99 against wanted 0.5 and -2 gives 0.01 / 2 = 0.005. The 1e-30 floor avoids dividing by zero
// when all wanted values are zero.
double relative_error(const std::vector<float>& got, const std::vector<double>& want) {
    if (got.size() != want.size()) return INFINITY;
    double amax = 0.0, err = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        amax = std::max(amax, std::fabs(want[i]));
        const double d = std::fabs(double(got[i]) - want[i]);
        if (std::isnan(d)) return INFINITY;  // an output left unwritten (NaN-filled) matches nothing
        err = std::max(err, d);
    }
    return err / std::max(amax, 1e-30);
}

}  // namespace vxg_test
