// Test support for the low-pass unit: the plug-in loaded through the reference
// host, and plain scalar models of the block processing to check it against.
#pragma once

#include "zolv_dsp_lowpass.h"
#include "zolv_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zolv::test {

inline std::unique_ptr<host::Plugin> openPlugin() {
  std::string error;
#if defined(__EMSCRIPTEN__)
  // WebAssembly has no shared libraries: the effect is linked into the test.
  auto plugin = host::Plugin::linked(&ZOLVGetDSPDescriptionEx, "the linked effect", &error);
#else
  auto plugin = host::Plugin::open(ZOLV_PLUGIN_PATH, &error);
#endif
  EXPECT_TRUE(plugin) << error;
  return plugin;
}

// An object the effect exports, by its mangled name: looked up in the loaded
// library, or in WebAssembly, where the effect is linked in, the object itself.
inline void* effectSymbol(const host::Plugin& plugin, const std::string& name) {
#if defined(__EMSCRIPTEN__)
  (void)plugin;
  if (name == "_ZN4ZOLV10dsplowpassE") {
    return &ZOLV::dsplowpass;
  }
  if (name == "_ZN4ZOLV16dsplowpass_paramE") {
    return &ZOLV::dsplowpass_param;
  }
  if (name == "_ZN4ZOLV7gGlobalE") {
    return &ZOLV::gGlobal;
  }
  return nullptr;
#else
  return plugin.symbol(name.c_str());
#endif
}

// A created unit with its engine.
struct LowpassRig {
  explicit LowpassRig(int sampleRate = 48000, uint16_t mask = host::Unit::kAllChannels)
      : plugin(openPlugin()), engine(sampleRate), unit(engine, *plugin, mask) {
    EXPECT_EQ(unit.create(), RESULT_OK);
  }
  ZOLV::DSPLowPass& fields() { return *unit.as<ZOLV::DSPLowPass>(); }

  std::unique_ptr<host::Plugin> plugin;
  host::Engine engine;
  host::Unit unit;
};

// What the block processing reads and writes, copied out of a unit.
struct FilterState {
  float gain;
  float coef[2][4];
  float history[16][4];

  static FilterState of(const ZOLV::DSPLowPass& unit) {
    FilterState s;
    s.gain = unit.gain;
    std::memcpy(s.coef, unit.coef, sizeof s.coef);
    std::memcpy(s.history, unit.history, sizeof s.history);
    return s;
  }
};

// At the end of a block, a channel whose memory is not all finite starts
// again from silence.
inline void modelClearIfNotFinite(float (&w)[4]) {
  for (float word : w) {
    if (!std::isfinite(word)) {
      std::memset(w, 0, sizeof w);
      return;
    }
  }
}

// The fast-path sums, one channel at a time, in float.
inline void modelFastPath(FilterState& s, const float* in, float* out, unsigned int length, int channels,
                          float& frameDc) {
  const float(&c)[2][4] = s.coef;
  for (unsigned int f = 0; f < length; ++f) {
    const float d = frameDc;
    frameDc = -d;
    for (int ch = 0; ch < channels; ++ch) {
      float* w = s.history[ch];
      const float x = in[f * channels + ch];
      const float v = (x + d) * s.gain;
      const float t0 = (v - c[0][0] * w[0]) - c[0][1] * w[1];
      const float t1 = (((c[0][2] * w[0] + c[0][3] * w[1]) - c[1][0] * w[2]) - c[1][1] * w[3]) + t0;
      const float y = t1 + (c[1][2] * w[2] + c[1][3] * w[3]);
      w[1] = w[0];
      w[0] = t0;
      w[3] = w[2];
      w[2] = t1;
      out[f * channels + ch] = y;
    }
  }
  for (int ch = 0; ch < channels; ++ch) {
    modelClearIfNotFinite(s.history[ch]);
  }
}

// The per-sample routine of the generic path, channel after channel, in float.
inline void modelGenericPath(FilterState& s, const float* in, float* out, unsigned int length, int channels,
                             unsigned int mask, float& dc) {
  for (int ch = 0; ch < channels; ++ch) {
    const bool filtered = ch < 16 && (mask & (1u << ch));
    for (unsigned int f = 0; f < length; ++f) {
      const float x = in[f * channels + ch];
      if (!filtered) {
        out[f * channels + ch] = x;
        continue;
      }
      const float d = dc;
      dc = -d;
      float v = (d + x) * s.gain;
      for (int sec = 0; sec < 2; ++sec) {
        float& w1 = s.history[ch][2 * sec];
        float& w2 = s.history[ch][2 * sec + 1];
        const float t = (v - s.coef[sec][0] * w1) - s.coef[sec][1] * w2;
        v = ((s.coef[sec][2] * w1 + t) + s.coef[sec][3] * w2);
        w2 = w1;
        w1 = t;
      }
      out[f * channels + ch] = v;
    }
    if (filtered) {
      modelClearIfNotFinite(s.history[ch]);
    }
  }
}

enum class Path { PassThrough, Fast, Generic };

// Which path a block takes, decided independently of the unit.
inline Path expectedPath(int channels, unsigned int mask) {
  const unsigned int active = channels >= 16 ? mask : mask & ((1u << channels) - 1u);
  if (active == 0) {
    return Path::PassThrough;
  }
  if (channels == 1 || channels == 2 || channels == 6 || channels == 8) {
    const unsigned int all = (1u << channels) - 1u;
    if ((mask & all) == all) {
      return Path::Fast;
    }
  }
  return Path::Generic;
}

inline std::vector<float> whiteNoise(size_t count, uint32_t seed, float amplitude = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(count);
  for (float& x : v) {
    x = dist(rng);
  }
  return v;
}

inline bool sameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace zolv::test

namespace zolv::test {

// The process-wide offsets of the loaded plug-in, read off by filtering
// silence through a unit with empty memory: its first output is offset × gain.
class OffsetProbe {
public:
  OffsetProbe() : rig_(48000, 0x0001) {}

  // The sign of the offset the fast paths use next; the probe uses it up, so
  // afterwards it is the opposite sign.
  float takeFrameOffset() { return probe(1); }
  // The same for the per-sample routine's offset.
  float takeSampleOffset() { return probe(3); }

private:
  float probe(int channels) {
    std::memset(rig_.fields().history, 0, sizeof rig_.fields().history);
    float in[3] = {0, 0, 0};
    float out[3] = {1, 1, 1};
    EXPECT_EQ(rig_.unit.read(in, out, 1, channels), RESULT_OK);
    EXPECT_NE(out[0], 0.0f);
    return std::signbit(out[0]) ? -1.0f : 1.0f;
  }
  LowpassRig rig_;
};

// The size of the offsets the probe gives the signs of: a sample's offset is
// sign × kOffset.
constexpr float kOffset = 1e-20f;

// Filters an empty block, which takes pending parameters over and designs
// without touching a sample or an offset.
inline void takeOver(LowpassRig& rig) {
  float sample = 0;
  ASSERT_EQ(rig.unit.read(&sample, &sample, 0, 1), RESULT_OK);
}

} // namespace zolv::test
