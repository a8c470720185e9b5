/*
 * Tests the host buffer cache through its functions and the exported controls, reading the rank's
 * state directly to see what it kept. A small model of entries and LRU order is driven with the
 * same random operations as the cache and compared after each step. The other tests fix single
 * rules: reuse, budgets, eviction, pinning, the recorded placement and counts longer than the
 * tensor. Expectations branch on whether the active device is a GPU, since compute buffers are
 * copies there and wraps elsewhere.
 */
#include "runtime/memory/host_buffer_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <random>
#include <set>

#include "graphops/caches.h"
#include "runtime/core/backend.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/graph/compute.h"
#include "runtime/core/device_props.h"
#include "runtime/core/handles.h"
#include "runtime/memory/tensor_upload.h"
#include "testing/cache_fixture.h"
#include "testing/guarded_floats.h"

namespace vxg {
namespace {

// What the cache should hold: a map from region index to entry plus an LRU list.
struct CacheModel {
    // bytes is the caller's count and size the buffer's length. They are equal here because the
    // model is driven only with tensors of exactly the requested size.
    struct Entry {
        int32_t kind;
        uint64_t bytes;
        uint64_t size;
    };
    // Each index in lru must also be in entries, since the resident sum looks it up with at(). The
    // reverse need not hold: copies and wraps of unregistered regions are not listed.
    std::map<int, Entry> entries;
    std::list<int> lru;
    std::set<int> offloadable;
    // A value of 0 means no limit for either budget.
    int64_t budget = 0, copy_budget = 0;

    int64_t offload_resident() const {
        int64_t n = 0;
        for (int i : lru) n += entries.at(i).bytes;
        return n;
    }
    int64_t copy_resident() const {
        int64_t n = 0;
        for (auto& [i, e] : entries)
            if (e.kind == kCachedCopy) n += e.size;
        return n;
    }
    // Removes the index from both containers; leaving it in lru would make the next resident sum
    // throw.
    void drop(int i) {
        lru.remove(i);
        entries.erase(i);
    }
    void evict(int keep) {
        // Walks from the least recently used end and skips keep. If keep is all that remains the
        // loop stops over budget: with a budget of 8192, a fresh 16384-byte wrap stays, alone.
        if (budget < 1) return;
        while (offload_resident() > budget) {
            auto victim = std::find_if(lru.rbegin(), lru.rend(), [&](int i) { return i != keep; });
            if (victim == lru.rend()) return;
            drop(*victim);
        }
    }
    bool wrap(int i, uint64_t bytes) {
        auto it = entries.find(i);
        // A hit needs the same kind and the same count; a different count replaces the entry even
        // if the old buffer was longer.
        if (it != entries.end() && it->second.kind == kCachedWrap && it->second.bytes == bytes) {
            // A region registered only after it was wrapped is offloadable but not yet on the
            // list, and a hit does not add it.
            if (offloadable.count(i) && std::find(lru.begin(), lru.end(), i) != lru.end()) {
                lru.remove(i);
                lru.push_front(i);
            }
            return true;
        }
        drop(i);
        entries[i] = {kCachedWrap, bytes, bytes};
        if (offloadable.count(i)) {
            lru.push_front(i);
            evict(i);
        }
        return true;
    }
    // try_get_cacheable_tensor_buffer for a tensor of exactly `bytes` bytes.
    bool cacheable(int i, uint64_t bytes, bool gpu) {
        // GPU requests with compute usage want a copy, others a wrap. An entry of the other kind
        // is dropped even when its count matches.
        const int32_t want = gpu ? kCachedCopy : kCachedWrap;
        auto it = entries.find(i);
        if (it != entries.end()) {
            // Unlike a hit in wrap(), this one leaves the LRU order alone, because the cacheable
            // lookup returns without touching it.
            if (it->second.kind == want && it->second.bytes == bytes) return true;
            drop(i);
        }
        if (!gpu) return wrap(i, bytes);
        // Checked after the drop above: the old entry's bytes no longer count, and a refusal
        // leaves the region with no entry.
        if (copy_budget > 0 && copy_resident() + static_cast<int64_t>(bytes) > copy_budget) return false;
        entries[i] = {kCachedCopy, bytes, bytes};
        return true;
    }
};

class HostBufferCacheTest : public vxg_test::CacheTest {
protected:
    // An unplaced I8 tensor of n bytes in a fresh context.
    ggml_tensor* tensor(size_t n, ggml_type type = GGML_TYPE_I8) {
        // One context for each tensor, so contexts_.back() is the context of the tensor made last.
        // The graph tests build on that.
        contexts_.emplace_back();
        EXPECT_TRUE(contexts_.back().init(1 << 16));
        return ggml_new_tensor_1d(contexts_.back().get(), type,
                                  static_cast<int64_t>(n / ggml_type_size(type)));
    }
    bool cacheable(const void* host, size_t bytes, int usage, ggml_backend_buffer_t& out, bool& created,
                   ggml_tensor* t = nullptr) {
        // Without a tensor of its own, a test gets one of exactly bytes bytes, the case the model
        // assumes.
        void* base = nullptr;
        return try_get_cacheable_tensor_buffer(active_backend(), active_device(), t ? t : tensor(bytes), host, bytes,
                                               out, base, created, usage);
    }
    bool wrap(const void* host, size_t bytes) {
        // Passes allow_gpu so that a GPU may wrap as well, and goes through the cache, which then
        // owns the buffer.
        ggml_backend_buffer_t out = nullptr;
        return try_get_host_ptr_buffer(active_backend(), active_device(), host, bytes, true, out, true);
    }
    // Most recently used first.
    std::vector<const void*> lru() const { return {rank().offloadable_lru.begin(), rank().offloadable_lru.end()}; }

    // A list, so handles stay at their addresses as more are added; they live until the test ends
    // and keep its tensors valid.
    std::list<PooledContextHandle> contexts_;
};

// Random operation sequences against the model: entries, kinds, LRU order, counters.
TEST_F(HostBufferCacheTest, MatchesMapAndLruModelOnRandomOperations) {
    const bool gpu = active_device_is_gpu();
    constexpr int kRegions = 6;
    char* regions[kRegions];
    // 64 KiB each, more than the largest request of 16384 bytes.
    for (char*& r : regions) r = region(1 << 16);
    const uint64_t sizes[] = {4096, 8192, 16384};
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        // Cache and model must both start empty for each seed.
        reset();
        CacheModel model;
        // A fixed seed replays the same operations, so the seed and step in the trace are enough
        // to reproduce a mismatch.
        std::mt19937 rng(seed);
        for (int step = 0; step < 400; ++step) {
            const int i = static_cast<int>(rng() % kRegions);
            const uint64_t bytes = sizes[rng() % 3];
            const int op = static_cast<int>(rng() % 9);
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + " op " +
                         std::to_string(op));
            switch (op) {
                // Wraps and cacheable requests get two of the nine numbers each, so entries are
                // made more often than they are invalidated.
                case 0:
                case 1:
                    ASSERT_EQ(wrap(regions[i], bytes), model.wrap(i, bytes));
                    break;
                case 2:
                case 3: {
                    ggml_backend_buffer_t out = nullptr;
                    bool created = false;
                    ASSERT_EQ(cacheable(regions[i], bytes, GGML_BACKEND_BUFFER_USAGE_COMPUTE, out, created),
                              model.cacheable(i, bytes, gpu));
                    break;
                }
                case 4:
                    VXGgml_RegisterOffloadable(regions[i]);
                    model.offloadable.insert(i);
                    break;
                case 5: {
                    // Gives -8192, 0, 8192, 16384 or 24576. The negative one must act like 0,
                    // which lifts the limit.
                    const int64_t b = static_cast<int64_t>(rng() % 5) * 8192 - 8192;
                    VXGgml_SetOffloadableBudget(b);
                    model.budget = std::max<int64_t>(b, 0);
                    // A positive budget takes effect at once. -1 matches no region, so no wrap is
                    // spared.
                    if (b > 0) model.evict(-1);
                    break;
                }
                case 6: {
                    // Gives 0, 16384, 32768 or 49152. Lowering this budget drops nothing; it only
                    // refuses later copies.
                    const int64_t b = static_cast<int64_t>(rng() % 4) * 16384;
                    VXGgml_SetDeviceCopyBudget(b);
                    model.copy_budget = b;
                    break;
                }
                case 7:
                    // The result must tell whether an entry existed, so the model is asked before
                    // its own drop.
                    ASSERT_EQ(invalidate_cached_buffer(regions[i]), model.entries.count(i) != 0);
                    model.drop(i);
                    break;
                case 8:
                    // About one step in 72 clears the state, rare enough for long LRU histories to
                    // build up in between.
                    if (rng() % 8 == 0) {
                        VXGgml_ClearOffloadableState();
                        model.offloadable.clear();
                        // Only the list, the registrations and the offload budget go. The wraps
                        // stay cached, no longer counted as offloadable, and the copy budget is
                        // kept.
                        model.lru.clear();
                        model.budget = 0;
                    }
                    break;
            }
            // The whole state is compared after each step, so a mismatch shows at the operation
            // that caused it.
            const DeviceState& st = rank();
            ASSERT_EQ(st.host_buffers.size(), model.entries.size());
            for (auto& [idx, e] : model.entries) {
                auto it = st.host_buffers.find(regions[idx]);
                ASSERT_NE(it, st.host_buffers.end()) << "region " << idx;
                EXPECT_EQ(it->second.kind, e.kind) << "region " << idx;
                EXPECT_EQ(it->second.host_bytes, e.bytes) << "region " << idx;
                if (e.kind == kCachedCopy) EXPECT_EQ(it->second.buffer_bytes, e.size) << "region " << idx;
            }
            std::vector<const void*> expected_lru;
            for (int idx : model.lru) expected_lru.push_back(regions[idx]);
            ASSERT_EQ(lru(), expected_lru);
            // The index must shrink and grow with the list; a stale index entry would not show in
            // the order check above.
            ASSERT_EQ(st.offloadable_lru_index.size(), model.lru.size());
            ASSERT_EQ(st.offloadable_resident_bytes, model.offload_resident());
            ASSERT_EQ(st.device_copy_resident_bytes, model.copy_resident());
            ASSERT_EQ(VXGgml_DeviceCopyCacheResidentBytes(), model.copy_resident());
        }
    }
}

TEST_F(HostBufferCacheTest, RepeatRequestReusesTheBuffer) {
    char* host = region(8192);
    ggml_backend_buffer_t first = nullptr, second = nullptr;
    bool created = false;
    ASSERT_TRUE(cacheable(host, 8192, GGML_BACKEND_BUFFER_USAGE_COMPUTE, first, created));
    // Only a device copy counts as created; a new wrap already shows the caller's bytes and needs
    // no upload.
    EXPECT_EQ(created, active_device_is_gpu());
    ASSERT_TRUE(cacheable(host, 8192, GGML_BACKEND_BUFFER_USAGE_COMPUTE, second, created));
    EXPECT_EQ(second, first);
    EXPECT_FALSE(created);
}

TEST_F(HostBufferCacheTest, DeviceCopyBudgetRefusesWhatDoesNotFit) {
    if (!active_device_is_gpu()) GTEST_SKIP() << "device copies are made only on a GPU";
    const int64_t mib = 1 << 20;
    char* a = region(mib);
    char* b = region(mib);
    ggml_backend_buffer_t out = nullptr;
    bool created = false;
    VXGgml_SetDeviceCopyBudget(mib);
    // Takes 943718 of the 1048576 bytes. The next request, 209715, would reach 1153433 and is
    // refused.
    ASSERT_TRUE(cacheable(a, mib * 9 / 10, GGML_BACKEND_BUFFER_USAGE_COMPUTE, out, created));
    EXPECT_FALSE(cacheable(b, mib / 5, GGML_BACKEND_BUFFER_USAGE_COMPUTE, out, created));
    // 0 lifts the limit, so the request just refused now succeeds and both copies count as
    // resident.
    VXGgml_SetDeviceCopyBudget(0);
    EXPECT_TRUE(cacheable(b, mib / 5, GGML_BACKEND_BUFFER_USAGE_COMPUTE, out, created));
    EXPECT_EQ(VXGgml_DeviceCopyCacheResidentBytes(), mib * 9 / 10 + mib / 5);
}

// Eviction drops the least recently used wrap; the caller's bytes survive the page advice.
TEST_F(HostBufferCacheTest, OffloadEvictionKeepsCallerData) {
    const size_t mib = 1 << 20;
    char* w[3] = {region(mib), region(mib), region(mib)};
    for (int i = 0; i < 3; ++i) {
        // A different letter in each region shows later whether an evicted wrap's memory was
        // harmed.
        std::memset(w[i], 'a' + i, mib);
        VXGgml_RegisterOffloadable(w[i]);
    }
    VXGgml_SetOffloadableBudget(2 * mib);
    ASSERT_TRUE(wrap(w[0], mib));
    ASSERT_TRUE(wrap(w[1], mib));
    ASSERT_TRUE(wrap(w[0], mib));  // touch: w[1] is now the oldest
    ASSERT_TRUE(wrap(w[2], mib));
    // The order was w[0], w[1] before w[2] joined. Three MiB exceed the budget of two, so w[1]
    // goes from the back.
    EXPECT_EQ(lru(), (std::vector<const void*>{w[2], w[0]}));
    EXPECT_EQ(rank().host_buffers.count(w[1]), 0u);
    EXPECT_EQ(rank().offloadable_resident_bytes, int64_t(2 * mib));
    EXPECT_EQ(std::string(w[1], mib), std::string(mib, 'b'));

    char* big = region(4 * mib);
    VXGgml_RegisterOffloadable(big);
    // Four MiB never fit into two: both older wraps are evicted, and the new one is kept because
    // the caller is about to use it.
    ASSERT_TRUE(wrap(big, 4 * mib));
    EXPECT_EQ(lru(), (std::vector<const void*>{big})) << "the wrap just made stays, alone";

    // Negative budgets are stored as 0, no limit, so w[0] can join the 4 MiB wrap without evicting
    // it.
    VXGgml_SetOffloadableBudget(-5);
    EXPECT_EQ(rank().offloadable_budget, 0);
    ASSERT_TRUE(wrap(w[0], mib));
    EXPECT_EQ(lru().size(), 2u);
}

// A buffer bound in an open scope outlives eviction, replacement and invalidation until
// the scope ends, and a graph over it still reads the caller's data.
TEST_F(HostBufferCacheTest, PinnedBuffersOutliveTheirEntries) {
    const size_t n = 4096;
    float* host = reinterpret_cast<float*>(region(n));
    for (size_t i = 0; i < n / 4; ++i) host[i] = static_cast<float>(i);
    VXGgml_RegisterOffloadable(host);
    // With a budget of one byte, any wrap that is not pinned or just made is due for eviction.
    VXGgml_SetOffloadableBudget(1);
    ggml_backend_buffer_t bound = nullptr;
    {
        CachePinScope scope;
        ggml_tensor* t = tensor(n, GGML_TYPE_F32);
        bool needs_upload = false;
        ASSERT_TRUE(try_bind_cached_tensor(active_backend(), active_device(), t, host, n, needs_upload,
                                           GGML_BACKEND_BUFFER_USAGE_COMPUTE));
        if (needs_upload) ggml_backend_tensor_set(t, host, 0, n);
        bound = t->buffer;
        EXPECT_TRUE(cache_buffer_pinned(bound));

        char* other = region(n);
        VXGgml_RegisterOffloadable(other);
        ASSERT_TRUE(wrap(other, n));  // over budget, but the pinned wrap is not evicted
        // Only a wrap sits on the offload list. On a GPU the entry is a device copy, which this
        // eviction does not consider.
        if (!active_device_is_gpu()) EXPECT_EQ(rank().host_buffers.count(host), 1u);
        // Half the count does not match the entry, so the cache lets go of the bound buffer here
        // while the scope's pin still holds it.
        ASSERT_TRUE(wrap(host, n / 2));  // replaces the entry of host
        EXPECT_TRUE(invalidate_cached_buffer(host));
        EXPECT_EQ(rank().host_buffers.count(host), 0u);

        ggml_tensor* sum = ggml_sum(contexts_.back().get(), t);
        ggml_cgraph* g = ggml_new_graph(contexts_.back().get());
        ggml_build_forward_expand(g, sum);
        // t already has its buffer, so this allocates only what is still unplaced, here the sum.
        BufferHandle compute(ggml_backend_alloc_ctx_tensors(contexts_.back().get(), active_backend()));
        ASSERT_EQ(graph_compute_checked(active_backend(), g), GGML_STATUS_SUCCESS);
        float total = 0;
        ggml_backend_tensor_get(sum, &total, 0, sizeof total);
        synchronize_checked(active_backend());
        // The values 0 to 1023 add up to 523776; a freed or overwritten buffer would be unlikely
        // to give that.
        EXPECT_FLOAT_EQ(total, 1023.0f * 1024.0f / 2.0f);
    }
    // Only the pointer's value is looked up. The buffer behind it may be gone by now and must not
    // be read.
    EXPECT_FALSE(cache_buffer_pinned(bound));
}

// A recorded placement is reused only for a tensor of the same allocation size.
TEST_F(HostBufferCacheTest, FastPathNeverPlacesALargerTensor) {
    const size_t n = 4096;
    // Twice the count in use, so the larger tensor would still lie inside real memory if it were
    // placed by mistake.
    char* host = region(2 * n);
    bool needs_upload = false;
    ASSERT_TRUE(try_bind_cached_tensor(active_backend(), active_device(), tensor(n), host, n, needs_upload,
                                       GGML_BACKEND_BUFFER_USAGE_COMPUTE));
    ASSERT_TRUE(try_bind_cached_tensor(active_backend(), active_device(), tensor(n), host, n, needs_upload,
                                       GGML_BACKEND_BUFFER_USAGE_COMPUTE));  // records the address
    // 8192 bytes under the recorded count of 4096: the count matches the entry, so the allocation
    // size must keep it off the fast path.
    ggml_tensor* larger = tensor(2 * n, GGML_TYPE_F32);
    const bool placed = try_bind_cached_tensor(active_backend(), active_device(), larger, host, n, needs_upload,
                                               GGML_BACKEND_BUFFER_USAGE_COMPUTE);
    // n bytes of caller memory cannot fill 2n, wrapped or copied.
    EXPECT_FALSE(placed);
    EXPECT_EQ(larger->buffer, nullptr);
}

TEST_F(HostBufferCacheTest, PeekFindsOnlyExactDeviceCopies) {
    char* host = region(8192);
    ggml_backend_buffer_t out = nullptr, peeked = nullptr;
    void* base = nullptr;
    bool created = false;
    ASSERT_TRUE(cacheable(host, 8192, GGML_BACKEND_BUFFER_USAGE_COMPUTE, out, created));
    EXPECT_EQ(try_peek_cached_device_copy(host, 8192, peeked, base), active_device_is_gpu());
    // A miss must also clear the outputs: on a GPU the call before left a buffer in peeked.
    EXPECT_FALSE(try_peek_cached_device_copy(host, 4096, peeked, base));
    EXPECT_EQ(peeked, nullptr);
    EXPECT_FALSE(try_peek_cached_device_copy(nullptr, 8192, peeked, base));
}


// A caller's count is the memory's identity, not the tensor's size: a longer one (up to
// all ones) binds the same tensor, no buffer outgrows the tensor, and only the tensor's
// bytes are read (the values end at an unreadable page). A shorter one is refused.
TEST_F(HostBufferCacheTest, AnyLongerCountBindsOnlyTheTensor) {
    std::vector<float> values(4096);
    // Each run of 16 values adds up to 120, and 256 runs give the expected total of 30720.
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 16);
    vxg_test::GuardedFloats host(values);
    const size_t need = values.size() * sizeof(float);
    struct Case {
        const char* what;
        size_t bytes;
        bool binds;
    };
    // The tensor needs 16384 bytes. One byte less and zero are refused; larger counts, up to
    // SIZE_MAX, must bind without being used as a length.
    const Case cases[] = {
        {"exact", need, true},           {"longer", need + 4096, true}, {"all ones", SIZE_MAX, true},
        {"all ones less one", SIZE_MAX - 1, true}, {"one short", need - 1, false}, {"zero", 0, false},
    };
    for (const Case& c : cases) {
        for (int usage : {GGML_BACKEND_BUFFER_USAGE_WEIGHTS, GGML_BACKEND_BUFFER_USAGE_COMPUTE}) {
            reset();
            ggml_backend_buffer_t first = nullptr;
            // Twice: the second call must find what the first made under the same count.
            for (int pass = 0; pass < 2; ++pass) {
                SCOPED_TRACE(std::string(c.what) + " usage " + std::to_string(usage) + " pass " +
                             std::to_string(pass));
                // Ends with each pass, so the second pass finds the buffer through the cache entry
                // and not because a pin kept it.
                CachePinScope scope;
                ggml_tensor* t = tensor(need, GGML_TYPE_F32);
                bool needs_upload = false;
                ASSERT_EQ(try_bind_cached_tensor(active_backend(), active_device(), t, host.data(), c.bytes,
                                                 needs_upload, usage),
                          c.binds);
                if (!c.binds) {
                    // A refused bind must leave no entry behind, and there is nothing for a second
                    // pass to find.
                    EXPECT_FALSE(cached(host.data()));
                    break;
                }
                // Shows that the long count did not reach the allocation or the wrap, while the
                // next line shows that the entry still keeps it as its key.
                EXPECT_LE(ggml_backend_buffer_get_size(t->buffer), ggml_backend_buffer_get_alloc_size(t->buffer, t));
                EXPECT_EQ(rank().host_buffers.at(host.data()).host_bytes, c.bytes);
                if (pass == 0) first = t->buffer;
                EXPECT_EQ(t->buffer, first);
                // Upload is asked for once, for a new copy. The base tells the kinds apart: that
                // of a wrap is the host address itself.
                EXPECT_EQ(needs_upload, pass == 0 && ggml_backend_buffer_get_base(t->buffer) != host.data());
                // Limited to the tensor's 16384 bytes; with c.bytes as the length the read would
                // run into the unreadable page.
                if (needs_upload) ASSERT_TRUE(upload_to_tensor(t, host.data(), std::min(c.bytes, ggml_nbytes(t))));

                ggml_tensor* sum = ggml_sum(contexts_.back().get(), t);
                ggml_cgraph* g = ggml_new_graph(contexts_.back().get());
                ggml_build_forward_expand(g, sum);
                BufferHandle compute(ggml_backend_alloc_ctx_tensors(contexts_.back().get(), active_backend()));
                ASSERT_EQ(graph_compute_checked(active_backend(), g), GGML_STATUS_SUCCESS);
                // NaN equals nothing, so a download that wrote no result fails the comparison.
                float total = std::nanf("");
                ggml_backend_tensor_get(sum, &total, 0, sizeof total);
                synchronize_checked(active_backend());
                // Integers summing below 2^24: every partial sum is exact in float.
                EXPECT_EQ(total, 4096.0f / 16.0f * (15.0f * 16.0f / 2.0f));
            }
        }
    }
}

// A wrap never spans past the end of the address space: without a tensor to fit, such a
// count is refused; with one, only the tensor's bytes are wrapped.
TEST_F(HostBufferCacheTest, WrapsStayWithinTheAddressSpace) {
    const size_t n = 16384;
    char* host = region(n);
    ggml_tensor* fit = tensor(n);
    // The calls below pass allow_gpu as false, so on a GPU even the valid cases must be refused.
    const bool can_wrap = !active_device_is_gpu();
    struct Case {
        const char* what;
        size_t bytes;
        const ggml_tensor* fit;
        bool wraps;
        size_t spans;
    };
    // spans is the buffer size expected. With a tensor to fit, a count of 32768 still wraps only
    // 16384 bytes.
    const Case cases[] = {
        {"exact", n, nullptr, can_wrap, n},
        {"past the address space", SIZE_MAX, nullptr, false, 0},
        {"all ones fitted to a tensor", SIZE_MAX, fit, can_wrap, n},
        {"longer fitted to a tensor", 2 * n, fit, can_wrap, n},
        {"shorter than the tensor", n - 1, fit, false, 0},
    };
    for (const Case& c : cases) {
        reset();
        // The uncached round comes first and its buffer is freed at once; the cached round then
        // leaves the entry that the check after the loop looks for.
        for (bool use_cache : {false, true}) {
            // A value that is not null, to show that a refusal resets out.
            ggml_backend_buffer_t out = reinterpret_cast<ggml_backend_buffer_t>(1);
            EXPECT_EQ(try_get_host_ptr_buffer(active_backend(), active_device(), host, c.bytes, use_cache, out, false,
                                              c.fit),
                      c.wraps)
                << c.what;
            EXPECT_EQ(out != nullptr, c.wraps) << c.what;
            if (!out) continue;
            EXPECT_EQ(ggml_backend_buffer_get_size(out), c.spans) << c.what;
            // Without the cache the caller owns the wrap; in the other round the cache does, and
            // freeing it here would free it twice.
            if (!use_cache) ggml_backend_buffer_free(out);
        }
        EXPECT_EQ(cached(host), c.wraps) << c.what;
    }
}

}  // namespace
}  // namespace vxg
