#pragma once
// Included by kernels whose summation order is their contract: the compiler must not
// fuse a multiply and an add that the code writes apart (a fused multiply-add would
// round once instead of twice and change the bits).

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
