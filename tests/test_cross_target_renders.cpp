// The same fixtures rendered by the i386, x86_64 and aarch64 builds (each
// build's own render program and effect, aarch64 through qemu), compared
// with each other. The unit's arithmetic rounds alike on every target; the
// one difference allowed is each C library's tanf. So:
//   - a design whose tangent agrees between two targets has the same gain
//     and coefficients bit for bit;
//   - a fixture whose tangents all agree has the same samples bit for bit;
//   - everywhere, coefficients differ by at most kMaxCoefficientUlps and the
//     difference of the samples stays kMaxDifferenceDb below the signal.
// Also zolv-host process of each build gives the same file for a fixed
// setting whose tangent the C libraries agree on.
#include "render_compare.h"
#include "render_fixtures.h"
#include "run_program.h"
#include "tool_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zolv::cross::Fixture;
using zolv::cross::readFloats;

// Measured with Debian 12's C libraries: coefficients differ by at most 14
// ulps (glides, where a 1-ulp change of the tangent at a low cutoff moves
// the bilinear transform's small terms the most), and the samples of a
// fixture by at most about -120 dB relative to the signal
// (zolv::cross::kMaxDifferenceDb). The bounds leave room above that.
constexpr int64_t kMaxCoefficientUlps = 32;
using zolv::cross::kMaxDifferenceDb;

struct Target {
  const char* preset;
  bool emulated;
};
constexpr Target kTargets[] = {{"i386", false}, {"x86_64", false}, {"aarch64", true}};
void PrintTo(const Target& t, std::ostream* os) { *os << t.preset; }

std::string buildOf(const Target& t) {
  return std::string(ZOLV_BUILD_ROOT) + "/" + t.preset;
}

std::vector<std::string> withEmulator(const Target& t, std::vector<std::string> argv) {
  if (t.emulated) {
    argv.insert(argv.begin(), ZOLV_QEMU_AARCH64);
  }
  return argv;
}

// Why the targets cannot be compared here, or empty.
std::string missingBuilds() {
  std::string missing;
  for (const Target& t : kTargets) {
    const std::string program = buildOf(t) + "/tests/zolv-render-fixtures";
    if (!fs::exists(program)) {
      missing += " " + std::string(t.preset);
    }
  }
  if (!missing.empty()) {
    return "no build of" + missing +
           " under " ZOLV_BUILD_ROOT
           " (scripts/test builds every preset before it tests any; cmake --build --preset NAME builds one)";
  }
  if (std::string(ZOLV_QEMU_AARCH64).empty()) {
    return "qemu-aarch64 not found at configure time: install qemu-user (scripts/setup)";
  }
  return "";
}

uint32_t bitsOf(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Floats counted on one line through zero: the ulps between two values.
int64_t ulpsBetween(float a, float b) {
  auto ordered = [](float x) {
    const int64_t u = bitsOf(x);
    return (u & 0x80000000) != 0 ? -(u & 0x7fffffff) : u;
  };
  return std::llabs(ordered(a) - ordered(b));
}

struct Render {
  std::vector<std::string> names;
  std::map<std::string, std::vector<float>> samples, design;
};

// Each target's render, made once for the whole program.
const std::map<std::string, Render>& renders(std::string* error) {
  static std::map<std::string, Render> all;
  static std::string failure;
  static bool done = false;
  if (!done) {
    done = true;
    const std::string root = std::string(ZOLV_CROSS_DIR);
    for (const Target& t : kTargets) {
      const std::string dir = root + "/" + t.preset;
      fs::remove_all(dir);
      fs::create_directories(dir);
      const zolv::test::ProgramRun run =
          zolv::test::runProgram(withEmulator(t, {buildOf(t) + "/tests/zolv-render-fixtures",
                                                  buildOf(t) + "/libzolv_lowpass.so", dir}),
                                 root);
      if (run.status != 0) {
        failure += std::string(t.preset) + " render failed (" + std::to_string(run.status) + "): " + run.err;
        continue;
      }
      Render& r = all[t.preset];
      r.names = zolv::cross::readFixtureNames(dir);
      for (const std::string& name : r.names) {
        r.samples[name] = readFloats(dir + "/" + name + ".samples");
        r.design[name] = readFloats(dir + "/" + name + ".design");
      }
    }
  }
  *error = failure;
  return all;
}

struct PairFigures {
  int fixtures = 0, sameSamples = 0, fixed = 0, fixedSameTangent = 0;
  int designs = 0, designsSameTangent = 0;
  int64_t worstUlps = 0;
  double worstDb = -INFINITY;
  std::string worstDbFixture;
};

TEST(CrossTarget, RendersOfEveryTargetAgreeWithinTheirTangents) {
  if (const std::string why = missingBuilds(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  std::string error;
  const auto& all = renders(&error);
  ASSERT_TRUE(error.empty()) << error;
  const Render& reference = all.at("x86_64");
  const std::vector<Fixture> expected = zolv::cross::fixtures();
  ASSERT_EQ(reference.names.size(), expected.size());

  const std::pair<const char*, const char*> pairs[] = {
      {"i386", "x86_64"}, {"aarch64", "x86_64"}, {"aarch64", "i386"}};
  for (const auto& [left, right] : pairs) {
    SCOPED_TRACE(std::string(left) + " against " + right);
    const Render& a = all.at(left);
    const Render& b = all.at(right);
    ASSERT_EQ(a.names, b.names);
    PairFigures figures;
    for (const Fixture& f : expected) {
      SCOPED_TRACE(f.name);
      const std::vector<float>& da = a.design.at(f.name);
      const std::vector<float>& db = b.design.at(f.name);
      const std::vector<float>& sa = a.samples.at(f.name);
      const std::vector<float>& sb = b.samples.at(f.name);
      const size_t rows = zolv::cross::framesOf(f) / zolv::cross::blockOf(f);
      ASSERT_EQ(da.size(), rows * zolv::cross::kDesignWords);
      ASSERT_EQ(db.size(), da.size());
      ASSERT_EQ(sa.size(), size_t(zolv::cross::framesOf(f)) * f.channels);
      ASSERT_EQ(sb.size(), sa.size());

      bool allTangentsAgree = true;
      for (size_t r = 0; r < rows; ++r) {
        const float* ra = &da[r * zolv::cross::kDesignWords];
        const float* rb = &db[r * zolv::cross::kDesignWords];
        const bool sameTangent = bitsOf(ra[0]) == bitsOf(rb[0]);
        allTangentsAgree = allTangentsAgree && sameTangent;
        ++figures.designs;
        figures.designsSameTangent += sameTangent;
        for (int w = 1; w < zolv::cross::kDesignWords; ++w) {
          const int64_t ulps = ulpsBetween(ra[w], rb[w]);
          figures.worstUlps = std::max(figures.worstUlps, ulps);
          if (sameTangent) {
            ASSERT_EQ(ulps, 0) << "block " << r << " word " << w << ": same tangent, different design";
          }
          ASSERT_LE(ulps, kMaxCoefficientUlps) << "block " << r << " word " << w;
        }
      }

      const bool sameSamples = zolv::cross::sameBits(sa, sb);
      if (allTangentsAgree) {
        ASSERT_TRUE(sameSamples) << "every tangent agrees, the samples do not";
      }
      const double db20 = zolv::cross::differenceDb(sa, sb);
      EXPECT_LT(db20, kMaxDifferenceDb);
      if (db20 > figures.worstDb) {
        figures.worstDb = db20;
        figures.worstDbFixture = f.name;
      }
      ++figures.fixtures;
      figures.sameSamples += sameSamples;
      if (!f.glide) {
        ++figures.fixed;
        figures.fixedSameTangent += allTangentsAgree;
      }
    }
    std::printf(
        "%s against %s: %d of %d fixtures bit for bit; fixed settings: %d of %d with the same tangent, "
        "all of those bit for bit; designs with the same tangent: %d of %d; worst coefficient "
        "difference %lld ulps; worst sample difference %.1f dB below the signal (%s)\n",
        left, right, figures.sameSamples, figures.fixtures, figures.fixedSameTangent, figures.fixed,
        figures.designsSameTangent, figures.designs, static_cast<long long>(figures.worstUlps),
        figures.worstDb == -INFINITY ? -INFINITY : -figures.worstDb,
        figures.worstDbFixture.empty() ? "none differ" : figures.worstDbFixture.c_str());
  }
}

// A float WAV file through zolv-host process of each build: at a setting
// whose tangent the three C libraries agree on (the defaults at 48 kHz; the
// render comparison above checks that they do), the output samples are the
// same bit for bit.
class ProcessOnEveryTarget : public ::testing::TestWithParam<Target> {};

TEST_P(ProcessOnEveryTarget, GivesTheX86_64FileForAFixedSetting) {
  if (const std::string why = missingBuilds(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Target& t = GetParam();
  tooltest::ScratchDir dir;
  const std::string in = dir.file("in.wav");
  tooltest::Audio audio;
  audio.rate = 48000;
  audio.channels = 2;
  audio.samples.resize(48000 * 2);
  uint32_t state = 12345;
  for (float& x : audio.samples) {
    state = state * 1664525u + 1013904223u;
    x = float(state >> 8) * 0x1p-24f - 0.5f;
  }
  tooltest::writeWav(in, audio);
  auto process = [&](const Target& target, const std::string& out) {
    return zolv::test::runProgram(
        withEmulator(target, {buildOf(target) + "/zolv-host", "process", in, out, "--set", "cutoff=5000",
                              "--set", "resonance=1", "-q"}),
        dir.path());
  };
  const zolv::test::ProgramRun reference = process(kTargets[1], dir.file("x86_64.wav"));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const zolv::test::ProgramRun run = process(t, dir.file("other.wav"));
  ASSERT_EQ(run.status, 0) << run.err;
  // The samples, not the files: libsndfile stamps a float WAV file's peak
  // chunk with the time of writing.
  const tooltest::Audio expected = tooltest::readFloatWav(dir.file("x86_64.wav"));
  const tooltest::Audio got = tooltest::readFloatWav(dir.file("other.wav"));
  ASSERT_EQ(expected.samples.size(), audio.samples.size());
  ASSERT_EQ(got.samples.size(), expected.samples.size());
  EXPECT_EQ(got.rate, 48000);
  EXPECT_EQ(got.channels, 2);
  size_t differing = 0;
  for (size_t i = 0; i < got.samples.size(); ++i) {
    differing += std::memcmp(&got.samples[i], &expected.samples[i], sizeof(float)) != 0;
  }
  EXPECT_EQ(differing, 0u) << t.preset << "'s samples differ from x86_64's";
  EXPECT_NE(std::memcmp(expected.samples.data(), audio.samples.data(), audio.samples.size() * sizeof(float)),
            0)
      << "the file was not filtered";
}

INSTANTIATE_TEST_SUITE_P(Targets, ProcessOnEveryTarget, ::testing::Values(kTargets[0], kTargets[2]),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.preset);
                         });

} // namespace
