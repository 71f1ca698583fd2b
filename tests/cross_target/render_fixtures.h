// The fixtures every target renders for the cross-target comparison, and the
// files a render leaves: the render program of each build writes them, the
// comparison test of the x86_64 build reads those of every build.
//
// Per fixture NAME, in the render's folder:
//   NAME.samples  the output block after block, 32-bit floats as the unit
//                 wrote them
//   NAME.design   one row per block, after the block: the tangent of the
//                 design's argument as this target's C library computes it,
//                 the unit's gain and its eight coefficients (10 floats)
// and fixtures.txt lists the names in rendering order.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace zolv::cross {

inline constexpr int kDesignWords = 10;

// Where two targets' C libraries give a design a different tangent, the
// difference of the samples stays this far below the signal (measured with
// Debian 12's C libraries: at most about -120 dB; the bound leaves room).
inline constexpr double kMaxDifferenceDb = -100.0;
inline constexpr int kChannelCounts[] = {1, 2, 3, 6, 8};
inline constexpr int kRates[] = {44100, 48000, 96000};

struct Setting {
  float cutoff;
  float resonance;
};
// Fixed settings: the default, a dark resonant one, a bright peaky one and
// a low cutoff; and two whose tangent at 48 kHz Debian 12's C libraries
// disagree on (1527 Hz: i386 and aarch64 against x86_64; 2457 Hz: aarch64
// against the other two).
inline constexpr Setting kFixedSettings[] = {{5000.0f, 1.0f}, {1000.0f, 4.0f}, {12000.0f, 10.0f},
                                             {200.0f, 2.0f},  {1527.0f, 3.0f}, {2457.0f, 6.0f}};

inline constexpr unsigned int kFixedFrames = 4096;
inline constexpr unsigned int kFixedBlock = 256;
// A glide changes both parameters before every block: cutoff from 60 Hz to
// 16 kHz on a logarithmic scale, resonance from 1 to 9.
inline constexpr unsigned int kGlideFrames = 8192;
inline constexpr unsigned int kGlideBlock = 64;

struct Fixture {
  std::string name;
  int channels;
  int rate;
  bool glide;
  Setting fixed; // unused by a glide
};

inline std::vector<Fixture> fixtures() {
  std::vector<Fixture> all;
  for (int rate : kRates) {
    for (int channels : kChannelCounts) {
      const std::string stem = std::to_string(rate) + "hz_" + std::to_string(channels) + "ch_";
      for (const Setting& s : kFixedSettings) {
        all.push_back(
            {stem + "fixed_" + std::to_string(int(s.cutoff)) + "_q" + std::to_string(int(s.resonance)),
             channels, rate, false, s});
      }
      all.push_back({stem + "glide", channels, rate, true, {}});
    }
  }
  return all;
}

// The fixtures a plug-in module renders: its mono and stereo plug-ins.
inline std::vector<Fixture> moduleFixtures() {
  std::vector<Fixture> some;
  for (Fixture& f : fixtures()) {
    if (f.channels <= 2) {
      some.push_back(std::move(f));
    }
  }
  return some;
}

inline unsigned int framesOf(const Fixture& f) {
  return f.glide ? kGlideFrames : kFixedFrames;
}
inline unsigned int blockOf(const Fixture& f) {
  return f.glide ? kGlideBlock : kFixedBlock;
}

// The parameters before block b of a fixture.
inline Setting settingAt(const Fixture& f, unsigned int block) {
  if (!f.glide) {
    return f.fixed;
  }
  const double blocks = double(kGlideFrames / kGlideBlock - 1);
  const double t = block / blocks;
  return {static_cast<float>(60.0 * std::pow(16000.0 / 60.0, t)), static_cast<float>(1.0 + 8.0 * t)};
}

// The input: white noise at half scale from a 32-bit xorshift, each sample
// a multiple of 2^-24 and so exact in float on every target.
inline std::vector<float> input(const Fixture& f) {
  std::vector<float> x(size_t(framesOf(f)) * f.channels);
  uint32_t state = 0x9e3779b9u ^ uint32_t(f.rate * 31 + f.channels);
  for (float& sample : x) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    sample = (float(state >> 8) * 0x1p-24f - 0.5f);
  }
  return x;
}

// The argument of the design's tangent for a cutoff (clamped below half
// the rate as the design clamps it) at a rate, rounded as the design rounds
// it: pi as a float, the quotient in double.
inline float tangentArgument(float cutoff, int rate) {
  const float fs = static_cast<float>(rate);
  const float highest = static_cast<float>(fs * 0.5 - 10.0);
  const float fc = cutoff > highest ? highest : cutoff;
  return static_cast<float>(static_cast<double>(3.14159274f) * fc / fs);
}

// Writes floats to a file as they lie in memory; false when that fails.
inline bool writeFloats(const std::string& path, const std::vector<float>& values) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
  return bool(file);
}

} // namespace zolv::cross
