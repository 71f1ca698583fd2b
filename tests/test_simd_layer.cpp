// The SIMD layer's native backend (SSE2 on x86, NEON on aarch64) against its
// plain-array backend, operation by operation, on the same inputs: ordinary
// values, signed zeros, denormals, infinities, NaNs and values whose double
// product overflows a float. The unit's fast paths are bit-identical to the
// scalar model only if every operation is.
#include "simd_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using zolv::simd_test::kNativeOps;
using zolv::simd_test::kScalarOps;

// Even rounds draw the factor from a range and odd rounds from a table, so an operation sees 1000
// rounds of each kind.
constexpr int kRounds = 2000;

float special(std::mt19937& rng) {
  static const float kValues[] = {0.0f,
                                  -0.0f,
                                  1.0f,
                                  -1.5f,
                                  std::numeric_limits<float>::denorm_min(),
                                  -1e-40f,
                                  std::numeric_limits<float>::min(),
                                  std::numeric_limits<float>::max(),
                                  -std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::quiet_NaN(),
                                  1e-20f,
                                  -1e-20f};
  return kValues[rng() % (sizeof kValues / sizeof kValues[0])];
}

// About a quarter of the draws are special values, a quarter are raw bit patterns and half are
// ordinary numbers between -4 and 4.
float anyFloat(std::mt19937& rng) {
  switch (rng() % 4) {
  case 0:
    return special(rng);
  case 1: { // any bit pattern
    const uint32_t bits = static_cast<uint32_t>(rng());
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
  }
  default:
    return std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
  }
}

// Comparing memory tells -0.0f from 0.0f, which == would not, and lets a NaN match itself. Without
// exactBits two NaNs match whatever their payload, but other values must still agree to the bit.
bool sameResult(float a, float b, bool exactBits) {
  if (!exactBits && std::isnan(a) && std::isnan(b)) {
    return true;
  }
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class SimdLayer : public ::testing::TestWithParam<size_t> {};

TEST_P(SimdLayer, NativeBackendGivesThePlainBackendsBits) {
  // The suite's range comes from the native count, so equal counts keep kScalarOps[i] in bounds.
  // The name check below then proves that index i means the same operation in both tables.
  ASSERT_EQ(zolv::simd_test::kNativeOpCount, zolv::simd_test::kScalarOpCount);
  const size_t i = GetParam();
  ASSERT_STREQ(kNativeOps[i].name, kScalarOps[i].name);
  // Operation 3 gets seed 0x51d3: a failure repeats when its test runs alone.
  const uint32_t seed = 0x51d0 + static_cast<uint32_t>(i);
  std::mt19937 rng(seed);
  for (int round = 0; round < kRounds; ++round) {
    float a[16], b[16];
    for (int k = 0; k < 16; ++k) {
      a[k] = anyFloat(rng);
      b[k] = anyFloat(rng);
    }
    const double factors[] = {0.5, 1.0 / 3.0, 1e30, -2.0, 1e-30, std::numeric_limits<double>::infinity()};
    const double factor = round % 2 == 0 ? std::uniform_real_distribution<double>(0.1, 10.0)(rng)
                                         : factors[rng() % (sizeof factors / sizeof factors[0])];
    // Lanes an operation does not store keep the filler, on both sides.
    float native[16], plain[16];
    for (int k = 0; k < 16; ++k) {
      // The filler differs per lane, from -7.25 in lane 0 to -22.25 in lane 15, so a stray write
      // or a lane left out by one side only shows up.
      native[k] = plain[k] = -7.25f - float(k);
    }
    kNativeOps[i].op(a, b, factor, native);
    kScalarOps[i].op(a, b, factor, plain);
    for (int k = 0; k < 16; ++k) {
      ASSERT_TRUE(sameResult(native[k], plain[k], kNativeOps[i].exactBits))
          << kNativeOps[i].name << " (" << zolv::simd_test::kNativeBackend << "), seed " << seed << " round "
          << round << ", word " << k << ": " << native[k] << " against " << plain[k] << " (a[0]=" << a[0]
          << ", b[0]=" << b[0] << ", factor=" << factor << ")";
    }
  }
}

// The range excludes its end. GoogleTest builds test names from these strings, so operation names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, SimdLayer, ::testing::Range<size_t>(0, zolv::simd_test::kNativeOpCount),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(kNativeOps[info.param].name);
                         });

} // namespace
