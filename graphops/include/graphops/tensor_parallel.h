#ifndef GRAPHOPS_TENSOR_PARALLEL_H
#define GRAPHOPS_TENSOR_PARALLEL_H

#include "graphops/api.h"
#include "graphops/descriptors.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

VXG_EXTERN_C_BEGIN

/* Rank set-up: one rank per listed device (with or without a backend collective), or
   2 to 16 loopback ranks as separate backend instances on the one device. */
VXG_API int VXGgml_TensorParallelInit(int backend_type, const int* devices, int n);
VXG_API int VXGgml_MultiDeviceInit(int backend_type, const int* devices, int n);
VXG_API int VXGgml_TensorParallelInitLoopback(int backend_type, int ranks);

/* The calling thread's rank. */
VXG_API int VXGgml_SetActiveDevice(int rank);
VXG_API int VXGgml_GetActiveDevice(void);
VXG_API int VXGgml_GetTensorParallelDegree(void);
VXG_API void VXGgml_TensorParallelSetGlobalGeometry(int degree, int rank_offset);

/* Devices and process environment. */
VXG_API int VXGgml_GetGpuDeviceCount(int backend_type);
VXG_API int VXGgml_GetGpuDeviceDescription(int backend_type, int device, char* buffer, int size);
VXG_API int VXGgml_SetNativeEnvironmentVariable(const char* name, const char* value, int overwrite);

/* Sums across ranks. */
VXG_API int VXGgml_TensorParallelHasDeviceAllReduce(void);
VXG_API int VXGgml_TensorParallelFusedAvailable(int n);
VXG_API int VXGgml_TensorParallelFusedAvailableDistributed(int n);
VXG_API int VXGgml_TensorParallelAllReduceHost(float** buffers, int n, int64_t count);
VXG_API int VXGgml_TensorParallelAllReduceDevice(float** buffers, int n, int64_t count);

/* Runs the plans (one per rank, as returned by model entry points in plan mode). The
   distributed form replaces rank 0's partial sums by the sum over all processes through
   the callback before they are uploaded to every rank. */
typedef bool (*VXGgmlTpReduceFn)(void* user, float* data, int count);
VXG_API int VXGgml_TensorParallelExecutePlans(void** plans, int n);
VXG_API int VXGgml_TensorParallelExecutePlansDistributed(void** plans, int n, VXGgmlTpReduceFn reduce, void* user);

/* One-shot product over n ranks: rank r's result = input[r] x weight shard[r]^T (shard of
   ne1[r] rows of ne0[r] values of ggml type types[r]); with reduce the results are summed
   across ranks so that every rank holds the full sum. */
VXG_API int VXGgml_TensorParallelMatmul(const VXGgmlTensorView2DDesc* results, const VXGgmlTensorView2DDesc* inputs,
                                        void** weights, const int* types, const int64_t* ne0, const int64_t* ne1,
                                        const uint64_t* bytes, int n, int reduce);

VXG_EXTERN_C_END

#endif
