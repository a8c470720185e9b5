/*
 * Exercises state snapshots through the C entry points: create, capture, run blocks, restore,
 * free. Running the same two decode steps after a capture and again after a restore must give
 * identical output, which shows the state went back. Further tests cover a state that appeared
 * after the capture, a holder released and created again, a capture that fails part way, and
 * refused arguments. States and graphs live on the shared device, so the teardown releases them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "graphops/api.h"
#include "graphops/control.h"
#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_devs.h"
#include "runtime/core/runtime_state.h"
#include "testing/q4e_model.h"
#include "testing/test_backend.h"

namespace {

using vxg::q4e::kQ4eFfn;
using vxg::q4e::kQ4eGdn;
using vxg::q4e::q4e_dev;
using vxg_test::Q4eModel;

class Q4eSnapshots : public vxg_test::BackendTest {
protected:
    void TearDown() override {
        VXGgml_Qwen4ExpReleaseAllSeqState();
        vxg_test::BackendTest::TearDown();
    }
};

std::string last_error() { return VXGgml_GetLastError() ? VXGgml_GetLastError() : ""; }

// The snapshot entry point takes record addresses as 64-bit integers; they are used for matching
// slots.
uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Runs T token rows through the block in place, leaving the output in h and moving the resident
// state on by T rows.
int gdn(Q4eModel& m, std::vector<float>& h, int T, int slot) {
    const auto& d = m.d;
    return VXGgml_Qwen4ExpGdnBlock(&m.gdn, h.data(), d.H, d.n, d.M, T, d.Dk, d.Dv, d.eps, d.Hk, d.Hv, d.C, slot);
}

int ffn(Q4eModel& m, std::vector<float>& h, int T, int slot) {
    const auto& d = m.d;
    return VXGgml_Qwen4ExpFfnBlock(&m.ffn, h.data(), d.H, d.n, d.M, T, d.E, d.K, d.eps, d.F, d.S, slot);
}

// Two decode steps of a GDN block followed by a feed-forward block, all kept graphs.
std::vector<float> chain(Q4eModel& m) {
    std::vector<float> out;
    // Fixed seeds make every call feed the same inputs, so two calls can differ only through the
    // state they start from. The GDN output in h is the feed-forward input.
    for (uint32_t seed : {31u, 32u}) {
        std::vector<float> h = vxg_test::q4e_hidden(seed, 1, m.d);
        EXPECT_EQ(gdn(m, h, 1, 2), 1) << last_error();
        EXPECT_EQ(ffn(m, h, 1, 3), 1) << last_error();
        out.insert(out.end(), h.begin(), h.end());
    }
    return out;
}

// Owns one snapshot handle with every holder on rank 0. Only the GDN record is named, so a stale
// state can drop GDN blocks and spans over that record; the zeros match nothing.
struct Snapshot {
    void* h = nullptr;
    Snapshot(std::vector<const void*> holders, const Q4eModel& m) {
        std::vector<int> devices(holders.size(), 0);
        h = VXGgml_Qwen4ExpStateSnapshotCreate(holders.data(), devices.data(), static_cast<int>(holders.size()), 0,
                                               addr(&m.gdn), 0);
    }
    // The handle is null when creation was refused, and freeing null does nothing.
    ~Snapshot() { VXGgml_Qwen4ExpStateSnapshotFree(h); }
};

TEST_F(Q4eSnapshots, RestoreRepeatsTheBlockChainAfterTheCapture) {
    Q4eModel m(41);
    std::vector<double> conv(m.conv_state.begin(), m.conv_state.end());
    std::vector<double> delta(m.delta_state.begin(), m.delta_state.end());
    const auto p0 = vxg_test::q4e_hidden(30, 4, m.d);
    std::vector<float> p = p0;
    ASSERT_EQ(gdn(m, p, 4, 2), 1) << last_error();  // the prefill leaves the state resident
    // Called for its side effect: it advances conv and delta over the four prefill rows to the
    // state about to be captured.
    vxg_test::q4e_ref_gdn(m, p0, 4, conv, delta);

    Snapshot snap({m.gdn.conv_state}, m);
    ASSERT_NE(snap.h, nullptr) << last_error();
    ASSERT_EQ(VXGgml_Qwen4ExpStateSnapshotCapture(snap.h), 1) << last_error();
    const std::vector<float> first = chain(m);
    // The first chain against the reference from the captured state.
    std::vector<double> c = conv, dl = delta;
    const auto h1 = vxg_test::q4e_hidden(31, 1, m.d);
    // Only the first of the two decode steps is checked against the reference; the second is
    // covered by the exact comparison after the restore.
    const auto r1 = vxg_test::q4e_ref_gdn(m, h1, 1, c, dl);
    const auto r = vxg_test::q4e_ref_ffn(m, std::vector<float>(r1[0].begin(), r1[0].end()), 1, m.d.K, m.d.eps);
    // The blocks' Q8_0 products quantise activations the reference keeps.
    for (size_t i = 0; i < r[0].size(); ++i) ASSERT_NEAR(first[i], r[0][i], 2e-3 * (1 + std::fabs(r[0][i]))) << i;

    // Takes back both decode steps by copying the saved state into the live buffer. The kept
    // graphs stay, since no state went stale.
    ASSERT_EQ(VXGgml_Qwen4ExpStateSnapshotRestore(snap.h), 1) << last_error();
    const std::vector<float> again = chain(m);
    EXPECT_EQ(std::memcmp(first.data(), again.data(), first.size() * 4), 0);  // the same graph, the same state
    // A snapshot restores as often as it is asked to.
    ASSERT_EQ(VXGgml_Qwen4ExpStateSnapshotRestore(snap.h), 1) << last_error();
    EXPECT_EQ(chain(m), first);
}

TEST_F(Q4eSnapshots, AStateThatAppearedAfterTheCaptureIsMarkedStaleAndItsGraphsDropped) {
    Q4eModel m(42);
    Snapshot snap({m.gdn.conv_state}, m);
    // The GDN block has not run yet, so the holder has no state and the capture records it as
    // absent, yet still succeeds.
    ASSERT_EQ(VXGgml_Qwen4ExpStateSnapshotCapture(snap.h), 1) << last_error();
    const std::vector<float> first = chain(m);
    ASSERT_TRUE(q4e_dev().slots[kQ4eGdn][2].valid);
    ASSERT_EQ(VXGgml_Qwen4ExpStateSnapshotRestore(snap.h), 1) << last_error();
    // Restore keeps the entry and its buffer and only clears the flag, so the next build uploads
    // the host state.
    EXPECT_FALSE(vxg::q4e::q4e_seq_state_find(m.gdn.conv_state)->valid);
    EXPECT_FALSE(q4e_dev().slots[kQ4eGdn][2].valid);
    // The drop matches records and leaves feed-forward slots alone, unlike a release, which resets
    // the whole cache.
    EXPECT_TRUE(q4e_dev().slots[kQ4eFfn][3].valid);
    // The rebuilt graph starts from the host state again.
    EXPECT_EQ(chain(m), first);
}

TEST_F(Q4eSnapshots, RestoreRefusesWhenTheHolderWasReleasedAndCreatedAgain) {
    Q4eModel m(43);
    std::vector<float> h = vxg_test::q4e_hidden(1, 2, m.d);
    ASSERT_EQ(gdn(m, h, 2, 2), 1) << last_error();
    Snapshot snap({m.gdn.conv_state}, m);
    ASSERT_EQ(VXGgml_Qwen4ExpStateSnapshotCapture(snap.h), 1) << last_error();
    const void* holder = m.gdn.conv_state;
    VXGgml_Qwen4ExpReleaseSeqState(&holder, 1);
    // Creates a new state under the same key. Its buffer may even get the old address, which is
    // why the snapshot also compares generations.
    ASSERT_EQ(gdn(m, h, 2, 2), 1) << last_error();
    // The check runs over all entries before any copy, so a refused restore leaves the new state
    // as it is.
    EXPECT_EQ(VXGgml_Qwen4ExpStateSnapshotRestore(snap.h), 0);
    EXPECT_EQ(last_error(), "qwen4exp state snapshot: holder allocation changed");
}

TEST_F(Q4eSnapshots, ACaptureFailingPartWayLeavesTheSnapshotUncaptured) {
    Q4eModel m(44);
    std::vector<float> h = vxg_test::q4e_hidden(1, 1, m.d);
    ASSERT_EQ(gdn(m, h, 1, 2), 1) << last_error();
    float odd_holder = 0;
    // Six bytes are not a whole number of 4-byte floats, which the capture refuses.
    vxg::q4e::Q4eSeqStateEntry* odd = vxg::q4e::q4e_seq_state(&odd_holder, 6);
    ASSERT_NE(odd, nullptr);
    // Without this flag the entry would count as absent and its size would never be checked.
    odd->valid = true;
    Snapshot snap({m.gdn.conv_state, &odd_holder}, m);
    // The first holder is saved before the second fails. The captured flag is cleared at the start
    // and set only after the last holder, so the restore below refuses the half-filled snapshot.
    EXPECT_EQ(VXGgml_Qwen4ExpStateSnapshotCapture(snap.h), 0);
    EXPECT_EQ(last_error(), "qwen4exp state snapshot: invalid state byte count");
    EXPECT_EQ(VXGgml_Qwen4ExpStateSnapshotRestore(snap.h), 0);
    EXPECT_EQ(last_error(), "qwen4exp state snapshot: no completed capture");
}

TEST_F(Q4eSnapshots, RefusesBadKeysAndHandles) {
    // One more than the limit of 2064. The floats only lend distinct addresses as holder keys.
    std::vector<float> store(2065);
    std::vector<const void*> holders;
    for (float& f : store) holders.push_back(&f);
    std::vector<int> devices(holders.size(), 0);
    struct Case {
        const char* what;
        const void* const* holders;
        const int* devices;
        int count;
        const char* error;  // null: accepted
    };
    // Ranks count from 0, so the device count itself is the first one out of range.
    const int bad_rank[] = {-1}, past_ranks[] = {vxg::g_device_count.load()};
    const void* null_holder[] = {nullptr};
    // A count of 0 is accepted even with null arrays, because the arrays are required only when
    // there are holders to read.
    const Case cases[] = {
        {"2064 holders", holders.data(), devices.data(), 2064, nullptr},
        {"2065 holders", holders.data(), devices.data(), 2065, "qwen4exp state snapshot: invalid keys"},
        {"no holders array", nullptr, devices.data(), 1, "qwen4exp state snapshot: invalid keys"},
        {"no devices array", holders.data(), nullptr, 1, "qwen4exp state snapshot: invalid keys"},
        {"none", nullptr, nullptr, 0, nullptr},
        {"null holder", null_holder, devices.data(), 1, "qwen4exp state snapshot: invalid key/device"},
        {"negative rank", holders.data(), bad_rank, 1, "qwen4exp state snapshot: invalid key/device"},
        {"rank past the count", holders.data(), past_ranks, 1, "qwen4exp state snapshot: invalid key/device"},
    };
    for (const Case& c : cases) {
        void* snap = VXGgml_Qwen4ExpStateSnapshotCreate(c.holders, c.devices, c.count, 0, 0, 0);
        if (c.error) {
            EXPECT_EQ(snap, nullptr) << c.what;
            EXPECT_EQ(last_error(), c.error) << c.what;
            continue;
        }
        ASSERT_NE(snap, nullptr) << c.what << ": " << last_error();
        // A new snapshot has to be captured before it can be restored, even when it has no
        // holders.
        EXPECT_EQ(VXGgml_Qwen4ExpStateSnapshotRestore(snap), 0) << c.what;
        EXPECT_EQ(last_error(), "qwen4exp state snapshot: no completed capture") << c.what;
        // Holders without state capture as absent.
        EXPECT_EQ(VXGgml_Qwen4ExpStateSnapshotCapture(snap), 1) << c.what << ": " << last_error();
        // With every holder absent then and now, there is nothing to copy or mark stale, and the
        // restore succeeds.
        EXPECT_EQ(VXGgml_Qwen4ExpStateSnapshotRestore(snap), 1) << c.what << ": " << last_error();
        VXGgml_Qwen4ExpStateSnapshotFree(snap);
    }
    EXPECT_EQ(VXGgml_Qwen4ExpStateSnapshotCapture(nullptr), 0);
    EXPECT_EQ(last_error(), "qwen4exp state snapshot: null handle");
    // A null handle and a snapshot without a capture share one message here, while capture reports
    // null separately.
    EXPECT_EQ(VXGgml_Qwen4ExpStateSnapshotRestore(nullptr), 0);
    EXPECT_EQ(last_error(), "qwen4exp state snapshot: no completed capture");
    VXGgml_Qwen4ExpStateSnapshotFree(nullptr);
}

}  // namespace
