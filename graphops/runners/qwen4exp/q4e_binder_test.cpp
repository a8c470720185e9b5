/*
 * Checks the binder's placement by size, the rhythm of the re-check on a kept graph, and the
 * resident states that sequences keep on the device between calls. The tensors come from a context
 * without data memory, so a tensor has a buffer only once the binder has placed it. Resident
 * states sit in a map shared by the whole process and keyed by holder address, so each test must
 * leave it empty.
 */
#include "runners/qwen4exp/q4e_binder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "graphops/api.h"
#include "graphops/control.h"
#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_devs.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/cache_pins.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg::q4e;

// Caller memory aligned as the runtime's zero-copy wraps want it.
struct AlignedBytes {
    // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 4095 and
    // 4096 both take 4096 bytes, 8192 stays 8192. size keeps the n asked for, and only those bytes
    // are set.
    explicit AlignedBytes(size_t n, uint8_t v) : size(n), ptr(static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096))) {
        std::memset(ptr, v, n);
    }
    ~AlignedBytes() { std::free(ptr); }
    uint8_t* data() const { return ptr; }
    size_t size;
    uint8_t* ptr;
};

class Q4eBinderTest : public vxg_test::BackendTest {
protected:
    void SetUp() override {
        vxg_test::BackendTest::SetUp();
        // The last argument is no_alloc: the context has room for the metadata of 16 tensors and
        // none for their data.
        ctx_.reset(ggml_init({16 * ggml_tensor_overhead(), nullptr, true}));
    }
    void TearDown() override {
        // The buffers are freed before the base class tears down. The map is cleared too, because
        // the holders are locals and a later test could reuse an address and find a freed buffer.
        for (auto& [holder, e] : q4e_dev().states)
            if (e.buffer) ggml_backend_buffer_free(e.buffer);
        q4e_dev().states.clear();
        vxg_test::BackendTest::TearDown();
    }
    ggml_tensor* bytes_tensor(int64_t n) { return ggml_new_tensor_1d(ctx_.get(), GGML_TYPE_I8, n); }
    vxg::ContextHandle ctx_;
};

// The two sizes sit on either side of kQ4eGraphWeightMax: 4095 bytes still go to the graph, 4096
// do not.
TEST_F(Q4eBinderTest, SmallWeightsLiveInTheGraphAndLargerOnesInTheDeviceCopy) {
    AlignedBytes small(4095, 1), large(4096, 2);
    vxg::CachePinScope pins;
    Q4eBinder b;
    ggml_tensor* s = bytes_tensor(4095);
    ggml_tensor* l = bytes_tensor(4096);
    b.add(s, small.data(), small.size, 1);
    b.add(l, large.data(), large.size, 1);
    // A null host is skipped, so this tensor is neither placed nor queued.
    b.add(bytes_tensor(8), nullptr, 8, 1);
    // The larger one is placed now: on the device copy, or on the host memory itself.
    EXPECT_NE(l->buffer, nullptr);
    EXPECT_FALSE(l->flags & GGML_TENSOR_FLAG_INPUT);
    // The list is empty when the host memory was wrapped, so the loop holds for both placements.
    for (const Q4eCachedBind& c : b.cached) EXPECT_EQ(c.tensor, l);
    EXPECT_EQ(s->buffer, nullptr);  // placed by the graph allocation
    EXPECT_TRUE(s->flags & GGML_TENSOR_FLAG_INPUT);
    ASSERT_FALSE(b.uploads.empty());
    // Only the first upload is fixed: the larger weight may follow it if its device copy was made
    // anew.
    EXPECT_EQ(b.uploads[0].tensor, s);
}

TEST_F(Q4eBinderTest, RefreshChecksOnTheFirstAndEveryThirtySecondAttemptAndRefusesAMovedWeight) {
    AlignedBytes large(8192, 3);
    vxg::CachePinScope pins;
    Q4eBinder b;
    ggml_tensor* l = bytes_tensor(8192);
    b.add(l, large.data(), large.size, 1);
    ASSERT_EQ(b.cached.size(), 1u);
    uint64_t uses = 0;
    // This first attempt takes the count from 0 to 1 and does check, against binds that have not
    // moved.
    EXPECT_TRUE(q4e_refresh_bindings(uses, b.cached));
    // The kept tensor sits elsewhere than the device copy now: the weight moved.
    std::vector<Q4eCachedBind> moved = b.cached;
    ggml_tensor* other = bytes_tensor(8192);
    // An odd address, one byte past a page start, stands in for a place other than the copy's
    // base.
    other->data = large.data() + 1;
    moved[0].tensor = other;
    // The count is 1 on entry, so attempt n brings it to n. Only 33 and 65 leave remainder 1 by 32
    // and notice the move; the others return true although the weight has moved.
    for (int attempt = 2; attempt <= 65; ++attempt)
        EXPECT_EQ(q4e_refresh_bindings(uses, moved), attempt != 33 && attempt != 65) << attempt;
    EXPECT_EQ(uses, 65u);
}

TEST_F(Q4eBinderTest, ResidentStatesGrowInvalidAndShrinkingKeepsThem) {
    int holder = 0;
    Q4eSeqStateEntry* e = q4e_seq_state(&holder, 256);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->valid);
    e->valid = true;
    // 100 bytes fit in the 256 already held, so the same entry comes back with its contents still
    // valid.
    EXPECT_EQ(q4e_seq_state(&holder, 100), e);
    EXPECT_TRUE(e->valid);
    Q4eSeqStateEntry* grown = q4e_seq_state(&holder, 1024);
    ASSERT_NE(grown, nullptr);
    // Growing to 1024 does not carry the contents over, so the state has to be filled before it
    // counts as valid again.
    EXPECT_FALSE(grown->valid);
    EXPECT_EQ(grown->bytes, 1024u);
    EXPECT_EQ(q4e_seq_state(nullptr, 16), nullptr);
    EXPECT_EQ(q4e_seq_state_find(&grown), nullptr);
    // An entry whose allocation failed is absent to lookups.
    q4e_dev().states[&e];
    EXPECT_EQ(q4e_seq_state_find(&e), nullptr);

    EXPECT_EQ(q4e_resolve_device(0), 0);
    EXPECT_EQ(q4e_resolve_device(16), vxg::g_active_rank);
    EXPECT_EQ(q4e_resolve_device(vxg::g_device_count.load()), vxg::g_active_rank);
    EXPECT_EQ(q4e_resolve_device(-1), vxg::g_active_rank);
}

TEST_F(Q4eBinderTest, IndexCacheCopyNeedsAValidStateOfExactlyTheSize) {
    int holder = 0;
    Q4eSeqStateEntry* e = q4e_seq_state(&holder, 64);
    ASSERT_NE(e, nullptr);
    // A fill unlike the zeros in dst, so the compares below tell a refused copy from one that was
    // made.
    ggml_backend_buffer_clear(e->buffer, 0x37);
    std::vector<uint8_t> dst(64, 0);
    EXPECT_EQ(VXGgml_Qwen4ExpCopyQsaCache(&holder, dst.data(), 64, 0), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "qwen4exp QSA: missing or mismatched cache copy source");
    e->valid = true;
    // One byte short is refused outright rather than copied in part: dst must still be all zeros.
    EXPECT_EQ(VXGgml_Qwen4ExpCopyQsaCache(&holder, dst.data(), 63, 0), 0);
    EXPECT_EQ(dst, std::vector<uint8_t>(64, 0));
    EXPECT_EQ(VXGgml_Qwen4ExpCopyQsaCache(&holder, nullptr, 64, 0), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "qwen4exp QSA: invalid cache copy");
    ASSERT_EQ(VXGgml_Qwen4ExpCopyQsaCache(&holder, dst.data(), 64, 16), 1) << VXGgml_GetLastError();
    EXPECT_EQ(dst, std::vector<uint8_t>(64, 0x37));
    // Invalidating clears only the flag; the buffer stays allocated for the holder's next fill.
    VXGgml_Qwen4ExpInvalidateSeqState(&holder);
    EXPECT_FALSE(e->valid);
    EXPECT_NE(e->buffer, nullptr);
}

}  // namespace
