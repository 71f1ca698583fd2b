#include "zolv_dsp_lowpass.h"

#include "zolv_memorytracker.h"
#include "zolv_simd.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <initializer_list>
#include <tuple>
#include <utility>

namespace ZOLV {

// ---- Descriptor and parameter table ----

ZOLV_DSP_DESCRIPTION_EX dsplowpass;

ZOLV_DSP_PARAMDESC dsplowpass_param[LOWPASS_PARAM_COUNT] = {
    {10.0f, 22000.0f, 5000.0f, "Cutoff freq", "hz",
     "Lowpass cutoff frequency in hz.   1.0 to output 22000.0.  Default = 5000.0."},
    {1.0f, 10.0f, 1.0f, "Resonance", "", "Lowpass resonance Q value. 1.0 to 10.0.  Default = 1.0."},
};

namespace {

constexpr uint32_t kDescriptorVersion = 0x00010100;
constexpr int kDescriptorTypeCode = 3;
constexpr char kEffectName[] = "ZOLV Lowpass";

// At load the list node is an empty self-linked node; the entry point clears
// it again before the host sees the record.
struct SelfLinkListNodeAtLoad {
  SelfLinkListNodeAtLoad() {
    dsplowpass.listNode.first = &dsplowpass.listNode;
    dsplowpass.listNode.second = &dsplowpass.listNode;
    dsplowpass.listNode.data = nullptr;
  }
} selfLinkListNodeAtLoad;

// Requested values cross threads: set-parameter may run while a block is
// filtered. Whole 32-bit loads and stores, no ordering needed.
// The builtins are what std::atomic_ref compiles to; unlike it they are in
// every C++ library the unit is built with.
float loadRequested(float& field) {
  float value;
  __atomic_load(&field, &value, __ATOMIC_RELAXED);
  return value;
}
void storeRequested(float& field, float value) {
  __atomic_store(&field, &value, __ATOMIC_RELAXED);
}

// ---- Alternating offsets ----
//
// A tiny offset of alternating sign is added to every input sample so that a
// decaying recursion never sinks into denormals; alternating keeps it from
// adding a DC component. The fast paths draw one offset per frame from
// `frameDc`, the generic path one per filtered sample from `filterDc`; both
// are shared by every unit of the process.
//
// Each block knows in advance how many sign changes it makes (frames on a fast
// path, filtered samples on the generic path), so it reserves its share of the
// sequence with a single atomic read-modify-write: the sign is flipped by the
// parity of that count and the block runs the sequence from the old value in a
// local. A single thread sees exactly the per-sample sequence; concurrent
// units interleave by whole blocks, and nothing is atomic per sample.
constexpr uint32_t kFloatSignBit = 0x80000000u;
std::atomic<uint32_t> frameDc{__builtin_bit_cast(uint32_t, 1e-20f)};
std::atomic<uint32_t> filterDc{__builtin_bit_cast(uint32_t, 1e-20f)};

} // namespace

uint32_t DSPLowPass::reserveOffsets(std::atomic<uint32_t>& offset, uint64_t signChanges) {
  if (signChanges & 1) {
    return offset.fetch_xor(kFloatSignBit, std::memory_order_relaxed);
  }
  return offset.load(std::memory_order_relaxed);
}

ZOLV_DSP_DESCRIPTION_EX* DSPLowPass::getDescriptionEx() {
  std::memset(&dsplowpass, 0, sizeof dsplowpass);
  std::memcpy(dsplowpass.name, kEffectName, sizeof kEffectName);
  dsplowpass.version = kDescriptorVersion;
  dsplowpass.create = &DSPLowPass::createCallback;
  dsplowpass.read = &DSPLowPass::readCallback;
  dsplowpass.paramCount = LOWPASS_PARAM_COUNT;
  dsplowpass.paramTable = dsplowpass_param;
  dsplowpass.setParam = &DSPLowPass::setParameterCallback;
  dsplowpass.getParam = &DSPLowPass::getParameterCallback;
  dsplowpass.typeCode = kDescriptorTypeCode;
  dsplowpass.instanceSize = sizeof(DSPLowPass);
  dsplowpass.memoryUsed = &DSPI::getMemoryUsedCallback;
  return &dsplowpass;
}

// ---- Create, set-parameter, get-parameter ----

namespace {
DSPLowPass* unitFromState(ZOLV_DSP_STATE* state) {
  return static_cast<DSPLowPass*>(DSPI::fromState(state));
}
} // namespace

ZOLV_RESULT DSPLowPass::createCallback(ZOLV_DSP_STATE* state) {
  return unitFromState(state)->createInternal();
}

namespace {
// The analogue prototype: per section a0, a1, a2, b0, b1, b2 of the fourth
// order Butterworth low-pass, split in two.
constexpr float kLowpassPrototype[2][6] = {{1.0f, 0.0f, 0.0f, 1.0f, 0.765367f, 1.0f},
                                           {1.0f, 0.0f, 0.0f, 1.0f, 1.847759f, 1.0f}};
} // namespace

ZOLV_RESULT DSPLowPass::createInternal() {
  gGlobal = globalState;

  std::memcpy(prototype, kLowpassPrototype, sizeof prototype);
  sectionGain[0] = 1.0f;
  sectionGain[1] = 1.0f;

  // The defaults go through the host, which hands them back to our
  // set-parameter callback; a host that refuses one stops the create.
  for (int i = 0; i < description.paramCount; ++i) {
    ZOLV_RESULT result = setParameter(i, description.paramTable[i].defaultValue);
    if (result != RESULT_OK) {
      return result;
    }
  }

  resonanceApplied = loadRequested(resonanceRequested);
  cutoffApplied = loadRequested(cutoffRequested);
  updateState(resonanceApplied, cutoffApplied);
  return RESULT_OK;
}

ZOLV_RESULT DSPLowPass::setParameterCallback(ZOLV_DSP_STATE* state, int index, float value) {
  DSPLowPass* unit = unitFromState(state);
  if (index == LOWPASS_PARAM_CUTOFF) {
    storeRequested(unit->cutoffRequested, value);
  } else if (index == LOWPASS_PARAM_RESONANCE) {
    storeRequested(unit->resonanceRequested, value);
  }
  return RESULT_OK;
}

ZOLV_RESULT DSPLowPass::setParameterInternal(int index, float value) {
  return setParameterCallback(&state, index, value);
}

ZOLV_RESULT DSPLowPass::getParameterCallback(ZOLV_DSP_STATE* state, int index, float* value,
                                             char* valueText) {
  return unitFromState(state)->getParameterInternal(index, value, valueText);
}

ZOLV_RESULT DSPLowPass::getParameterInternal(int index, float* value, char* valueText) {
  float requested;
  if (index == LOWPASS_PARAM_CUTOFF) {
    requested = loadRequested(cutoffRequested);
  } else if (index == LOWPASS_PARAM_RESONANCE) {
    requested = loadRequested(resonanceRequested);
  } else {
    return RESULT_OK;
  }
  *value = requested;
  // The host's text buffer holds 16 bytes; a longer text is cut there.
  constexpr size_t kHostValueTextSize = 16;
  std::snprintf(valueText, kHostValueTextSize, "%.02f", static_cast<double>(requested));
  return RESULT_OK;
}

// ---- Filter design ----

namespace {
constexpr float kPiFloat = 3.14159274f;
constexpr double kHalfRate = 0.5;
constexpr double kBelowHalfRateHz = 10.0;

// Whether both poles of 1 + beta1 z^-1 + beta2 z^-2, with the coefficients as
// rounded to float, lie strictly inside the unit circle: |beta2| < 1 and
// |beta1| < 1 + beta2. Designs in the parameter ranges at rates up to 192 kHz
// always are; far below 10 Hz, at rates far above 192 kHz or with a resonance
// so large that the damping rounds away, the rounding puts a pole on or
// outside the circle, and the memory would grow without bound.
bool stableSection(const float (&c)[4]) {
  const double beta1 = c[0];
  const double beta2 = c[1];
  return beta2 < 1.0 && std::fabs(beta1) < 1.0 + beta2;
}

// A NaN or an infinity in a channel's memory is fed back at every frame and
// never leaves, whatever the input: such a channel starts again from silence.
void clearIfNotFinite(float (&w)[4]) {
  if (!(std::isfinite(w[0]) && std::isfinite(w[1]) && std::isfinite(w[2]) && std::isfinite(w[3]))) {
    std::memset(w, 0, sizeof w);
  }
}

// Section 0's two words of every channel times `factor`, each product
// rounded once from double to float, and then every channel whose memory is
// not all finite cleared, as clearIfNotFinite does. A glide redesigns every
// few frames, and a word at a time this loop cost as much as the design's
// arithmetic; in vector lanes it is a handful of instructions per channel with
// the same roundings: float to double is exact, the product is one rounded
// double multiply, and the conversion back rounds once.
void rescaleSectionZero(float (&history)[LOWPASS_MAX_CHANNELS][4], double factor) {
  for (auto& channel : history) {
    const simd::Float4 next = simd::scaleLowPair(simd::load4(channel), factor);
    simd::store4(channel, simd::allFinite(next) ? next : simd::zero());
  }
}
} // namespace

ZOLV_RESULT DSPLowPass::prewarp(float* a0, float* a1, float* a2, float fc, float fs) {
  (void)a0; // the constant term does not move with the frequency
  const float x = static_cast<float>(static_cast<double>(kPiFloat) * fc / fs);
  const double wp = static_cast<double>(tanf(x)) * 2.0 * fs;
  *a2 = static_cast<float>(*a2 / (wp * wp));
  *a1 = static_cast<float>(*a1 / wp);
  return RESULT_OK;
}

ZOLV_RESULT DSPLowPass::bilinear(float a0, float a1, float a2, float b0, float b1, float b2, float* k,
                                 float fs, float* coef) {
  const double fs2 = static_cast<double>(fs) * fs;
  const double ad = a0 + 2.0 * a1 * fs + 4.0 * a2 * fs2;
  const double bd = b0 + 2.0 * b1 * fs + 4.0 * b2 * fs2;
  *k = static_cast<float>(*k * ad / bd);
  coef[0] = static_cast<float>((2.0 * b0 - 8.0 * b2 * fs2) / bd);
  coef[1] = static_cast<float>((b0 - 2.0 * b1 * fs + 4.0 * b2 * fs2) / bd);
  coef[2] = static_cast<float>((2.0 * a0 - 8.0 * a2 * fs2) / ad);
  coef[3] = static_cast<float>((a0 - 2.0 * a1 * fs + 4.0 * a2 * fs2) / ad);
  return RESULT_OK;
}

ZOLV_RESULT DSPLowPass::szxform(float* a0, float* a1, float* a2, float* b0, float* b1, float* b2, float fc,
                                float fs, float* k, float* coef) {
  prewarp(a0, a1, a2, fc, fs);
  prewarp(b0, b1, b2, fc, fs);
  bilinear(*a0, *a1, *a2, *b0, *b1, *b2, k, fs, coef);
  return RESULT_OK;
}

namespace {

// Both sections of the design at cutoff into k and c; false when a value
// is not finite or a section is not stable.
bool designSections(DSPLowPass& unit, float resonance, float cutoff, float fs, float (&k)[2],
                    float (&c)[2][4]) {
  for (int s = 0; s < 2; ++s) {
    float p[6];
    std::memcpy(p, unit.prototype[s], sizeof p);
    p[4] = p[4] / resonance;
    k[s] = 1.0f;
    unit.szxform(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], cutoff, fs, &k[s], c[s]);
    for (float value : {k[s], c[s][0], c[s][1], c[s][2], c[s][3]}) {
      if (!std::isfinite(value)) {
        return false;
      }
    }
    if (!stableSection(c[s])) {
      return false;
    }
  }
  return true;
}

uint32_t floatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float bitsFloat(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A cutoff a quarter of the rate away from both ends, where every design of
// the parameter ranges is stable: where the search gives up.
constexpr double kSafeShareOfRate = 0.25;
// The step of the walk from the failing cutoff towards that one.
constexpr float kWalkStep = 1.25f;

// The design at a realisable cutoff next to `cutoff`, whose own design
// failed. Whether a cutoff is realisable depends on roundings, so it does
// not change only once along the cutoffs: first a walk in steps of 25 %
// towards a quarter of the rate finds the first step that passes, then a
// bisection over the ordering of positive floats' bit patterns within that
// step finds a passing cutoff whose neighbour towards the request fails. At
// most a few hundred designs for the most absurd cutoff (a few for those of
// the parameter range), nothing allocated. The result is always a design
// that passed the checks; false only when no step passes.
bool designNearestRealisable(DSPLowPass& unit, float resonance, float cutoff, float fs, float (&k)[2],
                             float (&c)[2][4], float* used = nullptr) {
  const float safe = static_cast<float>(fs * kSafeShareOfRate);
  const bool upwards = cutoff < safe;
  float bad = cutoff;
  float good = cutoff;
  for (;;) {
    good = upwards ? bad * kWalkStep : bad / kWalkStep;
    // Among the smallest denormals a 25 % step rounds back to the same float:
    // the walk then takes the next float, so that it always moves on.
    if (good == bad) {
      good = std::nextafter(bad, upwards ? safe : 0.0f);
    }
    if (upwards ? !(good < safe) : !(good > safe)) {
      good = safe;
      if (!designSections(unit, resonance, good, fs, k, c)) {
        return false;
      }
      break;
    }
    if (designSections(unit, resonance, good, fs, k, c)) {
      break;
    }
    bad = good;
  }
  uint32_t badBits = floatBits(bad);
  uint32_t goodBits = floatBits(good);
  float kTry[2];
  float cTry[2][4];
  while (badBits + 1 != goodBits && goodBits + 1 != badBits) {
    const uint32_t middle = badBits < goodBits ? badBits + (goodBits - badBits) / 2
                                               : goodBits + (badBits - goodBits) / 2;
    if (designSections(unit, resonance, bitsFloat(middle), fs, kTry, cTry)) {
      goodBits = middle;
      std::memcpy(k, kTry, sizeof kTry);
      std::memcpy(c, cTry, sizeof cTry);
    } else {
      badBits = middle;
    }
  }
  if (used != nullptr) {
    *used = bitsFloat(goodBits);
  }
  return true;
}

} // namespace

ZOLV_RESULT DSPLowPass::updateState(float resonance, float cutoff) {
  // A resonance below 1 (or NaN) would undamp the sections: keep the design.
  if (!(resonance >= 1.0f)) {
    return RESULT_OK;
  }
  const float fs = static_cast<float>(systemState->sampleRate);
  // The prewarp's tangent diverges at half the rate, and within a few hertz
  // below it the rounded tangent argument or coefficients put a pole on or
  // outside the unit circle: stay 10 Hz below half the rate.
  const float highest = static_cast<float>(fs * kHalfRate - kBelowHalfRateHz);
  if (cutoff > highest) {
    cutoff = highest;
  }
  // A cutoff of 0, below 0 or NaN, or a rate of 0 or below, has no low-pass
  // to design: it would make the sections unstable or fill them with NaN.
  // Keep the design as for a resonance below 1. At rates of 20 Hz or below
  // the clamp itself is 0 or below, so no design ever runs there.
  if (!(cutoff > 0.0f) || !(fs > 0.0f)) {
    return RESULT_OK;
  }

  // Both sections are designed before anything is stored. A cutoff whose
  // rounded design overflows or comes out unstable (the lowest cutoffs at
  // the highest rates) is designed at the nearest cutoff that the float
  // design can realise, rather than keeping an unrelated earlier design.
  float k[2];
  float c[2][4];
  if (!designSections(*this, resonance, cutoff, fs, k, c) &&
      !designNearestRealisable(*this, resonance, cutoff, fs, k, c)) {
    return RESULT_OK;
  }

  float product = 1.0f;
  for (int s = 0; s < 2; ++s) {
    // Both sections have unit gain at DC, and `gain` (k0 * k1) is applied at
    // the input; so in a steady state section 0's memory is proportional to
    // k1 alone and section 1's to neither. Rescaling section 0's two words by
    // section 1's gain ratio keeps the output continuous at DC when the
    // design changes, with no click from stale memory.
    if (s == 1 && sectionGain[1] != 0.0f) {
      const double factor = static_cast<double>(k[1]) / sectionGain[1];
      // A large ratio can overflow a word; memory that never ran a block
      // may hold anything. Either would stay in the recursion for good, so
      // the rescale also clears any channel that is not all finite.
      rescaleSectionZero(history, factor);
    }
    std::memcpy(coef[s], c[s], sizeof c[s]);
    sectionGain[s] = k[s];
    product = product * k[s];
  }
  gain = product;
  return RESULT_OK;
}

float designedCutoff(int sampleRate, float resonance, float cutoff) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  if (!(resonance >= 1.0f)) {
    return nan;
  }
  const float fs = static_cast<float>(sampleRate);
  const float highest = static_cast<float>(fs * kHalfRate - kBelowHalfRateHz);
  if (cutoff > highest) {
    cutoff = highest;
  }
  if (!(cutoff > 0.0f) || !(fs > 0.0f)) {
    return nan;
  }
  DSPLowPass scratch{};
  std::memcpy(scratch.prototype, kLowpassPrototype, sizeof scratch.prototype);
  float k[2];
  float c[2][4];
  if (designSections(scratch, resonance, cutoff, fs, k, c)) {
    return cutoff;
  }
  float used = nan;
  return designNearestRealisable(scratch, resonance, cutoff, fs, k, c, &used) ? used : nan;
}

// ---- Block processing ----

inline float DSPLowPass::filter(float input, float (&w)[4], Offset& dc) const {
  float v = (dc.next() + input) * gain;
  for (int s = 0; s < 2; ++s) {
    const float* c = coef[s];
    float& w1 = w[2 * s];
    float& w2 = w[2 * s + 1];
    const float t = (v - c[0] * w1) - c[1] * w2;
    v = ((c[2] * w1 + t) + c[3] * w2);
    w2 = w1;
    w1 = t;
  }
  return v;
}

namespace {

// Group sizes from one to four lanes: how a group's samples of one frame go
// between the interleaved buffer and a register.
template <int Lanes>
struct LaneIo {
  static_assert(Lanes >= 1 && Lanes <= 4);
  static simd::Float4 load(const float* p) {
    if constexpr (Lanes == 4) {
      return simd::load4(p);
    } else if constexpr (Lanes == 3) {
      return simd::load3(p);
    } else if constexpr (Lanes == 2) {
      return simd::load2(p);
    } else {
      return simd::load1(p);
    }
  }
  static void store(float* p, simd::Float4 v) {
    if constexpr (Lanes == 4) {
      simd::store4(p, v);
    } else if constexpr (Lanes == 3) {
      simd::store3(p, v);
    } else if constexpr (Lanes == 2) {
      simd::store2(p, v);
    } else {
      simd::store1(p, v);
    }
  }
};

// A group of up to four adjacent channels of an interleaved frame, filtered in
// the lanes of vector registers. Each lane follows the scalar grouping of the
// fast-path sums exactly, so the result is bit-identical to one channel at a
// time.
template <int Lanes>
struct LaneGroup {
  static_assert(Lanes == 1 || Lanes == 2 || Lanes == 4);
  simd::Float4 w1a, w2a, w1b, w2b; // section 0 then section 1 memory, one channel per lane

  static simd::Float4 load(const float* p) { return LaneIo<Lanes>::load(p); }
  static void store(float* p, simd::Float4 v) { LaneIo<Lanes>::store(p, v); }

  // The memory goes between the instance and the registers directly, once
  // per block: a round trip through a scratch array on the stack would put a
  // failed store-to-load forward at the head of every block's recursion.
  // Lanes beyond the group hold 0, so they never compute on a denormal.
  void loadHistory(const float (*history)[4]) {
    if constexpr (Lanes == 1) {
      w1a = simd::load1(&history[0][0]);
      w2a = simd::load1(&history[0][1]);
      w1b = simd::load1(&history[0][2]);
      w2b = simd::load1(&history[0][3]);
    } else {
      w1a = simd::load4(history[0]);
      w2a = simd::load4(history[1]);
      w1b = Lanes == 4 ? simd::load4(history[2]) : simd::zero();
      w2b = Lanes == 4 ? simd::load4(history[3]) : simd::zero();
      simd::transpose(w1a, w2a, w1b, w2b);
    }
  }
  // Once per block, after the last frame: a lane whose memory holds a NaN or
  // an infinity starts again from silence (see clearIfNotFinite). One mask
  // covers all four words of every lane; lanes beyond the group hold finite
  // values unless the design is, and then clearing them changes nothing
  // stored. The memory is stored as it is unless the rare branch is taken,
  // so the next block's recursion does not wait for the check.
  void storeHistory(float (*history)[4]) {
    using namespace simd;
    const Float4 finite =
        finiteMask(add(add(sub(w1a, w1a), sub(w2a, w2a)), add(sub(w1b, w1b), sub(w2b, w2b))));
    if (__builtin_expect(!allSet(finite), 0)) {
      w1a = bitAnd(w1a, finite);
      w2a = bitAnd(w2a, finite);
      w1b = bitAnd(w1b, finite);
      w2b = bitAnd(w2b, finite);
    }
    if constexpr (Lanes == 1) {
      store1(&history[0][0], w1a);
      store1(&history[0][1], w2a);
      store1(&history[0][2], w1b);
      store1(&history[0][3], w2b);
    } else {
      Float4 r0 = w1a, r1 = w2a, r2 = w1b, r3 = w2b;
      transpose(r0, r1, r2, r3);
      store4(history[0], r0);
      store4(history[1], r1);
      if constexpr (Lanes == 4) {
        store4(history[2], r2);
        store4(history[3], r3);
      }
    }
  }
};

// Each coefficient in every lane, taken from the two rows of the design with
// two loads instead of one per coefficient.
struct Coefficients {
  simd::Float4 gain, b1a, b2a, a1a, a2a, b1b, b2b, a1b, a2b;
  explicit Coefficients(const DSPLowPass& unit) {
    using namespace simd;
    const Float4 first = load4(unit.coef[0]);
    const Float4 second = load4(unit.coef[1]);
    gain = splat(unit.gain);
    b1a = broadcast<0>(first);
    b2a = broadcast<1>(first);
    a1a = broadcast<2>(first);
    a2a = broadcast<3>(first);
    b1b = broadcast<0>(second);
    b2b = broadcast<1>(second);
    a1b = broadcast<2>(second);
    a2b = broadcast<3>(second);
  }
  // One channel computes in lane 0 alone: each value is loaded by itself,
  // without the shuffles that spread it over the lanes, which a glide's
  // blocks of a dozen frames would pay at every block. The other lanes hold
  // 0 throughout.
  struct OneLane {};
  Coefficients(const DSPLowPass& unit, OneLane) {
    using namespace simd;
    gain = load1(&unit.gain);
    b1a = load1(&unit.coef[0][0]);
    b2a = load1(&unit.coef[0][1]);
    a1a = load1(&unit.coef[0][2]);
    a2a = load1(&unit.coef[0][3]);
    b1b = load1(&unit.coef[1][0]);
    b2b = load1(&unit.coef[1][1]);
    a1b = load1(&unit.coef[1][2]);
    a2b = load1(&unit.coef[1][3]);
  }
};

// The fast-path sums for one group of channels of one frame.
template <int Lanes>
inline simd::Float4 stepFrame(LaneGroup<Lanes>& g, const Coefficients& k, simd::Float4 x, simd::Float4 d) {
  using namespace simd;
  const Float4 v = mul(add(x, d), k.gain);
  const Float4 t0 = sub(sub(v, mul(k.b1a, g.w1a)), mul(k.b2a, g.w2a));
  const Float4 feed = add(mul(k.a1a, g.w1a), mul(k.a2a, g.w2a));
  const Float4 t1 = add(sub(sub(feed, mul(k.b1b, g.w1b)), mul(k.b2b, g.w2b)), t0);
  const Float4 y = add(t1, add(mul(k.a1b, g.w1b), mul(k.a2b, g.w2b)));
  g.w2a = g.w1a;
  g.w1a = t0;
  g.w2b = g.w1b;
  g.w1b = t1;
  return y;
}

// One group of `Lanes` adjacent channels, starting at channel `first`, over
// the whole block.
template <int Lanes, int Channels>
void runLaneGroup(DSPLowPass& unit, int first, const float* in, float* out, unsigned int length, float d) {
  const Coefficients k = Lanes == 1 ? Coefficients(unit, Coefficients::OneLane{}) : Coefficients(unit);
  LaneGroup<Lanes> g;
  g.loadHistory(unit.history + first);
  simd::Float4 dv = simd::splat(d);
  const float* x = in + first;
  float* y = out + first;
  for (unsigned int f = 0; f < length; ++f) {
    LaneGroup<Lanes>::store(y, stepFrame(g, k, LaneGroup<Lanes>::load(x), dv));
    dv = simd::negate(dv);
    x += Channels;
    y += Channels;
  }
  g.storeHistory(unit.history + first);
}

// Two groups of channels, 4 and `Second`, side by side in one pass: the two
// recursions overlap, so a frame costs hardly more than one group's.
template <int Second>
void runTwoLaneGroups(DSPLowPass& unit, const float* in, float* out, unsigned int length, float d) {
  constexpr int kChannels = 4 + Second;
  const Coefficients k(unit);
  LaneGroup<4> a;
  LaneGroup<Second> b;
  a.loadHistory(unit.history);
  b.loadHistory(unit.history + 4);
  simd::Float4 dv = simd::splat(d);
  for (unsigned int f = 0; f < length; ++f) {
    const float* x = in + static_cast<size_t>(f) * kChannels;
    float* y = out + static_cast<size_t>(f) * kChannels;
    // Every input sample of the frame is read before any output is written.
    const simd::Float4 xa = LaneGroup<4>::load(x);
    const simd::Float4 xb = LaneGroup<Second>::load(x + 4);
    const simd::Float4 ya = stepFrame(a, k, xa, dv);
    const simd::Float4 yb = stepFrame(b, k, xb, dv);
    LaneGroup<4>::store(y, ya);
    LaneGroup<Second>::store(y + 4, yb);
    dv = simd::negate(dv);
  }
  a.storeHistory(unit.history);
  b.storeHistory(unit.history + 4);
}

// Six or eight channels. The groups are independent and draw the same offset
// for a frame, so either order gives the same samples. With sixteen vector
// registers (x86_64) or thirty-two (aarch64) both groups' memory stays in
// registers side by side; i386 has eight, which one group fills, so there
// each group runs a pass of its own (about 15% faster than spilling). In
// place, the second pass reads samples the first pass has not written.
template <int Second>
void runWideFastPath(DSPLowPass& unit, const float* in, float* out, unsigned int length, float d) {
#if defined(__x86_64__) || defined(__aarch64__)
  runTwoLaneGroups<Second>(unit, in, out, length, d);
#else
  runLaneGroup<4, 4 + Second>(unit, 0, in, out, length, d);
  runLaneGroup<Second, 4 + Second>(unit, 4, in, out, length, d);
#endif
}

// ---- The generic path in lanes ----
//
// The generic path filters each enabled channel with the per-sample routine's
// grouping of the sums and its own offset sequence. Run one channel at a
// time, each frame waits on the one before; run four adjacent channels in the
// lanes of one register, frame by frame, every lane computes exactly what the
// per-sample routine computes for its channel, so the samples are the same
// bit for bit. A lane whose channel is not filtered is fed zeros and its
// input is copied to the output unchanged.

// Up to four adjacent channels of the generic path: their memory, which lanes
// are filtered, and each lane's offset.
template <int Lanes>
struct GenericGroup {
  simd::Float4 w1a, w2a, w1b, w2b;
  simd::Float4 filtered; // all bits set in a filtered lane, clear otherwise
  simd::Float4 d;        // the lane's offset this frame; 0 in a lane not filtered
  int first;             // channel of lane 0
  unsigned int lanes;    // mask bits of the group's filtered lanes, bit 0 for lane 0

  void load(const float (*history)[4]) {
    float rows[4][4] = {};
    for (int j = 0; j < Lanes; ++j) {
      if (lanes & (1u << j)) {
        std::memcpy(rows[j], history[first + j], sizeof rows[j]);
      }
    }
    w1a = simd::load4(rows[0]);
    w2a = simd::load4(rows[1]);
    w1b = simd::load4(rows[2]);
    w2b = simd::load4(rows[3]);
    simd::transpose(w1a, w2a, w1b, w2b);
  }
  // Only the filtered lanes' memory goes back, each channel cleared when it
  // is not all finite, as the per-sample routine's channels are.
  void store(float (*history)[4]) const {
    simd::Float4 r0 = w1a;
    simd::Float4 r1 = w2a;
    simd::Float4 r2 = w1b;
    simd::Float4 r3 = w2b;
    simd::transpose(r0, r1, r2, r3);
    float rows[4][4];
    simd::store4(rows[0], r0);
    simd::store4(rows[1], r1);
    simd::store4(rows[2], r2);
    simd::store4(rows[3], r3);
    for (int j = 0; j < Lanes; ++j) {
      if (lanes & (1u << j)) {
        clearIfNotFinite(rows[j]);
        std::memcpy(history[first + j], rows[j], sizeof rows[j]);
      }
    }
  }

  // One frame: the per-sample routine's sums in every lane, then, with a
  // mask, the input kept where the lane is not filtered. Without one every
  // lane of the group is filtered (lanes beyond a short group load as 0).
  template <bool Masked>
  simd::Float4 step(const Coefficients& k, simd::Float4 x, simd::Float4 offset) {
    using namespace simd;
    const Float4 in = Masked ? bitAnd(x, filtered) : x;
    Float4 v = mul(add(offset, in), k.gain);
    const Float4 t0 = sub(sub(v, mul(k.b1a, w1a)), mul(k.b2a, w2a));
    v = add(add(mul(k.a1a, w1a), t0), mul(k.a2a, w2a));
    w2a = w1a;
    w1a = t0;
    const Float4 t1 = sub(sub(v, mul(k.b1b, w1b)), mul(k.b2b, w2b));
    v = add(add(mul(k.a1b, w1b), t1), mul(k.a2b, w2b));
    w2b = w1b;
    w1b = t1;
    if constexpr (Masked) {
      return select(filtered, v, x);
    }
    return v;
  }
};

// The generic path's offsets: the per-sample routine draws one offset per
// filtered sample, channel after channel, each over the whole block. So the
// n-th filtered channel (from 0) starts the block n x length draws into the
// sequence, and within a channel the sign alternates from frame to frame.
struct GenericPlan {
  unsigned int active; // filtered channels, bit c for channel c
  float d;             // the block's first offset
  unsigned int length;

  // The first offset of filtered channel c.
  float offsetOf(int c) const {
    const unsigned int before = static_cast<unsigned int>(std::popcount(active & ((1u << c) - 1u)));
    return ((static_cast<uint64_t>(before) * length) & 1) != 0 ? -d : d;
  }

  template <int Lanes>
  void setUp(GenericGroup<Lanes>& g, int first) const {
    g.first = first;
    g.lanes = (active >> first) & ((1u << Lanes) - 1u);
    float filtered[4] = {};
    float d0[4] = {};
    for (int j = 0; j < Lanes; ++j) {
      if (g.lanes & (1u << j)) {
        filtered[j] = __builtin_bit_cast(float, 0xFFFFFFFFu);
        d0[j] = offsetOf(first + j);
      }
    }
    g.filtered = simd::load4(filtered);
    g.d = simd::load4(d0);
  }
};

// One pass over the block with one or more groups side by side, their
// recursions overlapping; the groups start at channel `first`, four channels
// apart.
template <bool Masked, int... Lanes>
void runGenericLanes(DSPLowPass& unit, const GenericPlan& plan, int first, const float* in, float* out,
                     unsigned int length, size_t stride) {
  const Coefficients k(unit);
  auto groups = std::make_tuple(GenericGroup<Lanes>{}...);
  const simd::Float4 signBit = simd::splat(-0.0f);
  [&]<size_t... I>(std::index_sequence<I...>) {
    (plan.setUp(std::get<I>(groups), first + 4 * static_cast<int>(I)), ...);
    (std::get<I>(groups).load(unit.history), ...);
    const simd::Float4 flips[] = {simd::bitAnd(std::get<I>(groups).filtered, signBit)...};
    // With every channel filtered, lane j of each group is channel 4g + j,
    // whose offset's sign is that of lane j of the first group (4g is even):
    // one register serves every group.
    simd::Float4 shared = std::get<0>(groups).d;
    const simd::Float4 sharedFlip = flips[0];
    for (unsigned int f = 0; f < length; ++f) {
      const float* x = in + static_cast<size_t>(f) * stride + first;
      float* y = out + static_cast<size_t>(f) * stride + first;
      // Every input sample of the frame is read before any output is written.
      const simd::Float4 xs[] = {LaneIo<Lanes>::load(x + 4 * I)...};
      if constexpr (Masked) {
        const simd::Float4 ys[] = {std::get<I>(groups).template step<true>(k, xs[I], std::get<I>(groups).d)...};
        (LaneIo<Lanes>::store(y + 4 * I, ys[I]), ...);
        ((std::get<I>(groups).d = simd::bitXor(std::get<I>(groups).d, flips[I])), ...);
      } else {
        const simd::Float4 ys[] = {std::get<I>(groups).template step<false>(k, xs[I], shared)...};
        (LaneIo<Lanes>::store(y + 4 * I, ys[I]), ...);
        shared = simd::bitXor(shared, sharedFlip);
      }
    }
    (std::get<I>(groups).store(unit.history), ...);
  }(std::make_index_sequence<sizeof...(Lanes)>{});
}

// A pass without the masking when every channel of its groups is filtered,
// as in every full layout.
template <int... Lanes>
void runGenericPass(DSPLowPass& unit, const GenericPlan& plan, int first, const float* in, float* out,
                    unsigned int length, size_t stride) {
  constexpr int kLanes = (Lanes + ...);
  const unsigned int all = (1u << kLanes) - 1u;
  if (((plan.active >> first) & all) == all) {
    runGenericLanes<false, Lanes...>(unit, plan, first, in, out, length, stride);
  } else {
    runGenericLanes<true, Lanes...>(unit, plan, first, in, out, length, stride);
  }
}

// Channels `first` on, `lanes` of them in the last group.
template <int... Full>
void runGenericTail(DSPLowPass& unit, const GenericPlan& plan, int first, int lastLanes, const float* in,
                    float* out, unsigned int length, size_t stride) {
  switch (lastLanes) {
  case 1:
    runGenericPass<Full..., 1>(unit, plan, first, in, out, length, stride);
    break;
  case 2:
    runGenericPass<Full..., 2>(unit, plan, first, in, out, length, stride);
    break;
  case 3:
    runGenericPass<Full..., 3>(unit, plan, first, in, out, length, stride);
    break;
  default:
    runGenericPass<Full..., 4>(unit, plan, first, in, out, length, stride);
    break;
  }
}


unsigned int activeChannels(unsigned int mask, int channels) {
  if (channels >= LOWPASS_MAX_CHANNELS) {
    return mask;
  }
  return mask & ((1u << channels) - 1u);
}

bool allEnabled(unsigned int mask, int channels) {
  const unsigned int all = (1u << channels) - 1u;
  return (mask & all) == all;
}

} // namespace

ZOLV_RESULT DSPLowPass::readCallback(ZOLV_DSP_STATE* state, float* inBuffer, float* outBuffer,
                                     unsigned int length, int inChannels, int outChannels) {
  return unitFromState(state)->readInternal(inBuffer, outBuffer, length, inChannels, outChannels);
}

ZOLV_RESULT DSPLowPass::readInternal(float* inBuffer, float* outBuffer, unsigned int length, int inChannels,
                                     int outChannels) {
  (void)outChannels; // the output block has the input's layout
  if (inBuffer == nullptr) {
    return RESULT_OK;
  }

  // Take over what set-parameter left since the last block; a NaN never
  // compares equal, so it is taken over (and refused by the design) again.
  const float resonance = loadRequested(resonanceRequested);
  const float cutoff = loadRequested(cutoffRequested);
  if (!(resonanceApplied == resonance) || !(cutoffApplied == cutoff)) {
    resonanceApplied = resonance;
    cutoffApplied = cutoff;
    updateState(resonance, cutoff);
  }

  if (inChannels <= 0) {
    return RESULT_OK; // a frame without samples: nothing to read or write
  }
  const size_t samples = static_cast<size_t>(length) * static_cast<size_t>(inChannels);
  const unsigned int mask = state.channelMask;
  const unsigned int active = activeChannels(mask, inChannels);
  if (active == 0) {
    std::memmove(outBuffer, inBuffer, samples * sizeof(float));
    return RESULT_OK;
  }

  const bool fast = (inChannels == 1 || inChannels == 2 || inChannels == 6 || inChannels == 8) &&
                    allEnabled(mask, inChannels);
  if (!fast) {
    runGeneric(inBuffer, outBuffer, length, inChannels, active);
    return RESULT_OK;
  }

  const float d = __builtin_bit_cast(float, reserveOffsets(frameDc, length));
  switch (inChannels) {
  case 1:
    runLaneGroup<1, 1>(*this, 0, inBuffer, outBuffer, length, d);
    break;
  case 2:
    runLaneGroup<2, 2>(*this, 0, inBuffer, outBuffer, length, d);
    break;
  case 6:
    runWideFastPath<2>(*this, inBuffer, outBuffer, length, d);
    break;
  default:
    runWideFastPath<4>(*this, inBuffer, outBuffer, length, d);
    break;
  }
  return RESULT_OK;
}

// One filtered channel through the per-sample routine over the whole block,
// from its first offset d.
void DSPLowPass::runOneChannel(int c, float d, const float* in, float* out, unsigned int length,
                               size_t stride) {
  Offset dc{d};
  const float* x = in + c;
  float* y = out + c;
  float w[4];
  std::memcpy(w, history[c], sizeof w);
  // The memory lives in a local for the whole channel: the buffers are floats
  // too, so the compiler could not keep the fields in registers.
  for (unsigned int r = 0; r < length / 4; ++r) {
    y[0] = filter(x[0], w, dc);
    y[stride] = filter(x[stride], w, dc);
    y[2 * stride] = filter(x[2 * stride], w, dc);
    y[3 * stride] = filter(x[3 * stride], w, dc);
    x += 4 * stride;
    y += 4 * stride;
  }
  for (unsigned int r = 0; r < length % 4; ++r) {
    *y = filter(*x, w, dc);
    x += stride;
    y += stride;
  }
  clearIfNotFinite(w);
  std::memcpy(history[c], w, sizeof w);
}

void DSPLowPass::runGeneric(const float* in, float* out, unsigned int length, int channels,
                            unsigned int active) {
  const uint64_t filtered = static_cast<uint64_t>(std::popcount(active)) * length;
  const float d0 = __builtin_bit_cast(float, reserveOffsets(filterDc, filtered));
  const size_t stride = static_cast<size_t>(channels);
  // The channels with history, in groups of four (the last one shorter);
  // channels from 16 on are copied.
  const int lanes = channels < LOWPASS_MAX_CHANNELS ? channels : LOWPASS_MAX_CHANNELS;
  const GenericPlan plan{active, d0, length};
  const int groups = (lanes + 3) / 4;
  const int lastLanes = lanes - 4 * (groups - 1);
#if defined(__x86_64__) || defined(__aarch64__)
  // Sixteen vector registers (x86_64; aarch64 has thirty-two) hold the memory
  // of two groups and the coefficients, or of three groups with the
  // coefficients read from memory.
  switch (groups) {
  case 1:
    runGenericTail<>(*this, plan, 0, lastLanes, in, out, length, stride);
    break;
  case 2:
    runGenericTail<4>(*this, plan, 0, lastLanes, in, out, length, stride);
    break;
  case 3:
    runGenericTail<4, 4>(*this, plan, 0, lastLanes, in, out, length, stride);
    break;
  default:
    runGenericPass<4, 4>(*this, plan, 0, in, out, length, stride);
    runGenericTail<4>(*this, plan, 8, lastLanes, in, out, length, stride);
    break;
  }
#else
  // Eight registers hold one group's memory: a pass per group. A group with
  // a single filtered channel is no faster in lanes, and there the mask and
  // the lanes' offsets no longer fit in the registers: that channel goes
  // through the per-sample routine, which gives the same samples.
  for (int g = 0; g < groups; ++g) {
    const unsigned int lanesHere = g + 1 < groups ? 4u : static_cast<unsigned int>(lastLanes);
    const unsigned int bits = (active >> (4 * g)) & ((1u << lanesHere) - 1u);
    if (std::popcount(bits) == 1) {
      const int c = 4 * g + std::countr_zero(bits);
      runOneChannel(c, plan.offsetOf(c), in, out, length, stride);
      // The group's other channels are not filtered: copied, as the lanes
      // would have copied them.
      for (unsigned int j = 0; j < lanesHere && in != out; ++j) {
        const int other = 4 * g + static_cast<int>(j);
        for (unsigned int f = 0; other != c && f < length; ++f) {
          out[f * stride + other] = in[f * stride + other];
        }
      }
    } else if (g + 1 < groups) {
      runGenericPass<4>(*this, plan, 4 * g, in, out, length, stride);
    } else {
      runGenericTail<>(*this, plan, 4 * g, lastLanes, in, out, length, stride);
    }
  }
#endif
  if (channels > LOWPASS_MAX_CHANNELS && in != out) {
    for (unsigned int f = 0; f < length; ++f) {
      std::memcpy(out + f * stride + LOWPASS_MAX_CHANNELS, in + f * stride + LOWPASS_MAX_CHANNELS,
                  (stride - LOWPASS_MAX_CHANNELS) * sizeof(float));
    }
  }
}


} // namespace ZOLV

ZOLV_DSP_DESCRIPTION_EX* ZOLVGetDSPDescriptionEx() {
  return ZOLV::DSPLowPass::getDescriptionEx();
}
