// The same settings give the same samples on every target. The x86_64
// Linux build's samples for a few fixed settings are kept in
// tests/fixtures/x86_64-linux-samples.f32; the x86_64 Linux suite checks
// that they are still its own, every other target holds its samples against
// them. The design's only C-library call is tanf, whose last bit differs
// between C libraries for some arguments: where the tangents a setting needs
// agree the samples agree bit for bit, and otherwise they stay within
// kBound of the reference's peak. (The plug-in modules' tests show that each
// format gives the unit's samples on its own target.)
//
// ZOLV_WRITE_TARGET_SAMPLES=PATH writes this build's samples to PATH instead.
#include "audio_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kFrames = 2048;
constexpr int kChannels = 2;
// -100 dB of the reference's peak: far below what a listener or a test of
// the filter's response could tell, far above a one-ulp change of a
// coefficient.
constexpr double kBound = 1e-5;

struct Setting {
  const char* label;
  int rate;
  float cutoff;
  float resonance;
};

const Setting kSettings[] = {
    {"defaults_48k", 48000, 5000.0f, 1.0f},      {"cutoff_1200_resonance_3", 48000, 1200.0f, 3.0f},
    {"lowest_cutoff_most_resonant", 48000, 10.0f, 10.0f}, {"highest_cutoff_44k1", 44100, 22000.0f, 7.0f},
    {"mid_96k", 96000, 440.0f, 2.5f},
};

std::vector<float> samplesOf(const Setting& s) {
  const tooltest::Audio noise = tooltest::makeNoise(s.rate, kChannels, kFrames, 20260101u);
  return tooltest::runUnit(noise, 512, {{0, {{0, s.cutoff}, {1, s.resonance}}}});
}

bool isReferenceTarget() {
#if defined(__x86_64__) && defined(__linux__)
  return true;
#else
  return false;
#endif
}

std::vector<float> referenceSamples(size_t row) {
  std::ifstream file(ZOLV_SOURCE_DIR "/tests/fixtures/x86_64-linux-samples.f32", std::ios::binary);
  std::vector<float> samples(kFrames * kChannels);
  file.seekg(static_cast<std::streamoff>(row * samples.size() * sizeof(float)));
  std::vector<unsigned char> bytes(samples.size() * sizeof(float));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) {
    return {};
  }
  // Kept little-endian, as every target of the project is.
  for (size_t i = 0; i < samples.size(); ++i) {
    uint32_t word = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 | uint32_t{bytes[4 * i + 2]} << 16 |
                    uint32_t{bytes[4 * i + 3]} << 24;
    std::memcpy(&samples[i], &word, sizeof word);
  }
  return samples;
}

// Writes every setting's samples of this build to path.
void writeSamples(const char* path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  for (const Setting& s : kSettings) {
    const std::vector<float> samples = samplesOf(s);
    ASSERT_EQ(samples.size(), kFrames * kChannels);
    file.write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  ASSERT_TRUE(file.good());
}

class AcrossTargets : public ::testing::TestWithParam<size_t> {};

TEST_P(AcrossTargets, SamplesAreThoseOfTheX86_64LinuxBuild) {
  if (const char* path = std::getenv("ZOLV_WRITE_TARGET_SAMPLES")) {
    ASSERT_NO_FATAL_FAILURE(writeSamples(path));
    GTEST_SKIP() << "wrote this build's samples to " << path << " instead of comparing";
  }
  const Setting& s = kSettings[GetParam()];
  const std::vector<float> want = referenceSamples(GetParam());
  ASSERT_EQ(want.size(), kFrames * kChannels) << "the reference file is short";
  const std::vector<float> got = samplesOf(s);
  ASSERT_EQ(got.size(), want.size());
  const long first = tooltest::firstDifference(got, want);
  if (isReferenceTarget()) {
    EXPECT_EQ(first, -1) << "the x86_64 Linux build no longer gives the kept samples (sample " << first
                         << "): rewrite them with ZOLV_WRITE_TARGET_SAMPLES if the change is meant";
    return;
  }
  double peak = 0.0;
  double worst = 0.0;
  size_t differing = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(std::isfinite(got[i])) << "sample " << i;
    peak = std::max(peak, std::fabs(static_cast<double>(want[i])));
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
    differing += got[i] != want[i] ? 1 : 0;
  }
  ASSERT_GT(peak, 0.0);
  EXPECT_LE(worst, kBound * peak) << differing << " samples differ, by up to " << worst;
  // Said in the test's output, so a run shows which settings agree to the bit.
  std::printf("%s: %s\n", s.label,
              differing == 0 ? "bit for bit"
                             : (std::to_string(differing) + " samples differ, by up to " +
                                std::to_string(20.0 * std::log10(worst / peak)) + " dB of the peak")
                                   .c_str());
}

INSTANTIATE_TEST_SUITE_P(Settings, AcrossTargets, ::testing::Range(size_t{0}, std::size(kSettings)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(kSettings[info.param].label);
                         });

} // namespace
