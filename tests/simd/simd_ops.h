// Every operation of the SIMD layer as a plain function over float arrays,
// once for the native backend (SSE2 or NEON) and once for the plain-array
// backend, so that a test can run both on the same inputs. simd_ops.inc is
// the one list of wrappers; each backend's source includes it.
#pragma once

#include <cstddef>

namespace zolv::simd_test {

// a and b hold 16 floats each (four vectors); out gets up to 16.
using Op = void (*)(const float* a, const float* b, double factor, float* out);

struct OpRow {
  const char* name;
  Op op;
  // Moves and bit operations must give the same bits, NaNs' too; arithmetic
  // may give any NaN where the other backend gives a NaN.
  bool exactBits = false;
};

extern const OpRow kNativeOps[];
extern const size_t kNativeOpCount;
extern const OpRow kScalarOps[];
extern const size_t kScalarOpCount;
extern const char* const kNativeBackend;

} // namespace zolv::simd_test
