// The SIMD layer's operations with the plain-array backend, under a name
// of their own beside the native ones.
#include "simd_ops.h"

#define ZOLV_SIMD_FORCE_SCALAR 1
#define ZOLV_SIMD_NAMESPACE simd_scalar
#define ZOLV_SIMD_OPS kScalarOps
#define ZOLV_SIMD_OP_COUNT kScalarOpCount
#include "simd_ops.inc"
