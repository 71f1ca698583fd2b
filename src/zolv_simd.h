// Four float lanes for the read path's fast paths, the design's rescaling of
// the memory and the plug-ins' interleaving: SSE2 on x86, NEON on aarch64,
// plain arrays everywhere else. Every operation is lane-wise IEEE single
// precision (or, for scaleLowPair, one double multiply) or bit by bit, with
// no fused multiply-add, so each backend gives the scalar backend's bits.
//
// Written against the two instruction sets directly rather than through an
// emulation library: the read path needs about twenty operations, all of
// which map to one or two instructions on both, and spelling them out keeps
// the NEON code from paying for x86 idioms it would have to emulate (a
// byte-mask extract, four-way shuffles).
#pragma once

#include <cstdint>
#include <cstring>

#if defined(ZOLV_SIMD_FORCE_SCALAR)
#define ZOLV_SIMD_SCALAR 1
#elif defined(__SSE2__) || defined(_M_X64)
#define ZOLV_SIMD_SSE2 1
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#define ZOLV_SIMD_NEON 1
#include <arm_neon.h>
#else
#define ZOLV_SIMD_SCALAR 1
#endif

// The namespace is simd unless a test builds the plain backend beside the
// native one under another name, to compare the two.
#ifndef ZOLV_SIMD_NAMESPACE
#define ZOLV_SIMD_NAMESPACE simd
#endif

namespace ZOLV::ZOLV_SIMD_NAMESPACE {

#if ZOLV_SIMD_SSE2
using Float4 = __m128;
#elif ZOLV_SIMD_NEON
using Float4 = float32x4_t;
#else
struct Float4 {
  float lane[4];
};
#endif

// The backend's name, for tests and benchmarks to print.
constexpr const char* kBackend =
#if ZOLV_SIMD_SSE2
    "SSE2";
#elif ZOLV_SIMD_NEON
    "NEON";
#else
    "scalar";
#endif

#if ZOLV_SIMD_SSE2

inline Float4 zero() {
  return _mm_setzero_ps();
}
inline Float4 splat(float x) {
  return _mm_set1_ps(x);
}
inline Float4 load4(const float* p) {
  return _mm_loadu_ps(p);
}
inline void store4(float* p, Float4 v) {
  _mm_storeu_ps(p, v);
}
// Three, two or one floats into the low lanes, the others 0; and back. A
// pair may start at any float boundary (frames of an odd channel count), so
// it goes through memcpy, which compiles to one unaligned 64-bit move, not
// through a misaligned double access.
inline Float4 load2(const float* p) {
  double pair;
  std::memcpy(&pair, p, sizeof pair);
  return _mm_castpd_ps(_mm_set_sd(pair));
}
inline void store2(float* p, Float4 v) {
  const double pair = _mm_cvtsd_f64(_mm_castps_pd(v));
  std::memcpy(p, &pair, sizeof pair);
}
inline Float4 load1(const float* p) {
  return _mm_load_ss(p);
}
inline void store1(float* p, Float4 v) {
  _mm_store_ss(p, v);
}
inline Float4 load3(const float* p) {
  return _mm_movelh_ps(load2(p), _mm_load_ss(p + 2));
}
inline void store3(float* p, Float4 v) {
  store2(p, v);
  _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
}

inline Float4 add(Float4 a, Float4 b) {
  return _mm_add_ps(a, b);
}
inline Float4 sub(Float4 a, Float4 b) {
  return _mm_sub_ps(a, b);
}
inline Float4 mul(Float4 a, Float4 b) {
  return _mm_mul_ps(a, b);
}
// Every lane with its sign bit flipped (-x, also for 0 and NaN).
inline Float4 negate(Float4 v) {
  return _mm_xor_ps(v, _mm_castsi128_ps(_mm_set1_epi32(INT32_MIN)));
}

// Lane i of v in every lane.
template <int I>
inline Float4 broadcast(Float4 v) {
  return _mm_shuffle_ps(v, v, _MM_SHUFFLE(I, I, I, I));
}
// Rows to columns: afterwards a holds the first lanes of the four, and so on.
inline void transpose(Float4& a, Float4& b, Float4& c, Float4& d) {
  _MM_TRANSPOSE4_PS(a, b, c, d);
}
// {a0, b0, a1, b1} and {a2, b2, a3, b3}: two channels into frames.
inline Float4 zipLow(Float4 a, Float4 b) {
  return _mm_unpacklo_ps(a, b);
}
inline Float4 zipHigh(Float4 a, Float4 b) {
  return _mm_unpackhi_ps(a, b);
}
// {a0, a2, b0, b2} and {a1, a3, b1, b3}: frames into two channels.
inline Float4 unzipEven(Float4 a, Float4 b) {
  return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
}
inline Float4 unzipOdd(Float4 a, Float4 b) {
  return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

// All bits set in a lane where v is finite, none where it is a NaN or an
// infinity (v - v is 0 exactly for the finite ones).
inline Float4 finiteMask(Float4 v) {
  return _mm_cmpeq_ps(_mm_sub_ps(v, v), _mm_setzero_ps());
}
// {a0, a1, b0, b1}.
inline Float4 combineLow(Float4 a, Float4 b) {
  return _mm_movelh_ps(a, b);
}

inline Float4 bitAnd(Float4 a, Float4 b) {
  return _mm_and_ps(a, b);
}
inline Float4 bitOr(Float4 a, Float4 b) {
  return _mm_or_ps(a, b);
}
inline Float4 bitXor(Float4 a, Float4 b) {
  return _mm_xor_ps(a, b);
}
// The bits of a that are clear in b.
inline Float4 bitAndNot(Float4 a, Float4 b) {
  return _mm_andnot_ps(b, a);
}
// Bit by bit, a where mask is set and b where it is clear.
inline Float4 select(Float4 mask, Float4 a, Float4 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
// True when every lane of the mask is set.
inline bool allSet(Float4 mask) {
  return _mm_movemask_ps(mask) == 0xf;
}
// True when all four words are finite, by their exponent bits alone (no
// floating-point operation, so no exception flag either way).
inline bool allFinite(Float4 v) {
  const __m128i exponent = _mm_set1_epi32(0x7f800000);
  const __m128i top = _mm_and_si128(_mm_castps_si128(v), exponent);
  return _mm_movemask_epi8(_mm_cmpeq_epi32(top, exponent)) == 0;
}
// Lanes 0 and 1 times factor, each product one double multiply rounded once
// to float (float to double is exact); lanes 2 and 3 as they are.
inline Float4 scaleLowPair(Float4 v, double factor) {
  const __m128 scaled = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(v), _mm_set1_pd(factor)));
  return _mm_shuffle_ps(scaled, v, _MM_SHUFFLE(3, 2, 1, 0));
}

#elif ZOLV_SIMD_NEON

inline Float4 zero() {
  return vdupq_n_f32(0.0f);
}
inline Float4 splat(float x) {
  return vdupq_n_f32(x);
}
inline Float4 load4(const float* p) {
  return vld1q_f32(p);
}
inline void store4(float* p, Float4 v) {
  vst1q_f32(p, v);
}
inline Float4 load2(const float* p) {
  return vcombine_f32(vld1_f32(p), vdup_n_f32(0.0f));
}
inline void store2(float* p, Float4 v) {
  vst1_f32(p, vget_low_f32(v));
}
inline Float4 load1(const float* p) {
  return vld1q_lane_f32(p, vdupq_n_f32(0.0f), 0);
}
inline void store1(float* p, Float4 v) {
  vst1q_lane_f32(p, v, 0);
}
inline Float4 load3(const float* p) {
  return vcombine_f32(vld1_f32(p), vld1_lane_f32(p + 2, vdup_n_f32(0.0f), 0));
}
inline void store3(float* p, Float4 v) {
  vst1_f32(p, vget_low_f32(v));
  vst1q_lane_f32(p + 2, v, 2);
}

inline Float4 add(Float4 a, Float4 b) {
  return vaddq_f32(a, b);
}
inline Float4 sub(Float4 a, Float4 b) {
  return vsubq_f32(a, b);
}
inline Float4 mul(Float4 a, Float4 b) {
  return vmulq_f32(a, b);
}
inline Float4 negate(Float4 v) {
  return vnegq_f32(v);
}

template <int I>
inline Float4 broadcast(Float4 v) {
  return vdupq_laneq_f32(v, I);
}
inline void transpose(Float4& a, Float4& b, Float4& c, Float4& d) {
  // Pairs of rows interleaved, then their 64-bit halves.
  const float32x4_t ab0 = vtrn1q_f32(a, b); // a0 b0 a2 b2
  const float32x4_t ab1 = vtrn2q_f32(a, b); // a1 b1 a3 b3
  const float32x4_t cd0 = vtrn1q_f32(c, d);
  const float32x4_t cd1 = vtrn2q_f32(c, d);
  const float64x2_t p = vreinterpretq_f64_f32(ab0), q = vreinterpretq_f64_f32(ab1);
  const float64x2_t r = vreinterpretq_f64_f32(cd0), s = vreinterpretq_f64_f32(cd1);
  a = vreinterpretq_f32_f64(vtrn1q_f64(p, r));
  b = vreinterpretq_f32_f64(vtrn1q_f64(q, s));
  c = vreinterpretq_f32_f64(vtrn2q_f64(p, r));
  d = vreinterpretq_f32_f64(vtrn2q_f64(q, s));
}
inline Float4 zipLow(Float4 a, Float4 b) {
  return vzip1q_f32(a, b);
}
inline Float4 zipHigh(Float4 a, Float4 b) {
  return vzip2q_f32(a, b);
}
inline Float4 unzipEven(Float4 a, Float4 b) {
  return vuzp1q_f32(a, b);
}
inline Float4 unzipOdd(Float4 a, Float4 b) {
  return vuzp2q_f32(a, b);
}

inline Float4 finiteMask(Float4 v) {
  return vreinterpretq_f32_u32(vceqq_f32(vsubq_f32(v, v), vdupq_n_f32(0.0f)));
}
inline Float4 combineLow(Float4 a, Float4 b) {
  return vcombine_f32(vget_low_f32(a), vget_low_f32(b));
}

inline Float4 bitAnd(Float4 a, Float4 b) {
  return vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(a), vreinterpretq_u32_f32(b)));
}
inline Float4 bitOr(Float4 a, Float4 b) {
  return vreinterpretq_f32_u32(vorrq_u32(vreinterpretq_u32_f32(a), vreinterpretq_u32_f32(b)));
}
inline Float4 bitXor(Float4 a, Float4 b) {
  return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(a), vreinterpretq_u32_f32(b)));
}
inline Float4 bitAndNot(Float4 a, Float4 b) {
  return vreinterpretq_f32_u32(vbicq_u32(vreinterpretq_u32_f32(a), vreinterpretq_u32_f32(b)));
}
inline Float4 select(Float4 mask, Float4 a, Float4 b) {
  return vbslq_f32(vreinterpretq_u32_f32(mask), a, b);
}
inline bool allSet(Float4 mask) {
  return vminvq_u32(vreinterpretq_u32_f32(mask)) == 0xffffffffu;
}
inline bool allFinite(Float4 v) {
  const uint32x4_t exponent = vdupq_n_u32(0x7f800000u);
  const uint32x4_t top = vandq_u32(vreinterpretq_u32_f32(v), exponent);
  return vmaxvq_u32(vceqq_u32(top, exponent)) == 0;
}
inline Float4 scaleLowPair(Float4 v, double factor) {
  const float64x2_t scaled = vmulq_f64(vcvt_f64_f32(vget_low_f32(v)), vdupq_n_f64(factor));
  return vcombine_f32(vcvt_f32_f64(scaled), vget_high_f32(v));
}

#else // scalar

inline Float4 zero() {
  return {{0.0f, 0.0f, 0.0f, 0.0f}};
}
inline Float4 splat(float x) {
  return {{x, x, x, x}};
}
// Loads and stores copy bits (memcpy), so a NaN's payload and a signalling
// NaN pass unchanged whatever unit the compiler copies floats with.
inline Float4 load4(const float* p) {
  Float4 r;
  std::memcpy(r.lane, p, sizeof r.lane);
  return r;
}
inline void store4(float* p, Float4 v) {
  std::memcpy(p, v.lane, sizeof v.lane);
}
inline Float4 load3(const float* p) {
  Float4 r = {{0.0f, 0.0f, 0.0f, 0.0f}};
  std::memcpy(r.lane, p, 3 * sizeof(float));
  return r;
}
inline void store3(float* p, Float4 v) {
  std::memcpy(p, v.lane, 3 * sizeof(float));
}
inline Float4 load2(const float* p) {
  Float4 r = {{0.0f, 0.0f, 0.0f, 0.0f}};
  std::memcpy(r.lane, p, 2 * sizeof(float));
  return r;
}
inline void store2(float* p, Float4 v) {
  std::memcpy(p, v.lane, 2 * sizeof(float));
}
inline Float4 load1(const float* p) {
  Float4 r = {{0.0f, 0.0f, 0.0f, 0.0f}};
  std::memcpy(r.lane, p, sizeof(float));
  return r;
}
inline void store1(float* p, Float4 v) {
  std::memcpy(p, v.lane, sizeof(float));
}

inline Float4 add(Float4 a, Float4 b) {
  return {{a.lane[0] + b.lane[0], a.lane[1] + b.lane[1], a.lane[2] + b.lane[2], a.lane[3] + b.lane[3]}};
}
inline Float4 sub(Float4 a, Float4 b) {
  return {{a.lane[0] - b.lane[0], a.lane[1] - b.lane[1], a.lane[2] - b.lane[2], a.lane[3] - b.lane[3]}};
}
inline Float4 mul(Float4 a, Float4 b) {
  return {{a.lane[0] * b.lane[0], a.lane[1] * b.lane[1], a.lane[2] * b.lane[2], a.lane[3] * b.lane[3]}};
}

// Bit operations work on the words as integers, never passing a float by
// value: on i386 a float returned from a call goes through the x87 stack,
// which turns a signalling NaN into a quiet one.
namespace detail {
inline uint32_t bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
template <class Op>
inline Float4 bitwise(Float4 a, Float4 b, Op op) {
  uint32_t x[4], y[4];
  std::memcpy(x, a.lane, sizeof x);
  std::memcpy(y, b.lane, sizeof y);
  for (int i = 0; i < 4; ++i) {
    x[i] = op(x[i], y[i]);
  }
  Float4 r;
  std::memcpy(r.lane, x, sizeof x);
  return r;
}
inline Float4 fromWords(const uint32_t (&w)[4]) {
  Float4 r;
  std::memcpy(r.lane, w, sizeof w);
  return r;
}
} // namespace detail

inline Float4 negate(Float4 v) {
  return detail::bitwise(v, v, [](uint32_t x, uint32_t) { return x ^ 0x80000000u; });
}
template <int I>
inline Float4 broadcast(Float4 v) {
  return splat(v.lane[I]);
}
inline void transpose(Float4& a, Float4& b, Float4& c, Float4& d) {
  const Float4 r[4] = {a, b, c, d};
  Float4* out[4] = {&a, &b, &c, &d};
  for (int i = 0; i < 4; ++i) {
    *out[i] = {{r[0].lane[i], r[1].lane[i], r[2].lane[i], r[3].lane[i]}};
  }
}
inline Float4 zipLow(Float4 a, Float4 b) {
  return {{a.lane[0], b.lane[0], a.lane[1], b.lane[1]}};
}
inline Float4 zipHigh(Float4 a, Float4 b) {
  return {{a.lane[2], b.lane[2], a.lane[3], b.lane[3]}};
}
inline Float4 unzipEven(Float4 a, Float4 b) {
  return {{a.lane[0], a.lane[2], b.lane[0], b.lane[2]}};
}
inline Float4 unzipOdd(Float4 a, Float4 b) {
  return {{a.lane[1], a.lane[3], b.lane[1], b.lane[3]}};
}

inline Float4 finiteMask(Float4 v) {
  uint32_t w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = v.lane[i] - v.lane[i] == 0.0f ? 0xffffffffu : 0u;
  }
  return detail::fromWords(w);
}
inline Float4 combineLow(Float4 a, Float4 b) {
  return {{a.lane[0], a.lane[1], b.lane[0], b.lane[1]}};
}

inline Float4 bitAnd(Float4 a, Float4 b) {
  return detail::bitwise(a, b, [](uint32_t x, uint32_t y) { return x & y; });
}
inline Float4 bitOr(Float4 a, Float4 b) {
  return detail::bitwise(a, b, [](uint32_t x, uint32_t y) { return x | y; });
}
inline Float4 bitXor(Float4 a, Float4 b) {
  return detail::bitwise(a, b, [](uint32_t x, uint32_t y) { return x ^ y; });
}
inline Float4 bitAndNot(Float4 a, Float4 b) {
  return detail::bitwise(a, b, [](uint32_t x, uint32_t y) { return x & ~y; });
}
inline Float4 select(Float4 mask, Float4 a, Float4 b) {
  return bitOr(bitAnd(mask, a), bitAndNot(b, mask));
}
inline bool allSet(Float4 mask) {
  for (float m : mask.lane) {
    if (detail::bits(m) != 0xffffffffu) {
      return false;
    }
  }
  return true;
}
inline bool allFinite(Float4 v) {
  for (float x : v.lane) {
    if ((detail::bits(x) & 0x7f800000u) == 0x7f800000u) {
      return false;
    }
  }
  return true;
}
inline Float4 scaleLowPair(Float4 v, double factor) {
  return {{static_cast<float>(static_cast<double>(v.lane[0]) * factor),
           static_cast<float>(static_cast<double>(v.lane[1]) * factor), v.lane[2], v.lane[3]}};
}

#endif

} // namespace ZOLV::ZOLV_SIMD_NAMESPACE
