/*
 * Supplies what the C declarations need to be exported from the library and keep C linkage in C++.
 */
#ifndef GRAPHOPS_API_H
#define GRAPHOPS_API_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define VXG_API __attribute__((visibility("default")))
#else
#define VXG_API
#endif

#ifdef __cplusplus
#define VXG_EXTERN_C_BEGIN extern "C" {
#define VXG_EXTERN_C_END }
#else
#define VXG_EXTERN_C_BEGIN
#define VXG_EXTERN_C_END
#endif

#endif
