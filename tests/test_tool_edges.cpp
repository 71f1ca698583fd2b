// zolv-host at the edges of what the unit and the samples can do: cutoffs
// the float design cannot realise, non-finite samples, what response shows
// there, and a change of parameters in the middle of a file.
#include "tool_util.h"
#include "zolv_adapter_core.h"

#include <cmath>
#include <complex>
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

// ---- What response shows ----

// The level of a steady sine of -20 dBFS at hz through a fresh unit, after
// `settle` frames, over whole periods.
double toneThroughUnitDb(int rate, double hz, float cutoff, float resonance, size_t settle) {
  Audio tone;
  tone.rate = rate;
  tone.channels = 1;
  const double period = rate / hz;
  const size_t window = static_cast<size_t>(std::llround(std::max(20.0, std::ceil(0.25 * rate / period)) * period));
  for (size_t n = 0; n < settle + window; ++n) {
    tone.samples.push_back(static_cast<float>(0.1 * std::sin(2 * M_PI * hz * static_cast<double>(n) / rate)));
  }
  const std::vector<float> out = runUnit(tone, 1024, {{0, {{0, cutoff}, {1, resonance}}}});
  // The Fourier component from a rotating phasor, set from the exact phase
  // every 4096 samples so that rounding cannot build up.
  const double omega = 2 * M_PI * hz / rate;
  const std::complex<double> step = std::polar(1.0, -omega);
  std::complex<double> sum = 0, phasor = 1;
  for (size_t n = settle; n < out.size(); ++n) {
    if ((n - settle) % 4096 == 0) {
      phasor = std::polar(1.0, -omega * static_cast<double>(n));
    }
    sum += static_cast<double>(out[n]) * phasor;
    phasor *= step;
  }
  return 20 * std::log10(2 * std::abs(sum) / static_cast<double>(window) / 0.1);
}

// A number after "text" in the output.
double numberAfter(const std::string& output, const std::string& text) {
  const size_t at = output.find(text);
  return at == std::string::npos ? NAN : std::strtod(output.c_str() + at + text.size(), nullptr);
}

// At a low cutoff and a high rate the unit's float arithmetic loses most of
// a slow input: response shows what a steady tone through the unit gives,
// and marks the setting as departing from the ideal filter. Before, it showed
// only the impulse's curve, 20 dB above what the unit does to a tone.
TEST(ResponseShowsTheUnit, ToneAndDepartureAtALowCutoff) {
  ScratchDir dir;
  const tooltest::RunResult run = runTool({"response", "--rate", "192k", "--curve", "cutoff=10,resonance=10",
                                           "--points-per-decade", "20", "--csv", dir.file("r.csv")},
                                          dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const double shown = numberAfter(run.out, "steady tones of -20 dBFS: 10 Hz ");
  ASSERT_FALSE(std::isnan(shown)) << run.out;
  const double impulse = numberAfter(run.out, "impulse ");
  ASSERT_GT(impulse, 0) << run.out;
  const double measured = toneThroughUnitDb(192000, 10.0, 10.0f, 10.0f, static_cast<size_t>(impulse));
  EXPECT_NEAR(shown, measured, 0.05) << run.out;
  EXPECT_NE(run.out.find("DEPARTS from the ideal filter"), std::string::npos) << run.out;
  EXPECT_NE(tooltest::readText(dir.file("r.csv")).find("ideal_level_db cutoff=10 resonance=10"),
            std::string::npos);
}

TEST(ResponseShowsTheUnit, NoMarkWhereTheUnitIsTheIdealFilter) {
  ScratchDir dir;
  const tooltest::RunResult run = runTool(
      {"response", "--curve", "cutoff=1000,resonance=4", "--points-per-decade", "20", "--csv", dir.file("r.csv")},
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("steady tones of -20 dBFS: 1000 Hz"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("DEPARTS"), std::string::npos) << run.out;
}

// Where the unit moves an unrealisable cutoff, response draws the moved
// design and says so; before, it drew the 5000 Hz default.
TEST(ResponseShowsTheUnit, TheCutoffTheUnitDesigns) {
  ScratchDir dir;
  const tooltest::RunResult run =
      runTool({"response", "--rate", "768k", "--curve", "cutoff=20,resonance=10", "--points-per-decade", "20",
               "--csv", dir.file("r.csv")},
              dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("at the cutoff 27.0559 Hz (as the unit designs it"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("5000 Hz"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("DEPARTS"), std::string::npos) << run.out;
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

// ---- Timed changes glide ----

// A sine of -6 dBFS at 3 kHz, the cutoff moved from 5000 to 200 Hz at 1 s:
// as a step the filter rings far above the input and clips 16-bit output;
// the plug-ins glide there. The tool's default is the plug-ins' glide, the
// very samples of their core; --at-jump keeps the plain step.
struct SineInput {
  Audio audio;
  SineInput() {
    audio.rate = 48000;
    audio.channels = 1;
    for (int n = 0; n < 2 * 48000; ++n) {
      audio.samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 3000.0 * n / 48000)));
    }
  }
};

float peakAfter(const std::vector<float>& samples, size_t from) {
  float peak = 0;
  for (size_t i = from; i < samples.size(); ++i) {
    peak = std::max(peak, std::fabs(samples[i]));
  }
  return peak;
}

TEST(TimedChanges, GlideAsThePluginsDo) {
  ScratchDir dir;
  const SineInput input;
  tooltest::writeWav(dir.file("in.wav"), input.audio);
  const tooltest::RunResult run =
      runTool({"process", dir.file("in.wav"), dir.file("out.wav"), "--at", "1:cutoff=200", "-q"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const Audio output = readFloatWav(dir.file("out.wav"));

  // The core driven as a host drives it, block by block, the change handed
  // over before the first block that starts at or after 1 s.
  std::string error;
  std::unique_ptr<zolv::plugin::AdapterCore> core =
      zolv::plugin::AdapterCore::create(ZOLV_PLUGIN_PATH, 48000, 1, 1024, &error);
  ASSERT_TRUE(core) << error;
  std::vector<float> expected = input.audio.samples;
  bool changed = false;
  for (size_t start = 0; start < expected.size(); start += 1024) {
    if (!changed && start >= 48000) {
      core->setParameter(0, 200.0f);
      changed = true;
    }
    float* channel = &expected[start];
    core->process(&channel, &channel, static_cast<uint32_t>(std::min<size_t>(1024, expected.size() - start)));
  }
  EXPECT_EQ(firstDifference(output.samples, expected), -1);
  EXPECT_LT(peakAfter(output.samples, 48000), 0.55f);

  const tooltest::RunResult jump = runTool(
      {"process", dir.file("in.wav"), dir.file("jump.wav"), "--at", "1:cutoff=200", "--at-jump", "-q"}, dir.path());
  ASSERT_EQ(jump.status, 0) << jump.err;
  const Audio stepped = readFloatWav(dir.file("jump.wav"));
  EXPECT_GT(peakAfter(stepped.samples, 48000), 1.0f) << "the plain step no longer rings";
  EXPECT_EQ(firstDifference(stepped.samples, runUnit(input.audio, 1024, {{48128, {{0, 200.0f}}}})), -1);
}

TEST(TimedChanges, StepWithANoteWhereThePluginsHaveNoLayout) {
  ScratchDir dir;
  const Audio input = makeNoise(48000, 3, 4096, 35);
  tooltest::writeWav(dir.file("in.wav"), input);
  const tooltest::RunResult run =
      runTool({"process", dir.file("in.wav"), dir.file("out.wav"), "--at", "0.05:cutoff=200", "-q"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("--at changes step at once (as --at-jump does)"), std::string::npos) << run.err;
  EXPECT_EQ(firstDifference(readFloatWav(dir.file("out.wav")).samples, runUnit(input, 1024, {{3072, {{0, 200.0f}}}})),
            -1);
}

} // namespace
