// zolv-host demo: the files it writes, the filtering of its output and the
// levels it prints, against the fourth-order Butterworth low-pass that the
// defaults design.
#include "tool_util.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

namespace {

using tooltest::Audio;
using tooltest::readFloatWav;
using tooltest::runTool;
using tooltest::ScratchDir;

constexpr double kPi = 3.14159265358979323846;

// The level in dB of a fourth-order Butterworth low-pass mapped by the
// prewarped bilinear transform: |H|^2 = 1 / (1 + W^8), W the prewarped ratio
// of frequency to cutoff.
double butterworthDb(double hz, double cutoff, double rate) {
  const double w = std::tan(kPi * hz / rate) / std::tan(kPi * cutoff / rate);
  return -10 * std::log10(1 + std::pow(w, 8));
}

// "   1000 Hz    -0.00 dB" lines of the demo's report, by frequency.
std::map<double, double> printedLevels(const std::string& out) {
  std::map<double, double> levels;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    double hz = 0;
    double db = 0;
    char unitHz[3] = {};
    char unitDb[3] = {};
    if (std::sscanf(line.c_str(), " %lf %2s %lf %2s", &hz, unitHz, &db, unitDb) == 4 &&
        std::string(unitHz) == "Hz" && std::string(unitDb) == "dB") {
      levels[hz] = db;
    }
  }
  return levels;
}

std::string printedFolder(const std::string& out) {
  const std::string key = "Folder: ";
  const size_t at = out.find(key);
  if (at == std::string::npos) {
    return "";
  }
  const size_t end = out.find('\n', at);
  return out.substr(at + key.size(), end - at - key.size());
}

TEST(Demo, WritesTheSignalAndItsFilteredCopy) {
  ScratchDir dir;
  const std::string folder = dir.file("demo");
  // No plug-in named: the one beside the tool.
  const tooltest::RunResult run = runTool({"demo", "--out", folder}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(printedFolder(run.out), folder) << run.out;

  const Audio input = readFloatWav(folder + "/input.wav");
  EXPECT_EQ(input.rate, 48000);
  ASSERT_EQ(input.channels, 2);
  ASSERT_EQ(input.frames(), 5u * 48000u);
  float peak = 0;
  double energy = 0;
  size_t channelsDiffer = 0;
  for (size_t f = 0; f < input.frames(); ++f) {
    for (int c = 0; c < 2; ++c) {
      peak = std::max(peak, std::fabs(input.samples[f * 2 + c]));
      energy += static_cast<double>(input.samples[f * 2 + c]) * input.samples[f * 2 + c];
    }
    channelsDiffer += input.samples[f * 2] != input.samples[f * 2 + 1];
  }
  EXPECT_LT(peak, 1.0f);
  EXPECT_GT(energy / static_cast<double>(input.samples.size()), 0.01);
  // Noise of its own on each channel.
  EXPECT_GT(channelsDiffer, input.frames() * 9 / 10);

  const Audio output = readFloatWav(folder + "/output.wav");
  EXPECT_EQ(output.rate, 48000);
  EXPECT_EQ(output.channels, 2);
  EXPECT_EQ(tooltest::firstDifference(output.samples, tooltest::runUnit(input, 1024, {})), -1);
}

TEST(Demo, PrintsTheLevelsOfTheDesign) {
  ScratchDir dir;
  const tooltest::RunResult run = runTool({"demo", ZOLV_PLUGIN_PATH, "--out", dir.file("d")}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::map<double, double> levels = printedLevels(run.out);
  ASSERT_EQ(levels.size(), 5u) << run.out;
  for (double hz : {100.0, 1000.0, 5000.0, 10000.0, 20000.0}) {
    ASSERT_EQ(levels.count(hz), 1u) << hz << " Hz missing in\n" << run.out;
    // Printed to two decimals.
    EXPECT_NEAR(levels.at(hz), butterworthDb(hz, 5000, 48000), 0.02) << hz << " Hz";
  }
  EXPECT_NEAR(levels.at(5000.0), -3.01, 0.011);
  EXPECT_LT(levels.at(20000.0), -50);
}

TEST(Demo, MakesAFolderOfItsOwnInTheCurrentOne) {
  ScratchDir dir;
  const tooltest::RunResult run = runTool({"demo"}, dir.path(), dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string folder = printedFolder(run.out);
  ASSERT_FALSE(folder.empty()) << run.out;
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), std::filesystem::path(dir.path()));
  EXPECT_EQ(std::filesystem::path(folder).filename().string().rfind("zolv-demo-", 0), 0u) << folder;
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/input.wav"));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/output.wav"));

  // A second run does not reuse the first one's folder.
  const tooltest::RunResult again = runTool({"demo"}, dir.path(), dir.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(printedFolder(again.out), folder);
}

TEST(Demo, RefusesAPluginThatDoesNotLoad) {
  ScratchDir dir;
  const tooltest::RunResult run =
      runTool({"demo", dir.file("libnothing.so"), "--out", dir.file("d")}, dir.path());
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("cannot load"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("d/output.wav")));
}

} // namespace
