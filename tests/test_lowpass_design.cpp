// The filter design: coefficients, gains, the guards on resonance and cutoff,
// and what a redesign does to the filter memory.
#include "lowpass_model.h"

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace {

using zolv::test::LowpassRig;

// Runs a design by requesting values and filtering an empty block, which
// takes the request over without touching any sample or offset.
void design(LowpassRig& rig, float cutoff, float resonance) {
  rig.unit.setParameter(0, cutoff);
  rig.unit.setParameter(1, resonance);
  float sample = 0;
  ASSERT_EQ(rig.unit.read(&sample, &sample, 0, 1), RESULT_OK);
}

// The filter's response at a frequency, from the stored float coefficients.
double magnitude(const ZOLV::DSPLowPass& f, double hz, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
  std::complex<double> h = f.gain;
  for (const auto& c : f.coef) {
    h *= (1.0 + double(c[2]) * z1 + double(c[3]) * z1 * z1) /
         (1.0 + double(c[0]) * z1 + double(c[1]) * z1 * z1);
  }
  return std::abs(h);
}

void expectNear5(float actual, double expected, const char* what) {
  EXPECT_NEAR(actual, expected, std::fabs(expected) * 5e-5) << what;
}

TEST(Design, DefaultsAt48k) {
  LowpassRig rig(48000);
  const ZOLV::DSPLowPass& f = rig.fields();
  expectNear5(f.gain, 0.0055418, "gain");
  expectNear5(f.sectionGain[0], 0.083801, "k0");
  expectNear5(f.coef[0][0], -1.2869, "beta1 of section 0");
  expectNear5(f.coef[0][1], 0.62211, "beta2 of section 0");
  expectNear5(f.sectionGain[1], 0.066130, "k1");
  expectNear5(f.coef[1][0], -1.0155, "beta1 of section 1");
  expectNear5(f.coef[1][1], 0.28006, "beta2 of section 1");
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(f.coef[s][2], 2.0f);
    EXPECT_EQ(f.coef[s][3], 1.0f);
  }
  EXPECT_EQ(f.gain, f.sectionGain[0] * f.sectionGain[1]);
  // A plain fourth-order Butterworth: -3 dB at the cutoff, nothing at half the rate.
  EXPECT_NEAR(20 * std::log10(magnitude(f, 5000, 48000)), -3.0103, 0.01);
  EXPECT_LT(magnitude(f, 24000, 48000), 1e-6);
}

// The design at a cutoff must equal the design at the cutoff it is clamped to:
// everything above half the rate minus 10 Hz, half the rate itself included.
TEST(Design, CutoffClampedBelowHalfTheRate) {
  struct Case {
    float requested;
    float designedAt;
  } cases[] = {{30000.0f, 23990.0f},
               {24000.5f, 23990.0f},
               {24000.0f, 23990.0f},
               {23995.0f, 23990.0f},
               {23990.5f, 23990.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    LowpassRig requested(48000), reference(48000);
    design(requested, c.requested, 1.0f);
    design(reference, c.designedAt, 1.0f);
    EXPECT_EQ(std::memcmp(requested.fields().coef, reference.fields().coef, sizeof reference.fields().coef),
              0);
    EXPECT_EQ(requested.fields().gain, reference.fields().gain);
    // The fields keep what was asked for.
    EXPECT_EQ(requested.fields().cutoffApplied, c.requested);
    float value = 0;
    char text[zolv::host::kValueTextSize];
    requested.unit.getParameter(0, &value, text);
    EXPECT_EQ(value, c.requested);
  }
  // Just below the clamp a cutoff is designed as it is.
  LowpassRig below(48000), clamp(48000);
  design(below, 23989.5f, 1.0f);
  design(clamp, 23990.0f, 1.0f);
  EXPECT_NE(std::memcmp(below.fields().coef, clamp.fields().coef, sizeof clamp.fields().coef), 0);
}

TEST(Design, ValuesWithoutALowPassKeepTheDesign) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* label;
    float cutoff, resonance;
  } cases[] = {
      {"resonance 0.99", 1000.0f, 0.99f},
      {"resonance 0", 1000.0f, 0.0f},
      {"resonance -1", 1000.0f, -1.0f},
      {"resonance NaN", 1000.0f, nan},
      {"cutoff 0", 0.0f, 1.0f},
      {"cutoff -1", -1.0f, 1.0f},
      {"cutoff NaN", nan, 1.0f},
      {"cutoff -inf", -inf, 1.0f},
      {"resonance inf", 1000.0f, inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LowpassRig rig(48000);
    // Give the memory some content so a stray rescale would show.
    for (auto& channel : rig.fields().history) {
      for (float& w : channel) {
        w = 0.25f;
      }
    }
    const ZOLV::DSPLowPass before = rig.fields();
    design(rig, c.cutoff, c.resonance);
    const ZOLV::DSPLowPass& after = rig.fields();
    EXPECT_EQ(std::memcmp(before.coef, after.coef, sizeof before.coef), 0);
    EXPECT_EQ(std::memcmp(before.sectionGain, after.sectionGain, sizeof before.sectionGain), 0);
    EXPECT_EQ(std::memcmp(before.history, after.history, sizeof before.history), 0);
    EXPECT_EQ(before.gain, after.gain);
    // Taken over all the same.
    EXPECT_TRUE(zolv::test::sameBits(after.cutoffApplied, c.cutoff));
    EXPECT_TRUE(zolv::test::sameBits(after.resonanceApplied, c.resonance));
  }
}

// The plain design of both sections at a cutoff, by the unit's own steps,
// with nothing moved: whether every value is finite and both sections'
// poles lie inside the unit circle.
struct PlainDesign {
  float k[2];
  float c[2][4];
  bool realisable = true;
};

PlainDesign plainDesign(ZOLV::DSPLowPass& unit, float cutoff, float resonance, float rate) {
  PlainDesign d;
  for (int s = 0; s < 2; ++s) {
    float p[6];
    std::memcpy(p, unit.prototype[s], sizeof p);
    p[4] = p[4] / resonance;
    d.k[s] = 1.0f;
    unit.szxform(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], cutoff, rate, &d.k[s], d.c[s]);
    for (float v : {d.k[s], d.c[s][0], d.c[s][1], d.c[s][2], d.c[s][3]}) {
      d.realisable = d.realisable && std::isfinite(v);
    }
    const double beta1 = d.c[s][0], beta2 = d.c[s][1];
    d.realisable = d.realisable && beta2 < 1.0 && std::fabs(beta1) < 1.0 + beta2;
  }
  return d;
}

struct UnrealisableCase {
  const char* label;
  int rate;
  float cutoff, resonance;
};

void PrintTo(const UnrealisableCase& c, std::ostream* os) {
  *os << c.label;
}

class DesignUnrealisable : public testing::TestWithParam<UnrealisableCase> {};

// A cutoff whose float design fails (overflows, or rounds a pole onto or
// outside the unit circle) is designed at a realisable cutoff next to it,
// not left at whatever the unit designed last (the 5000 Hz default). Which
// cutoffs are realisable flickers near the edge, so "next to it" is: among
// the requested cutoff's steps of 25 % towards a quarter of the rate, the
// first that is realisable bounds the search, and the cutoff designed lies
// in that last step, realisable, with the float next to it towards the
// request not realisable.
TEST_P(DesignUnrealisable, IsDesignedAtTheNearestRealisableCutoff) {
  const UnrealisableCase& c = GetParam();
  LowpassRig rig(c.rate);
  const float rate = static_cast<float>(c.rate);
  ZOLV::DSPLowPass& unit = rig.fields();
  ASSERT_FALSE(plainDesign(unit, c.cutoff, c.resonance, rate).realisable) << "the case does not fail by itself";
  design(rig, c.cutoff, c.resonance);
  float low = c.cutoff;
  float high = std::max(c.cutoff * 1.25f, std::nextafter(c.cutoff, rate));
  while (!plainDesign(unit, high, c.resonance, rate).realisable) {
    low = high;
    // A quarter more rounds back to the same float among the smallest
    // denormals; the next float is the step there.
    high = std::max(high * 1.25f, std::nextafter(high, rate));
    ASSERT_LT(high, rate / 4) << "no realisable cutoff below a quarter of the rate";
  }
  float found = -1;
  for (float at = std::nextafter(low, high); at <= high; at = std::nextafter(at, high)) {
    const PlainDesign d = plainDesign(unit, at, c.resonance, rate);
    if (d.realisable && std::memcmp(d.c, unit.coef, sizeof d.c) == 0 &&
        std::memcmp(d.k, unit.sectionGain, sizeof d.k) == 0) {
      found = at;
      break;
    }
  }
  ASSERT_GT(found, 0.0f) << "the design is that of no cutoff from " << low << " to " << high << " Hz";
  EXPECT_FALSE(plainDesign(unit, std::nextafter(found, low), c.resonance, rate).realisable)
      << "the float below " << found << " Hz is realisable too";
  const PlainDesign nearest = plainDesign(unit, found, c.resonance, rate);
  EXPECT_EQ(unit.gain, nearest.k[0] * nearest.k[1]);
  // The requested values are taken over as they are.
  EXPECT_TRUE(zolv::test::sameBits(unit.cutoffApplied, c.cutoff));
  EXPECT_TRUE(zolv::test::sameBits(unit.resonanceApplied, c.resonance));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesignUnrealisable,
    testing::Values(UnrealisableCase{"half_a_hertz_at_48k", 48000, 0.5f, 1.0f},
                    UnrealisableCase{"cutoff_1e_30_overflows", 48000, 1e-30f, 1.0f},
                    // A step of 25 % from one or two of the smallest denormals
                    // rounds back to where it started: the search once stalled
                    // there for good, in the audio thread.
                    UnrealisableCase{"smallest_denormal", 48000, std::numeric_limits<float>::denorm_min(), 1.0f},
                    UnrealisableCase{"two_smallest_denormals", 48000, 2 * std::numeric_limits<float>::denorm_min(),
                                     4.0f},
                    UnrealisableCase{"ten_hertz_at_384k", 384000, 10.0f, 1.0f},
                    UnrealisableCase{"twenty_hertz_resonance_10_at_768k", 768000, 20.0f, 10.0f},
                    UnrealisableCase{"ten_hertz_resonance_10_at_768k", 768000, 10.0f, 10.0f},
                    UnrealisableCase{"resonance_1e7_rounds_the_damping_away", 48000, 1000.0f, 1e7f}),
    [](const testing::TestParamInfo<UnrealisableCase>& info) { return std::string(info.param.label); });

TEST(Design, SampleRateOfZeroKeepsTheDesign) {
  LowpassRig rig(48000);
  const ZOLV::DSPLowPass before = rig.fields();
  rig.engine.setSampleRate(0);
  design(rig, 1000.0f, 2.0f);
  EXPECT_EQ(std::memcmp(before.coef, rig.fields().coef, sizeof before.coef), 0);
  EXPECT_EQ(before.gain, rig.fields().gain);
}

TEST(Design, UnityGainAtDCAndZeroAtHalfTheRate) {
  LowpassRig rig(48000);
  double worst = 0;
  for (float cutoff = 1000.0f; cutoff <= 24000.0f; cutoff *= 1.07f) {
    for (float resonance = 1.0f; resonance <= 10.0f; resonance += 0.5f) {
      design(rig, cutoff, resonance);
      const ZOLV::DSPLowPass& f = rig.fields();
      double dc = f.gain;
      for (const auto& c : f.coef) {
        dc *= (1.0 + c[2] + c[3]) / (1.0 + c[0] + c[1]);
        EXPECT_EQ(1.0f - c[2] + c[3], 0.0f);
      }
      worst = std::max(worst, std::fabs(dc - 1.0));
      ASSERT_NEAR(dc, 1.0, 1e-4) << "cutoff " << cutoff << " resonance " << resonance;
    }
  }
  std::printf("largest DC gain error over the grid: %.3g\n", worst);
}

TEST(Design, ResonanceRaisesThePeak) {
  LowpassRig rig(48000);
  double previous = 0;
  for (float resonance : {1.0f, 2.0f, 5.0f, 10.0f}) {
    design(rig, 1000.0f, resonance);
    double peak = 0;
    for (double hz = 100; hz < 3000; hz += 5) {
      peak = std::max(peak, magnitude(rig.fields(), hz, 48000));
    }
    EXPECT_GT(peak, previous) << "resonance " << resonance;
    previous = peak;
  }
  EXPECT_GT(20 * std::log10(previous), 20.0); // resonance 10 peaks well above the pass band
}

TEST(Design, RedesignKeepsTheOutputSteadyAtDC) {
  // A DC input filtered to a steady state, then the cutoff moves: the output
  // must go on at the DC level instead of jumping with stale memory.
  LowpassRig rig(48000, 0x0001);
  std::vector<float> ones(48000, 1.0f), out(48000);
  rig.unit.read(ones.data(), out.data(), 48000, 1);
  ASSERT_NEAR(out.back(), 1.0f, 1e-5);
  for (float cutoff : {500.0f, 12000.0f, 50.0f}) {
    SCOPED_TRACE(cutoff);
    rig.unit.setParameter(0, cutoff);
    rig.unit.read(ones.data(), out.data(), 64, 1);
    for (int i = 0; i < 64; ++i) {
      ASSERT_NEAR(out[i], 1.0f, 1e-3) << "frame " << i;
    }
    rig.unit.read(ones.data(), out.data(), 48000, 1);
  }
}

TEST(Design, ZeroSectionGainRescalesNothing) {
  LowpassRig rig(48000);
  ZOLV::DSPLowPass& f = rig.fields();
  for (auto& channel : f.history) {
    for (float& w : channel) {
      w = 0.5f;
    }
  }
  f.sectionGain[0] = 0.0f;
  f.sectionGain[1] = 0.0f;
  const ZOLV::DSPLowPass before = f;
  design(rig, 2000.0f, 2.0f);
  EXPECT_EQ(std::memcmp(before.history, f.history, sizeof f.history), 0);
  LowpassRig fresh(48000);
  design(fresh, 2000.0f, 2.0f);
  EXPECT_EQ(f.sectionGain[0], fresh.fields().sectionGain[0]);
  EXPECT_EQ(f.sectionGain[1], fresh.fields().sectionGain[1]);
}

TEST(Design, SampleRateReadAtEveryDesign) {
  LowpassRig rig(48000);
  rig.engine.setSampleRate(96000);
  design(rig, 5000.0f, 1.0f); // same values: nothing to take over, no design
  EXPECT_NEAR(20 * std::log10(magnitude(rig.fields(), 5000, 48000)), -3.0103, 0.01);
  design(rig, 5001.0f, 1.0f);
  EXPECT_NEAR(20 * std::log10(magnitude(rig.fields(), 5001, 96000)), -3.0103, 0.01);
}

} // namespace
