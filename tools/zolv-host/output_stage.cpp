#include "output_stage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zolv::tool {

namespace {

// Float partial sums over runs this short round far below what the summary
// shows; each run's sums then go on in double.
constexpr size_t kRun = 4096;

double decibels(double value) {
  return value > 0 ? 20.0 * std::log10(value) : -std::numeric_limits<double>::infinity();
}

} // namespace

namespace {

// Four float lanes; the compiler maps them to one SSE register, and each
// lane's sum keeps its own order, so nothing is reordered behind the
// program's back.
typedef float Lanes __attribute__((vector_size(16)));
typedef int32_t LaneBits __attribute__((vector_size(16)));

Lanes loadLanes(const float* from) {
  Lanes lanes;
  std::memcpy(&lanes, from, sizeof lanes);
  return lanes;
}

Lanes magnitude(Lanes x) {
  return reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(x) & 0x7FFFFFFF);
}

} // namespace

void Levels::add(const float* samples, size_t count, int64_t position, int channels) {
  float peak = static_cast<float>(peak_);
  int64_t nonFinite = 0;
  for (size_t start = 0; start < count; start += kRun) {
    const size_t end = std::min(count, start + kRun);
    // Two sets of lanes, so that one sum's addition need not wait for the
    // other's. A lane holding a NaN or an infinity (all exponent bits set)
    // adds 0 instead and is counted.
    Lanes sumA = {}, sumB = {}, peakA = {}, peakB = {};
    LaneBits badA = {}, badB = {};
    size_t i = start;
    for (; i + 8 <= end; i += 8) {
      const LaneBits bitsA = reinterpret_cast<LaneBits>(loadLanes(samples + i));
      const LaneBits bitsB = reinterpret_cast<LaneBits>(loadLanes(samples + i + 4));
      const LaneBits notFiniteA = (bitsA & 0x7F800000) == 0x7F800000;
      const LaneBits notFiniteB = (bitsB & 0x7F800000) == 0x7F800000;
      badA -= notFiniteA;
      badB -= notFiniteB;
      const Lanes a = reinterpret_cast<Lanes>(bitsA & ~notFiniteA);
      const Lanes b = reinterpret_cast<Lanes>(bitsB & ~notFiniteB);
      sumA += a * a;
      sumB += b * b;
      const Lanes magnitudeA = magnitude(a);
      const Lanes magnitudeB = magnitude(b);
      peakA = magnitudeA > peakA ? magnitudeA : peakA;
      peakB = magnitudeB > peakB ? magnitudeB : peakB;
    }
    double run = 0;
    for (int lane = 0; lane < 4; ++lane) {
      run += static_cast<double>(sumA[lane]) + sumB[lane];
      peak = std::max({peak, peakA[lane], peakB[lane]});
      nonFinite += badA[lane] + badB[lane];
    }
    for (; i < end; ++i) {
      if (!std::isfinite(samples[i])) {
        ++nonFinite;
        continue;
      }
      run += static_cast<double>(samples[i]) * samples[i];
      peak = std::max(peak, std::fabs(samples[i]));
    }
    sumSquares_ += run;
  }
  peak_ = peak;
  count_ += static_cast<int64_t>(count) - nonFinite;
  if (nonFinite > 0 && nonFinite_ == 0) {
    for (size_t i = 0; i < count; ++i) {
      if (!std::isfinite(samples[i])) {
        firstFrame_ = position + static_cast<int64_t>(i / static_cast<size_t>(channels));
        firstChannel_ = static_cast<int>(i % static_cast<size_t>(channels));
        break;
      }
    }
  }
  nonFinite_ += nonFinite;
}

double Levels::rms() const {
  return count_ == 0 ? 0.0 : std::sqrt(sumSquares_ / static_cast<double>(count_));
}

double Levels::peakDb() const {
  return decibels(peak_);
}

double Levels::rmsDb() const {
  return decibels(rms());
}

OutputStage::OutputStage(AudioOutput& output, const OutputPlan& plan, int channels, double gain, double mix)
    : output_(output), channels_(channels), bits_(plan.bits), dither_(plan.dither), wetGain_(gain * mix),
      dryGain_(gain * (1.0 - mix)), plain_(gain == 1.0 && mix == 1.0) {}

void OutputStage::write(const float* dry, float* wet, sf_count_t frames, int64_t position) {
  const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(channels_);
  if (!plain_) {
    blend(dry, wet, count);
  }
  levels_.add(wet, count, position, channels_);
  if (bits_ == 0) {
    output_.write(wet, frames);
    return;
  }
  quantise(wet, count, position);
  output_.writeWhole(whole_.data(), frames);
}

void OutputStage::blend(const float* dry, float* wet, size_t count) const {
  if (dryGain_ == 0.0) {
    for (size_t i = 0; i < count; ++i) {
      wet[i] = static_cast<float>(wetGain_ * wet[i]);
    }
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    wet[i] = static_cast<float>(wetGain_ * wet[i] + dryGain_ * dry[i]);
  }
}

uint32_t OutputStage::nextRandom() {
  // xorshift32: plenty for dither, and the same file every run.
  random_ ^= random_ << 13;
  random_ ^= random_ >> 17;
  random_ ^= random_ << 5;
  return random_;
}

// Rounds to bits_-bit whole numbers, left-aligned in 32-bit words as
// libsndfile takes them. TPDF dither adds the sum of two independent uniform
// values of ±half a step each. A sample beyond full scale is clipped and
// counted, judged before the dither: dither alone at the very top is not
// the signal clipping.
void OutputStage::quantise(const float* samples, size_t count, int64_t position) {
  whole_.resize(count);
  const double scale = std::ldexp(1.0, bits_ - 1);
  const double top = scale - 1.0;
  const double bottom = -scale;
  const int shift = 32 - bits_;
  constexpr double kUnit = 1.0 / 4294967296.0;
  for (size_t i = 0; i < count; ++i) {
    // NaN and infinities have no level to round to: they go out as
    // silence, counted apart from clipping.
    if (!std::isfinite(samples[i])) {
      ++silenced_;
      whole_[i] = 0;
      if (dither_) {
        nextRandom();
        nextRandom();
      }
      continue;
    }
    double value = samples[i] * scale;
    if (!(value <= top && value >= bottom)) {
      if (clipping_.samples++ == 0) {
        clipping_.firstFrame = position + static_cast<int64_t>(i / static_cast<size_t>(channels_));
        clipping_.firstChannel = static_cast<int>(i % static_cast<size_t>(channels_));
      }
    }
    if (dither_) {
      value += (nextRandom() * kUnit - 0.5) + (nextRandom() * kUnit - 0.5);
    }
    value = value != value ? 0.0 : value > top ? top : value < bottom ? bottom : value;
    const int64_t level = std::llrint(value);
    whole_[i] = static_cast<int>(static_cast<uint32_t>(level) << shift);
  }
}

} // namespace zolv::tool
