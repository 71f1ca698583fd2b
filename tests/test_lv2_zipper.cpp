// The stepped-cutoff ("zipper") recipe through a real host, ffmpeg's lv2
// filter, the toggles sent to it as asendcmd commands: this bundle's mono
// plug-in and Calf Filter (its 24 dB/oct low-pass at the Butterworth
// resonance, its default 20 ms inertia) in the same run, so that the goal of
// staying 6 dB below a widely used filter's smoothing is checked against that
// filter as installed here, not against a number written down once. Each
// also runs with its cutoff steady: the toggled figure must stand well clear
// of it, which shows the commands reached the plug-in.
#include "run_program.h"
#include "tool_util.h"
#include "zipper_recipe.h"
#include "zolv_lv2_ports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace zipper = zolv::test::zipper;

constexpr int kRate = 48000;
// Ours must measure at least this far below Calf's.
constexpr double kMarginDb = 6.0;
// A steady cutoff measures at least this far below the toggled one of the
// same plug-in: unsmoothed steps and the best glides are tens of dB above
// a steady filter, so a toggled figure this close means no command arrived.
constexpr double kDistinctDb = 20.0;
constexpr char kCalfUri[] = "http://calf.sourceforge.net/plugins/Filter";
// The name the graph gives the lv2 filter, which the commands address.
constexpr char kTarget[] = "lv2@subject";

// The system's ffmpeg is x86_64 and loads no 32-bit or aarch64 adapter; a sanitized
// adapter would need its runtime preloaded into it.
#if defined(__i386__)
constexpr const char* kCannotLoad = "the system's ffmpeg is x86_64 and cannot load the 32-bit adapter";
#elif defined(__aarch64__)
constexpr const char* kCannotLoad = "the system's ffmpeg is x86_64 and cannot load the aarch64 adapter";
#else
constexpr const char* kCannotLoad = nullptr;
#endif

struct Subject {
  const char* label;
  const char* uri;
  int channels;             // of the plug-in's audio, and of the file it is given
  const char* cutoffSymbol; // the control port the toggles move
  const char* controls;     // the others, in the lv2 filter's c= form
};

const Subject kOurs = {"ZOLV Lowpass (mono)", zolv::lv2::kMonoUri, 1, "cutoff", "resonance=1"};
// Mode 1 is "24dB/oct Lowpass", fourth order as ours; resonance 0.707 is its
// Butterworth setting, its lowest. Calf is stereo only: it gets the sine on
// both channels and channel 0 is measured.
const Subject kCalf = {"Calf Filter, 24 dB/oct low-pass", kCalfUri, 2, "freq", "mode=1|res=0.707|bypass=0"};

// A value inside a filter graph's option: the graph keeps a quoted string as
// it is, and the option parser then reads backslash escapes, so colons (the
// option separator, in every URI) and backslashes are escaped and the whole
// quoted. A quote cannot be written this way: refused, as "".
std::string graphValue(const std::string& text) {
  if (text.find('\'') != std::string::npos) {
    return "";
  }
  std::string out = "'";
  for (char c : text) {
    if (c == ':' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "'";
}

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    line += (line.empty() ? "" : " ") + (w.find_first_of(" |'\\") == std::string::npos ? w : "\"" + w + "\"");
  }
  return line;
}

class Lv2Zipper : public ::testing::Test {
protected:
  void SetUp() override {
    if (kCannotLoad != nullptr) {
      GTEST_SKIP() << kCannotLoad;
    }
    if (std::strlen(ZOLV_TEST_SANITIZE) > 0) {
      GTEST_SKIP() << "a sanitized adapter needs its runtime preloaded into ffmpeg; the recipe runs in the "
                      "plain build";
    }
    if (access(ZOLV_FFMPEG, X_OK) != 0) {
      GTEST_SKIP() << "ffmpeg not found at configure time: install ffmpeg (scripts/setup)";
    }
    const zolv::test::ProgramRun filters = ffmpeg({"-filters"}, {});
    ASSERT_EQ(filters.status, 0) << filters.err;
    // One filter a line: its flags, its name, what it does.
    std::map<std::string, bool> need = {{"lv2", false}, {"asendcmd", false}, {"asetnsamples", false}};
    std::istringstream lines(filters.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string flags, name;
      if (words >> flags >> name && need.count(name) != 0) {
        need[name] = true;
      }
    }
    for (const auto& [name, found] : need) {
      if (!found) {
        GTEST_SKIP() << "this ffmpeg has no " << name << " filter (Debian's ffmpeg has)";
      }
    }

    // LV2_PATH names folders of bundles; the build's lv2 folder holds the
    // build system's files too, so ffmpeg sees the bundle through a link.
    const fs::path lv2 = fs::path(scratch_.path()) / "lv2";
    fs::create_directory(lv2);
    fs::create_directory_symlink(std::string(ZOLV_LV2_DIR) + "/" + zolv::lv2::kBundleName,
                                 lv2 / zolv::lv2::kBundleName);
    env_ = {{"LV2_PATH", lv2.string() + ":/usr/lib/lv2"}};

    // Calf is a peer installed from Debian's calf-plugins; without it there
    // is nothing to compare with.
    const zolv::test::ProgramRun probe =
        ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "0.01", "-af",
                "lv2=p=" + graphValue(kCalfUri), "-f", "null", "-"},
               env_);
    if (probe.status != 0 && probe.err.find("not found") != std::string::npos) {
      GTEST_SKIP() << "ffmpeg's lv2 filter does not find " << kCalfUri << ": install calf-plugins\n"
                   << probe.err;
    }
    ASSERT_EQ(probe.status, 0) << probe.err;
  }

  zolv::test::ProgramRun ffmpeg(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {ZOLV_FFMPEG, "-hide_banner", "-nostdin",
                                     "-nostats",  "-loglevel",    "warning"};
    argv.insert(argv.end(), args.begin(), args.end());
    zolv::test::RunOptions options;
    options.env = env;
    // A few seconds a run; one that hangs is killed here and fails the test.
    options.timeLimit = std::chrono::seconds(120);
    return zolv::test::runProgram(argv, scratch_.path(), options);
  }

  // The recipe through one plug-in, toggled or steady at 400 Hz; channel 0
  // of what ffmpeg wrote, or empty after a failure. The runs are 1024 frames
  // long, as in the other hosts' runs of the recipe, whatever the length
  // of the file reader's packets; a command takes effect with the first run
  // that starts at or after its time.
  std::vector<float> runRecipe(const Subject& s, bool toggled) {
    const std::string stem =
        std::string(s.channels == 1 ? "ours" : "calf") + (toggled ? "-toggled" : "-steady");
    tooltest::Audio input;
    input.rate = kRate;
    input.channels = s.channels;
    for (float x : zipper::makeSine(kRate)) {
      input.samples.insert(input.samples.end(), static_cast<size_t>(s.channels), x);
    }
    const std::string inPath = scratch_.file(stem + "-in.wav");
    const std::string outPath = scratch_.file(stem + "-out.wav");
    tooltest::writeWav(inPath, input);

    std::string graph = "asetnsamples=n=" + std::to_string(zipper::kRunFrames) + ":p=0,";
    if (toggled) {
      const std::string commands = scratch_.file(stem + ".cmd");
      std::ofstream file(commands);
      for (size_t k = 1; k <= zipper::toggleCount(); ++k) {
        const size_t ms = k * zipper::kToggleMs;
        char line[128];
        std::snprintf(line, sizeof line, "%zu.%03zu %s %s %g;\n", ms / 1000, ms % 1000, kTarget,
                      s.cutoffSymbol, zipper::cutoffAfterToggle(k));
        file << line;
      }
      file.close();
      EXPECT_TRUE(file) << commands;
      const std::string quoted = graphValue(commands);
      if (quoted.empty()) {
        ADD_FAILURE() << "cannot name " << commands << " in a filter graph";
        return {};
      }
      graph += "asendcmd=f=" + quoted + ",";
    }
    char cutoff[32];
    std::snprintf(cutoff, sizeof cutoff, "%g", zipper::kLowHz);
    graph += std::string(kTarget) + "=p=" + graphValue(s.uri) + ":c=" + s.cutoffSymbol + "=" + cutoff + "|" +
             s.controls;

    const std::vector<std::string> args = {"-y", "-i",   inPath,      "-af",  graph, "-map_metadata",
                                           "-1", "-c:a", "pcm_f32le", outPath};
    std::printf("%s %s:\n  ffmpeg %s\n", s.label, toggled ? "toggled" : "steady", joined(args).c_str());
    const zolv::test::ProgramRun run = ffmpeg(args, env_);
    if (run.status != 0) {
      ADD_FAILURE() << s.label << ": ffmpeg failed\n" << run.err;
      return {};
    }
    // The lv2 filter only warns about a command for a control it lacks.
    EXPECT_EQ(run.err.find("Unknown option"), std::string::npos) << run.err;
    const tooltest::Audio output = tooltest::readFloatWav(outPath);
    EXPECT_EQ(output.rate, kRate);
    EXPECT_EQ(output.channels, s.channels);
    EXPECT_EQ(output.frames(), input.frames()) << "ffmpeg returned a different length";
    if (output.channels != s.channels || output.frames() != input.frames()) {
      return {};
    }
    return output.channel(0);
  }

  tooltest::ScratchDir scratch_;
  std::map<std::string, std::string> env_;
};

TEST_F(Lv2Zipper, SteppedCutoffThroughFfmpegStaysSixDbBelowCalf) {
  const double oursToggled = zipper::energyAbove2kHz(runRecipe(kOurs, true), kRate);
  const double oursSteady = zipper::energyAbove2kHz(runRecipe(kOurs, false), kRate);
  const double calfToggled = zipper::energyAbove2kHz(runRecipe(kCalf, true), kRate);
  const double calfSteady = zipper::energyAbove2kHz(runRecipe(kCalf, false), kRate);
  std::printf(
      "energy above 2 kHz through ffmpeg at %d Hz: ours toggled %.1f dB, steady %.1f dB; Calf toggled "
      "%.1f dB, steady %.1f dB; ours - Calf toggled %.1f dB\n",
      kRate, oursToggled, oursSteady, calfToggled, calfSteady, oursToggled - calfToggled);
  EXPECT_LT(oursSteady, oursToggled - kDistinctDb) << "the toggles did not reach our plug-in";
  EXPECT_LT(calfSteady, calfToggled - kDistinctDb) << "the toggles did not reach Calf";
  EXPECT_LE(oursToggled, calfToggled - kMarginDb);
}

} // namespace
