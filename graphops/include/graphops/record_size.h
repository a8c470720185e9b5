#ifndef GRAPHOPS_RECORD_SIZE_H
#define GRAPHOPS_RECORD_SIZE_H

/* Compile-time check that a host record has the byte size its entry point compares
   against, in C99 and C++ alike. */
#ifdef __cplusplus
#define VXG_RECORD_SIZE(type, bytes) static_assert(sizeof(type) == (bytes), #type " has the wrong size")
#else
#define VXG_RECORD_SIZE(type, bytes) typedef char type##_has_the_wrong_size[(sizeof(type) == (bytes)) ? 1 : -1]
#endif

#endif
