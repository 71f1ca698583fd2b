// zolv-host demo: a first run for a new user. Makes a test signal, filters it
// with the effect's defaults and shows what the filter did.
#include "audio_file.h"
#include "commands.h"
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

constexpr int DEMO_RATE = 48000;
constexpr int DEMO_CHANNELS = 2;
constexpr int DEMO_SECONDS = 5;
constexpr double SWEEP_START_HZ = 20.0;
constexpr double SWEEP_END_HZ = 20000.0;
constexpr unsigned int DEMO_SEED = 20260101;
constexpr double PI = 3.14159265358979323846;

// White noise, a different stream per channel, plus one logarithmic sweep
// from 20 Hz to 20 kHz on both channels; peaks stay below 0.7.
std::vector<float> makeTestSignal() {
  const size_t frames = static_cast<size_t>(DEMO_RATE) * DEMO_SECONDS;
  std::vector<float> signal(frames * DEMO_CHANNELS);
  std::mt19937 random(DEMO_SEED);
  std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
  const double duration = DEMO_SECONDS;
  const double growth = std::log(SWEEP_END_HZ / SWEEP_START_HZ);
  for (size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / DEMO_RATE;
    const double phase = 2 * PI * SWEEP_START_HZ * duration / growth * (std::exp(t / duration * growth) - 1);
    const float sweep = static_cast<float>(0.45 * std::sin(phase));
    for (int c = 0; c < DEMO_CHANNELS; ++c) {
      signal[f * DEMO_CHANNELS + c] = sweep + noise(random);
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
  constexpr size_t FRAMES = DEMO_RATE;
  constexpr size_t SETTLE = DEMO_RATE / 2;
  constexpr unsigned int BLOCK = 1024;
  host::Engine engine(DEMO_RATE);
  std::unique_ptr<host::Unit> unit = createUnit(engine, plugin, {}, host::Unit::ALL_CHANNELS);
  std::vector<float> in(FRAMES * DEMO_CHANNELS);
  for (size_t f = 0; f < FRAMES; ++f) {
    const float sample = static_cast<float>(0.5 * std::sin(2 * PI * hz * static_cast<double>(f) / DEMO_RATE));
    for (int c = 0; c < DEMO_CHANNELS; ++c) {
      in[f * DEMO_CHANNELS + c] = sample;
    }
  }
  std::vector<float> out = in;
  std::vector<float> scratch;
  for (size_t start = 0; start < FRAMES; start += BLOCK) {
    const unsigned int count = static_cast<unsigned int>(std::min<size_t>(BLOCK, FRAMES - start));
    readBlock(*unit, &out[start * DEMO_CHANNELS], count, DEMO_CHANNELS, scratch);
  }
  double inEnergy = 0;
  double outEnergy = 0;
  for (size_t i = SETTLE * DEMO_CHANNELS; i < FRAMES * DEMO_CHANNELS; ++i) {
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

int runDemo(const std::string& pluginPath, const std::string& outDir) {
  std::unique_ptr<host::Plugin> plugin = openPlugin(pluginPath);
  const ZOLV_DSP_DESCRIPTION_EX& descriptor = *plugin->descriptor();
  const std::string folder = std::filesystem::absolute(makeDemoFolder(outDir)).lexically_normal().string();
  const std::string inputPath = folder + "/input.wav";
  const std::string outputPath = folder + "/output.wav";

  const std::vector<float> signal = makeTestSignal();
  writeFloatWav(inputPath, DEMO_RATE, DEMO_CHANNELS, signal.data(),
                static_cast<sf_count_t>(signal.size() / DEMO_CHANNELS));

  ProcessJob job;
  job.plugin = pluginPath;
  job.input = inputPath;
  job.output = outputPath;
  job.progress = false;
  job.quiet = true;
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
              DEMO_SECONDS, DEMO_RATE, SWEEP_START_HZ, SWEEP_END_HZ / 1000);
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
  };
  auto options = std::make_shared<Options>();
  CLI::App* command = app.add_subcommand(
      "demo",
      "Filter a generated test signal with the defaults and show the level change at five frequencies");
  command->add_option("PLUGIN", options->plugin,
                      "Path of the plug-in shared library (default: the one beside "
                      "zolv-host)");
  command->add_option("--plugin", options->pluginOption, "Path of the plug-in shared library");
  command->add_option("--out", options->out, "Folder for input.wav and output.wav (default: a new one)");
  command->callback([options, status] {
    *status = runDemo(choosePlugin(options->pluginOption, options->plugin), options->out);
  });
}

} // namespace zolv::tool
