// Front-end entry points of rank set-up, rank selection and cross-rank sums.
#include <cstdlib>
#include <string>

#include "graphops/tensor_parallel.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/tensor_parallel/tp_comm.h"
#include "runtime/tensor_parallel/tp_host_allreduce.h"
#include "runtime/tensor_parallel/tp_plan.h"
#include "runtime/tensor_parallel/tp_setup.h"

using vxg::EntryName;
using vxg::UnknownErrorForm;

namespace {
// Shared by the set-up, query and sum entries alike; only the two plan entries bring their own
// text.
const EntryName kTpInit{UnknownErrorForm::kInOperation, "tensor-parallel initialization"};

// Common body of both plan entries. It checks each rank's pointer before the cast so that a
// missing plan is reported with its rank number; tp_execute_plans would only report that the plans
// disagree. Valid n runs from 1 to kMaxRanks.
int execute_plans(void** plans, int n, vxg::TpReduceCallback reduce, void* user) {
    vxg::clear_last_error();
    if (!plans || n < 1 || n > vxg::kMaxRanks) return vxg::fail("Invalid tensor-parallel plan array.");
    for (int i = 0; i < n; ++i)
        if (!plans[i]) return vxg::fail("Null tensor-parallel plan for rank " + std::to_string(i) + ".");
    return vxg::tp_execute_plans(reinterpret_cast<vxg::TpRankPlan**>(plans), n, reduce, user) ? 1 : 0;
}
}  // namespace

extern "C" {

// Takes the same path as VXGgml_MultiDeviceInit; the final argument, true here and false there, is
// the only difference.
int VXGgml_TensorParallelInit(int backend_type, const int* devices, int n) {
    return vxg::guarded_entry(kTpInit, 0, [&] { return vxg_multi_device_init(backend_type, devices, n, true) ? 1 : 0; });
}

int VXGgml_MultiDeviceInit(int backend_type, const int* devices, int n) {
    return vxg::guarded_entry(kTpInit, 0, [&] { return vxg_multi_device_init(backend_type, devices, n, false) ? 1 : 0; });
}

int VXGgml_TensorParallelInitLoopback(int backend_type, int ranks) {
    return vxg::guarded_entry(kTpInit, 0, [&] { return vxg::tp_loopback_init(backend_type, ranks) ? 1 : 0; });
}

// Accepts 0 to device count minus 1: with two devices, 0 and 1 pass and 2 is refused. While the
// count is 0 every rank is refused, so devices have to be initialized first.
int VXGgml_SetActiveDevice(int rank) {
    if (rank < 0 || rank >= vxg::g_device_count.load()) return vxg::fail("Active device rank out of range.");
    vxg::g_active_rank = rank;
    return 1;
}

int VXGgml_GetActiveDevice(void) { return vxg::g_active_rank; }

int VXGgml_GetTensorParallelDegree(void) { return vxg::g_device_count.load(); }

// Negative arguments are stored as 0, so (-1, 3) leaves degree 0 and offset 3.
void VXGgml_TensorParallelSetGlobalGeometry(int degree, int rank_offset) {
    vxg::g_tp_global_degree.store(degree < 0 ? 0 : degree);
    vxg::g_tp_rank_offset.store(rank_offset < 0 ? 0 : rank_offset);
}

// The backend has to be up before its devices can be counted. A result of 0 covers both a failed
// backend and one without devices; the error is cleared first so that an old message is not taken
// for this call's.
int VXGgml_GetGpuDeviceCount(int backend_type) {
    return vxg::guarded_entry(kTpInit, 0, [&] {
        vxg::clear_last_error();
        return vxg::ensure_backend(backend_type) ? vxg::gpu_device_count(backend_type) : 0;
    });
}

int VXGgml_GetGpuDeviceDescription(int backend_type, int device, char* buffer, int size) {
    return vxg::guarded_entry(kTpInit, 0,
                              [&] { return vxg::tp_device_description(backend_type, device, buffer, size); });
}

// With overwrite 0 an existing variable keeps its value and the call still returns 1, because
// setenv counts that as success. Code that reads a setting through getenv on each use, such as
// exact_chunk_length, sees the change on its next call.
int VXGgml_SetNativeEnvironmentVariable(const char* name, const char* value, int overwrite) {
    if (!name || !value || !*name) return 0;
    return setenv(name, value, overwrite != 0 ? 1 : 0) == 0 ? 1 : 0;
}

int VXGgml_TensorParallelHasDeviceAllReduce(void) {
    return vxg::guarded_entry(kTpInit, 0, [] { return vxg::tp_device_allreduce_usable() ? 1 : 0; });
}

int VXGgml_TensorParallelFusedAvailable(int n) {
    return vxg::guarded_entry(kTpInit, 0, [&] { return vxg::tp_fused_available(n, false) ? 1 : 0; });
}

int VXGgml_TensorParallelFusedAvailableDistributed(int n) {
    return vxg::guarded_entry(kTpInit, 0, [&] { return vxg::tp_fused_available(n, true) ? 1 : 0; });
}

// Fewer than two ranks or no elements is success before any entry is looked at, so n = 1 with a
// null entry returns 1. Otherwise all pointers are checked before the sum starts, which leaves
// every buffer untouched when one is null.
int VXGgml_TensorParallelAllReduceHost(float** buffers, int n, int64_t count) {
    return vxg::guarded_entry(kTpInit, 0, [&] {
        if (!buffers || n <= 1 || count <= 0) return 1;
        for (int i = 0; i < n; ++i)
            if (!buffers[i]) return vxg::fail("Null buffer in tensor-parallel AllReduce.");
        vxg::tp_host_allreduce_mt(buffers, n, count);
        return vxg::succeed();
    });
}

// Has no host fallback at this level: the 0 of a failed collective goes back to the caller, who
// can turn to VXGgml_TensorParallelAllReduceHost.
int VXGgml_TensorParallelAllReduceDevice(float** buffers, int n, int64_t count) {
    return vxg::guarded_entry(kTpInit, 0,
                              [&] { return vxg::tp_allreduce_host_buffers_on_device(buffers, n, count); });
}

int VXGgml_TensorParallelExecutePlans(void** plans, int n) {
    static const EntryName kName{UnknownErrorForm::kSentence, "Unknown tensor-parallel plan execution failure."};
    return vxg::guarded_entry(kName, 0, [&] { return execute_plans(plans, n, nullptr, nullptr); });
}

// The callback receives the sum over the n local ranks at each boundary and must replace it in
// place with the wider sum. It also runs for n = 1, where there is no local sum to make first.
int VXGgml_TensorParallelExecutePlansDistributed(void** plans, int n, VXGgmlTpReduceFn reduce, void* user) {
    static const EntryName kName{UnknownErrorForm::kSentence,
                                 "Unknown distributed tensor-parallel plan execution failure."};
    return vxg::guarded_entry(kName, 0, [&] { return execute_plans(plans, n, reduce, user); });
}

}  // extern "C"
