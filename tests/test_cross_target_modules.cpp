// The plug-in modules built for Windows against those built for Linux: the
// mono and stereo fixtures rendered through each format's module by a host
// program of the module's own build (the Windows one under wine, from the
// win64 build beside this one), compared with this build's. As for the
// unit, the one difference allowed is each C library's tanf:
//   - a fixed setting the two builds' plug-ins take alike, whose tangent the
//     two C libraries agree on, gives the same samples bit for bit;
//   - everywhere, the difference stays kMaxDifferenceDb below the signal.
// On each build the three formats, driven alike, give the same samples.
#include "render_compare.h"
#include "render_fixtures.h"
#include "run_program.h"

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
using zolv::cross::kMaxDifferenceDb;
using zolv::cross::readFloats;
using zolv::cross::sameBits;

struct Target {
  const char* preset;
  const char* program; // under the build's tests/
  bool wine;
};
constexpr Target kLinux = {"x86_64", "zolv-render-modules", false};
constexpr Target kWindows = {"win64", "zolv-render-modules.exe", true};
void PrintTo(const Target& t, std::ostream* os) { *os << t.preset; }

struct Format {
  const char* name;
  const char* module; // under the build folder
};
constexpr Format kFormats[] = {
    {"clap", "clap/zolv-lowpass.clap"}, {"vst3", "vst3"}, {"lv2", "lv2/zolv-lowpass.lv2"}};
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

std::string buildOf(const Target& t) {
  return std::string(ZOLV_BUILD_ROOT) + "/" + t.preset;
}

// Why the builds cannot be compared here, or empty.
std::string missingBuilds() {
  std::string missing;
  for (const Target& t : {kLinux, kWindows}) {
    if (!fs::exists(buildOf(t) + "/tests/" + t.program)) {
      missing += " " + std::string(t.preset);
    }
  }
  if (!missing.empty()) {
    return "no build of" + missing +
           " under " ZOLV_BUILD_ROOT
           " (scripts/test builds every preset before it tests any; cmake --build --preset NAME builds one)";
  }
  if (!fs::exists(ZOLV_WINE)) {
    return "no wine at " ZOLV_WINE ": install wine64 (scripts/setup)";
  }
  return "";
}

struct Render {
  std::vector<std::string> names;
  std::map<std::string, std::vector<float>> samples, setting;
};

// One build's render through one format, made once for the whole program.
const Render& render(const Target& t, const Format& f, std::string* error) {
  static std::map<std::string, Render> all;
  static std::map<std::string, std::string> failures;
  const std::string key = std::string(t.preset) + "-" + f.name;
  if (all.count(key) == 0 && failures.count(key) == 0) {
    // A folder per test, since CTest runs the tests of this program side
    // by side.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string testName = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(testName.begin(), testName.end(), '/', '_');
    const std::string dir = std::string(ZOLV_CROSS_DIR) + "/" + testName + "/" + key;
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::string> argv = {buildOf(t) + "/tests/" + t.program, f.name, buildOf(t) + "/" + f.module, dir};
    if (t.wine) {
      // The Windows build's own runner and wine prefix, as its tests use them.
      argv.insert(argv.begin(), {ZOLV_WINE_RUN, buildOf(t) + "/wineprefix"});
    }
    zolv::test::RunOptions options;
    options.timeLimit = std::chrono::seconds(240);
    const zolv::test::ProgramRun run = zolv::test::runProgram(argv, ZOLV_CROSS_DIR, options);
    if (run.status != 0) {
      failures[key] = key + " render failed (status " + std::to_string(run.status) +
                      (run.timedOut ? ", timed out" : "") + "): " + run.err + run.out;
    } else {
      Render& r = all[key];
      r.names = zolv::cross::readFixtureNames(dir);
      for (const std::string& name : r.names) {
        r.samples[name] = readFloats(dir + "/" + name + ".samples");
        r.setting[name] = readFloats(dir + "/" + name + ".setting");
      }
    }
  }
  static const Render kNone;
  const auto failed = failures.find(key);
  *error = failed == failures.end() ? "" : failed->second;
  return failed == failures.end() ? all.at(key) : kNone;
}

class WindowsModules : public ::testing::TestWithParam<Format> {};

TEST_P(WindowsModules, GiveTheLinuxModulesSamples) {
  if (const std::string why = missingBuilds(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Format& format = GetParam();
  std::string error;
  const Render& onLinux = render(kLinux, format, &error);
  ASSERT_TRUE(error.empty()) << error;
  const Render& onWindows = render(kWindows, format, &error);
  ASSERT_TRUE(error.empty()) << error;

  const std::vector<Fixture> expected = zolv::cross::moduleFixtures();
  ASSERT_EQ(onLinux.names.size(), expected.size());
  ASSERT_EQ(onWindows.names, onLinux.names);
  int same = 0, fixed = 0, fixedAlike = 0, fixedAlikeSame = 0;
  double worstDb = -INFINITY;
  std::string worstFixture;
  for (const Fixture& f : expected) {
    SCOPED_TRACE(f.name);
    const std::vector<float>& sl = onLinux.samples.at(f.name);
    const std::vector<float>& sw = onWindows.samples.at(f.name);
    ASSERT_EQ(sl.size(), size_t(zolv::cross::framesOf(f)) * f.channels);
    ASSERT_EQ(sw.size(), sl.size());
    const std::vector<float> in = zolv::cross::input(f);
    ASSERT_FALSE(sameBits(sl, in)) << "the Linux module did not filter";

    const bool sameSamples = sameBits(sl, sw);
    if (!f.glide) {
      // The plug-in's cutoff and resonance and the C library's tangent.
      const std::vector<float>& tl = onLinux.setting.at(f.name);
      const std::vector<float>& tw = onWindows.setting.at(f.name);
      ASSERT_EQ(tl.size(), 3u);
      ASSERT_EQ(tw.size(), 3u);
      EXPECT_EQ(tl[0], f.fixed.cutoff) << "the Linux plug-in took another cutoff";
      EXPECT_EQ(tw[0], f.fixed.cutoff) << "the Windows plug-in took another cutoff";
      const bool alike = sameBits(tl, tw);
      ++fixed;
      fixedAlike += alike;
      fixedAlikeSame += alike && sameSamples;
      if (alike) {
        EXPECT_TRUE(sameSamples) << "same setting and tangent on both, different samples";
      }
    }
    const double db20 = zolv::cross::differenceDb(sw, sl);
    EXPECT_LT(db20, kMaxDifferenceDb);
    if (db20 > worstDb) {
      worstDb = db20;
      worstFixture = f.name;
    }
    same += sameSamples;
  }
  std::printf(
      "%s, Windows against Linux: %d of %zu fixtures bit for bit; fixed settings: %d of %d taken alike with "
      "the same tangent, %d of those bit for bit; worst difference %.1f dB below the signal (%s)\n",
      format.name, same, expected.size(), fixedAlike, fixed, fixedAlikeSame, worstDb == -INFINITY ? INFINITY : -worstDb,
      worstFixture.empty() ? "none differ" : worstFixture.c_str());
}

INSTANTIATE_TEST_SUITE_P(Formats, WindowsModules, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) {
                           return std::string(info.param.name);
                         });

// The formats are faces of one core: driven alike, on each build they give
// the same samples, glides included.
class FormatsOnOneBuild : public ::testing::TestWithParam<Target> {};

TEST_P(FormatsOnOneBuild, GiveTheSameSamples) {
  if (const std::string why = missingBuilds(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Target& t = GetParam();
  std::string error;
  const Render& clap = render(t, kFormats[0], &error);
  ASSERT_TRUE(error.empty()) << error;
  for (const Format& other : {kFormats[1], kFormats[2]}) {
    SCOPED_TRACE(other.name);
    const Render& r = render(t, other, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(r.names, clap.names);
    for (const std::string& name : clap.names) {
      EXPECT_TRUE(sameBits(r.samples.at(name), clap.samples.at(name))) << name << ": differs from CLAP";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, FormatsOnOneBuild, ::testing::Values(kLinux, kWindows),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.preset);
                         });

} // namespace
