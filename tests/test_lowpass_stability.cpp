// Stability of every design up to the clamp below half the rate, the unit at
// sample rates it cannot design for, and a channel whose memory went NaN or
// infinite starting again from silence, all through the built plug-in.
#include "lowpass_model.h"

#include <algorithm>
#include <climits>
#include <cmath>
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

constexpr unsigned int kBlock = 1024;

// ---- Designs up to half the rate ----

// Seconds of noise per cell. Under the thread checker the grid runs five
// times slower, over a minute at ten seconds a cell; five seconds still show
// every unstable design (the slowest to grow, 8 kHz at half the rate, peaks
// at 1500 times its input after five seconds).
#if defined(__SANITIZE_THREAD__)
constexpr int kNoiseSeconds = 5;
#else
constexpr int kNoiseSeconds = 10;
#endif

// Output peak over input peak for white noise. Resonance 10 peaks at about
// +37 dB (70 times) for a sine at the cutoff; noise stays below that.
constexpr double kMaxPeakGain = 100.0;

struct RateRow {
  const char* label;
  int rate;
};

class StabilityGrid : public ::testing::TestWithParam<RateRow> {};

TEST_P(StabilityGrid, NoiseStaysFiniteAndBounded) {
  const int rate = GetParam().rate;
  const float clamp = static_cast<float>(rate * 0.5 - 10.0);
  const float cutoffs[] = {10.0f,    1000.0f, clamp - 1.0f, clamp, clamp + 1.0f, float(rate) * 0.5f,
                           22000.0f, 1e30f};
  const float resonances[] = {1.0f, 2.0f, 5.0f, 10.0f};
  constexpr unsigned int kNoiseBlocks = 64;
  const std::vector<float> noise = zolv::test::whiteNoise(2 * kBlock * kNoiseBlocks, uint32_t(rate));
  std::vector<float> out(2 * kBlock);
  double worst = 0;
  float worstCutoff = 0, worstResonance = 0;
  for (float cutoff : cutoffs) {
    for (float resonance : resonances) {
      SCOPED_TRACE(testing::Message() << "cutoff " << cutoff << ", resonance " << resonance);
      LowpassRig rig(rate, 0x0003);
      rig.unit.setParameter(0, cutoff);
      rig.unit.setParameter(1, resonance);
      double inPeak = 0, outPeak = 0;
      const unsigned int blocks = (unsigned(kNoiseSeconds * rate) + kBlock - 1) / kBlock;
      for (unsigned int b = 0; b < blocks; ++b) {
        const float* in = noise.data() + 2 * kBlock * (b % kNoiseBlocks);
        ASSERT_EQ(rig.unit.read(in, out.data(), kBlock, 2), RESULT_OK);
        for (unsigned int i = 0; i < 2 * kBlock; ++i) {
          ASSERT_TRUE(std::isfinite(out[i])) << "frame " << b * kBlock + i / 2 << ": " << out[i];
          inPeak = std::max(inPeak, double(std::fabs(in[i])));
          outPeak = std::max(outPeak, double(std::fabs(out[i])));
        }
      }
      const double gain = outPeak / inPeak;
      EXPECT_LT(gain, kMaxPeakGain);
      if (gain > worst) {
        worst = gain;
        worstCutoff = cutoff;
        worstResonance = resonance;
      }
    }
  }
  std::printf("%6d Hz: worst peak gain %.2f (cutoff %g, resonance %g), %d s of noise per cell\n", rate, worst,
              double(worstCutoff), double(worstResonance), kNoiseSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, StabilityGrid,
    ::testing::Values(RateRow{"r8000", 8000}, RateRow{"r11025", 11025}, RateRow{"r16000", 16000},
                      RateRow{"r22050", 22050}, RateRow{"r32000", 32000}, RateRow{"r44100", 44100},
                      RateRow{"r48000", 48000}, RateRow{"r96000", 96000}, RateRow{"r192000", 192000}),
    [](const ::testing::TestParamInfo<RateRow>& info) { return std::string(info.param.label); });

// ---- Rates without a design ----

struct EdgeRateRow {
  const char* label;
  int first, last; // every rate of the range
};

class EdgeRates : public ::testing::TestWithParam<EdgeRateRow> {};

// At 20 Hz or below (the clamp is 0 or below) and at 0 or negative rates no
// design runs, so a unit in zeroed memory outputs silence; above that, up to
// the largest rate, every design the unit accepts is stable. Either way no
// path may produce a NaN or an infinity from finite input.
TEST_P(EdgeRates, FiniteOutputAtEveryRate) {
  const EdgeRateRow& row = GetParam();
  struct Cell {
    float cutoff, resonance;
  } cells[] = {{5000.0f, 1.0f}, {10.0f, 10.0f}, {1000.0f, 5.0f}, {22000.0f, 10.0f}, {1e30f, 1.0f}};
  std::vector<float> in = zolv::test::whiteNoise(3 * 256, 17);
  std::vector<float> out(in.size());
  for (int64_t rate = row.first; rate <= row.last; ++rate) {
    for (const Cell& cell : cells) {
      SCOPED_TRACE(testing::Message()
                   << "rate " << rate << ", cutoff " << cell.cutoff << ", resonance " << cell.resonance);
      LowpassRig rig(static_cast<int>(rate));
      rig.unit.setParameter(0, cell.cutoff);
      rig.unit.setParameter(1, cell.resonance);
      for (int channels : {1, 3}) { // a fast path and the generic path
        double peak = 0;
        for (int block = 0; block < 40; ++block) {
          ASSERT_EQ(rig.unit.read(in.data(), out.data(), 256, channels), RESULT_OK);
          for (size_t i = 0; i < 256u * channels; ++i) {
            ASSERT_TRUE(std::isfinite(out[i])) << "block " << block << " sample " << i;
            peak = std::max(peak, double(std::fabs(out[i])));
          }
        }
        EXPECT_LT(peak, 0.5 * kMaxPeakGain); // the noise peaks at 0.5
        if (rate <= 20) {
          EXPECT_EQ(rig.fields().gain, 0.0f) << "no design ran";
          EXPECT_EQ(peak, 0.0);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, EdgeRates,
    ::testing::Values(EdgeRateRow{"int_min", INT_MIN, INT_MIN}, EdgeRateRow{"minus_48000", -48000, -48000},
                      EdgeRateRow{"minus_one", -1, -1}, EdgeRateRow{"zero", 0, 0},
                      EdgeRateRow{"one_to_forty", 1, 40}, EdgeRateRow{"int_max", INT_MAX, INT_MAX}),
    [](const ::testing::TestParamInfo<EdgeRateRow>& info) { return std::string(info.param.label); });

// ---- Recovery from non-finite memory ----

struct Layout {
  const char* label;
  int channels;
  uint16_t mask;
  int poisoned; // an enabled channel
};

struct Poison {
  const char* label;
  // Writes the poison into channel `c` of a block of kBlock frames.
  void (*apply)(std::vector<float>& block, int channels, int c);
};

void putOne(std::vector<float>& block, int channels, int c, float value) {
  block[size_t(kBlock / 2) * channels + c] = value;
}

const Poison kPoisons[] = {
    {"nan",
     [](std::vector<float>& b, int n, int c) { putOne(b, n, c, std::numeric_limits<float>::quiet_NaN()); }},
    {"plus_inf",
     [](std::vector<float>& b, int n, int c) { putOne(b, n, c, std::numeric_limits<float>::infinity()); }},
    {"minus_inf",
     [](std::vector<float>& b, int n, int c) { putOne(b, n, c, -std::numeric_limits<float>::infinity()); }},
    // Finite samples that overflow the recursion: a square wave of 1e38 at
    // the cutoff (3000 Hz at 48 kHz: 16 frames a period), raised by the
    // resonant peak beyond the float range.
    {"burst_1e38",
     [](std::vector<float>& b, int n, int c) {
       for (unsigned int f = 256; f < 768; ++f) {
         b[size_t(f) * n + c] = (f / 8) % 2 == 0 ? 1e38f : -1e38f;
       }
     }},
};

const Layout kLayouts[] = {
    {"mono", 1, 0x0001, 0},        {"stereo", 2, 0x0003, 1},        {"stereo_right_only", 2, 0x0002, 1},
    {"three", 3, 0x0007, 1},       {"three_partial", 3, 0x0005, 2}, {"six", 6, 0x003F, 4},
    {"six_partial", 6, 0x003B, 3}, {"eight", 8, 0x00FF, 2},         {"eight_partial", 8, 0x00FE, 6},
};

class NonFiniteMemory : public ::testing::TestWithParam<std::tuple<Layout, Poison>> {
protected:
  // One block through the unit and through the model, which goes on from the
  // model's own state and offsets.
  void run(const std::vector<float>& in, std::vector<float>& out, std::vector<float>& expected) {
    const Layout& layout = std::get<0>(GetParam());
    out.assign(in.size(), 12345.0f);
    expected.resize(in.size());
    if (expectedPath(layout.channels, layout.mask) == Path::Fast) {
      zolv::test::modelFastPath(model_, in.data(), expected.data(), kBlock, layout.channels, frameDc_);
    } else {
      zolv::test::modelGenericPath(model_, in.data(), expected.data(), kBlock, layout.channels, layout.mask,
                                   dc_);
    }
    ASSERT_EQ(rig_->unit.read(in.data(), out.data(), kBlock, layout.channels), RESULT_OK);
  }

  void start(float cutoff, float resonance) {
    const Layout& layout = std::get<0>(GetParam());
    rig_ = std::make_unique<LowpassRig>(48000, layout.mask);
    rig_->unit.setParameter(0, cutoff);
    rig_->unit.setParameter(1, resonance);
    takeOver(*rig_);
    model_ = FilterState::of(rig_->fields());
    frameDc_ = -probe_.takeFrameOffset() * kOffset;
    dc_ = -probe_.takeSampleOffset() * kOffset;
  }

  OffsetProbe probe_;
  std::unique_ptr<LowpassRig> rig_;
  FilterState model_;
  float frameDc_ = 0, dc_ = 0;
};

void expectSameBits(const std::vector<float>& out, const std::vector<float>& expected, int channels) {
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(sameBits(out[i], expected[i]))
        << "frame " << i / channels << " channel " << i % channels << ": " << out[i] << " vs " << expected[i];
  }
}

// The poisoned channel comes out of the block with its memory cleared, every
// other channel as if nothing had happened; the next clean block is what a
// fresh unit of the same design gives on that channel, also after a
// parameter change, whose rescale of the memory must not bring the poison
// back.
TEST_P(NonFiniteMemory, NextBlockStartsFromSilence) {
  const auto& [layout, poisonRow] = GetParam();
  const auto& poison = poisonRow; // clang before 16 cannot capture a structured binding
  const int n = layout.channels;
  const int p = layout.poisoned;
  start(3000.0f, 5.0f);
  std::vector<float> out, expected;
  uint32_t seed = 1;
  auto clean = [&] { return zolv::test::whiteNoise(size_t(kBlock) * n, seed++); };
  auto poisoned = [&] {
    std::vector<float> block = clean();
    poison.apply(block, n, p);
    return block;
  };
  auto expectPoisonedBlock = [&] {
    bool anyNotFinite = false;
    for (size_t i = 0; i < out.size(); ++i) {
      if (std::isfinite(expected[i])) {
        ASSERT_TRUE(sameBits(out[i], expected[i])) << "frame " << i / n << " channel " << i % n;
      } else {
        ASSERT_FALSE(std::isfinite(out[i])) << "frame " << i / n << " channel " << i % n;
        anyNotFinite = true;
      }
    }
    ASSERT_TRUE(anyNotFinite) << "the poison did not reach the output";
    const float zero[4] = {0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(rig_->fields().history[p], zero, sizeof zero), 0) << "memory not cleared";
    EXPECT_EQ(std::memcmp(rig_->fields().history, model_.history, sizeof model_.history), 0);
  };

  run(clean(), out, expected);
  expectSameBits(out, expected, n);

  run(poisoned(), out, expected);
  expectPoisonedBlock();

  run(clean(), out, expected);
  expectSameBits(out, expected, n);
  for (float y : out) {
    ASSERT_TRUE(std::isfinite(y));
  }

  // Poisoned again, then a new design before the next block.
  run(poisoned(), out, expected);
  expectPoisonedBlock();
  rig_->unit.setParameter(0, 800.0f);
  rig_->unit.setParameter(1, 2.0f);
  takeOver(*rig_);
  const ZOLV::DSPLowPass& unit = rig_->fields();
  for (int c = 0; c < 16; ++c) {
    for (int word = 0; word < 4; ++word) {
      ASSERT_TRUE(std::isfinite(unit.history[c][word])) << "channel " << c;
      if (c == p) {
        ASSERT_EQ(unit.history[c][word], 0.0f) << "the rescale brought something back";
      }
    }
  }
  // The other channels' memory was rescaled by the new design; take it over.
  model_ = FilterState::of(unit);
  run(clean(), out, expected);
  expectSameBits(out, expected, n);
}

INSTANTIATE_TEST_SUITE_P(Layouts, NonFiniteMemory,
                         ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::ValuesIn(kPoisons)),
                         [](const ::testing::TestParamInfo<std::tuple<Layout, Poison>>& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param).label;
                         });

// Memory that never ran a block may hold anything: a design clears the
// channels whose memory is not finite, so the first block is clean.
TEST(NonFiniteMemoryAtDesign, ADesignClearsMemoryThatIsNotFinite) {
  LowpassRig rig(48000, 0x0001), fresh(48000, 0x0001);
  ZOLV::DSPLowPass& unit = rig.fields();
  unit.history[0][2] = std::numeric_limits<float>::quiet_NaN();
  unit.history[5][3] = std::numeric_limits<float>::infinity();
  unit.history[7][0] = 0.25f;
  rig.unit.setParameter(0, 2000.0f);
  fresh.unit.setParameter(0, 2000.0f);
  takeOver(rig);
  takeOver(fresh);
  const float zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(unit.history[0], zero, sizeof zero), 0);
  EXPECT_EQ(std::memcmp(unit.history[5], zero, sizeof zero), 0);
  EXPECT_NE(unit.history[7][0], 0.0f) << "finite memory is rescaled, not cleared";
  EXPECT_EQ(std::memcmp(unit.coef, fresh.fields().coef, sizeof unit.coef), 0);
}

} // namespace
