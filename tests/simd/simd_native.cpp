// The SIMD layer's operations with the backend of this target.
#include "simd_ops.h"

#define ZOLV_SIMD_OPS kNativeOps
#define ZOLV_SIMD_OP_COUNT kNativeOpCount
#include "simd_ops.inc"

namespace zolv::simd_test {
const char* const kNativeBackend = ZOLV::simd::kBackend;
} // namespace zolv::simd_test
