// zolv-host at the edges of what the unit and the samples can do: cutoffs
// the float design cannot realise, non-finite samples, what response shows
// there, and a change of parameters in the middle of a file.
#include "tool_util.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using tooltest::Audio;
using tooltest::firstDifference;
using tooltest::makeNoise;
using tooltest::readFloatWav;
using tooltest::runTool;
using tooltest::runUnit;
using tooltest::ScratchDir;

// ---- Cutoffs the float design cannot realise ----

struct EdgeCase {
  const char* label;
  int rate;
  float cutoff, resonance;
  const char* said; // in the warning
};

void PrintTo(const EdgeCase& c, std::ostream* os) {
  *os << c.label;
}

class UnrealisableCutoff : public testing::TestWithParam<EdgeCase> {};

// The unit designs a realisable cutoff next to the one asked for, which the
// tool names; before, the unit kept the 5000 Hz default and dropped the
// resonance too, without a word.
TEST_P(UnrealisableCutoff, IsFilteredNearItAndNamed) {
  const EdgeCase& c = GetParam();
  ScratchDir dir;
  const Audio input = makeNoise(c.rate, 1, 4096, 31);
  tooltest::writeWav(dir.file("in.wav"), input);
  char setting[64];
  std::snprintf(setting, sizeof setting, "cutoff=%g,resonance=%g", static_cast<double>(c.cutoff),
                static_cast<double>(c.resonance));
  const tooltest::RunResult run =
      runTool({"process", dir.file("in.wav"), dir.file("out.wav"), "--set", setting, "-q"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  const Audio output = readFloatWav(dir.file("out.wav"));
  EXPECT_EQ(firstDifference(output.samples, runUnit(input, 1024, {{0, {{0, c.cutoff}, {1, c.resonance}}}})), -1);
  EXPECT_NE(firstDifference(output.samples, runUnit(input, 1024, {})), -1) << "the default design was kept";
  // A low-pass near the cutoff asked for: the noise comes out far quieter
  // than through the 5000 Hz default.
  double energy = 0;
  for (float sample : output.samples) {
    energy += static_cast<double>(sample) * sample;
  }
  EXPECT_LT(energy / static_cast<double>(output.samples.size()), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, UnrealisableCutoff,
    testing::Values(EdgeCase{"twenty_hertz_at_768k", 768000, 20.0f, 10.0f,
                             "cutoff 20 Hz with resonance 10 cannot be realised stably by the unit's float "
                             "design at 768000 Hz; the unit uses 27.06 Hz"},
                    EdgeCase{"ten_hertz_at_384k", 384000, 10.0f, 1.0f,
                             "cutoff 10 Hz with resonance 1 cannot be realised stably by the unit's float "
                             "design at 384000 Hz; the unit uses 15.87 Hz"}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.label); });

TEST(ClampedCutoff, IsNamedOnce) {
  ScratchDir dir;
  tooltest::writeWav(dir.file("in.wav"), makeNoise(8000, 1, 3000, 32));
  const tooltest::RunResult run = runTool({"process", dir.file("in.wav"), dir.file("out.wav"), "-q", "--at",
                                           "0.1:cutoff=9000", "--at", "0.2:cutoff=5000"},
                                          dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string note = "cutoff 5000 Hz is above half the rate of 8000 Hz; the unit uses 3990 Hz";
  const size_t first = run.err.find(note);
  EXPECT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(note, first + 1), std::string::npos) << "said twice: " << run.err;
  EXPECT_NE(run.err.find("cutoff 9000 Hz is above half the rate"), std::string::npos) << run.err;
}

// ---- Non-finite samples ----

// A float file with a NaN, an infinity and a huge finite sample.
struct NonFiniteInput {
  Audio audio;
  NonFiniteInput() {
    audio = makeNoise(48000, 2, 4000, 33);
    for (float& sample : audio.samples) {
      sample *= 0.1f;
    }
    audio.samples[2 * 1000 + 1] = std::numeric_limits<float>::quiet_NaN();
    audio.samples[2 * 2000] = std::numeric_limits<float>::infinity();
    audio.samples[2 * 3000] = 1e30f;
  }
};

TEST(NonFiniteInput, IsCountedNamedAndSummarisedHonestly) {
  ScratchDir dir;
  const NonFiniteInput input;
  tooltest::writeWav(dir.file("in.wav"), input.audio);
  const tooltest::RunResult run = runTool({"process", dir.file("in.wav"), dir.file("out.wav")}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("holds 2 non-finite samples (NaN or infinite), the first at 0:00.021 (frame 1000, "
                         "channel 1)"),
            std::string::npos)
      << run.err;
  // The finite samples' peak is the huge one: +600 dBFS, not -inf.
  EXPECT_NE(run.err.find("input:  peak 600.00 dBFS"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("2 non-finite"), std::string::npos) << run.err;
  const Audio output = readFloatWav(dir.file("out.wav"));
  size_t notFinite = 0;
  for (float sample : output.samples) {
    notFinite += std::isfinite(sample) ? 0 : 1;
  }
  ASSERT_GT(notFinite, 0u);
  EXPECT_NE(run.err.find("the unit's output holds " + std::to_string(notFinite) + " non-finite samples"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("-inf dBFS"), std::string::npos) << run.err;
}

TEST(NonFiniteInput, IsSilenceInSixteenBits) {
  ScratchDir dir;
  const NonFiniteInput input;
  tooltest::writeWav(dir.file("in.wav"), input.audio);
  const std::vector<float> wet = runUnit(input.audio, 1024, {});
  const tooltest::RunResult run =
      runTool({"process", dir.file("in.wav"), dir.file("out16.wav"), "--bits", "16", "--no-dither"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("written as silence (0), since 16-bit samples cannot hold them"), std::string::npos)
      << run.err;
  const Audio output = tooltest::readFileWithLibsndfile(dir.file("out16.wav"));
  ASSERT_EQ(output.samples.size(), wet.size());
  size_t checked = 0;
  for (size_t i = 0; i < wet.size(); ++i) {
    if (!std::isfinite(wet[i])) {
      EXPECT_EQ(output.samples[i], 0.0f) << "sample " << i << " of a non-finite " << wet[i];
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

} // namespace
