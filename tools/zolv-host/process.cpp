// zolv-host process: runs an audio file through one unit, block by block, as
// the engine would.
#include "audio_file.h"
#include "commands.h"
#include "support.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv::tool {

namespace {

// Files shorter than this finish before a progress bar would tell anything.
constexpr double PROGRESS_MIN_SECONDS = 5.0;
// A block of this many frames of 1024 channels, the most libsndfile opens,
// is 256 MiB of samples, which a 32-bit process can still hold.
constexpr int64_t MAX_BLOCK = 65536;

// The input's container with float samples; a container that cannot hold
// them (FLAC, Ogg) falls back to WAV.
int outputFormat(const SF_INFO& input, const std::string& outPath) {
  SF_INFO probe = input;
  probe.format = (input.format & SF_FORMAT_TYPEMASK) | SF_FORMAT_FLOAT;
  if (sf_format_check(&probe)) {
    return probe.format;
  }
  // FLAC and Ogg cannot hold float samples. A float WAV file is written only
  // when OUT says so by its name, or has no name (standard output); a .flac
  // name over WAV data would mislead.
  std::string extension = std::filesystem::path(outPath).extension().string();
  for (char& c : extension) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (extension == ".wav" || outPath == STANDARD_STREAM) {
    return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  }
  SF_FORMAT_INFO container{};
  container.format = input.format & SF_FORMAT_TYPEMASK;
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &container, sizeof container);
  throw ToolError(std::string(container.name != nullptr ? container.name : "the input's file type") +
                  " cannot hold 32-bit float samples; name OUT with .wav to get a float WAV file");
}

class ProgressBar {
public:
  ProgressBar(bool enabled, int64_t total) : enabled_(enabled && total > 0), total_(total) {}
  ~ProgressBar() {
    if (shown_ >= 0) {
      std::fputc('\n', stderr);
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
    constexpr int WIDTH = 40;
    char bar[WIDTH + 1];
    const int filled = percent * WIDTH / 100;
    std::memset(bar, '#', static_cast<size_t>(filled));
    std::memset(bar + filled, '-', static_cast<size_t>(WIDTH - filled));
    bar[WIDTH] = '\0';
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
};

CheckedJob checkJob(const ProcessJob& job, const ZOLV_DSP_DESCRIPTION_EX& descriptor) {
  CheckedJob checked;
  checked.block = static_cast<unsigned int>(parseWhole(job.block, "--block", 1, MAX_BLOCK, "frames"));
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
  const bool inIsStream = job.input == STANDARD_STREAM;
  const bool outIsStream = job.output == STANDARD_STREAM;
  if (!inIsStream && !outIsStream && (job.input == job.output || sameFile(job.input, job.output))) {
    throw ToolError("OUT " + job.output + " is the input file; give another name");
  }
  struct stat outStat;
  if (!outIsStream && stat(job.output.c_str(), &outStat) == 0 && S_ISDIR(outStat.st_mode)) {
    throw ToolError("OUT " + job.output + " is a folder; give a file name");
  }
  return checked;
}

// Says so when the input has channels the unit will not filter.
void warnAboutChannels(const AudioInput& input, const ProcessJob& job, uint16_t mask) {
  const int channels = input.info().channels;
  if (channels > FILTERED_CHANNELS) {
    std::cerr << "zolv-host: " << input.name() << " has " << channels << " channels, more than the "
              << FILTERED_CHANNELS << " the unit filters: channels " << FILTERED_CHANNELS << " to "
              << channels - 1 << " pass through unchanged\n";
  }
  const unsigned present = channels >= FILTERED_CHANNELS ? 0xFFFFu : (1u << channels) - 1u;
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
int64_t runBlocks(host::Unit& unit, AudioInput& input, AudioOutput& output, unsigned int block,
                  const std::vector<TimedSettings>& changes, ProgressBar& progress) {
  const int channels = input.info().channels;
  std::vector<float> frames(static_cast<size_t>(block) * static_cast<size_t>(channels));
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
    readBlock(unit, frames.data(), static_cast<unsigned int>(count), channels, scratch);
    output.write(frames.data(), count);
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

} // namespace

ProcessSummary processFile(const ProcessJob& job) {
  std::unique_ptr<host::Plugin> plugin = openPlugin(job.plugin);
  const ZOLV_DSP_DESCRIPTION_EX& descriptor = *plugin->descriptor();
  const CheckedJob checked = checkJob(job, descriptor);
  AudioInput input(job.input);
  const SF_INFO& info = input.info();
  checkSampleRate(info.samplerate, input.name());
  const std::vector<TimedSettings> changes = parseTimedChanges(descriptor, job.changes, info.samplerate);
  warnAboutChannels(input, job, checked.mask);

  SF_INFO outInfo{};
  outInfo.samplerate = info.samplerate;
  outInfo.channels = info.channels;
  outInfo.format = outputFormat(info, job.output);
  AudioOutput output(job.output, outInfo);

  host::Engine engine(info.samplerate);
  const std::unique_ptr<host::GlobalPool> pool = createGlobalPool(*plugin, engine, checked.poolRegion);
  std::unique_ptr<host::Unit> unit = createUnit(engine, *plugin, checked.settings, checked.mask);

  const bool knownLength = info.frames > 0 && info.frames != SF_COUNT_MAX;
  ProgressBar progress(job.progress && knownLength && isatty(STDERR_FILENO) &&
                           static_cast<double>(info.frames) > PROGRESS_MIN_SECONDS * info.samplerate,
                       info.frames);
  const int64_t frames = runBlocks(*unit, input, output, checked.block, changes, progress);
  output.commit();

  ProcessSummary summary;
  summary.effect = fieldText(descriptor.name);
  summary.rate = info.samplerate;
  summary.channels = info.channels;
  summary.frames = frames;
  return summary;
}

void addProcessCommand(CLI::App& app, int* status) {
  auto job = std::make_shared<ProcessJob>();
  CLI::App* command =
      app.add_subcommand("process", "Run an audio file through one unit of an effect plug-in");
  command->add_option("PLUGIN", job->plugin, "Path of the plug-in shared library")->required();
  command->add_option("IN", job->input, "Input audio file, any type libsndfile reads; - for standard input")
      ->required();
  command
      ->add_option("OUT", job->output,
                   "Output file: 32-bit float, the input's file type, rate and channels; - for standard "
                   "output")
      ->required();
  command->add_option("--block", job->block, "Frames per block handed to the unit, 1 to 65536")
      ->capture_default_str();
  command
      ->add_option("--set", job->settings,
                   "NAME=VALUE[,NAME=VALUE...]: a parameter by index, full name or first word, any case "
                   "(cutoff=1000, resonance=4); repeatable")
      ->allow_extra_args(false);
  command
      ->add_option("--at", job->changes,
                   "SECONDS:NAME=VALUE[,...]: change parameters at that time, taking effect with the next "
                   "block, as a host does (2.5:cutoff=200); repeatable")
      ->allow_extra_args(false);
  command
      ->add_option(
          "--mask", job->mask,
          "Channels to filter: all, none, or a 16-bit mask, decimal (5), hex (0x5) or binary (0b101)")
      ->capture_default_str();
  command->add_option("--pool-region", job->poolRegion,
                      "Serve the engine's global pool from a region of this many bytes instead of the heap");
  command->add_flag(
      "--no-progress", [job](int64_t) { job->progress = false; }, "Never show a progress bar");
  command->callback([job, status] {
    processFile(*job);
    *status = 0;
  });
}

} // namespace zolv::tool
