// The Qwen-Image 2.1 exports: one denoising step on the active rank or over
// tensor-parallel ranks, with retained graphs and prefix key/value caches, and the cache
// controls the front-end and the runtime call.
#include "media/qwen_image/qwen_image21_forward.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "graphops/qwen_image21.h"
#include "media/qwen_image/qwen_image21_builder.h"
#include "media/qwen_image/qwen_image21_prefix_cache.h"
#include "media/qwen_image/qwen_image21_validate.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/tensor_parallel/tp_comm.h"

namespace vxg_qi21 {

namespace {

// Each forward export takes the module lock, validates its descriptors and picks a mode from the
// state of the prefix cache: full, extract or cached. It then finds or builds a graph, uploads the
// step's inputs, computes and copies the output to the host. The result tells the path taken: 1
// full, 2 extract, 3 cached, 4 full because the cache was declined, 0 failure. Graph slots and
// caches live in one shared state, and the control exports change it under the same lock.
const vxg::EntryName kEntry{vxg::UnknownErrorForm::kSentence, "QwenImage21: unknown native error"};

[[noreturn]] void error(const std::string& text) { throw std::runtime_error(text); }

bool own_allocator_for_extract() { return keeps_graphs(); }

// Every binding still names the same device buffer in the rank's cache.
bool bindings_current(const ForwardGraph& g) {
    vxg::DeviceState& st = vxg::active_state();
    // Both mutexes are taken in one std::lock, so no order between them can deadlock with code
    // that takes them the other way round.
    std::unique_lock<std::mutex> a(st.cache_mutex, std::defer_lock);
    std::unique_lock<std::mutex> b(st.preload_mutex, std::defer_lock);
    std::lock(a, b);
    for (const Binding& bd : g.bindings) {
        auto held = [&](const std::unordered_map<const void*, vxg::CachedHostBuffer>& m) {
            auto it = m.find(bd.host);
            // Finding the host pointer is not enough: the weight may have been forgotten and
            // uploaded again, and the graph's tensors would still point into the old buffer.
            return it != m.end() && it->second.buffer == bd.buffer && it->second.host_bytes == bd.bytes;
        };
        if (!held(st.host_buffers) && !held(st.preloaded)) return false;
    }
    return true;
}

bool graph_matches(const ForwardGraph& g, const VXGQi21Desc& d, Mode mode, uint64_t cache_id,
                   const std::vector<WeightId>& ids, const std::vector<VXGQi21Segment>& segs) {
    // The binding check comes last because it takes two locks and walks the weights; the cheaper
    // comparisons rule out most mismatches first. The flash and mask settings are compared because
    // they are baked into the graph when it is built.
    return g.backend == vxg::active_backend() && g.mode == mode && g.cache_id == cache_id && same_shape(g.desc, d) &&
           g.flash == flash_on() && g.pad_mask == pad_mask_on() && same_weights(g.ids, ids) &&
           same_segments(g.segments, segs) && bindings_current(g);
}

// Looks for a matching graph in the active rank's two slots and otherwise builds one in place of
// the older. The caller must have made the right rank active, since both the slots and the
// bindings depend on it.
ForwardGraph* retained_graph(const VXGQi21Desc& d, Mode mode, PrefixCache* cache) {
    State& st = state();
    auto& slots = st.slots[vxg::g_active_rank];
    const std::vector<WeightId> ids = weights(d);
    const std::vector<VXGQi21Segment> segs = segments_of(d);
    const uint64_t cache_id = cache ? cache->id : 0;
    ForwardGraph* chosen = nullptr;
    for (auto& slot : slots)
        if (slot && graph_matches(*slot, d, mode, cache_id, ids, segs)) {
            chosen = slot.get();
            break;
        }
    if (!chosen) {
        // An empty slot counts as stamp 0 and so is used before a live graph is given up: stamps 7
        // and 0 choose slot 1, stamps 7 and 9 choose slot 0.
        auto stamp = [](const std::unique_ptr<ForwardGraph>& s) { return s ? s->stamp : 0; };
        const int victim = stamp(slots[0]) <= stamp(slots[1]) ? 0 : 1;
        retire(std::move(slots[victim]));
        std::unique_ptr<ForwardGraph> built = build_graph(d, true, mode, cache);
        // The raw pointer stays good after the move below, which hands over ownership but leaves
        // the graph where it is.
        chosen = built.get();
        // A cache dropped while this graph was built goes at the end of the call: so does the graph.
        if (cache && !prefix_cache_live(cache))
            retire(std::move(built));
        else
            slots[victim] = std::move(built);
    }
    chosen->stamp = ++st.graph_stamp;
    return chosen;
}

// Copies the current descriptor's rows into the graph. Sources are worked out from the descriptor
// on each call, so a retained graph can serve a step whose host arrays have moved.
void upload_inputs(const ForwardGraph& g, const VXGQi21Desc& d) {
    vxg::host_read_barrier();
    for (const InputRef& in : g.inputs) {
        // The allocator gives no storage to an input that the graph does not reach, and writing to
        // such a tensor would abort.
        if (!in.tensor->buffer) continue;
        const void* src = nullptr;
        switch (in.field) {
            // The offset counts elements of the host array, not bytes; the head is taken whole and
            // has none.
            case kImageRows: src = d.image_rows + in.offset; break;
            case kTextRows: src = d.text_rows + in.offset; break;
            case kTimestep: src = d.timestep + in.offset; break;
            case kRopeCos: src = d.rope_cos + in.offset; break;
            case kRopeSin: src = d.rope_sin + in.offset; break;
            case kHead: src = d.adapters->head; break;
        }
        ggml_backend_tensor_set(in.tensor, src, 0, ggml_nbytes(in.tensor));
    }
}

void run_graph(ForwardGraph& g, const VXGQi21Desc& d) {
    upload_inputs(g, d);
    if (vxg::graph_compute_checked(g.backend, g.graph) != GGML_STATUS_SUCCESS)
        error("QwenImage21: graph compute failed");
    ggml_backend_tensor_get(g.output, d.output, 0, ggml_nbytes(g.output));
    ++g.runs;
    g.stamp = ++state().graph_stamp;
    // Only graphs with their own allocator are traced. The token count is output elements over
    // channels, so 12 elements at 4 channels are 3 tokens.
    if (g.gallocr && trace_on())
        std::fprintf(stderr, "[qwen21-graph] run=%llu tokens=%d\n", static_cast<unsigned long long>(g.runs),
                     int(ggml_nelements(g.output) / d.channels));
}

void run_retained(const VXGQi21Desc& d, Mode mode, PrefixCache* cache) {
    if (keeps_graphs()) {
        run_graph(*retained_graph(d, mode, cache), d);
        return;
    }
    // With retention off, slots filled while it was on are emptied first; the graph built next
    // uses the rank's shared allocator and lasts for this call only.
    clear_rank_slots(vxg::g_active_rank);
    std::unique_ptr<ForwardGraph> g = build_graph(d, false, mode, cache);
    run_graph(*g, d);
    retire(std::move(g));
}

// Under the lock, with drops deferred to the end of the call; a failure clears all state.
template <class F>
int32_t forward_entry(F&& body) {
    // The lock is declared before the scope and so is released after it: the deferred drops run
    // while the state is still guarded. It must be recursive, because forgetting a weight during a
    // build comes back into this module on the same thread.
    std::lock_guard<std::recursive_mutex> lock(qwen_lock());
    CallScope scope;
    return vxg::guarded_entry(kEntry, int32_t(0), [&]() -> int32_t {
        try {
            return body();
        } catch (...) {
            // Cleaning up happens before the exception goes on to the guard, which turns it into
            // the return value 0. No half-built graph or partly written cache can then be picked
            // up by the next call.
            reset_all_graphs();
            drop_all_prefix_caches();
            throw;
        }
    });
}

template <class F>
void control_entry(F&& body) {
    // Same lock and scope as a forward call, but a failure here does not clear the state.
    std::lock_guard<std::recursive_mutex> lock(qwen_lock());
    CallScope scope;
    body();
}

int32_t forward_one(const VXGQi21Desc* desc) {
    validate(desc);
    const VXGQi21Desc& d = *desc;
    if (d.ranks >= 2) error("QwenImage21: sharded weights require VXGgml_QwenImage21ForwardTp");
    // A missing backend returns 0 without throwing, so existing graphs and caches are kept.
    if (!vxg::ensure_backend()) return 0;
    int32_t result = 1;
    // Without a prefix token there is nothing to store, so a key alone still gives a plain full
    // run.
    if (d.cache_key && d.prefix >= 1) {
        PrefixCache* c = prefix_cache_for(d);
        if (c->declined) {
            run_retained(d, Mode::kFull, nullptr);
            result = 4;
        } else if (c->filled) {
            run_retained(d, Mode::kCached, c);
            result = 3;
        } else {
            // An extract graph runs once and never enters a slot, since later steps with this
            // cache use a cached-mode graph.
            std::unique_ptr<ForwardGraph> g = build_graph(d, own_allocator_for_extract(), Mode::kExtract, c);
            run_graph(*g, d);
            retire(std::move(g));
            // Set only after the compute has succeeded. If the build forgot a weight, the cache
            // has already been dropped, and the next call must extract again.
            if (prefix_cache_live(c)) c->filled = true;
            result = 2;
        }
    } else {
        run_retained(d, Mode::kFull, nullptr);
    }
    // A step that recovered from a failed placement may have left error text behind, which must
    // not outlive a successful call.
    vxg::clear_last_error();
    return result;
}

// Compares what decides the mode and the graph's shape. For adapters and their head only presence
// counts, because each rank passes its own data.
bool ranks_agree(const VXGQi21Desc& a, const VXGQi21Desc& b) {
    if (!same_shape(a, b) || a.cache_key != b.cache_key || a.cache_type != b.cache_type) return false;
    if ((a.adapters != nullptr) != (b.adapters != nullptr)) return false;
    if (a.adapters && (a.adapters->head != nullptr) != (b.adapters->head != nullptr)) return false;
    return same_segments(segments_of(a), segments_of(b));
}

int32_t forward_tp(const VXGQi21Desc* const* descs, int32_t n) {
    if (!descs || n < 2 || n > vxg::kMaxRanks) error("QwenImage21: invalid tensor-parallel rank count");
    for (int32_t i = 0; i < n; ++i) {
        validate(descs[i]);
        // Rank 0 is validated in the first turn, so comparing the others with it reads a checked
        // descriptor.
        if (descs[i]->ranks != n || !ranks_agree(*descs[i], *descs[0]))
            error("QwenImage21: tensor-parallel ranks disagree on the forward shape");
    }
    if (!vxg::ensure_backend()) return 0;
    if (!vxg::tp_fused_available(n, false))
        error("QwenImage21: no initialized tensor-parallel group of " + std::to_string(n) + " ranks");
    const VXGQi21Desc& d0 = *descs[0];
    std::vector<PrefixCache*> caches(size_t(n), nullptr);
    Mode mode = Mode::kFull;
    int32_t result = 1;
    if (d0.cache_key && d0.prefix >= 1) {
        bool any_declined = false, all_filled = true;
        for (int32_t i = 0; i < n; ++i) {
            // Caches belong to a rank, so each lookup runs with that rank active.
            vxg::ActiveRankScope rank(i);
            caches[size_t(i)] = prefix_cache_for(*descs[i]);
            any_declined = any_declined || caches[size_t(i)]->declined;
            all_filled = all_filled && caches[size_t(i)]->filled;
        }
        // All ranks must run the same mode, so one declined cache declines the others too, and the
        // null pointers keep the full-mode builds from using any.
        if (any_declined) {
            for (PrefixCache*& c : caches) {
                decline_prefix_cache(c);
                c = nullptr;
            }
            result = 4;
        } else if (all_filled) {
            mode = Mode::kCached;
            result = 3;
        } else {
            // A partly filled set is extracted again on all ranks: with two ranks, one filled and
            // one not, both are rewritten and the result is 2.
            mode = Mode::kExtract;
            result = 2;
        }
    }
    const bool reuse = keeps_graphs() && mode != Mode::kExtract;
    std::vector<std::unique_ptr<ForwardGraph>> transient;
    std::vector<vxg::TpRankPlan*> plans;
    for (int32_t i = 0; i < n; ++i) {
        vxg::ActiveRankScope rank(i);
        ForwardGraph* g = nullptr;
        if (reuse) {
            g = retained_graph(*descs[i], mode, caches[size_t(i)]);
        } else {
            if (!keeps_graphs()) clear_rank_slots(i);
            transient.push_back(build_graph(*descs[i], keeps_graphs(), mode, caches[size_t(i)]));
            g = transient.back().get();
        }
        upload_inputs(*g, *descs[i]);
        g->plan.output_tensor = g->output;
        // Only rank 0 copies an output to the host; the others pass null and zero bytes.
        g->plan.output_host = i == 0 ? d0.output : nullptr;
        g->plan.output_bytes = i == 0 ? ggml_nbytes(g->output) : 0;
        ++g->runs;
        // The plan sits inside the graph on the heap, so this pointer survives growth of the
        // transient vector, which moves only the owning pointers.
        plans.push_back(&g->plan);
    }
    if (!vxg::tp_execute_plans(plans.data(), n, nullptr, nullptr))
        error("QwenImage21: tensor-parallel execution failed: " + vxg::g_last_error);
    // Marked after every rank has finished, so a failure on one rank leaves no cache that claims
    // to be filled.
    if (mode == Mode::kExtract)
        for (PrefixCache* c : caches)
            if (prefix_cache_live(c)) c->filled = true;
    vxg::clear_last_error();
    for (auto& g : transient) retire(std::move(g));
    return result;
}

}  // namespace

}  // namespace vxg_qi21

namespace vxg {

void qwen_image21_invalidate_weight(const void* host) {
    using namespace vxg_qi21;
    if (!host) return;
    control_entry([&] {
        State& st = state();
        for (auto& rank : st.slots)
            for (auto& slot : rank)
                if (slot && names_pointer(slot->ids, host)) retire(std::move(slot));
        // Dropping takes the entry out of the list and another one moves into position i, so the
        // index advances only when nothing was dropped.
        for (size_t i = 0; i < st.caches.size();) {
            if (names_pointer(st.caches[i]->ids, host))
                drop_prefix_cache(st.caches[i].get());
            else
                ++i;
        }
    });
}

}  // namespace vxg

using namespace vxg_qi21;

extern "C" int32_t VXGgml_QwenImage21Forward(const VXGQi21Desc* desc) {
    return forward_entry([&] { return forward_one(desc); });
}

extern "C" int32_t VXGgml_QwenImage21ForwardTp(const VXGQi21Desc* const* descs, int32_t n) {
    return forward_entry([&] { return forward_tp(descs, n); });
}

extern "C" void VXGgml_QwenImage21ResetForwardCache(void) {
    // Prefix caches stay, so a filled one can still be read by a newly built graph.
    control_entry([] { reset_all_graphs(); });
}

extern "C" void VXGgml_QwenImage21ReleasePrefixCache(const void* key) {
    control_entry([&] {
        vxg::host_read_barrier();
        State& st = state();
        // The search goes on after a match, because a tensor-parallel run keeps one cache per rank
        // under the same key.
        for (size_t i = 0; i < st.caches.size();) {
            if (st.caches[i]->key == key)
                drop_prefix_cache(st.caches[i].get());
            else
                ++i;
        }
    });
}

extern "C" void VXGgml_QwenImage21ReleasePrefixCaches(void) {
    control_entry([] {
        vxg::host_read_barrier();
        drop_all_prefix_caches();
    });
}

extern "C" int32_t VXGgml_QwenImage21GetPrefixCacheInfo(const void* key, VXGQi21PrefixCacheInfo* out) {
    if (!out) return 0;
    std::lock_guard<std::recursive_mutex> lock(qwen_lock());
    // Zeroed first, so a key without a cache on the active rank reports state 0 and no bytes while
    // the call still returns 1.
    std::memset(out, 0, sizeof *out);
    for (const auto& c : state().caches) {
        if (c->key != key || c->rank != vxg::g_active_rank) continue;
        // A declined cache is reported as 2 before the filled flag is looked at; 0 here is a cache
        // created but not yet filled.
        out->state = c->declined ? 2 : c->filled ? 1 : 0;
        out->k_type = c->k_type;
        out->v_type = c->v_type;
        out->prefix = c->desc.prefix;
        out->bytes = int64_t(c->bytes);
        break;
    }
    return 1;
}
