#ifndef GRAPHOPS_CONTROL_H
#define GRAPHOPS_CONTROL_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* Errors and diagnostics. Returned text stays valid until the thread's next call. */
VXG_API const char* VXGgml_GetLastError(void);
VXG_API int VXGgml_HasBackendFailure(void);
VXG_API const char* VXGgml_GetBackendFailureText(void);

/* Backend selection and probing. Types: 1 Metal, 2 CPU, 3 CUDA, 4 Vulkan. */
VXG_API int VXGgml_IsMetalAvailable(void);
VXG_API int VXGgml_CanInitializeBackend(int backend_type);
VXG_API int VXGgml_IsBackendAvailable(int backend_type);
VXG_API int VXGgml_SetVulkanDeviceIndex(int index);
VXG_API int VXGgml_GetVulkanDeviceCount(void);
VXG_API int VXGgml_GetVulkanDeviceDescription(int index, char* buffer, int size);

/* Host memory. */
VXG_API void* VXGgml_AlignedAlloc(size_t bytes);
VXG_API void VXGgml_AlignedFree(void* ptr);
VXG_API int VXGgml_RegisterPinnedHostBuffer(const void* ptr, size_t bytes);
VXG_API void VXGgml_UnregisterPinnedHostBuffer(const void* ptr);

/* Memory queries. */
VXG_API int VXGgml_DeviceMemoryInfo(size_t* free_bytes, size_t* total_bytes);
VXG_API int VXGgml_GetBackendMemory(size_t* free_bytes, size_t* total_bytes);
VXG_API int VXGgml_IsActiveDeviceIntegrated(void);

/* Asynchronous result download. */
VXG_API void VXGgml_SetAsyncCompute(int enable);
VXG_API int VXGgml_GetAsyncCompute(void);

VXG_EXTERN_C_END

#endif
