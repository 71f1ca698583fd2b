// zolv-host demo: a first run for a new user. Makes a test signal, filters it
// with the effect's defaults and shows what the filter did.
#include "audio_file.h"
#include "commands.h"
#include "safe_output.h"
#include "support.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/stat.h>

namespace zolv::tool {

namespace {

constexpr int kDemoRate = 48000;
constexpr int kDemoChannels = 2;
constexpr int kDemoSeconds = 5;
constexpr double kSweepStartHz = 20.0;
constexpr double kSweepEndHz = 20000.0;
constexpr unsigned int kDemoSeed = 20260101;

// White noise, a different stream per channel, plus one logarithmic sweep
// from 20 Hz to 20 kHz on both channels; peaks stay below 0.7.
std::vector<float> makeTestSignal() {
  const size_t frames = static_cast<size_t>(kDemoRate) * kDemoSeconds;
  std::vector<float> signal(frames * kDemoChannels);
  std::mt19937 random(kDemoSeed);
  std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
  const double duration = kDemoSeconds;
  const double growth = std::log(kSweepEndHz / kSweepStartHz);
  for (size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / kDemoRate;
    const double phase = 2 * kPi * kSweepStartHz * duration / growth * (std::exp(t / duration * growth) - 1);
    const float sweep = static_cast<float>(0.45 * std::sin(phase));
    for (int c = 0; c < kDemoChannels; ++c) {
      signal[f * kDemoChannels + c] = sweep + noise(random);
    }
  }
  return signal;
}

// The level change at one frequency, measured by running a steady sine tone
// through a fresh unit with the defaults and comparing the RMS of output and
// input over the second half second, once the filter has settled. Half a
// second holds a whole number of periods of every frequency shown, so the RMS
// has no partial-period error.
double measureToneLevel(const host::Plugin& plugin, double hz) {
  constexpr size_t kFrames = kDemoRate;
  constexpr size_t kSettle = kDemoRate / 2;
  constexpr unsigned int kBlock = 1024;
  host::Engine engine(kDemoRate);
  std::unique_ptr<host::Unit> unit = createUnit(engine, plugin, {}, host::Unit::kAllChannels);
  std::vector<float> in(kFrames * kDemoChannels);
  for (size_t f = 0; f < kFrames; ++f) {
    const float sample =
        static_cast<float>(0.5 * std::sin(2 * kPi * hz * static_cast<double>(f) / kDemoRate));
    for (int c = 0; c < kDemoChannels; ++c) {
      in[f * kDemoChannels + c] = sample;
    }
  }
  std::vector<float> out = in;
  std::vector<float> scratch;
  for (size_t start = 0; start < kFrames; start += kBlock) {
    const unsigned int count = static_cast<unsigned int>(std::min<size_t>(kBlock, kFrames - start));
    readBlock(*unit, &out[start * kDemoChannels], count, kDemoChannels, scratch);
  }
  double inEnergy = 0;
  double outEnergy = 0;
  for (size_t i = kSettle * kDemoChannels; i < kFrames * kDemoChannels; ++i) {
    inEnergy += static_cast<double>(in[i]) * in[i];
    outEnergy += static_cast<double>(out[i]) * out[i];
  }
  return 10 * std::log10(outEnergy / inEnergy);
}

std::string makeDemoFolder(const std::string& requested) {
  if (!requested.empty()) {
    std::error_code error;
    std::filesystem::create_directories(requested, error);
    if (!std::filesystem::is_directory(requested)) {
      throw ToolError("cannot make the folder " + requested + (error ? ": " + error.message() : ""));
    }
    return requested;
  }
  for (const char* base : {".", "/tmp"}) {
    std::string pattern = std::string(base) + "/zolv-demo-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      return pattern;
    }
  }
  throw ToolError(std::string("cannot make a folder here or in /tmp: ") + std::strerror(errno) +
                  "; name one with --out");
}

int runDemo(const std::string& pluginPath, const std::string& outDir, bool force) {
  std::unique_ptr<host::Plugin> plugin = openPlugin(pluginPath);
  const ZOLV_DSP_DESCRIPTION_EX& descriptor = *plugin->descriptor();
  const std::string folder = std::filesystem::absolute(makeDemoFolder(outDir)).lexically_normal().string();
  const std::string inputPath = folder + "/input.wav";
  const std::string outputPath = folder + "/output.wav";
  // A folder of the user's may hold an earlier demo's files, or files of
  // their own under these names.
  checkReplaceable(inputPath, force, "demo:");
  checkReplaceable(outputPath, force, "demo:");

  const std::vector<float> signal = makeTestSignal();
  writeFloatWav(inputPath, kDemoRate, kDemoChannels, signal.data(),
                static_cast<sf_count_t>(signal.size() / kDemoChannels));

  ProcessJob job;
  job.plugin = pluginPath;
  job.input = inputPath;
  job.output = outputPath;
  job.progress = false;
  job.quiet = true;
  job.force = true;
  processFile(job);

  std::printf("%s, defaults:", fieldText(descriptor.name).c_str());
  for (int i = 0; i < descriptor.paramCount; ++i) {
    const ZOLV_DSP_PARAMDESC& row = descriptor.paramTable[i];
    const std::string label = fieldText(row.label);
    std::printf("%s %s %g%s%s", i == 0 ? "" : ",", fieldText(row.name).c_str(),
                static_cast<double>(row.defaultValue), label.empty() ? "" : " ", label.c_str());
  }
  std::printf("\n");
  std::printf("Folder: %s\n", folder.c_str());
  std::printf("  input.wav   %d s, %d Hz, stereo: white noise and a %g Hz to %g kHz logarithmic sweep\n",
              kDemoSeconds, kDemoRate, kSweepStartHz, kSweepEndHz / 1000);
  std::printf("  output.wav  the input through the filter\n");
  std::printf("Level change, a steady sine tone through a fresh unit:\n");
  for (double hz : {100.0, 1000.0, 5000.0, 10000.0, 20000.0}) {
    std::printf("  %6g Hz  %7.2f dB\n", hz, measureToneLevel(*plugin, hz));
  }
  std::printf("Listen: play %s, then %s\n", inputPath.c_str(), outputPath.c_str());
  return 0;
}

} // namespace

void addDemoCommand(CLI::App& app, int* status) {
  struct Options {
    std::string plugin;
    std::string pluginOption;
    std::string out;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* command = app.add_subcommand(
      "demo",
      "Filter a generated test signal with the defaults and show the level change at five frequencies");
  addPluginOptions(*command, options->plugin, options->pluginOption);
  command->add_option("--out", options->out, "Folder for input.wav and output.wav (default: a new one)");
  command->add_flag("-y,--force", options->force, "Replace input.wav and output.wav in --out without asking");
  command->callback([options, status] {
    *status = runDemo(choosePlugin(options->pluginOption, options->plugin), options->out, options->force);
  });
}

} // namespace zolv::tool
