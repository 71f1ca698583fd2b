// The glide's intermediate filters, designed in the unit's instance memory:
// every one of them stable over the rates, cutoffs and resonances of the
// stability grid with glides between every pair of its corners; the glide
// landing on the unit's exact design bit for bit, after which the samples are
// the unit's own; and the stepped-cutoff figure of a glide in 12-frame steps.
#include "lowpass_model.h"
#include "zipper_recipe.h"
#include "zolv_glide_design.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

using zolv::plugin::GlideDesign;
using zolv::test::LowpassRig;
using zolv::test::sameBits;
using zolv::test::takeOver;

constexpr uint32_t kSubBlockFrames = 12;
constexpr double kGlideSeconds = 0.020;

uint32_t glideSteps(int rate) {
  return static_cast<uint32_t>(std::ceil(kGlideSeconds * rate / kSubBlockFrames));
}

struct Point {
  float cutoff;
  float resonance;
};

// The stability grid's cells at one rate: cutoffs from 10 Hz through the
// clamp below half the rate to far above it, resonances 1 to 10.
std::vector<Point> gridPoints(int rate) {
  const float clamp = static_cast<float>(rate * 0.5 - 10.0);
  std::vector<Point> points;
  for (float cutoff :
       {10.0f, 1000.0f, clamp - 1.0f, clamp, clamp + 1.0f, float(rate) * 0.5f, 22000.0f, 1e30f}) {
    for (float resonance : {1.0f, 2.0f, 5.0f, 10.0f}) {
      points.push_back({cutoff, resonance});
    }
  }
  return points;
}

// Both poles of 1 + beta1 z^-1 + beta2 z^-2, as stored, strictly inside the
// unit circle.
bool strictlyStable(const float (&c)[4]) {
  return double(c[1]) < 1.0 && std::fabs(double(c[0])) < 1.0 + double(c[1]);
}

// The adapter's glide in miniature: a move starts at a sub-block boundary,
// the cutoff goes by a constant ratio and the resonance by a constant step,
// every intermediate step through GlideDesign, the last one the target handed
// to the unit through set-parameter. Mono, in runs of any length.
class Glider {
public:
  Glider(LowpassRig& rig, int rate) : rig_(rig), design_(rate), steps_(glideSteps(rate)) {}

  void setTarget(Point target) { target_ = target; }

  // Filters `frames` frames in place.
  void process(float* samples, uint32_t frames) {
    uint32_t done = 0;
    while (done < frames) {
      if (subBlockLeft_ == 0) {
        startSubBlock();
      }
      const uint32_t count = subBlockLeft_ == 0 ? frames - done : std::min(subBlockLeft_, frames - done);
      rig_.unit.read(samples + done, samples + done, count, 1);
      ++reads_;
      subBlockLeft_ -= subBlockLeft_ == 0 ? 0 : count;
      done += count;
    }
  }

  // Every filter the glide has put in the unit was strictly stable.
  bool allStable() const { return allStable_; }
  uint64_t intermediateSteps() const { return intermediate_; }
  // The old way, for comparison: every step a full design.
  void designEveryStep(bool full) { full_ = full; }

private:
  void startSubBlock() {
    if (target_.cutoff != goal_.cutoff || target_.resonance != goal_.resonance) {
      goal_ = target_;
      left_ = steps_;
      from_ = handed_;
      cutoffRatio_ = std::pow(double(goal_.cutoff) / from_.cutoff, 1.0 / steps_);
      resonanceStep_ = (double(goal_.resonance) - from_.resonance) / steps_;
      value_[0] = from_.cutoff;
      value_[1] = from_.resonance;
      design_.startCutoff(from_.cutoff, goal_.cutoff, steps_);
      design_.startResonance(from_.resonance, goal_.resonance, steps_);
    }
    if (left_ == 0) {
      return;
    }
    subBlockLeft_ = kSubBlockFrames;
    ZOLV::DSPLowPass& unit = rig_.fields();
    if (--left_ == 0) {
      GlideDesign::land(unit);
      hand(goal_);
      return;
    }
    value_[0] *= cutoffRatio_;
    value_[1] += resonanceStep_;
    const Point next{static_cast<float>(value_[0]), static_cast<float>(value_[1])};
    if (full_) {
      hand(next);
      return;
    }
    EXPECT_TRUE(design_.step(unit, 1, next.cutoff, next.resonance))
        << "step to " << next.cutoff << " Hz, resonance " << next.resonance;
    handed_ = next;
    ++intermediate_;
    allStable_ = allStable_ && strictlyStable(unit.coef[0]) && strictlyStable(unit.coef[1]);
  }
  void hand(Point p) {
    rig_.unit.setParameter(0, p.cutoff);
    rig_.unit.setParameter(1, p.resonance);
    handed_ = p;
  }

  LowpassRig& rig_;
  GlideDesign design_;
  uint32_t steps_;
  Point target_{5000.0f, 1.0f};
  Point goal_{5000.0f, 1.0f};
  Point handed_{5000.0f, 1.0f};
  Point from_{5000.0f, 1.0f};
  double value_[2] = {5000.0, 1.0};
  double cutoffRatio_ = 1.0;
  double resonanceStep_ = 0.0;
  uint32_t left_ = 0;
  uint32_t subBlockLeft_ = 0;
  uint64_t reads_ = 0;
  uint64_t intermediate_ = 0;
  bool allStable_ = true;
  bool full_ = false;
};

// ---- Stability ----

struct RateRow {
  const char* label;
  int rate;
};

class GlideStability : public ::testing::TestWithParam<RateRow> {};

// Every intermediate filter of a glide between any two cells of the grid, in
// either direction, with the cutoff and the resonance moving together, is
// strictly stable as stored; no step is refused.
TEST_P(GlideStability, EveryIntermediateFilterBetweenEveryPairOfCellsIsStable) {
  const int rate = GetParam().rate;
  const uint32_t steps = glideSteps(rate);
  const std::vector<Point> points = gridPoints(rate);
  LowpassRig rig(rate, 0x0001);
  ZOLV::DSPLowPass& unit = rig.fields();
  uint64_t checked = 0;
  for (const Point& from : points) {
    for (const Point& to : points) {
      if (&from == &to) {
        continue;
      }
      SCOPED_TRACE(testing::Message() << from.cutoff << " Hz, resonance " << from.resonance << " to "
                                      << to.cutoff << " Hz, resonance " << to.resonance);
      rig.unit.setParameter(0, from.cutoff);
      rig.unit.setParameter(1, from.resonance);
      takeOver(rig);
      GlideDesign design(rate);
      design.startCutoff(from.cutoff, to.cutoff, steps);
      design.startResonance(from.resonance, to.resonance, steps);
      const double ratio = std::pow(double(to.cutoff) / from.cutoff, 1.0 / steps);
      for (uint32_t i = 1; i < steps; ++i) {
        const float cutoff = static_cast<float>(from.cutoff * std::pow(ratio, double(i)));
        const float resonance =
            static_cast<float>(from.resonance + (double(to.resonance) - from.resonance) * i / steps);
        ASSERT_TRUE(design.step(unit, 1, cutoff, resonance)) << "step " << i;
        ASSERT_TRUE(strictlyStable(unit.coef[0]) && strictlyStable(unit.coef[1]))
            << "step " << i << ": section 0 " << unit.coef[0][0] << ", " << unit.coef[0][1] << "; section 1 "
            << unit.coef[1][0] << ", " << unit.coef[1][1];
        ASSERT_TRUE(std::isfinite(unit.gain) && unit.gain > 0.0f) << "step " << i;
        ++checked;
      }
    }
  }
  std::printf("%6d Hz: %llu intermediate filters, every one stable\n", rate,
              static_cast<unsigned long long>(checked));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, GlideStability,
    ::testing::Values(RateRow{"r8000", 8000}, RateRow{"r11025", 11025}, RateRow{"r16000", 16000},
                      RateRow{"r22050", 22050}, RateRow{"r32000", 32000}, RateRow{"r44100", 44100},
                      RateRow{"r48000", 48000}, RateRow{"r96000", 96000}, RateRow{"r192000", 192000}),
    [](const ::testing::TestParamInfo<RateRow>& info) { return std::string(info.param.label); });

// Noise through glides back and forth between the grid's extremes, a new
// target every 20 ms so that each glide starts where the last one ended, stays
// finite, and peaks no higher than through the same glides with a full design
// at every step. (A glide out of resonance 10 near half the rate rings up
// above any steady filter's peak either way: the memory of one filter meets
// the next.)
TEST(GlideStabilityInUse, NoiseThroughGlidesBetweenTheExtremesStaysBounded) {
  for (int rate : {8000, 48000, 192000}) {
    const float clamp = static_cast<float>(rate * 0.5 - 10.0);
    const Point corners[] = {{10.0f, 10.0f}, {clamp, 10.0f}, {10.0f, 1.0f}, {clamp, 1.0f}, {1e30f, 5.0f}};
    const uint32_t change = static_cast<uint32_t>(rate / 50);
    const std::vector<float> noise = zolv::test::whiteNoise(change, uint32_t(rate));
    double peaks[2] = {};
    for (bool full : {false, true}) {
      LowpassRig rig(rate, 0x0001);
      Glider glider(rig, rate);
      glider.designEveryStep(full);
      for (int k = 0; k < 40; ++k) {
        glider.setTarget(corners[(k * 3) % std::size(corners)]);
        std::vector<float> block = noise;
        glider.process(block.data(), change);
        for (float y : block) {
          ASSERT_TRUE(std::isfinite(y)) << rate << " Hz, glide " << k;
          peaks[full ? 1 : 0] = std::max(peaks[full ? 1 : 0], double(std::fabs(y)));
        }
      }
      EXPECT_TRUE(glider.allStable());
      EXPECT_EQ(glider.intermediateSteps() > 0, !full);
    }
    std::printf("%6d Hz: peak gain %.1f (a full design at every step: %.1f)\n", rate, peaks[0] / 0.5,
                peaks[1] / 0.5);
    EXPECT_LE(peaks[0], 1.1 * peaks[1]) << rate << " Hz";
  }
}

// ---- Landing ----

struct LandingCase {
  const char* label;
  int rate;
  Point from;
  Point to;
};

class GlideLanding : public ::testing::TestWithParam<LandingCase> {};

// After the last step the unit holds exactly the design a unit set to the
// target has, and from then on its samples are those of such a unit with the
// same memory, block for block.
TEST_P(GlideLanding, EndsOnTheExactDesignAndThenFiltersAsTheUnit) {
  const LandingCase& c = GetParam();
  LowpassRig rig(c.rate, 0x0001);
  rig.unit.setParameter(0, c.from.cutoff);
  rig.unit.setParameter(1, c.from.resonance);
  takeOver(rig);
  Glider glider(rig, c.rate);
  glider.setTarget(c.from);
  const uint32_t glideFrames = glideSteps(c.rate) * kSubBlockFrames;
  std::vector<float> noise = zolv::test::whiteNoise(4 * glideFrames, 21);
  glider.process(noise.data(), glideFrames);
  glider.setTarget(c.to);
  glider.process(noise.data() + glideFrames, glideFrames);
  EXPECT_GT(glider.intermediateSteps(), 0u);

  LowpassRig reference(c.rate, 0x0001);
  reference.unit.setParameter(0, c.to.cutoff);
  reference.unit.setParameter(1, c.to.resonance);
  takeOver(reference);
  const ZOLV::DSPLowPass& got = rig.fields();
  ZOLV::DSPLowPass& want = reference.fields();
  EXPECT_EQ(std::memcmp(got.coef, want.coef, sizeof want.coef), 0) << "coefficients";
  EXPECT_TRUE(sameBits(got.gain, want.gain)) << got.gain << " vs " << want.gain;
  EXPECT_EQ(std::memcmp(got.sectionGain, want.sectionGain, sizeof want.sectionGain), 0) << "section gains";
  EXPECT_EQ(got.cutoffApplied, c.to.cutoff);
  EXPECT_EQ(got.resonanceApplied, c.to.resonance);

  // The same memory, then the same blocks through both.
  std::memcpy(want.history, got.history, sizeof want.history);
  std::vector<float> ours(noise.begin() + 2 * glideFrames, noise.end());
  std::vector<float> theirs = ours;
  glider.process(ours.data(), static_cast<uint32_t>(ours.size()));
  for (size_t done = 0; done < theirs.size(); done += 256) {
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(256, theirs.size() - done));
    reference.unit.read(theirs.data() + done, theirs.data() + done, count, 1);
  }
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_TRUE(sameBits(ours[i], theirs[i])) << "frame " << i << ": " << ours[i] << " vs " << theirs[i];
  }
}

const LandingCase kLandingCases[] = {
    {"up_48k", 48000, {400.0f, 1.0f}, {8000.0f, 1.0f}},
    {"down_44k1", 44100, {22000.0f, 1.0f}, {10.0f, 1.0f}},
    {"both_96k", 96000, {1000.0f, 1.0f}, {3000.0f, 7.5f}},
    {"resonance_only_48k", 48000, {2500.0f, 10.0f}, {2500.0f, 1.0f}},
    {"above_the_clamp_8k", 8000, {10.0f, 2.0f}, {1e30f, 10.0f}},
    // Steps so small that the last intermediate value is the target itself.
    {"target_within_a_rounding", 48000, {1000.0f, 2.0f}, {1000.0f, 2.0000002f}},
};
INSTANTIATE_TEST_SUITE_P(Glides, GlideLanding, ::testing::ValuesIn(kLandingCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Stepped cutoff ----

// The stepped-cutoff recipe through the glide, in the recipe's runs: at or
// below -69 dB at 48 kHz, and at 44.1 kHz no worse than the glide with a full
// design at every step; both figures printed.
TEST(GlideZipper, SteppedCutoffStaysClean) {
  namespace zipper = zolv::test::zipper;
  for (int rate : {44100, 48000}) {
    double figures[2];
    for (bool full : {false, true}) {
      LowpassRig rig(rate, 0x0001);
      rig.unit.setParameter(0, float(zipper::kLowHz));
      takeOver(rig);
      Glider glider(rig, rate);
      glider.designEveryStep(full);
      glider.setTarget({float(zipper::kLowHz), 1.0f});
      std::vector<float> x = zipper::makeSine(rate);
      for (size_t start = 0; start < x.size(); start += zipper::kRunFrames) {
        glider.setTarget({float(zipper::toggledCutoff(start, rate)), 1.0f});
        glider.process(x.data() + start,
                       static_cast<uint32_t>(std::min<size_t>(zipper::kRunFrames, x.size() - start)));
      }
      figures[full ? 1 : 0] = zipper::energyAbove2kHz(x, rate);
    }
    std::printf("%d Hz: toggled cutoff %.1f dB above 2 kHz (a full design at every step: %.1f dB)\n", rate,
                figures[0], figures[1]);
    EXPECT_LE(figures[0], figures[1] + 0.1) << rate << " Hz";
    if (rate == 48000) {
      EXPECT_LE(figures[0], -69.0);
    }
  }
}

} // namespace
