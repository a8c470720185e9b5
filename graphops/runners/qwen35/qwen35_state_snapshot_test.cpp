// The recurrent states a verification leaves with its owner against the double model:
// fetched snapshots, commits of an accepted prefix followed by a drain or by a
// verification that reads the device state, the device-resident advance of the stand-in
// Metal backend, and the edge cases of snapshot counts, commit copies, ranks and resets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "graphops.h"
#include "runners/qwen35/qwen35_verify_records.h"
#include "runtime/core/runtime_state.h"
#include "testing/gemma4_model.h"
#include "testing/qwen35_model.h"
#include "testing/qwen35_verify_call.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::max_abs_diff;
using vxg_test::max_scaled_diff;
using vxg_test::Qwen35Geometry;
using vxg_test::Qwen35Model;
using vxg_test::Qwen35Reference;
using vxg_test::Qwen35VerifyCall;

// Set during static initialisation, before any test runs. The last argument keeps a value that is
// already in the environment.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;
// Logits are compared by scaled difference and states by absolute difference, hence two limits.
constexpr double kLogitTol = 2e-2, kStateTol = 2e-4;

bool metal() { return vxg_test::backend_type() == vxg::kBackendMetal; }

// Gives each test a model, a reference that is stepped along with it, and host buffers for the new
// states. A test must step the reference over the same rows as the model, or later comparisons are
// off.
class Qwen35Snapshot : public vxg_test::BackendTest {
protected:
    void SetUp() override {
        vxg_test::BackendTest::SetUp();
        m_ = std::make_unique<Qwen35Model>(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 31);
        ref_ = std::make_unique<Qwen35Reference>(*m_);
        // New states written to the host land in out_, so a test can tell from it whether a
        // verification kept them on the device.
        vxg_test::qwen35_route_state_out(*m_, out_);
        rec_ = vxg_test::qwen35_delta_layers(*m_);
    }
    void TearDown() override {
        // The switch is process-wide and would otherwise leak from CommitCopySwitch into later
        // tests, also when an assertion ends that test early.
        unsetenv("VX_Q35_GPU_STATE_COMMIT");
        VXGgml_Qwen35ReleaseVerifyTpGraphs();
        vxg_test::BackendTest::TearDown();
    }

    // Builds a call that asks for k snapshots; the salt varies the hidden rows. The owner is left
    // at its default unless a test sets it.
    Qwen35VerifyCall call(int position, int n_rows, int k, int salt) {
        Qwen35VerifyCall c;
        c.position = position;
        c.n_rows = n_rows;
        c.n_snapshot_rows = k;
        c.want_snapshots = 1;
        c.hidden = vxg_test::qwen35_verify_rows(m_->geometry(), n_rows, salt);
        return c;
    }
    int n_rec() const { return int(rec_.size()); }

    // Host buffers for a fetch or drain.
    struct Host {
        vxg_test::Qwen35StateOut s;
        std::vector<void*> conv, ssm;
    };
    Host host() {
        Host h;
        // Zero filling lets untouched() detect a write. The pointers are taken only after the
        // buffers have their full size, since a later resize could move them.
        h.s.conv.assign(rec_.size(), std::vector<float>(m_->conv_floats(), 0.0f));
        h.s.ssm.assign(rec_.size(), std::vector<float>(m_->state_floats(), 0.0f));
        h.conv = h.s.conv_ptrs();
        h.ssm = h.s.ssm_ptrs();
        return h;
    }
    // The largest difference of states against the reference after row `row` of a call.
    double states_diff(const vxg_test::Qwen35StateOut& s, const vxg_test::Qwen35VerifyReference& want, int row) {
        double worst = 0;
        for (size_t d = 0; d < rec_.size(); ++d) {
            // The reference is indexed by call row first and recurrent layer second; the result is
            // the worst value over both kinds of state.
            worst = std::max(worst, max_abs_diff(s.conv[d].data(), want.conv[size_t(row)][d], m_->conv_floats()));
            worst = std::max(worst, max_abs_diff(s.ssm[d].data(), want.ssm[size_t(row)][d], m_->state_floats()));
        }
        return worst;
    }
    bool untouched(const vxg_test::Qwen35StateOut& s) {
        for (const auto& v : s.conv)
            for (float x : v)
                if (x != 0.0f) return false;
        return true;
    }

    std::unique_ptr<Qwen35Model> m_;
    std::unique_ptr<Qwen35Reference> ref_;
    vxg_test::Qwen35StateOut out_;
    std::vector<int> rec_;
};

// Snapshots count back from the last row: of 5 rows with 3 snapshots, snapshot 0 is the state
// after row 4, 1 after row 3 and 2 after row 2. Fetching 1 is therefore compared with reference
// row 3.
TEST_F(Qwen35Snapshot, FetchGivesTheStateAfterItsRow) {
    Qwen35VerifyCall c = call(6, 5, 3, 0);
    ASSERT_EQ(vxg_test::qwen35_verify(*m_, c), 1) << VXGgml_GetLastError();
    // With snapshots kept, the status is their number.
    EXPECT_EQ(c.status, 3);
    EXPECT_TRUE(untouched(out_)) << "snapshots keep the new states off the host";
    const auto want = vxg_test::qwen35_verify_reference(*m_, *ref_, c);
    Host h = host();
    ASSERT_EQ(VXGgml_Qwen35FetchStateSnapshotOwned(1, h.conv.data(), h.ssm.data(), n_rec(), c.owner), 1);
    EXPECT_LT(states_diff(h.s, want, 3), kStateTol);
    EXPECT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(0, n_rec(), c.owner), 0) << "the fetch took the snapshot";
    EXPECT_EQ(VXGgml_Qwen35DrainDeviceStateOwned(h.conv.data(), h.ssm.data(), n_rec(), c.owner), 0)
        << "nothing is live after a fetch";
    // Owner 77 has never verified anything, so the owner lookup returns 0 before the wrong layer
    // count is looked at.
    EXPECT_EQ(VXGgml_Qwen35FetchStateSnapshotOwned(1, h.conv.data(), h.ssm.data(), n_rec() + 1, 77), 0);
}

TEST_F(Qwen35Snapshot, CommitThenDrainGivesTheAcceptedPrefix) {
    // Rows 0 and -1 both mean the state after the last row, but 0 copies from a snapshot view and
    // -1 from the graph's result tensors.
    for (int row : {0, 1, 2, -1}) {
        SCOPED_TRACE(row);
        Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 32);
        Qwen35Reference ref(m);
        vxg_test::Qwen35StateOut out;
        vxg_test::qwen35_route_state_out(m, out);
        Qwen35VerifyCall c = call(2, 5, 3, 1);
        // The owner ids become 10, 11, 12 and, for row -1, 9, so no pass finds the state of
        // another.
        c.owner = uint64_t(10 + row);
        ASSERT_EQ(vxg_test::qwen35_verify(m, c), 1) << VXGgml_GetLastError();
        const auto want = vxg_test::qwen35_verify_reference(m, ref, c);
        ASSERT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(row, n_rec(), c.owner), 1) << VXGgml_GetLastError();
        EXPECT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(row, n_rec(), c.owner), 0) << "one commit per snapshot";
        Host h = host();
        ASSERT_EQ(VXGgml_Qwen35DrainDeviceStateOwned(h.conv.data(), h.ssm.data(), n_rec(), c.owner), 1);
        // Five rows end at row 4, so snapshot 2 must equal the state after row 2.
        EXPECT_LT(states_diff(h.s, want, row < 0 ? 4 : 4 - row), kStateTol);
        // The first drain cleared the live mark, so there is nothing left to read.
        EXPECT_EQ(VXGgml_Qwen35DrainDeviceStateOwned(h.conv.data(), h.ssm.data(), n_rec(), c.owner), 0);
        // The model is local to this pass, so the owner and the host buffers are dropped before
        // its memory goes away.
        VXGgml_Qwen35ReleaseVerifyOwner(c.owner);
        VXGgml_ClearHostBufferCache();
    }
}

// Accepting three of four rows, then verifying on from the device state, equals the
// model stepped over those three rows and the next ones.
TEST_F(Qwen35Snapshot, CommittedStateContinuesOnTheDevice) {
    // Rows at positions 4 to 7 are verified. Committing snapshot 1 drops the last of them, so
    // three rows are accepted and the next call starts at position 7.
    Qwen35VerifyCall first = call(4, 4, 3, 2);
    ASSERT_EQ(vxg_test::qwen35_verify(*m_, first), 1) << VXGgml_GetLastError();
    first.n_rows = 3;  // the reference steps the accepted rows only
    // Called for its side effect: it moves the reference past the accepted rows, and the returned
    // values are not needed.
    vxg_test::qwen35_verify_reference(*m_, *ref_, first);
    ASSERT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(1, n_rec(), first.owner), 1) << VXGgml_GetLastError();
    for (int step = 0; step < 2; ++step) {
        // The steps start at positions 7 and 10. Each accepts all three of its rows through the
        // commit of row -1, so the following one finds matching live state.
        Qwen35VerifyCall next = call(7 + 3 * step, 3, 3, 3 + step);
        next.state_on_device = 1;
        ASSERT_EQ(vxg_test::qwen35_verify(*m_, next), 1) << VXGgml_GetLastError();
        const auto want = vxg_test::qwen35_verify_reference(*m_, *ref_, next);
        for (int i = 0; i < 3; ++i) {
            // Logits lie row after row, n_vocab values each.
            const std::vector<float> got(next.logits.begin() + i * m_->geometry().n_vocab,
                                         next.logits.begin() + (i + 1) * m_->geometry().n_vocab);
            EXPECT_LT(max_scaled_diff(got, want.rows[size_t(i)].logits), kLogitTol) << "step " << step << " row " << i;
        }
        ASSERT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(-1, n_rec(), next.owner), 1);
    }
    // No new state may reach the host over the whole chain of verifications and commits.
    EXPECT_TRUE(untouched(out_));
}

// Metal keeps the state after the last row on the device when only the last rows need
// logits; the CPU writes it to the host.
TEST_F(Qwen35Snapshot, DeviceAdvanceKeepsTheStateLive) {
    Qwen35VerifyCall c = call(3, 4, 0, 4);
    // Logits for the last row alone are what allow the device advance on Metal.
    c.n_logit_rows = 1;
    ASSERT_EQ(vxg_test::qwen35_verify(*m_, c), 1) << VXGgml_GetLastError();
    const auto want = vxg_test::qwen35_verify_reference(*m_, *ref_, c);
    if (!metal()) {
        EXPECT_EQ(c.status, 1);
        EXPECT_LT(states_diff(out_, want, 3), kStateTol);
        return;
    }
    // Here -1 reports that the new state stayed on the device and is live, while 1 on the CPU
    // means it was written to the host.
    EXPECT_EQ(c.status, -1);
    EXPECT_TRUE(untouched(out_));
    Qwen35VerifyCall next = call(7, 2, 0, 5);
    next.state_on_device = 1;
    // Without a request for snapshots this call writes its new state to the host, so out_ can be
    // compared after the second of its two rows.
    next.want_snapshots = 0;
    ASSERT_EQ(vxg_test::qwen35_verify(*m_, next), 1) << VXGgml_GetLastError();
    const auto after = vxg_test::qwen35_verify_reference(*m_, *ref_, next);
    EXPECT_LT(states_diff(out_, after, 1), kStateTol);
}

TEST_F(Qwen35Snapshot, SnapshotCountsPerBackendType) {
    struct Case {
        int n_rows, requested, status_cpu, status_metal;
    };
    // Asking for 8 of 12 rows gives 8 on the CPU but 3 on Metal. Asking for more snapshots than
    // rows, or for just one, gives none on either backend.
    for (const Case& k : std::vector<Case>{{12, 8, 8, 3}, {12, 20, 0, 0}, {5, 3, 3, 3}, {5, 1, 0, 0}, {4, 2, 2, 2}}) {
        SCOPED_TRACE(std::to_string(k.n_rows) + " rows, " + std::to_string(k.requested) + " requested");
        Qwen35VerifyCall c = call(0, k.n_rows, k.requested, 6);
        ASSERT_EQ(vxg_test::qwen35_verify(*m_, c), 1) << VXGgml_GetLastError();
        const int status = metal() ? k.status_metal : k.status_cpu;
        EXPECT_EQ(c.status, status);
        Host h = host();
        // A status below 2 means no per-row snapshots, only the state after the last row. A fetch
        // is then refused, while a commit of row -1 still works.
        const int K = status < 2 ? 1 : status;
        if (K == 1) {
            EXPECT_EQ(VXGgml_Qwen35FetchStateSnapshotOwned(0, h.conv.data(), h.ssm.data(), n_rec(), c.owner), 0);
        } else {
            // Valid rows end at K - 1. Row K is turned down without a message, which is why the
            // last error must be empty.
            EXPECT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(K, n_rec(), c.owner), 0) << "row past the snapshots";
            EXPECT_STREQ(VXGgml_GetLastError(), "");
        }
        EXPECT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(-1, n_rec(), c.owner), 1) << VXGgml_GetLastError();
        ASSERT_EQ(VXGgml_Qwen35DrainDeviceStateOwned(h.conv.data(), h.ssm.data(), n_rec(), c.owner), 1);
    }
}

// A snapshot per row of a long span: the graph has room for every copy.
TEST_F(Qwen35Snapshot, ManySnapshotsFitTheGraph) {
    Qwen35Geometry g;
    // The cache must have room for the 600 rows verified below.
    g.kv_rows = 640;
    Qwen35Model m(g, vxg_test::qwen35_default_layers(), 35);
    vxg_test::Qwen35StateOut out;
    vxg_test::qwen35_route_state_out(m, out);
    Qwen35VerifyCall c;
    c.n_rows = c.n_snapshot_rows = 600;
    c.want_snapshots = 1;
    c.hidden = vxg_test::qwen35_verify_rows(g, c.n_rows, 14);
    ASSERT_EQ(vxg_test::qwen35_verify(m, c), 1) << VXGgml_GetLastError();
    // The CPU keeps a snapshot for each of the 600 rows, while Metal stays at 3.
    EXPECT_EQ(c.status, metal() ? 3 : 600);
}

TEST_F(Qwen35Snapshot, CommitCopySwitch) {
    struct Case {
        const char* value;
        bool ok;
    };
    // "2" insists on the copy graph, which only the Metal backend builds.
    const std::vector<Case> cases = {{"0", true}, {"1", true}, {"2", metal()}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        setenv("VX_Q35_GPU_STATE_COMMIT", k.value, 1);
        Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 33);
        Qwen35Reference ref(m);
        vxg_test::Qwen35StateOut out;
        vxg_test::qwen35_route_state_out(m, out);
        Qwen35VerifyCall c = call(1, 4, 3, 7);
        ASSERT_EQ(vxg_test::qwen35_verify(m, c), 1) << VXGgml_GetLastError();
        const auto want = vxg_test::qwen35_verify_reference(m, ref, c);
        // The second round commits the same row of the replayed entry, so on Metal with "1" or "2"
        // it runs the graph built in the first.
        for (int round = 0; round < 2; ++round) {
            const int ok = VXGgml_Qwen35CommitStateSnapshotOwned(2, n_rec(), c.owner);
            if (!k.ok) {
                EXPECT_EQ(ok, 0);
                EXPECT_STREQ(VXGgml_GetLastError(),
                             "Qwen3.5 state commit: the required Metal copy graph is unavailable.");
                break;
            }
            ASSERT_EQ(ok, 1) << VXGgml_GetLastError();
            Host h = host();
            ASSERT_EQ(VXGgml_Qwen35DrainDeviceStateOwned(h.conv.data(), h.ssm.data(), n_rec(), c.owner), 1);
            // Snapshot 2 of a 4-row call is the state after row 3 - 2 = 1.
            EXPECT_LT(states_diff(h.s, want, 1), kStateTol);
            // The same call again replays and leaves the same snapshot: its copy graph is reused.
            ASSERT_EQ(vxg_test::qwen35_verify(m, c), 1) << VXGgml_GetLastError();
        }
        VXGgml_Qwen35ReleaseVerifyOwner(c.owner);
        VXGgml_ClearHostBufferCache();
    }
}

// Sixteen owners holding uncommitted snapshots leave no entry for a seventeenth graph;
// once one commits, its entry can go.
TEST_F(Qwen35Snapshot, UncommittedSnapshotsHoldTheirEntries) {
    for (uint64_t owner = 1; owner <= 16; ++owner) {
        Qwen35VerifyCall c = call(0, 2, 2, 12);
        c.owner = owner;
        ASSERT_EQ(vxg_test::qwen35_verify(*m_, c), 1) << VXGgml_GetLastError();
    }
    Qwen35VerifyCall c = call(0, 2, 2, 13);
    // A new owner needs an entry of its own, and all of them are held, so the call must fail
    // rather than drop someone's snapshot.
    c.owner = 17;
    EXPECT_EQ(vxg_test::qwen35_verify(*m_, c), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "Qwen3.5 model verify: all persistent slots have uncommitted owner snapshots.");
    // Committing unlinks owner 5's snapshot, which makes that entry the one that can be reused.
    ASSERT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(-1, n_rec(), 5), 1);
    EXPECT_EQ(vxg_test::qwen35_verify(*m_, c), 1) << VXGgml_GetLastError();
    // Still being able to commit snapshot 0 shows that the seventeenth graph did not displace
    // another owner's uncommitted entry.
    EXPECT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(0, n_rec(), 1), 1) << "owner 1 kept its entry";
}

TEST_F(Qwen35Snapshot, DrainRefusesStateLiveOnTwoRanks) {
    Qwen35VerifyCall c = call(0, 3, 2, 8);
    ASSERT_EQ(vxg_test::qwen35_verify(*m_, c), 1) << VXGgml_GetLastError();
    ASSERT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(-1, n_rec(), c.owner), 1);
    vxg_q35::Q35VerifyOwnerState* o = vxg_q35::find_q35v_owner(c.owner);
    ASSERT_NE(o, nullptr);
    // Only the flag is set, which is enough because the drain counts live ranks before it looks at
    // any buffer.
    o->ranks[3].live = true;  // as if a verification on rank 3 had left its state there too
    Host h = host();
    EXPECT_EQ(VXGgml_Qwen35DrainDeviceStateOwned(h.conv.data(), h.ssm.data(), n_rec(), c.owner), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "Qwen3.5 state drain: multiple owner ranks claim live recurrent state.");
    // The refusal comes before any read or change, so the real live state on rank 0 survives and
    // the host buffers stay zero.
    EXPECT_TRUE(o->ranks[0].live);
    EXPECT_TRUE(untouched(h.s));
    o->ranks[3].live = false;
    // A wrong layer count must not use the state up either: the drain with the right count
    // succeeds right after it.
    EXPECT_EQ(VXGgml_Qwen35DrainDeviceStateOwned(h.conv.data(), h.ssm.data(), n_rec() - 1, c.owner), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "Qwen3.5 state drain: recurrent layer count/buffer mismatch.");
    EXPECT_EQ(VXGgml_Qwen35DrainDeviceStateOwned(h.conv.data(), h.ssm.data(), n_rec(), c.owner), 1);
}

TEST_F(Qwen35Snapshot, ResetsAndReleases) {
    // The error expected whenever a call claims device state after its owner's live state has
    // gone.
    const char* lost = "Qwen3.5 model verify: caller marked device state current, but no matching live state exists.";
    Qwen35VerifyCall c = call(0, 3, 2, 9);
    ASSERT_EQ(vxg_test::qwen35_verify(*m_, c), 1) << VXGgml_GetLastError();
    ASSERT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(-1, n_rec(), c.owner), 1);
    // Moves the reference past the three committed rows so that it lines up with the next call at
    // position 3.
    vxg_test::qwen35_verify_reference(*m_, *ref_, c);

    // Graphs go, the live state stays.
    VXGgml_Qwen35ReleaseVerifyGraphsPreserveState();
    Qwen35VerifyCall next = call(3, 3, 2, 10);
    // This call can succeed only if the live state outlived the release of the graphs.
    next.state_on_device = 1;
    ASSERT_EQ(vxg_test::qwen35_verify(*m_, next), 1) << VXGgml_GetLastError();
    const auto want = vxg_test::qwen35_verify_reference(*m_, *ref_, next);
    ASSERT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(-1, n_rec(), c.owner), 1);
    Host h = host();
    ASSERT_EQ(VXGgml_Qwen35DrainDeviceStateOwned(h.conv.data(), h.ssm.data(), n_rec(), c.owner), 1);
    EXPECT_LT(states_diff(h.s, want, 2), kStateTol);

    // Another model's entry and this one's; only the entries over a reset cache go.
    Qwen35Model other(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 34);
    vxg_test::Qwen35StateOut other_out;
    vxg_test::qwen35_route_state_out(other, other_out);
    Qwen35VerifyCall oc = call(0, 3, 2, 11);
    oc.owner = 2;
    ASSERT_EQ(vxg_test::qwen35_verify(other, oc), 1);
    ASSERT_EQ(vxg_test::qwen35_verify(*m_, c), 1);
    // Counts the entries in use for an owner, which shows exactly what each reset below removes.
    auto entries_of = [](uint64_t owner) {
        int n = 0;
        for (const auto& e : vxg_q35::g_q35vc->entries) n += e.in_use && e.owner == owner;
        return n;
    };
    ASSERT_EQ(entries_of(1), 1) << "the same shape replays the graph the device-state call built";
    ASSERT_EQ(entries_of(2), 1);
    // A null host pointer returns at once and must leave both entries in place.
    VXGgml_Qwen35ResetVerifyCacheForHostPointer(nullptr);
    EXPECT_EQ(entries_of(1) + entries_of(2), 2);
    // This cache belongs to the other model alone, so only owner 2's entry is bound to it.
    VXGgml_Qwen35ResetVerifyCacheForHostPointer(other.k_cache(1));
    EXPECT_EQ(entries_of(1), 1);
    EXPECT_EQ(entries_of(2), 0);
    VXGgml_Qwen35ResetVerifyCacheOwner(1);
    EXPECT_EQ(entries_of(1), 0);

    // Every owner goes: no live state remains.
    ASSERT_EQ(vxg_test::qwen35_verify(*m_, c), 1);
    ASSERT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(-1, n_rec(), c.owner), 1);
    VXGgml_Qwen35ReleaseVerifyTpGraphs();
    EXPECT_TRUE(vxg_q35::g_q35vc->owners.empty());
    // The call still claims device state, but its owner record went with the release, so it must
    // be refused instead of starting from something else.
    EXPECT_EQ(vxg_test::qwen35_verify(*m_, next), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), lost);

    // A recreated backend takes the live state with it.
    ASSERT_EQ(vxg_test::qwen35_verify(*m_, c), 1);
    ASSERT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(-1, n_rec(), c.owner), 1);
    // The live state sits in a buffer of the old backend, so the claim of the next call must fail
    // again.
    ASSERT_EQ(VXGgml_RecreateBackend(), 1) << VXGgml_GetLastError();
    EXPECT_EQ(vxg_test::qwen35_verify(*m_, next), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), lost);
}

}  // namespace
