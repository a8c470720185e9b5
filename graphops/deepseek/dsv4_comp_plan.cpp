/*
 * Plans how tokens are folded into compressed rows, window by window, and turns such a plan into
 * graph inputs. build_comp_plan works on positions alone and records which source rows to read,
 * which compressed rows to write, which tokens to keep in the ring and how many rows a token may
 * see. create_plan_inputs then sizes tensors from one plan, and fill_plan_inputs writes values
 * into them before a run. The two may use different plans, but their counts have to match, since
 * the tensor shapes are fixed at creation.
 */
#include "deepseek/dsv4_comp_plan.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace vxg_dsv4 {

namespace {

// Remembers, for one ring slot, the newest batch token that lands on it.
struct persist_row {
    int64_t slot;
    int32_t token;
    int64_t pos;
};

// Keeps the result in 0..m-1 for negative a as well: mod(-1, 4) is 3, where plain % gives -1.
int64_t mod(int64_t a, int64_t m) { return ((a % m) + m) % m; }

}  // namespace

// Maps a position to one id space: 0..ring-1 are rows kept from earlier steps, ring stands for
// positions before the start, and ring + 1 + k is token k of this batch. With ring 8 and p0 10,
// position 9 gives 1, position 11 gives 10 and position -2 gives 8. The negative test must come
// first, or such positions would pass as stored rows.
int64_t comp_source_id(int64_t pos, int64_t p0, int64_t ring) {
    if (pos < 0) return ring;
    if (pos < p0) return mod(pos, ring);
    return ring + 1 + (pos - p0);
}

// Covers positions p0 to p0 + nt - 1. ratio and ring are used as divisors and must be positive.
comp_plan build_comp_plan(int64_t p0, int64_t nt, int64_t ratio, bool overlap, int64_t ring, int64_t capacity,
                          int64_t min_rows) {
    comp_plan plan;
    plan.visible.assign(size_t(std::max<int64_t>(nt, 0)), 0);
    std::vector<persist_row> persist;
    std::vector<int32_t> prev, cur;
    int64_t max_visible = 0;
    for (int64_t i = 0; i < nt; ++i) {
        const int64_t pos = p0 + i;
        plan.state_pos.push_back(int32_t(mod(pos, ratio)));
        // Counts the windows finished up to and including this token. With ratio 4, position 6
        // sees 1 row and position 7 sees 2.
        const int64_t vis = (pos + 1) / ratio;
        plan.visible[size_t(i)] = int32_t(vis);
        max_visible = std::max(max_visible, vis);

        const int64_t s = mod(pos, ring);
        // A batch longer than the ring hits a slot twice. The later token replaces the earlier
        // one, so no slot is written twice: ring 4 with positions 0 to 5 keeps 4 and 5 in slots 0
        // and 1.
        auto it = std::find_if(persist.begin(), persist.end(), [&](const persist_row& r) { return r.slot == s; });
        if (it == persist.end()) {
            persist.push_back({s, int32_t(i), pos});
        } else if (pos > it->pos) {
            it->token = int32_t(i);
            it->pos = pos;
        }

        // Just the last token of a window triggers a write. With ratio 4, position 7 writes row 1
        // and records 4, the window's first position.
        if ((pos + 1) % ratio != 0) continue;
        plan.write_idxs.push_back(pos / ratio);
        plan.write_pos.push_back(int32_t(pos + 1 - ratio));
        // With overlap a row also draws on the window before it: position 7 reads 0..3 and then
        // 4..7. For the first window the earlier half is negative and maps to the id ring.
        if (overlap) {
            for (int64_t q = pos - 2 * ratio + 1; q <= pos - ratio; ++q)
                prev.push_back(int32_t(comp_source_id(q, p0, ring)));
            for (int64_t q = pos - ratio + 1; q <= pos; ++q) cur.push_back(int32_t(comp_source_id(q, p0, ring)));
        } else {
            for (int64_t q = pos - ratio + 1; q <= pos; ++q)
                plan.read_idxs.push_back(int32_t(comp_source_id(q, p0, ring)));
        }
    }

    if (ratio == 4 && nt > 0 && plan.write_idxs.empty()) {
        plan.write_idxs.push_back(capacity - 1);
        plan.write_pos.push_back(0);
        const int32_t first = int32_t(p0 < 0 ? ring : ring + 1);
        if (overlap) {
            prev.insert(prev.end(), 4, first);
            cur.insert(cur.end(), 4, first);
        } else {
            plan.read_idxs.insert(plan.read_idxs.end(), 4, first);
        }
    }
    // Previous windows for every write come first and current ones after, giving two equal
    // segments instead of alternating pairs.
    if (overlap) {
        plan.read_idxs = prev;
        plan.read_idxs.insert(plan.read_idxs.end(), cur.begin(), cur.end());
    }

    // The width starts at 256 and doubles, so it changes rarely as a sequence grows: 300 visible
    // rows give 512. min_rows can raise it, and capacity is the upper limit.
    const int64_t target = std::max<int64_t>({1, max_visible, min_rows});
    int64_t p = 256;
    while (p < target) p *= 2;
    plan.n_comp = std::min(capacity, p);

    // Ordering by slot makes the persist lists independent of where the batch wraps around the
    // ring.
    std::sort(persist.begin(), persist.end(),
              [](const persist_row& a, const persist_row& b) { return a.slot < b.slot; });
    for (const persist_row& r : persist) {
        plan.persist_src.push_back(r.token);
        plan.persist_dst.push_back(r.slot);
    }
    return plan;
}

namespace {

// Label csa, what read_idxs and device 0 give the name inp_csa_read_idxs.0. The backend is
// assigned only when both the scheduler and the backend are given.
ggml_tensor* plan_input(ggml_context* ctx, ggml_type type, int64_t n, const char* label, const char* what, int device,
                        ggml_backend_sched_t sched, ggml_backend_t backend) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, type, n);
    const std::string name = std::string("inp_") + label + "_" + what + "." + std::to_string(device);
    ggml_set_name(t, name.c_str());
    ggml_set_input(t);
    if (sched && backend) ggml_backend_sched_set_tensor_backend(sched, t, backend);
    return t;
}

// A tensor without a buffer was not allocated, for instance because no node of the graph uses it,
// and has no storage to write to.
bool writable(const ggml_tensor* t) { return t && t->buffer; }

// Copies no more than the smaller of tensor and vector, so a length mismatch cannot run past
// either end; a longer tensor keeps its old tail.
template <class T>
void write_vector(ggml_tensor* t, const std::vector<T>& v) {
    if (!writable(t) || v.empty()) return;
    ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(T)));
}

}  // namespace

plan_inputs create_plan_inputs(ggml_context* ctx, const comp_plan& plan, int64_t nt, const char* label, int device,
                               bool packed, ggml_backend_sched_t sched, ggml_backend_t backend) {
    plan_inputs in;
    auto make = [&](ggml_type type, int64_t n, const char* what) {
        return plan_input(ctx, type, n, label, what, device, sched, backend);
    };
    in.state_pos = make(GGML_TYPE_I32, int64_t(plan.state_pos.size()), "state_pos");
    if (packed) {
        // At least one entry is reserved, as in pack_comp_meta, so an empty plan still yields a
        // valid tensor.
        const int64_t n = int64_t(plan.read_idxs.size() + 2 * (plan.write_idxs.size() + plan.persist_src.size()));
        in.comp_meta = make(GGML_TYPE_I32, std::max<int64_t>(n, 1), "comp_meta");
    } else {
        in.persist_src = make(GGML_TYPE_I32, int64_t(plan.persist_src.size()), "persist_src");
        in.persist_dst = make(GGML_TYPE_I64, int64_t(plan.persist_dst.size()), "persist_dst");
        // Read and write tensors stay null when there is nothing to write, and users test
        // write_idxs for that.
        if (!plan.write_idxs.empty()) {
            in.read_idxs = make(GGML_TYPE_I32, int64_t(plan.read_idxs.size()), "read_idxs");
            in.write_idxs = make(GGML_TYPE_I64, int64_t(plan.write_idxs.size()), "write_idxs");
            in.write_pos = make(GGML_TYPE_I32, int64_t(plan.write_pos.size()), "write_pos");
        }
    }
    in.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, plan.n_comp, nt);
    const std::string mask_name = std::string("inp_") + label + "_mask." + std::to_string(device);
    ggml_set_name(in.mask, mask_name.c_str());
    ggml_set_input(in.mask);
    if (sched && backend) ggml_backend_sched_set_tensor_backend(sched, in.mask, backend);
    in.n_comp = plan.n_comp;
    return in;
}

// Layout is the read ids, then (row, position) pairs for the writes, then (token, slot) pairs for
// persisting. The 64-bit rows and slots are narrowed to 32 bits, and readers need the counts from
// elsewhere to find the sections.
std::vector<int32_t> pack_comp_meta(const comp_plan& plan) {
    std::vector<int32_t> meta(plan.read_idxs);
    for (size_t b = 0; b < plan.write_idxs.size(); ++b) {
        meta.push_back(int32_t(plan.write_idxs[b]));
        meta.push_back(b < plan.write_pos.size() ? plan.write_pos[b] : 0);
    }
    for (size_t r = 0; r < plan.persist_src.size(); ++r) {
        meta.push_back(plan.persist_src[r]);
        meta.push_back(r < plan.persist_dst.size() ? int32_t(plan.persist_dst[r]) : 0);
    }
    if (meta.empty()) meta.push_back(0);
    return meta;
}

// Builds one row per token with zeros for visible rows and minus infinity for the rest: n_comp 4
// and 2 visible give 0, 0, -inf, -inf. The count is clamped to 0..n_comp so the fill stays inside
// its row.
std::vector<ggml_fp16_t> plan_mask(const comp_plan& plan, int64_t n_comp) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), minus_inf = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(size_t(n_comp) * plan.visible.size(), minus_inf);
    for (size_t t = 0; t < plan.visible.size(); ++t) {
        const int64_t open = std::min<int64_t>(n_comp, plan.visible[t]);
        std::fill_n(mask.begin() + int64_t(t) * n_comp, std::max<int64_t>(open, 0), zero);
    }
    return mask;
}

// Works for packed and separate inputs alike, since null or unallocated tensors are skipped.
void fill_plan_inputs(const plan_inputs& in, const comp_plan& plan) {
    write_vector(in.state_pos, plan.state_pos);
    write_vector(in.persist_src, plan.persist_src);
    write_vector(in.persist_dst, plan.persist_dst);
    if (in.write_idxs) {
        write_vector(in.read_idxs, plan.read_idxs);
        write_vector(in.write_idxs, plan.write_idxs);
        write_vector(in.write_pos, plan.write_pos);
    }
    if (writable(in.comp_meta)) write_vector(in.comp_meta, pack_comp_meta(plan));
    if (writable(in.mask)) {
        const int64_t w = in.mask->ne[0];
        // The mask is rebuilt at the tensor's own width, and is left untouched when its row count
        // differs from the plan's token count.
        if (in.mask->ne[1] == int64_t(plan.visible.size())) write_vector(in.mask, plan_mask(plan, w));
    }
}

}  // namespace vxg_dsv4
