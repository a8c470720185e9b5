/*
 * Holds the process-wide state of retained graphs and prefix caches, and the comparisons that
 * decide whether either may be reused. A descriptor is reduced to a list of weight identities, a
 * copy of its segments and its shape fields, which are compared with those stored at build time.
 * Dropping moves an object out of its slot or list at once; inside a CallScope it then waits in a
 * dead list until the outermost scope ends, otherwise it is destroyed right away. Apart from the
 * lock's own accessor, functions touching the state expect qwen_lock() to be held.
 */
#include "media/qwen_image/qwen_image21_state.h"

#include <algorithm>
#include <cstring>

#include "runtime/core/env_settings.h"
#include "runtime/core/runtime_state.h"

namespace vxg_qi21 {

namespace {

State g_state;

// Set and not beginning with '0'.
bool switch_on_when_set(const char* name) {
    auto v = vxg::env_value(name);
    // A present but empty value counts as on, and so does "off"; "0" and "01" are off.
    return v && !(!v->empty() && (*v)[0] == '0');
}

void push_weight(std::vector<WeightId>& ids, const VXGQi21Weight& w) {
    ids.push_back({w.data, w.type, 0, w.in, w.out, w.bytes});
}

void push_vector(std::vector<WeightId>& ids, const float* p, int64_t n) {
    ids.push_back({p, GGML_TYPE_F32, 0, n, 1, uint64_t(4 * n)});
}

// Pushes three entries even for an adapter without a rank, so the positions of later entries do
// not shift between descriptors.
void append_lora(std::vector<WeightId>& ids, const VXGQi21Lora& a) {
    const bool ranked = a.rank >= 1;
    const ggml_type t = ggml_type(a.type);
    // Only F32 and F16 get a byte count: their block size is one, so ggml_row_size accepts any row
    // length. An F16 down matrix with in 64 and rank 8 counts 128 x 8 = 1024 bytes.
    const bool sized = ranked && (t == GGML_TYPE_F32 || t == GGML_TYPE_F16);
    // Identities only: unsigned products, whatever the caller's extents.
    ids.push_back({a.down, a.type, a.rank, a.in, a.out,
                   sized ? uint64_t(ggml_row_size(t, a.in)) * uint64_t(a.rank) : 0});
    ids.push_back({a.up, a.type, a.rank, a.rank, a.out,
                   sized ? uint64_t(ggml_row_size(t, a.rank)) * uint64_t(a.out) : 0});
    ids.push_back({a.multiplier, GGML_TYPE_F32, 0, a.out, 1, a.multiplier ? uint64_t(4) * uint64_t(a.out) : 0});
}

}  // namespace

const char* mode_name(Mode m) {
    switch (m) {
        case Mode::kFull: return "full";
        case Mode::kExtract: return "extract";
        case Mode::kCached: return "cached";
    }
    return "full";
}

// The order is part of the identity, because same_weights compares by position. Two layers without
// adapters give 8 + 1 + 2 x 9 = 27 entries.
std::vector<WeightId> weights(const VXGQi21Desc& d) {
    std::vector<WeightId> ids;
    for (const VXGQi21Weight* w : {&d.img_in, &d.txt_in_in, &d.txt_in_out, &d.time_linear_1, &d.time_linear_2,
                                   &d.modulation, &d.norm_out, &d.proj_out})
        push_weight(ids, *w);
    push_vector(ids, d.text_norm, d.text_width);
    for (int32_t l = 0; l < d.layer_count; ++l) {
        const VXGQi21Layer& L = d.layers[l];
        for (const VXGQi21Weight* w : {&L.to_q, &L.to_k, &L.to_v, &L.to_out, &L.mlp_gate, &L.mlp_up, &L.mlp_out})
            push_weight(ids, *w);
        push_vector(ids, L.q_norm, d.head_dim);
        push_vector(ids, L.k_norm, d.head_dim);
    }
    if (const VXGQi21LoraSet* a = d.adapters) {
        for (const VXGQi21Lora& g : a->global) append_lora(ids, g);
        if (a->layer_adapters)
            for (int64_t i = 0; i < int64_t(d.layer_count) * 7; ++i) append_lora(ids, a->layer_adapters[i]);
        // The head is entered without its address, so a new pointer of the same type and extents
        // still matches; its data is among the inputs uploaded on every run.
        if (a->head) ids.push_back({nullptr, a->head_type, 1, d.hidden, d.channels, 0});
    }
    return ids;
}

// Compares addresses and extents, not contents. An adapter's rank is not compared directly but
// shows up as the in extent of its up matrix.
bool same_weights(const std::vector<WeightId>& a, const std::vector<WeightId>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].data != b[i].data || a[i].type != b[i].type || a[i].in != b[i].in || a[i].out != b[i].out ||
            a[i].bytes != b[i].bytes)
            return false;
    return true;
}

// Copies the array, so a stored graph or cache does not depend on the caller keeping it.
std::vector<VXGQi21Segment> segments_of(const VXGQi21Desc& d) {
    return std::vector<VXGQi21Segment>(d.segments, d.segments + d.segment_count);
}

bool same_segments(const std::vector<VXGQi21Segment>& a, const std::vector<VXGQi21Segment>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].source_offset != b[i].source_offset ||
            a[i].kind != b[i].kind)
            return false;
    return true;
}

// Matches only the start address of a weight, not a pointer into its middle.
bool names_pointer(const std::vector<WeightId>& ids, const void* p) {
    return std::any_of(ids.begin(), ids.end(), [&](const WeightId& w) { return w.data == p; });
}

bool same_shape(const VXGQi21Desc& a, const VXGQi21Desc& b) {
    return a.hidden == b.hidden && a.heads == b.heads && a.head_dim == b.head_dim && a.channels == b.channels &&
           a.text_width == b.text_width && a.image_row_count == b.image_row_count &&
           a.text_row_count == b.text_row_count && a.total == b.total && a.prefix == b.prefix &&
           a.layer_count == b.layer_count && a.segment_count == b.segment_count && a.ranks == b.ranks &&
           a.eps == b.eps;
}

// A null gallocr means the shared allocator owns the memory, so nothing is freed for it here. The
// context is reset by hand because meta, declared first, would otherwise be destroyed last, after
// the pins.
ForwardGraph::~ForwardGraph() {
    if (gallocr) ggml_gallocr_free(gallocr);
    gallocr = nullptr;
    meta.context.reset();
}

std::recursive_mutex& qwen_lock() {
    static std::recursive_mutex m;
    return m;
}

State& state() { return g_state; }

CallScope::CallScope() { ++g_state.call_depth; }

CallScope::~CallScope() {
    // Nested scopes leave the dead lists alone, since an outer call may still be using what is in
    // them.
    if (--g_state.call_depth > 0) return;
    // Graphs first: they may read a dead cache's tensors.
    std::vector<std::unique_ptr<ForwardGraph>> graphs = std::move(g_state.dead_graphs);
    std::vector<std::unique_ptr<PrefixCache>> caches = std::move(g_state.dead_caches);
    // The explicit clears fix the order: left to themselves, the locals would be destroyed in
    // reverse, caches before graphs.
    graphs.clear();
    caches.clear();
}

void retire(std::unique_ptr<ForwardGraph> g) {
    if (!g) return;
    // Outside a call nothing takes ownership, so the graph is freed when the parameter goes out of
    // scope.
    if (g_state.call_depth > 0) g_state.dead_graphs.push_back(std::move(g));
}

void clear_rank_slots(int rank) {
    for (auto& slot : g_state.slots[rank]) retire(std::move(slot));
}

void reset_all_graphs() {
    for (int r = 0; r < vxg::kMaxRanks; ++r) clear_rank_slots(r);
}

// Graphs are matched by cache id and retired first, so none stays in a slot reading these tensors.
// Outside a call the cache is destroyed before this returns, and the caller's pointer must not be
// used again.
void drop_prefix_cache(PrefixCache* c) {
    for (auto& rank : g_state.slots)
        for (auto& slot : rank)
            if (slot && slot->cache_id == c->id) retire(std::move(slot));
    auto& list = g_state.caches;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.get() == c; });
    if (it == list.end()) return;
    std::unique_ptr<PrefixCache> dead = std::move(*it);
    list.erase(it);
    if (g_state.call_depth > 0) g_state.dead_caches.push_back(std::move(dead));
}

void drop_all_prefix_caches() {
    while (!g_state.caches.empty()) drop_prefix_cache(g_state.caches.front().get());
}

// Compares addresses without reading through c, so it can be asked about a cache that has already
// been dropped.
bool prefix_cache_live(const PrefixCache* c) {
    return std::any_of(g_state.caches.begin(), g_state.caches.end(), [&](const auto& e) { return e.get() == c; });
}

bool flash_on() { return vxg::env_switch_default_on("VX_QWEN21_FLASH"); }
bool pad_mask_on() { return switch_on_when_set("VX_QWEN21_PAD_MASK"); }
bool trace_on() { return switch_on_when_set("VX_QWEN21_GRAPH_TRACE"); }
bool graph_reuse_on() { return vxg::env_switch_default_on("VX_QWEN21_GRAPH_REUSE"); }

// Reads the backend type and the switch at each call, so turning reuse off takes effect without a
// restart.
bool keeps_graphs() {
    const int t = vxg::g_backend_type.load();
    return (t == vxg::kBackendMetal || t == vxg::kBackendCuda) && graph_reuse_on();
}

}  // namespace vxg_qi21
