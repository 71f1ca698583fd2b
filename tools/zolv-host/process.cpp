// zolv-host process: runs an audio file through one unit, block by block, as
// the engine would.
#include "audio_file.h"
#include "commands.h"
#include "output_format.h"
#include "output_stage.h"
#include "safe_output.h"
#include "support.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv::tool {

namespace {

// Files shorter than this finish before a progress bar would tell anything.
constexpr double kProgressMinSeconds = 5.0;
// A block of this many frames of 1024 channels, the most libsndfile opens,
// is 256 MiB of samples, which a 32-bit process can still hold.
constexpr int64_t kMaxBlock = 65536;

class ProgressBar {
public:
  ProgressBar(bool enabled, int64_t total) : enabled_(enabled && total > 0), total_(total) {}
  ~ProgressBar() { finish(); }
  // Ends the bar's line, so that what follows starts on a line of its own.
  void finish() {
    if (shown_ >= 0) {
      std::fputc('\n', stderr);
      shown_ = -1;
      enabled_ = false;
    }
  }
  void update(int64_t done) {
    if (!enabled_) {
      return;
    }
    const int percent = static_cast<int>(std::min<int64_t>(100, done * 100 / total_));
    if (percent == shown_) {
      return;
    }
    shown_ = percent;
    constexpr int kWidth = 40;
    char bar[kWidth + 1];
    const int filled = percent * kWidth / 100;
    std::memset(bar, '#', static_cast<size_t>(filled));
    std::memset(bar + filled, '-', static_cast<size_t>(kWidth - filled));
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\rprocessing [%s] %3d%%", bar, percent);
    std::fflush(stderr);
  }

private:
  bool enabled_;
  int64_t total_;
  int shown_ = -1;
};

// The job's options, checked, before any file is opened.
struct CheckedJob {
  unsigned int block = 0;
  uint16_t mask = 0;
  size_t poolRegion = 0;
  std::vector<ParameterSetting> settings;
  OutputRequest output;
  double gain = 1.0; // a factor
  double mix = 1.0;  // the unit's share
};

// A gain beyond this is a typo rather than a level: +60 dB turns the quietest
// 16-bit step into a tenth of full scale.
constexpr double kMaxGainDb = 60.0;
constexpr double kMinGainDb = -120.0;

void checkLevelOptions(const ProcessJob& job, CheckedJob& checked) {
  const double gainDb = parseDecibels(job.gain, "--gain", kMinGainDb, kMaxGainDb);
  checked.gain = gainDb == 0.0 ? 1.0 : std::pow(10.0, gainDb / 20.0);
  checked.mix = parsePercent(job.mix, "--mix") / 100.0;
  checked.output = checkOutputRequest(job.output, job.format, job.bits, job.noDither);
}

CheckedJob checkJob(const ProcessJob& job, const ZOLV_DSP_DESCRIPTION_EX& descriptor) {
  CheckedJob checked;
  checkLevelOptions(job, checked);
  checked.block = static_cast<unsigned int>(parseWhole(job.block, "--block", 1, kMaxBlock, "frames"));
  checked.mask = parseChannelMask(job.mask);
  if (!job.poolRegion.empty()) {
    // The pool takes its region's size as an int.
    checked.poolRegion =
        static_cast<size_t>(parseWhole(job.poolRegion, "--pool-region", 1, INT_MAX, "bytes"));
  }
  for (const std::string& text : job.settings) {
    const std::vector<ParameterSetting> more = parseSettings(descriptor, text, "--set");
    checked.settings.insert(checked.settings.end(), more.begin(), more.end());
  }
  const bool inIsStream = job.input == kStandardStream;
  const bool outIsStream = job.output == kStandardStream;
  if (!inIsStream && !outIsStream && (job.input == job.output || sameFile(job.input, job.output))) {
    throw ToolError("OUT " + job.output + " is the input file; give another name");
  }
  struct stat outStat;
  if (!outIsStream && stat(job.output.c_str(), &outStat) == 0 && S_ISDIR(outStat.st_mode)) {
    throw ToolError("OUT " + job.output + " is a folder; give a file name");
  }
  if (!outIsStream) {
    checkReplaceable(job.output, job.force, "OUT", job.outHint);
  }
  return checked;
}

// Says so when the input has channels the unit will not filter.
void warnAboutChannels(const AudioInput& input, const ProcessJob& job, uint16_t mask) {
  const int channels = input.info().channels;
  if (channels > kFilteredChannels) {
    std::cerr << "zolv-host: " << input.name() << " has " << channels << " channels, more than the "
              << kFilteredChannels << " the unit filters: channels " << kFilteredChannels << " to "
              << channels - 1 << " pass through unchanged\n";
  }
  const unsigned present = channels >= kFilteredChannels ? 0xFFFFu : (1u << channels) - 1u;
  std::string word = job.mask;
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "none" asks for exactly that; any other mask that misses every channel
  // is most likely a slip.
  if ((mask & present) == 0 && word != "none") {
    std::cerr << "zolv-host: warning: --mask " << job.mask << " enables no channel of this " << channels
              << "-channel file: the output equals the input\n";
  }
}

// Runs every block of the input through the unit into the output; returns
// the frames done.
int64_t runBlocks(host::Unit& unit, AudioInput& input, OutputStage& output, Levels& inputLevels,
                  unsigned int block, const std::vector<TimedSettings>& changes, ProgressBar& progress,
                  bool keepDry) {
  const int channels = input.info().channels;
  const size_t samples = static_cast<size_t>(block) * static_cast<size_t>(channels);
  std::vector<float> frames(samples);
  // The input as the unit got it, for the dry share of a mix.
  std::vector<float> dry(keepDry ? samples : 0);
  std::vector<float> scratch;
  size_t nextChange = 0;
  int64_t position = 0;
  for (;;) {
    const sf_count_t count = sf_readf_float(input.handle(), frames.data(), block);
    if (count <= 0) {
      break;
    }
    // A host hands parameter changes over between blocks: each one takes
    // effect with the first block starting at or after its time.
    while (nextChange < changes.size() && changes[nextChange].frame <= position) {
      applySettings(unit, changes[nextChange].settings);
      ++nextChange;
    }
    const size_t got = static_cast<size_t>(count) * static_cast<size_t>(channels);
    inputLevels.add(frames.data(), got);
    if (keepDry) {
      std::copy(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(got), dry.begin());
    }
    readBlock(unit, frames.data(), static_cast<unsigned int>(count), channels, scratch);
    output.write(dry.data(), frames.data(), count, position);
    position += count;
    progress.update(position);
  }
  if (sf_error(input.handle()) != SF_ERR_NO_ERROR) {
    throw ToolError("cannot read " + input.name() + ": " + sf_strerror(input.handle()));
  }
  for (; nextChange < changes.size(); ++nextChange) {
    std::cerr << "zolv-host: note: --at " << changes[nextChange].text
              << " lies past the last block and was not applied\n";
  }
  return position;
}

// m:ss.sss, or h:mm:ss.sss from an hour on.
std::string formatTime(double seconds) {
  const int64_t millis = std::llround(seconds * 1000.0);
  const int64_t hours = millis / 3600000;
  const int64_t minutes = millis / 60000 % 60;
  const double rest = static_cast<double>(millis % 60000) / 1000.0;
  char text[64];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%06.3f", static_cast<long long>(hours),
                  static_cast<long long>(minutes), rest);
  } else {
    std::snprintf(text, sizeof text, "%lld:%06.3f", static_cast<long long>(minutes), rest);
  }
  return text;
}

std::string formatLevel(double db) {
  if (std::isinf(db)) {
    return "-inf";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", db);
  return text;
}

struct RunFigures {
  int64_t frames = 0;
  double seconds = 0; // wall time
  Levels input;
};

void printSummary(const ProcessJob& job, const SF_INFO& info, const OutputPlan& plan, const RunFigures& run,
                  const Levels& output) {
  const double duration = static_cast<double>(run.frames) / info.samplerate;
  const double rate = run.seconds > 0 ? static_cast<double>(run.frames) / run.seconds : 0.0;
  std::fprintf(stderr, "%s -> %s: %s, %d Hz, %d channel%s\n",
               job.input == kStandardStream ? "standard input" : job.input.c_str(),
               job.output == kStandardStream ? "standard output" : job.output.c_str(),
               plan.description.c_str(), info.samplerate, info.channels, info.channels == 1 ? "" : "s");
  std::fprintf(stderr, "  duration %s (%lld frames), %.3f s: %.0f frames/s, %.1fx realtime\n",
               formatTime(duration).c_str(), static_cast<long long>(run.frames), run.seconds, rate,
               rate / info.samplerate);
  std::fprintf(stderr, "  input:  peak %s dBFS, RMS %s dBFS\n", formatLevel(run.input.peakDb()).c_str(),
               formatLevel(run.input.rmsDb()).c_str());
  std::fprintf(stderr, "  output: peak %s dBFS, RMS %s dBFS\n", formatLevel(output.peakDb()).c_str(),
               formatLevel(output.rmsDb()).c_str());
}

void warnAboutClipping(const ProcessJob& job, const SF_INFO& info, const OutputPlan& plan,
                       const OutputStage& stage) {
  const Clipping& clipping = stage.clipping();
  if (clipping.samples == 0) {
    return;
  }
  std::fprintf(
      stderr,
      "zolv-host: warning: %s clips: %lld samples beyond the full scale of %d-bit samples, the first "
      "at %s (frame %lld, channel %d); the output peaks at %s dBFS: lower --gain, or write --bits float\n",
      job.output == kStandardStream ? "standard output" : job.output.c_str(),
      static_cast<long long>(clipping.samples), plan.bits,
      formatTime(static_cast<double>(clipping.firstFrame) / info.samplerate).c_str(),
      static_cast<long long>(clipping.firstFrame), clipping.firstChannel,
      formatLevel(stage.levels().peakDb()).c_str());
}

} // namespace

void checkJobOptions(const ProcessJob& job) {
  CheckedJob checked;
  checkLevelOptions(job, checked);
  parseWhole(job.block, "--block", 1, kMaxBlock, "frames");
  parseChannelMask(job.mask);
  if (!job.poolRegion.empty()) {
    parseWhole(job.poolRegion, "--pool-region", 1, INT_MAX, "bytes");
  }
}

ProcessSummary processFile(const ProcessJob& job) {
  std::unique_ptr<host::Plugin> plugin = openPlugin(job.plugin);
  const ZOLV_DSP_DESCRIPTION_EX& descriptor = *plugin->descriptor();
  const CheckedJob checked = checkJob(job, descriptor);
  AudioInput input(job.input);
  const SF_INFO& info = input.info();
  checkSampleRate(info.samplerate, input.name());
  const std::vector<TimedSettings> changes = parseTimedChanges(descriptor, job.changes, info.samplerate);
  warnAboutChannels(input, job, checked.mask);

  const OutputPlan plan = planOutput(checked.output, info);
  SF_INFO outInfo{};
  outInfo.samplerate = info.samplerate;
  outInfo.channels = info.channels;
  outInfo.format = plan.format;
  AudioOutput output(job.output, outInfo, plan.downgrade);
  OutputStage stage(output, plan, info.channels, checked.gain, checked.mix);

  host::Engine engine(info.samplerate);
  const std::unique_ptr<host::GlobalPool> pool = createGlobalPool(*plugin, engine, checked.poolRegion);
  std::unique_ptr<host::Unit> unit = createUnit(engine, *plugin, checked.settings, checked.mask);

  const bool knownLength = info.frames > 0 && info.frames != SF_COUNT_MAX;
  ProgressBar progress(job.progress && knownLength && isatty(STDERR_FILENO) &&
                           static_cast<double>(info.frames) > kProgressMinSeconds * info.samplerate,
                       info.frames);
  RunFigures run;
  const auto start = std::chrono::steady_clock::now();
  run.frames = runBlocks(*unit, input, stage, run.input, checked.block, changes, progress, checked.mix < 1.0);
  output.commit();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress.finish();
  if (!job.quiet) {
    printSummary(job, info, plan, run, stage.levels());
  }
  warnAboutClipping(job, info, plan, stage);

  ProcessSummary summary;
  summary.effect = fieldText(descriptor.name);
  summary.rate = info.samplerate;
  summary.channels = info.channels;
  summary.frames = run.frames;
  return summary;
}

} // namespace zolv::tool
