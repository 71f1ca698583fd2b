#include "zolv_glide_design.h"

#include "zolv_dsp_lowpass.h"
#include "zolv_simd.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace zolv::plugin {

namespace {

// The unit's design constants: pi as a float, and the clamp 10 Hz below half
// the rate.
constexpr float kPiFloat = 3.14159274f;
constexpr double kBelowHalfRateHz = 10.0;
// Units in the last place beta1 may move inwards before a step gives up and
// keeps the filter it had; two suffice anywhere in the parameter ranges.
constexpr int kMaxNudges = 8;

// Section 0's two words of each channel times `factor`, in float, and a
// channel cleared when they are not finite, as the unit clears one at a
// design. The words are read and written in the widths the read path stores
// and loads them (one word at a time for one channel, whole rows for more),
// so that the next block's loads are forwarded from these stores instead of
// waiting for them to reach the cache.
void rescaleSectionZero(ZOLV::DSPLowPass& unit, int channels, float factor) {
  if (channels == 1) {
    float* w = unit.history[0];
    const float w0 = w[0] * factor;
    const float w1 = w[1] * factor;
    if (std::isfinite(w0) && std::isfinite(w1)) {
      w[0] = w0;
      w[1] = w1;
    } else {
      w[0] = w[1] = w[2] = w[3] = 0.0f;
    }
    return;
  }
  const int count = channels < ZOLV::LOWPASS_MAX_CHANNELS ? channels : ZOLV::LOWPASS_MAX_CHANNELS;
  // Section 1's words times 1, which leaves every float as it is.
  const float factors[4] = {factor, factor, 1.0f, 1.0f};
  const ZOLV::simd::Float4 scale = ZOLV::simd::load4(factors);
  for (int c = 0; c < count; ++c) {
    const ZOLV::simd::Float4 next = ZOLV::simd::mul(ZOLV::simd::load4(unit.history[c]), scale);
    ZOLV::simd::store4(unit.history[c], ZOLV::simd::allFinite(next) ? next : ZOLV::simd::zero());
  }
}

bool stable(float beta1, float beta2) {
  return double(beta2) < 1.0 && std::fabs(double(beta1)) < 1.0 + double(beta2);
}

// The rounded pair moved inwards until both poles are strictly inside the
// unit circle: beta2 below 1 first, then beta1 towards 0. Rare, so out of
// line.
[[gnu::noinline]] bool nudgeStable(float& beta1, float& beta2) {
  for (int i = 0; i < kMaxNudges; ++i) {
    if (stable(beta1, beta2)) {
      return true;
    }
    if (!(double(beta2) < 1.0)) {
      beta2 = std::nextafter(beta2, 0.0f);
    } else {
      beta1 = std::nextafter(beta1, 0.0f);
    }
  }
  return stable(beta1, beta2);
}

// The common case, a pair already stable, with no call.
inline bool makeStable(float& beta1, float& beta2) {
  if (stable(beta1, beta2)) {
    return true;
  }
  // Copies for the rare call, so that the common path keeps the pair in
  // registers rather than in memory whose address the call takes.
  float b1 = beta1;
  float b2 = beta2;
  const bool ok = nudgeStable(b1, b2);
  beta1 = b1;
  beta2 = b2;
  return ok;
}

// Requested values are read by the unit as whole 32-bit words; set-parameter
// writes them so, and so does a step (with the builtin the unit uses too).
void storeRequested(float& field, float value) {
  __atomic_store(&field, &value, __ATOMIC_RELAXED);
}

} // namespace

GlideDesign::GlideDesign(int sampleRate)
    : rate_(sampleRate),
      highest_(static_cast<float>(static_cast<float>(sampleRate) * 0.5 - kBelowHalfRateHz)) {}

double GlideDesign::prewarped(float cutoff) const {
  const float fs = static_cast<float>(rate_);
  const float fc = cutoff > highest_ ? highest_ : cutoff;
  return tanf(static_cast<float>(static_cast<double>(kPiFloat) * fc / fs));
}

void GlideDesign::startCutoff(float from, float to, uint32_t steps) {
  const double start = cutoffLeft_ > 0 || (t_ > 0.0 && cutoff_ == from) ? t_ : prewarped(from);
  const double target = prewarped(to);
  next_.usable = false;
  if (!(start > 0.0 && std::isfinite(start) && target > 0.0 && std::isfinite(target)) || steps == 0) {
    cutoffLeft_ = 0; // no path to glide on: the steps keep the cutoff they are given
    t_ = 0.0;
    return;
  }
  t_ = start;
  ratio_ = std::pow(target / start, 1.0 / steps);
  cutoffLeft_ = steps - 1;
  cutoff_ = from;
}

void GlideDesign::startResonance(float from, float to, uint32_t steps) {
  next_.usable = false;
  if (steps == 0) {
    resonanceLeft_ = 0;
    return;
  }
  q_ = from;
  qStep_ = (static_cast<double>(to) - from) / steps;
  resonanceLeft_ = steps - 1;
  resonance_ = from;
}

void GlideDesign::reset() {
  t_ = 0.0;
  cutoffLeft_ = 0;
  resonanceLeft_ = 0;
  next_.usable = false;
}

// Inline: a glide runs it once per sub-block, and the calls around it cost
// as much as the arithmetic. Worked in locals and stored once.
[[gnu::always_inline]] inline void GlideDesign::design(Filter& f, const ZOLV::DSPLowPass& unit, double t,
                                                       float resonance, float fromGain) {
  f.t = t;
  f.resonance = resonance;
  f.fromGain = fromGain;
  f.usable = false;
  if (!(resonance >= 1.0f) || !(t > 0.0 && std::isfinite(t))) {
    return; // as the unit's design: no undamped sections, no cutoff of 0
  }
  if (resonance != dampingFor_) {
    // As the unit's design divides its prototype's, in float.
    damping_[0] = static_cast<float>(unit.prototype[0][4] / resonance);
    damping_[1] = static_cast<float>(unit.prototype[1][4] / resonance);
    dampingFor_ = resonance;
  }
  // Per section, from the bilinear transform of 1 / (s^2 + b s + 1)
  // prewarped to T: k = T^2 / D, beta1 = 2 (T^2 - 1) / D and
  // beta2 = (T^2 - b T + 1) / D with D = T^2 + b T + 1; alpha1 and alpha2
  // are 2 and 1 exactly, as in the unit's design (the filter's rows hold
  // them from the start). Both sections side by side with no branch between
  // them, so that their divisions overlap.
  const double t2 = t * t;
  const double bt0 = damping_[0] * t;
  const double bt1 = damping_[1] * t;
  const double inverse0 = 1.0 / (t2 + bt0 + 1.0);
  const double inverse1 = 1.0 / (t2 + bt1 + 1.0);
  const double twice = 2.0 * (t2 - 1.0);
  const float k0 = static_cast<float>(t2 * inverse0);
  const float k1 = static_cast<float>(t2 * inverse1);
  float beta10 = static_cast<float>(twice * inverse0);
  float beta11 = static_cast<float>(twice * inverse1);
  float beta20 = static_cast<float>((t2 - bt0 + 1.0) * inverse0);
  float beta21 = static_cast<float>((t2 - bt1 + 1.0) * inverse1);
  // For a finite T above 0 each k lies in (0, 1]; T^2 overflowing makes it
  // a NaN, which fails here as well.
  const bool ok = k0 > 0.0f && k1 > 0.0f && k0 <= 1.0f && k1 <= 1.0f;
  if (!(ok && makeStable(beta10, beta20) && makeStable(beta11, beta21))) {
    return;
  }
  f.coef[0][0] = beta10;
  f.coef[0][1] = beta20;
  f.coef[1][0] = beta11;
  f.coef[1][1] = beta21;
  f.k[0] = k0;
  f.k[1] = k1;
  // Section 0's memory follows section 1's gain, as at the unit's own
  // design, so the output stays continuous at DC from step to step. The
  // factor is worked out here, ahead, and applied in float: one multiply on
  // the recursion's path from one sub-block to the next.
  f.factor = fromGain != 0.0f ? static_cast<float>(static_cast<double>(k1) / fromGain) : 1.0f;
  f.usable = true;
}

inline void GlideDesign::write(ZOLV::DSPLowPass& unit, int channels, const Filter& f, float cutoff,
                               float resonance) {
  if (f.fromGain != 0.0f) {
    rescaleSectionZero(unit, channels, f.factor);
  }
  // Whole rows, as the read path loads them.
  std::memcpy(unit.coef, f.coef, sizeof unit.coef);
  unit.sectionGain[0] = f.k[0];
  unit.sectionGain[1] = f.k[1];
  unit.gain = (1.0f * f.k[0]) * f.k[1];
  unit.resonanceApplied = resonance;
  unit.cutoffApplied = cutoff;
  storeRequested(unit.resonanceRequested, resonance);
  storeRequested(unit.cutoffRequested, cutoff);
}

// The rare case of a step not designed ahead: out of line, so that the
// common path stays short.
void GlideDesign::designNow(const ZOLV::DSPLowPass& unit) {
  design(now_, unit, t_, resonance_, unit.sectionGain[1]);
}

bool GlideDesign::step(ZOLV::DSPLowPass& unit, int channels, float cutoff, float resonance) {
  if (cutoffLeft_ > 0) {
    t_ *= ratio_;
    --cutoffLeft_;
  } else if (!(t_ > 0.0) || cutoff != cutoff_) {
    t_ = prewarped(cutoff); // the cutoff holds still while the resonance glides
  }
  cutoff_ = cutoff;
  if (resonanceLeft_ > 0) {
    q_ += qStep_;
    --resonanceLeft_;
    resonance_ = static_cast<float>(q_);
  } else {
    resonance_ = resonance;
  }

  const bool ahead = next_.usable && next_.t == t_ && next_.resonance == resonance_ &&
                     next_.fromGain == unit.sectionGain[1];
  if (!ahead) {
    designNow(unit);
  }
  const Filter& f = ahead ? next_ : now_;
  if (!f.usable) {
    next_.usable = false;
    return false;
  }
  write(unit, channels, f, cutoff, resonance);
  // The next step's point, as the paths give it, designed ahead.
  const float gain = f.k[1];
  design(next_, unit, cutoffLeft_ > 0 ? t_ * ratio_ : t_,
         resonanceLeft_ > 0 ? static_cast<float>(q_ + qStep_) : resonance_, gain);
  return true;
}

void GlideDesign::land(ZOLV::DSPLowPass& unit) {
  // A NaN never compares equal to the requested value.
  unit.cutoffApplied = std::numeric_limits<float>::quiet_NaN();
}

} // namespace zolv::plugin
