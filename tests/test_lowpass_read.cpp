// The read path through the built plug-in: the choice of path, every path
// against a plain scalar model bit for bit and against a double-precision
// reference, the offsets, the parameter hand-over and the edge cases.
#include "lowpass_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

using zolv::test::expectedPath;
using zolv::test::FilterState;
using zolv::test::kOffset;
using zolv::test::LowpassRig;
using zolv::test::OffsetProbe;
using zolv::test::Path;
using zolv::test::sameBits;
using zolv::test::takeOver;

struct BlockCase {
  const char* label;
  int channels;
  uint16_t mask;
  unsigned int length;
  bool silence; // zero input and memory: the offsets alone reach the output
  int nanChannel = -1; // a channel with a NaN sample in the middle of the block, or none
};

class ReadPath : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ReadPath, MatchesTheScalarModelBitForBit) {
  const BlockCase& c = GetParam();
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "separate buffers");
    OffsetProbe probe;
    LowpassRig rig(48000, c.mask);
    rig.unit.setParameter(0, 3000.0f);
    rig.unit.setParameter(1, 2.5f);
    takeOver(rig);
    if (!c.silence) {
      std::vector<float> memory = zolv::test::whiteNoise(64, 99, 0.1f);
      std::memcpy(rig.fields().history, memory.data(), sizeof rig.fields().history);
    }
    const size_t samples = size_t(c.length) * c.channels;
    std::vector<float> in =
        c.silence ? std::vector<float>(samples, 0.0f) : zolv::test::whiteNoise(samples, 7);
    if (c.nanChannel >= 0) {
      in[size_t(c.length / 2) * c.channels + c.nanChannel] = std::numeric_limits<float>::quiet_NaN();
    }

    // The model, from the unit's state and the offsets it will use.
    FilterState model = FilterState::of(rig.fields());
    float frameDc = -probe.takeFrameOffset() * kOffset;
    float dc = -probe.takeSampleOffset() * kOffset;
    std::vector<float> expected(samples);
    const Path path = expectedPath(c.channels, c.mask);
    if (path == Path::PassThrough) {
      expected = in;
    } else if (path == Path::Fast) {
      zolv::test::modelFastPath(model, in.data(), expected.data(), c.length, c.channels, frameDc);
    } else {
      zolv::test::modelGenericPath(model, in.data(), expected.data(), c.length, c.channels, c.mask, dc);
    }

    std::vector<float> out(samples, 12345.0f);
    if (inPlace) {
      out = in;
      ASSERT_EQ(rig.unit.read(out.data(), out.data(), c.length, c.channels), RESULT_OK);
    } else {
      ASSERT_EQ(rig.unit.read(in.data(), out.data(), c.length, c.channels), RESULT_OK);
    }
    for (size_t i = 0; i < samples; ++i) {
      // A NaN's payload is not the model's business; that it is a NaN is.
      if (std::isnan(expected[i]) && std::isnan(out[i])) {
        continue;
      }
      ASSERT_TRUE(sameBits(out[i], expected[i])) << "frame " << i / c.channels << " channel "
                                                 << i % c.channels << ": " << out[i] << " vs " << expected[i];
    }
    EXPECT_EQ(std::memcmp(model.history, rig.fields().history, sizeof model.history), 0) << "filter memory";
    // The path used exactly its own offset, once per frame or once per sample.
    EXPECT_EQ(probe.takeFrameOffset(), std::copysign(1.0f, frameDc));
    EXPECT_EQ(probe.takeSampleOffset(), std::copysign(1.0f, dc));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReadPath,
    ::testing::Values(
        BlockCase{"mono_fast", 1, 0xFFFF, 1023, false}, BlockCase{"stereo_fast", 2, 0x0003, 257, false},
        BlockCase{"six_fast", 6, 0x003F, 129, false}, BlockCase{"eight_fast", 8, 0x00FF, 131, false},
        BlockCase{"eight_fast_silence", 8, 0xFFFF, 5, true},
        BlockCase{"stereo_right_only", 2, 0x0002, 77, false},
        BlockCase{"stereo_right_only_silence", 2, 0x0002, 9, true},
        BlockCase{"three_generic", 3, 0x0007, 101, false},
        BlockCase{"three_generic_silence", 3, 0x0007, 7, true},
        BlockCase{"six_partial", 6, 0x001F, 33, false}, BlockCase{"eight_partial", 8, 0x007F, 35, false},
        BlockCase{"sixteen", 16, 0xFFFF, 19, false}, BlockCase{"eighteen", 18, 0xFFFF, 23, false},
        BlockCase{"thirty_one", 31, 0xAAAA, 13, false}, BlockCase{"forty", 40, 0x00FF, 11, false},
        BlockCase{"mono_masked_off", 1, 0xFFFE, 50, false},
        BlockCase{"four_high_bits_only", 4, 0xFFF0, 50, false},
        BlockCase{"single_frame_generic", 5, 0x0015, 1, false}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.label); });

// Every channel count up to 16 and a little beyond, every channel enabled and
// with masks that leave holes at the start, the end and in between, over an
// odd and an even length (an odd one changes the offsets' signs from one
// channel to the next), and on silence, where the offsets alone reach the
// output; and a NaN in one channel, which must clear that channel alone.
std::vector<BlockCase> everyLayout() {
  static std::vector<std::string> labels;
  std::vector<BlockCase> cases;
  const auto add = [&](int channels, uint16_t mask, unsigned int length, int nanChannel, bool silence) {
    char label[64];
    std::snprintf(label, sizeof label, "ch%d_mask%04x_len%u%s", channels, unsigned(mask), length,
                  nanChannel >= 0 ? "_nan" : silence ? "_silence" : "");
    if (std::find(labels.begin(), labels.end(), label) != labels.end()) {
      return; // two masks of the list that coincide for this count
    }
    labels.emplace_back(label);
    cases.push_back(BlockCase{nullptr, channels, mask, length, silence, nanChannel});
  };
  for (int channels = 1; channels <= 18; ++channels) {
    const uint16_t all = channels >= 16 ? 0xFFFF : uint16_t((1u << channels) - 1u);
    const uint16_t masks[] = {0xFFFF, 0x5555, 0xAAAA, uint16_t(all & ~1u), uint16_t(all >> 1),
                              uint16_t(0x9E37u * unsigned(channels))};
    for (uint16_t mask : masks) {
      for (unsigned int length : {37u, 40u}) {
        add(channels, mask, length, -1, false);
      }
    }
    // Silence shows the offsets themselves, which noise would drown.
    add(channels, 0xFFFF, 7, -1, true);
    add(channels, 0xAAAA, 7, -1, true);
    if (channels >= 3) {
      add(channels, 0xFFFF, 41, channels / 2, false);
      // The last filtered channel, alone in its group when the count is 4n + 1.
      add(channels, 0xFFFF, 43, std::min(channels, 16) - 1, false);
    }
    // One and two frames: a block's first and last frames are the same or
    // adjacent.
    add(channels, 0xFFFF, 1, -1, false);
    add(channels, 0xFFFF, 2, -1, false);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].label = labels[labels.size() - cases.size() + i].c_str();
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ReadPath, ::testing::ValuesIn(everyLayout()),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.label); });

// The per-sample model against a filter evaluated independently in double.
TEST(ReadPathAccuracy, EveryPathAgreesWithADoubleReference) {
  for (int channels : {1, 2, 3, 6, 8}) {
    SCOPED_TRACE(channels);
    LowpassRig rig(48000);
    const unsigned int frames = 4800;
    std::vector<float> in = zolv::test::whiteNoise(size_t(frames) * channels, 3);
    std::vector<float> out(in.size());
    for (unsigned int f = 0; f < frames; f += 480) {
      rig.unit.read(in.data() + f * channels, out.data() + f * channels, 480, channels);
    }
    const ZOLV::DSPLowPass& u = rig.fields();
    for (int ch = 0; ch < channels; ++ch) {
      double w[2][2] = {};
      double errorSquares = 0, signalSquares = 0;
      for (unsigned int f = 0; f < frames; ++f) {
        double v = double(in[f * channels + ch]) * u.gain;
        for (int s = 0; s < 2; ++s) {
          const double t = v - u.coef[s][0] * w[s][0] - u.coef[s][1] * w[s][1];
          v = t + u.coef[s][2] * w[s][0] + u.coef[s][3] * w[s][1];
          w[s][1] = w[s][0];
          w[s][0] = t;
        }
        errorSquares += (out[f * channels + ch] - v) * (out[f * channels + ch] - v);
        signalSquares += v * v;
      }
      EXPECT_LT(std::sqrt(errorSquares / signalSquares), 1e-5) << "channel " << ch;
    }
  }
}

TEST(ReadEdges, NullInputDoesNothing) {
  OffsetProbe probe;
  LowpassRig rig;
  rig.unit.setParameter(0, 1000.0f);
  const float frameSign = probe.takeFrameOffset();
  const float sampleSign = probe.takeSampleOffset();
  float out[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  for (int channels : {1, 3, 8}) {
    EXPECT_EQ(rig.unit.read(nullptr, out, 1, channels), RESULT_OK);
  }
  for (float x : out) {
    EXPECT_EQ(x, 7.0f);
  }
  EXPECT_EQ(rig.fields().cutoffApplied, 5000.0f) << "the change stays pending";
  EXPECT_EQ(probe.takeFrameOffset(), -frameSign);
  EXPECT_EQ(probe.takeSampleOffset(), -sampleSign);
}

TEST(ReadEdges, EmptyBlockTakesOverAndDesignsOnly) {
  OffsetProbe probe;
  LowpassRig rig;
  const float gainBefore = rig.fields().gain;
  rig.unit.setParameter(0, 1000.0f);
  const float frameSign = probe.takeFrameOffset();
  const float sampleSign = probe.takeSampleOffset();
  float in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  float out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(rig.unit.read(in, out, 0, 8), RESULT_OK);
  EXPECT_EQ(rig.fields().cutoffApplied, 1000.0f);
  EXPECT_NE(rig.fields().gain, gainBefore);
  for (float x : out) {
    EXPECT_EQ(x, 9.0f);
  }
  EXPECT_EQ(probe.takeFrameOffset(), -frameSign);
  EXPECT_EQ(probe.takeSampleOffset(), -sampleSign);
}

TEST(ReadEdges, ParameterTakesEffectAtTheNextBlock) {
  LowpassRig rig(48000, 0x0001), reference(48000, 0x0001);
  reference.unit.setParameter(0, 800.0f);
  takeOver(reference);
  std::vector<float> in = zolv::test::whiteNoise(256, 11), out(256);
  rig.unit.read(in.data(), out.data(), 128, 1);
  rig.unit.setParameter(0, 800.0f);
  EXPECT_EQ(rig.fields().cutoffApplied, 5000.0f) << "a request waits for the next block";
  EXPECT_NE(std::memcmp(rig.fields().coef, reference.fields().coef, sizeof reference.fields().coef), 0);
  rig.unit.read(in.data() + 128, out.data() + 128, 128, 1);
  EXPECT_EQ(rig.fields().cutoffApplied, 800.0f);
  EXPECT_EQ(std::memcmp(rig.fields().coef, reference.fields().coef, sizeof reference.fields().coef), 0);
  EXPECT_EQ(rig.fields().gain, reference.fields().gain);
}

TEST(ReadEdges, NaNRequestIsTakenOverAtEveryBlock) {
  LowpassRig rig(48000, 0x0001);
  const ZOLV::DSPLowPass before = rig.fields();
  rig.unit.setParameter(1, std::numeric_limits<float>::quiet_NaN());
  float in[4] = {0.1f, 0.2f, 0.3f, 0.4f}, out[4];
  for (int block = 0; block < 3; ++block) {
    rig.fields().resonanceApplied = 1.0f; // a take-over puts the NaN back
    rig.unit.read(in, out, 4, 1);
    EXPECT_TRUE(std::isnan(rig.fields().resonanceApplied)) << "block " << block;
    EXPECT_EQ(std::memcmp(before.coef, rig.fields().coef, sizeof before.coef), 0);
  }
  for (float y : out) {
    EXPECT_TRUE(std::isfinite(y));
  }
}

// Ten seconds of noise at every corner of the parameter ranges stays finite
// and bounded.
TEST(ReadStability, CornersOfTheRangesStayBounded) {
  for (int rate : {44100, 48000, 96000}) {
    for (float cutoff : {10.0f, 22000.0f}) {
      for (float resonance : {1.0f, 10.0f}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, cutoff " << cutoff << ", resonance " << resonance);
        LowpassRig rig(rate, 0x0003);
        rig.unit.setParameter(0, cutoff);
        rig.unit.setParameter(1, resonance);
        const unsigned int block = 1024;
        std::vector<float> noise = zolv::test::whiteNoise(2 * block * 16, uint32_t(rate) ^ uint32_t(cutoff));
        std::vector<float> out(2 * block);
        double inPeak = 0, outPeak = 0;
        for (int pass = 0; pass < 10 * rate / int(block); ++pass) {
          const float* in = noise.data() + 2 * block * (pass % 16);
          rig.unit.read(in, out.data(), block, 2);
          for (unsigned int i = 0; i < 2 * block; ++i) {
            ASSERT_TRUE(std::isfinite(out[i]));
            inPeak = std::max(inPeak, double(std::fabs(in[i])));
            outPeak = std::max(outPeak, double(std::fabs(out[i])));
          }
        }
        std::printf("%6d Hz cutoff %7.0f resonance %4.1f: peak gain %.2f\n", rate, double(cutoff),
                    double(resonance), outPeak / inPeak);
        EXPECT_LT(outPeak / inPeak, 100.0);
      }
    }
  }
}

} // namespace
