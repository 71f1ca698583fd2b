// zolv-host process: runs an audio file through one unit, block by block, as
// the engine would.
#include "commands.h"
#include "audio_file.h"
#include "support.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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
constexpr double PROGRESS_MIN_SECONDS = 5.0;
constexpr unsigned int MAX_BLOCK = 1u << 20;

class InputFile {
public:
  explicit InputFile(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      throw ToolError("cannot read " + path + ": it is a folder");
    }
    if (access(path.c_str(), R_OK) != 0) {
      throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    }
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr) {
      throw ToolError(path + " is not an audio file that can be read (" + sf_strerror(nullptr) + ")");
    }
    if (info_.channels <= 0 || info_.samplerate <= 0) {
      throw ToolError(path + " has no usable channel count or sample rate");
    }
  }
  ~InputFile() { sf_close(file_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const SF_INFO& info() const { return info_; }
  SNDFILE* handle() { return file_; }

private:
  SF_INFO info_{};
  SNDFILE* file_ = nullptr;
};

std::vector<TimedSettings> parseChanges(const ZOLV_DSP_DESCRIPTION_EX& descriptor,
                                        const std::vector<std::string>& texts, int rate) {
  std::vector<TimedSettings> changes;
  for (const std::string& text : texts) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
      throw ToolError("\"" + text +
                      "\" is not a timed change: write SECONDS:NAME=VALUE, such as 2.5:cutoff=200");
    }
    const double seconds = parseNumber(text.substr(0, colon), "time in seconds of --at " + text);
    if (seconds < 0) {
      throw ToolError("--at " + text + ": the time must not be negative");
    }
    TimedSettings change;
    change.frame = std::llround(seconds * rate);
    change.settings = parseSettings(descriptor, text.substr(colon + 1));
    change.text = text;
    changes.push_back(std::move(change));
  }
  // Changes at one time keep the order they were given in.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const TimedSettings& a, const TimedSettings& b) { return a.frame < b.frame; });
  return changes;
}

// The input's container with float samples; a container that cannot hold
// them (FLAC, Ogg) falls back to WAV.
int outputFormat(const SF_INFO& input, const std::string& outPath) {
  SF_INFO probe = input;
  probe.format = (input.format & SF_FORMAT_TYPEMASK) | SF_FORMAT_FLOAT;
  if (sf_format_check(&probe)) {
    return probe.format;
  }
  // FLAC and Ogg cannot hold float samples. A float WAV file is written only
  // when OUT says so by its name; a .flac name over WAV data would mislead.
  std::string extension = std::filesystem::path(outPath).extension().string();
  for (char& c : extension) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (extension == ".wav") {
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

} // namespace

uint16_t parseChannelMask(const std::string& text) {
  if (text == "all") {
    return host::Unit::ALL_CHANNELS;
  }
  if (text == "none") {
    return 0;
  }
  unsigned long value = 0;
  bool valid = !text.empty();
  if (text.rfind("0b", 0) == 0 || text.rfind("0B", 0) == 0) {
    valid = text.size() > 2 && text.size() <= 18;
    for (size_t i = 2; valid && i < text.size(); ++i) {
      valid = text[i] == '0' || text[i] == '1';
      value = value * 2 + static_cast<unsigned long>(text[i] - '0');
    }
  } else if (valid) {
    errno = 0;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 0);
    valid = end == text.c_str() + text.size() && errno == 0 && text[0] != '-';
  }
  if (!valid || value > 0xFFFF) {
    throw ToolError(
        "--mask " + text +
        ": give a 16-bit mask, bit c for channel c, such as 0x3 or 0b11 (channels 0 and 1), or all");
  }
  return static_cast<uint16_t>(value);
}

ProcessSummary processFile(const ProcessJob& job) {
  if (job.block == 0 || job.block > MAX_BLOCK) {
    throw ToolError("--block " + std::to_string(job.block) + ": give 1 to " + std::to_string(MAX_BLOCK) +
                    " frames");
  }
  std::unique_ptr<host::Plugin> plugin = openPlugin(job.plugin);
  const ZOLV_DSP_DESCRIPTION_EX& descriptor = *plugin->descriptor();
  std::vector<ParameterSetting> settings;
  for (const std::string& text : job.settings) {
    const std::vector<ParameterSetting> more = parseSettings(descriptor, text);
    settings.insert(settings.end(), more.begin(), more.end());
  }
  const uint16_t mask = parseChannelMask(job.mask);

  if (job.input == job.output || sameFile(job.input, job.output)) {
    throw ToolError("OUT " + job.output + " is the input file; give another name");
  }
  struct stat outStat;
  if (stat(job.output.c_str(), &outStat) == 0 && S_ISDIR(outStat.st_mode)) {
    throw ToolError("OUT " + job.output + " is a folder; give a file name");
  }
  InputFile input(job.input);
  const SF_INFO& info = input.info();
  const std::vector<TimedSettings> changes = parseChanges(descriptor, job.changes, info.samplerate);
  if (info.channels > FILTERED_CHANNELS) {
    std::cerr << "zolv-host: " << job.input << " has " << info.channels << " channels, more than the "
              << FILTERED_CHANNELS << " the unit filters: channels " << FILTERED_CHANNELS << " to "
              << info.channels - 1 << " pass through unchanged\n";
  }

  SF_INFO outInfo{};
  outInfo.samplerate = info.samplerate;
  outInfo.channels = info.channels;
  outInfo.format = outputFormat(info, job.output);
  AudioOutput output(job.output, outInfo);

  host::Engine engine(info.samplerate);
  const std::unique_ptr<host::GlobalPool> pool = createGlobalPool(*plugin, engine, job.poolRegion);
  std::unique_ptr<host::Unit> unit = createUnit(engine, *plugin, settings, mask);

  const bool knownLength = info.frames > 0 && info.frames != SF_COUNT_MAX;
  ProgressBar progress(job.progress && knownLength && isatty(STDERR_FILENO) &&
                           static_cast<double>(info.frames) > PROGRESS_MIN_SECONDS * info.samplerate,
                       info.frames);
  std::vector<float> frames(static_cast<size_t>(job.block) * static_cast<size_t>(info.channels));
  std::vector<float> scratch;
  size_t nextChange = 0;
  int64_t position = 0;
  for (;;) {
    const sf_count_t count = sf_readf_float(input.handle(), frames.data(), job.block);
    if (count <= 0) {
      break;
    }
    // A host hands parameter changes over between blocks: each one takes
    // effect with the first block starting at or after its time.
    while (nextChange < changes.size() && changes[nextChange].frame <= position) {
      applySettings(*unit, changes[nextChange].settings);
      ++nextChange;
    }
    readBlock(*unit, frames.data(), static_cast<unsigned int>(count), info.channels, scratch);
    output.write(frames.data(), count);
    position += count;
    progress.update(position);
  }
  if (sf_error(input.handle()) != SF_ERR_NO_ERROR) {
    throw ToolError("cannot read " + job.input + ": " + sf_strerror(input.handle()));
  }
  for (; nextChange < changes.size(); ++nextChange) {
    std::cerr << "zolv-host: note: --at " << changes[nextChange].text
              << " lies past the last block and was not applied\n";
  }
  output.commit();

  ProcessSummary summary;
  summary.effect = fieldText(descriptor.name);
  summary.rate = info.samplerate;
  summary.channels = info.channels;
  summary.frames = position;
  return summary;
}

void addProcessCommand(CLI::App& app, int* status) {
  auto job = std::make_shared<ProcessJob>();
  CLI::App* command =
      app.add_subcommand("process", "Run an audio file through one unit of an effect plug-in");
  command->add_option("PLUGIN", job->plugin, "Path of the plug-in shared library")->required();
  command->add_option("IN", job->input, "Input audio file, any type libsndfile reads")->required();
  command
      ->add_option("OUT", job->output, "Output file: 32-bit float, the input's file type, rate and channels")
      ->required();
  command->add_option("--block", job->block, "Frames per block handed to the unit")
      ->capture_default_str()
      ->check(CLI::Range(1u, MAX_BLOCK));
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
  command->add_option("--mask", job->mask, "Channels to filter: a 16-bit mask such as 0x3, or all, or none")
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
