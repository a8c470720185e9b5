/*
 * Works out when each flash-attention output of a graph is produced and last read, and lets
 * outputs whose lives do not meet occupy one region of a buffer. Lifetimes lead to slots, slots
 * and the other tensors to offsets, and only then are tensors bound to memory, so a failure before
 * binding has nothing to undo. The steps share the candidate, slot and placement lists and need
 * the order that run() gives them. Without a provider, ggml's own allocator takes over when
 * nothing can be shared or the total is too large.
 */
#include "runtime/attention/attention_alloc.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "ggml-alloc.h"
#include "ggml.h"

namespace vxg {

namespace {

// Uses are node positions; a last_use equal to the node count keeps the memory until after the
// graph. A pinned tensor may not take over a slot that an earlier output has used.
struct Candidate {
    ggml_tensor* tensor;
    int32_t first_use;
    int32_t last_use;
    unsigned slot = 0;
    bool pinned = false;
};

// A region used by several candidates in turn. last_use and occupant describe the latest one,
// while size is the maximum over all of them so far.
struct Slot {
    int32_t last_use;
    uint64_t size;
    uint64_t offset;
    size_t occupant;
};

struct Placement {
    ggml_tensor* tensor;
    void* former_data;
    ggml_backend_buffer_t former_buffer;
    uint64_t offset;
};

// One step is enough, because ggml makes a view of a view point at the underlying tensor.
ggml_tensor* root_of(ggml_tensor* t) { return t->view_src ? t->view_src : t; }

// Row i, bit k: the last use of candidate k is node i or one of its ancestors.
class DeathMatrix {
public:
    DeathMatrix(int rows, size_t candidates)
        : words_((candidates + 63) / 64), bits_(static_cast<size_t>(rows) * words_, 0) {}
    void set(int row, size_t k) { bits_[row * words_ + k / 64] |= uint64_t{1} << (k % 64); }
    bool test(int row, size_t k) const { return bits_[row * words_ + k / 64] >> (k % 64) & 1u; }
    void merge_into(int dst, int src) {
        for (size_t w = 0; w < words_; ++w) bits_[dst * words_ + w] |= bits_[src * words_ + w];
    }

private:
    // Must stay declared before bits_, whose initialiser multiplies by it.
    size_t words_;
    std::vector<uint64_t> bits_;
};

// Appends size (rounded up to align) at offset o; false on overflow.
bool place_at_end(uint64_t size, uint64_t align, uint64_t& o, uint64_t& at) {
    // Rounding up can add align - 1 bytes, so this guards the sum below; 100 bytes at align 32
    // become 128.
    if (size > std::numeric_limits<uint64_t>::max() - align) return false;
    const uint64_t padded = (size + align - 1) / align * align;
    at = o;
    if (padded > std::numeric_limits<uint64_t>::max() - o) return false;
    o += padded;
    return true;
}

// Serves a single run(), since the lists are filled and not cleared. The provider is held by
// reference and must outlive the object.
class AttentionAllocation {
public:
    AttentionAllocation(ggml_context* ctx, ggml_cgraph* graph, ggml_backend_t backend, const BufferProvider& provider)
        : ctx_(ctx), graph_(graph), backend_(backend), provider_(provider), n_(ggml_graph_n_nodes(graph)) {
        position_.reserve(static_cast<size_t>(std::max(n_, 0)));
    }

    ggml_backend_buffer_t run();

private:
    void find_candidates();
    void extend_last_uses();
    void apply_flags();
    DeathMatrix death_matrix() const;
    void assign_slots(const DeathMatrix& dead, ggml_backend_buffer_type_t buft);
    bool lay_out(ggml_backend_buffer_type_t buft, uint64_t align, uint64_t& end);
    ggml_backend_buffer_t place(ggml_backend_buffer_t buffer, uint64_t align, bool owned);
    ggml_backend_buffer_t roll_back(ggml_backend_buffer_t buffer, bool owned);

    const Candidate* candidate_at_root(ggml_tensor* t) const {
        auto it = candidate_index_.find(root_of(t));
        return it == candidate_index_.end() ? nullptr : &candidates_[it->second];
    }
    Candidate* candidate_at_root(ggml_tensor* t) {
        auto it = candidate_index_.find(root_of(t));
        return it == candidate_index_.end() ? nullptr : &candidates_[it->second];
    }

    ggml_context* ctx_;
    ggml_cgraph* graph_;
    ggml_backend_t backend_;
    const BufferProvider& provider_;
    int n_;
    std::unordered_map<const ggml_tensor*, int32_t> position_;
    std::vector<Candidate> candidates_;
    std::unordered_map<const ggml_tensor*, size_t> candidate_index_;
    std::vector<Slot> slots_;
    std::vector<Placement> placements_;
};

// Walks the nodes in order, so assign_slots() meets the candidates in the order they are produced.
void AttentionAllocation::find_candidates() {
    for (int i = 0; i < n_; ++i) {
        ggml_tensor* node = ggml_graph_node(graph_, i);
        position_.try_emplace(node, i);
        if (node->op == GGML_OP_FLASH_ATTN_EXT && !node->view_src && !node->data && !node->buffer &&
            !candidate_index_.count(node)) {
            candidate_index_.emplace(node, candidates_.size());
            candidates_.push_back({node, i, i});
        }
    }
}

// A read through a reshape or permute counts against the tensor that holds the memory, hence the
// lookup by root.
void AttentionAllocation::extend_last_uses() {
    for (int i = 0; i < n_; ++i) {
        ggml_tensor* node = ggml_graph_node(graph_, i);
        if (Candidate* c = candidate_at_root(node)) c->last_use = std::max(c->last_use, i);
        for (ggml_tensor* src : node->src) {
            if (!src) continue;
            if (Candidate* c = candidate_at_root(src)) c->last_use = std::max(c->last_use, i);
        }
    }
}

// Walks the context rather than the graph, so a flag on a view outside the graph counts too. An
// input is also pinned, because its data may be in place before the graph runs and an earlier
// output in the same slot would overwrite it.
void AttentionAllocation::apply_flags() {
    for (ggml_tensor* t = ggml_get_first_tensor(ctx_); t; t = ggml_get_next_tensor(ctx_, t)) {
        const bool input = t->flags & GGML_TENSOR_FLAG_INPUT;
        const bool output = t->flags & GGML_TENSOR_FLAG_OUTPUT;
        if (!input && !output) continue;
        if (Candidate* c = candidate_at_root(t)) {
            c->last_use = std::max(c->last_use, n_);
            if (input) c->pinned = true;
        }
    }
    // Nothing later in the graph reads such an output, so a reader could only be outside it.
    for (Candidate& c : candidates_)
        if (c.last_use == c.first_use) c.last_use = n_;
}

// One forward pass suffices, since sources stand earlier and their rows are complete when merged.
// If node 3 is a last use and feeds node 5, which feeds node 8, the bit reaches row 5 and then row
// 8.
DeathMatrix AttentionAllocation::death_matrix() const {
    DeathMatrix dead(n_, candidates_.size());
    for (size_t k = 0; k < candidates_.size(); ++k)
        if (candidates_[k].last_use < n_) dead.set(candidates_[k].last_use, k);
    for (int i = 0; i < n_; ++i) {
        for (ggml_tensor* src : ggml_graph_node(graph_, i)->src) {
            if (!src) continue;
            auto it = position_.find(src);
            if (it != position_.end() && it->second < i) dead.merge_into(i, it->second);
        }
    }
    return dead;
}

// Greedy best fit: takes the free slot that has to grow least, the earliest on a tie, or opens a
// new one. With free slots of 100 and 300 bytes, a candidate of 250 takes the second, as growth 0
// beats 150.
void AttentionAllocation::assign_slots(const DeathMatrix& dead, ggml_backend_buffer_type_t buft) {
    for (size_t k = 0; k < candidates_.size(); ++k) {
        Candidate& c = candidates_[k];
        const uint64_t size = ggml_backend_buft_get_alloc_size(buft, c.tensor);
        // One past the end means that no slot was found, and is also the index push_back gives the
        // new slot.
        size_t chosen = slots_.size();
        if (!slots_.empty() && !c.pinned) {
            uint64_t best_growth = 0;
            for (size_t j = 0; j < slots_.size(); ++j) {
                const Slot& s = slots_[j];
                // Being later is not enough: the occupant's last use must also be an ancestor of
                // this node. Parallel branches can pass the first test and still fail the second.
                if (!(s.last_use < c.first_use) || !dead.test(c.first_use, s.occupant)) continue;
                const uint64_t growth = size > s.size ? size - s.size : 0;
                if (chosen == slots_.size() || growth < best_growth) {
                    chosen = j;
                    best_growth = growth;
                }
            }
        }
        if (chosen < slots_.size()) {
            slots_[chosen].last_use = c.last_use;
            slots_[chosen].size = std::max(slots_[chosen].size, size);
        } else {
            slots_.push_back({c.last_use, size, 0, k});
        }
        c.slot = static_cast<unsigned>(chosen);
        slots_[chosen].occupant = k;
    }
}

// Only records offsets and touches no tensor, so run() can still fall back or give up afterwards.
// Slots are laid out after the ordinary tensors, so candidates get their offsets in the last loop.
bool AttentionAllocation::lay_out(ggml_backend_buffer_type_t buft, uint64_t align, uint64_t& o) {
    o = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx_); t; t = ggml_get_next_tensor(ctx_, t)) {
        if (t->data || t->view_src) continue;
        if (t->buffer) return false;  // claims a buffer without memory: not ours to place
        Placement p{t, t->data, t->buffer, 0};
        if (!candidate_index_.count(t) && !place_at_end(ggml_backend_buft_get_alloc_size(buft, t), align, o, p.offset))
            return false;
        placements_.push_back(p);
    }
    for (Slot& s : slots_)
        if (!place_at_end(s.size, align, o, s.offset)) return false;
    for (Placement& p : placements_) {
        auto it = candidate_index_.find(p.tensor);
        if (it != candidate_index_.end()) p.offset = slots_[candidates_[it->second].slot].offset;
    }
    return true;
}

// Also visits placements that place() had not reached, where restoring changes nothing. A
// provider's buffer is left to the provider.
ggml_backend_buffer_t AttentionAllocation::roll_back(ggml_backend_buffer_t buffer, bool owned) {
    for (const Placement& p : placements_) {
        p.tensor->data = p.former_data;
        p.tensor->buffer = p.former_buffer;
    }
    if (owned) ggml_backend_buffer_free(buffer);
    return nullptr;
}

ggml_backend_buffer_t AttentionAllocation::place(ggml_backend_buffer_t buffer, uint64_t align, bool owned) {
    char* base = static_cast<char*>(ggml_backend_buffer_get_base(buffer));
    // A base 10 bytes past a multiple of 32 gives a shift of 22, an aligned one 0. The extra align
    // bytes that run() requests cover it.
    const uint64_t shift = (align - reinterpret_cast<uintptr_t>(base) % align) % align;
    base += shift;
    const uint64_t usable = ggml_backend_buffer_get_size(buffer) - shift;
    // The offset is compared first, so that the subtraction after it cannot wrap around.
    for (const Placement& p : placements_) {
        // A provider's buffer may size tensors differently from the default buffer type.
        if (p.offset > usable || ggml_backend_buffer_get_alloc_size(buffer, p.tensor) > usable - p.offset)
            return roll_back(buffer, owned);
        if (ggml_backend_tensor_alloc(buffer, p.tensor, base + p.offset) != GGML_STATUS_SUCCESS)
            return roll_back(buffer, owned);
    }
    // Views wait until the roots have addresses, since ggml derives a view's address from its
    // view_src.
    for (ggml_tensor* t = ggml_get_first_tensor(ctx_); t; t = ggml_get_next_tensor(ctx_, t)) {
        if (!t->view_src || t->buffer) continue;
        // Recorded before initialising, so that roll_back() also covers the view that fails.
        placements_.push_back({t, t->data, nullptr, 0});
        // A view of memory that nothing placed cannot be initialised.
        if (!t->view_src->buffer || !t->view_src->data) return roll_back(buffer, owned);
        if (ggml_backend_view_init(t) != GGML_STATUS_SUCCESS) return roll_back(buffer, owned);
    }
    return buffer;
}

ggml_backend_buffer_t AttentionAllocation::run() {
    find_candidates();
    // With a provider the memory has to come from it, so ggml's allocation is no option even when
    // there is nothing to share.
    if (candidates_.size() < 2 && !provider_) return ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    extend_last_uses();
    apply_flags();
    const DeathMatrix dead = death_matrix();

    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend_);
    const uint64_t align = ggml_backend_buft_get_alignment(buft);
    if (align == 0) return nullptr;
    assign_slots(dead, buft);
    if (slots_.size() == candidates_.size() && !provider_) return ggml_backend_alloc_ctx_tensors(ctx_, backend_);

    uint64_t end = 0;
    if (!lay_out(buft, align, end)) return nullptr;
    const bool too_large = end > std::numeric_limits<uint64_t>::max() - align ||
                           end + align > ggml_backend_buft_get_max_size(buft);
    // ggml can split its allocation over several buffers, which a single provider request cannot.
    // No tensor is bound yet, so it starts from an unchanged context.
    if (too_large) return provider_ ? nullptr : ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    const uint64_t total = end + align;

    const bool owned = !provider_;
    ggml_backend_buffer_t buffer = owned ? ggml_backend_buft_alloc_buffer(buft, total) : provider_(total);
    if (!buffer) return nullptr;
    if (ggml_backend_buffer_get_size(buffer) < total) {
        if (owned) ggml_backend_buffer_free(buffer);
        return nullptr;
    }
    return place(buffer, align, owned);
}

}  // namespace

ggml_backend_buffer_t alloc_ctx_tensors_with_attention_reuse(ggml_context* ctx, ggml_cgraph* graph,
                                                             ggml_backend_t backend, const BufferProvider& provider) {
    if (!ctx || !graph || !backend) return nullptr;
    return AttentionAllocation(ctx, graph, backend, provider).run();
}

}  // namespace vxg
