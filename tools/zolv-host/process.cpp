// zolv-host process: runs an audio file through one unit, block by block, as
// the engine would.
#include "audio_file.h"
#include "commands.h"
#include "output_format.h"
#include "output_stage.h"
#include "safe_output.h"
#include "glide_stage.h"
#include "unit_edges.h"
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
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv::tool {

namespace {

// Files shorter than this finish before a progress bar would tell anything.
constexpr double kProgressMinSeconds = 5.0;
// A block of this many frames of 1024 channels, the most libsndfile opens,
// is 256 MiB of samples, which a 32-bit process can still hold.
constexpr int64_t kMaxBlock = 65536;

// Draws one line on standard error, rewritten in place by a carriage return. shown_ holds the
// percentage on screen, or -1 while there is no line to end.
class ProgressBar {
public:
  // A total of 0 turns the bar off, which also keeps update from dividing by zero.
  ProgressBar(bool enabled, int64_t total) : enabled_(enabled && total > 0), total_(total) {}
  // When an exception leaves processFile, the bar is destroyed before a handler further up prints,
  // so the message does not land on the bar's line. After an explicit finish this does nothing, as
  // shown_ is back at -1.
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
    // The cap keeps filled within kWidth even if done passes total_; without it the memset calls
    // below would write outside bar.
    const int percent = static_cast<int>(std::min<int64_t>(100, done * 100 / total_));
    if (percent == shown_) {
      return;
    }
    shown_ = percent;
    constexpr int kWidth = 40;
    char bar[kWidth + 1];
    // At 50 percent, 50 * 40 / 100 = 20 cells are filled and 20 are dashes; at 2 percent integer
    // division still gives 0.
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
  // 0 stands for no --pool-region, and createGlobalPool then uses the heap callbacks. The option's
  // own range starts at 1, so the two do not mix.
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
  // An amplitude factor, hence the division by 20: -20 dB gives 10^-1 = 0.1, and 6 dB about 1.995.
  // Zero maps to exactly 1.0, one half of the condition under which OutputStage passes samples
  // through as they are.
  checked.gain = gainDb == 0.0 ? 1.0 : std::pow(10.0, gainDb / 20.0);
  checked.mix = parsePercent(job.mix, "--mix") / 100.0;
  checked.output = checkOutputRequest(job.output, job.format, job.bits, job.noDither);
}

// Turns the option texts into numbers and refuses paths that cannot serve as OUT. It needs the
// descriptor because --set names parameters of this particular plug-in.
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
    // Appended in command-line order, so when two --set options name the same parameter, the later
    // value comes later in the list.
    checked.settings.insert(checked.settings.end(), more.begin(), more.end());
  }
  const bool inIsStream = job.input == kStandardStream;
  const bool outIsStream = job.output == kStandardStream;
  // Skipped when either side is a stream, since - on both sides means two different streams, not
  // one file.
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
void warnAboutChannels(const AudioInput& input, const ProcessJob& job, uint16_t mask, bool dithered) {
  const int channels = input.info().channels;
  if (channels > kFilteredChannels) {
    std::cerr << "zolv-host: " << input.name() << " has " << channels << " channels, more than the "
              << kFilteredChannels << " the unit filters: channels " << kFilteredChannels << " to "
              << channels - 1 << " pass through unchanged\n";
  }
  // One bit for each channel the file has: 6 channels give (1 << 6) - 1 = 0x3F. From
  // kFilteredChannels on, all 16 bits are set directly, because shifting a 32-bit unsigned int by
  // 32 or more is undefined and a file can have that many channels.
  const unsigned present = channels >= kFilteredChannels ? 0xFFFFu : (1u << channels) - 1u;
  std::string word = job.mask;
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "none" asks for exactly that; any other mask that misses every channel
  // is most likely a slip.
  if ((mask & present) == 0 && word != "none") {
    std::cerr << "zolv-host: warning: --mask " << job.mask << " enables no channel of this " << channels
              << "-channel file: the unit filters nothing"
              << (dithered ? " (a 16-bit output still differs from the input by its dither; --no-dither "
                             "keeps the samples)"
                           : "")
              << "\n";
  }
}

// Runs every block of the input through the unit into the output; returns
// the frames done.
int64_t runBlocks(host::Unit& unit, AudioInput& input, OutputStage& output, Levels& inputLevels,
                  unsigned int block, const std::vector<TimedSettings>& changes, ProgressBar& progress,
                  bool keepDry, CutoffWatch& cutoffs, GlideStage* glide) {
  // Each pass reads a block, applies the changes that are due, measures and keeps the input,
  // filters in place and hands the result on. Measuring and copying must precede the filtering,
  // which overwrites frames.
  const int channels = input.info().channels;
  const size_t samples = static_cast<size_t>(block) * static_cast<size_t>(channels);
  std::vector<float> frames(samples);
  // The input as the unit got it, for the dry share of a mix.
  std::vector<float> dry(keepDry ? samples : 0);
  std::vector<float> scratch;
  size_t nextChange = 0;
  int64_t position = 0;
  for (;;) {
    // The last block may be shorter than the buffer, so from here on sizes come from count. A
    // count of 0 means the end or a read error; the sf_error check after the loop tells them
    // apart.
    const sf_count_t count = sf_readf_float(input.handle(), frames.data(), block);
    if (count <= 0) {
      break;
    }
    // A host hands parameter changes over between blocks: each one takes
    // effect with the first block starting at or after its time.
    while (nextChange < changes.size() && changes[nextChange].frame <= position) {
      // With blocks of 512 frames, a change at frame 1000 is applied when position is 1024, before
      // the third block. The loop stops at the first change not yet due, so changes must be sorted
      // by frame.
      if (glide != nullptr) {
        for (const ParameterSetting& setting : changes[nextChange].settings) {
          glide->setParameter(setting.index, setting.value);
        }
      } else {
        applySettings(unit, changes[nextChange].settings);
      }
      cutoffs.apply(changes[nextChange].settings);
      ++nextChange;
    }
    const size_t got = static_cast<size_t>(count) * static_cast<size_t>(channels);
    inputLevels.add(frames.data(), got, position, channels);
    // Without a dry share the dry buffer has no elements, and copying into it would write out of
    // bounds.
    if (keepDry) {
      std::copy(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(got), dry.begin());
    }
    // With a glide stage, unit processes nothing and receives no timed changes: one of the two
    // carries the filter's state through the whole run.
    if (glide != nullptr) {
      glide->process(frames.data(), static_cast<unsigned int>(count));
    } else {
      readBlock(unit, frames.data(), static_cast<unsigned int>(count), channels, scratch);
    }
    output.write(dry.data(), frames.data(), count, position);
    position += count;
    progress.update(position);
  }
  if (sf_error(input.handle()) != SF_ERR_NO_ERROR) {
    throw ToolError("cannot read " + input.name() + ": " + sf_strerror(input.handle()));
  }
  // Blocks of 512 over 1200 frames start at 0, 512 and 1024, so a change at frame 1100 lies inside
  // the file and still ends up here.
  for (; nextChange < changes.size(); ++nextChange) {
    std::cerr << "zolv-host: note: --at " << changes[nextChange].text
              << " lies past the last block and was not applied\n";
  }
  return position;
}

// m:ss.sss, or h:mm:ss.sss from an hour on.
std::string formatTime(double seconds) {
  // Rounding to whole milliseconds comes first, so that a carry reaches the minutes: 59.9996 s
  // becomes 60000 ms and prints as 1:00.000, not 0:60.000. 3725.5 s splits into 1 h, 2 min and 5.5
  // s and prints as 1:02:05.500.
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

// Below this the level is the unit's own anti-denormal offsets, not sound.
constexpr double kSilentDb = -200.0;

std::string formatLevel(double db) {
  // Tested before the threshold, because -infinity is below -200 too and would lose its own
  // wording.
  if (db == -std::numeric_limits<double>::infinity()) {
    return "-inf";
  }
  if (db < kSilentDb) {
    return "below -200";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", db);
  return text;
}

// "peak -6.02 dBFS, RMS -9.03 dBFS", with the non-finite samples said apart.
std::string formatLevels(const Levels& levels) {
  // With no finite sample the peak is still at its initial 0, and printing it would pass for
  // silence.
  if (levels.nonFinite() > 0 && levels.finite() == 0) {
    return "non-finite only (" + std::to_string(levels.nonFinite()) + " NaN or infinite samples)";
  }
  std::string text = "peak " + formatLevel(levels.peakDb()) + " dBFS, RMS " + formatLevel(levels.rmsDb()) + " dBFS";
  if (levels.nonFinite() > 0) {
    text += " of the finite samples; " + std::to_string(levels.nonFinite()) + " non-finite";
  }
  return text;
}

struct RunFigures {
  int64_t frames = 0;
  double seconds = 0; // wall time
  Levels input;
};

// The figures go to standard error, since standard output may be carrying the audio itself.
void printSummary(const ProcessJob& job, const SF_INFO& info, const OutputPlan& plan, const RunFigures& run,
                  const Levels& output) {
  const double duration = static_cast<double>(run.frames) / info.samplerate;
  // A run too short for the clock to measure shows a rate of 0 instead of dividing by zero. 480000
  // frames in 0.5 s give 960000 frames/s, which at 48000 Hz is 20x realtime.
  const double rate = run.seconds > 0 ? static_cast<double>(run.frames) / run.seconds : 0.0;
  std::fprintf(stderr, "%s -> %s: %s, %d Hz, %d channel%s\n",
               job.input == kStandardStream ? "standard input" : job.input.c_str(),
               job.output == kStandardStream ? "standard output" : job.output.c_str(),
               plan.description.c_str(), info.samplerate, info.channels, info.channels == 1 ? "" : "s");
  std::fprintf(stderr, "  duration %s (%lld frames), %.3f s: %.0f frames/s, %.1fx realtime\n",
               formatTime(duration).c_str(), static_cast<long long>(run.frames), run.seconds, rate,
               rate / info.samplerate);
  std::fprintf(stderr, "  input:  %s\n", formatLevels(run.input).c_str());
  std::fprintf(stderr, "  output: %s\n", formatLevels(output).c_str());
}

// Names the first non-finite sample of the input and says what became of
// them in the output.
void warnAboutNonFinite(const ProcessJob& job, const SF_INFO& info, const OutputPlan& plan, const Levels& input,
                        const OutputStage& stage) {
  const Levels& output = stage.levels();
  if (input.nonFinite() > 0) {
    std::fprintf(stderr,
                 "zolv-host: warning: %s holds %lld non-finite samples (NaN or infinite), the first at %s "
                 "(frame %lld, channel %d); the unit starts a channel whose memory is not finite again from "
                 "silence at the next block\n",
                 job.input == kStandardStream ? "standard input" : job.input.c_str(),
                 static_cast<long long>(input.nonFinite()),
                 formatTime(static_cast<double>(input.firstNonFiniteFrame()) / info.samplerate).c_str(),
                 static_cast<long long>(input.firstNonFiniteFrame()), input.firstNonFiniteChannel());
  }
  if (output.nonFinite() > 0) {
    // bits is 0 for float output, which can carry NaN and infinities; a whole-number depth has no
    // code for them.
    const std::string fate = plan.bits != 0
                                 ? "written as silence (0), since " + std::to_string(plan.bits) +
                                       "-bit samples cannot hold them"
                                 : "written as they are into the float samples";
    std::fprintf(stderr,
                 "zolv-host: warning: the unit's output holds %lld non-finite samples, the first at %s (frame "
                 "%lld, channel %d), %s\n",
                 static_cast<long long>(output.nonFinite()),
                 formatTime(static_cast<double>(output.firstNonFiniteFrame()) / info.samplerate).c_str(),
                 static_cast<long long>(output.firstNonFiniteFrame()), output.firstNonFiniteChannel(),
                 fate.c_str());
  }
}

void warnAboutClipping(const ProcessJob& job, const SF_INFO& info, const OutputPlan& plan,
                       const OutputStage& stage) {
  // Clipping is counted for whole-number samples, so plan.bits is a real depth whenever this
  // warning is printed.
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

// Timed changes glide as in the plug-ins, through their own core, unless
// the user asks for the unit's plain step; a layout the core does not drive
// (more than two channels, a channel mask, the engine's pool in a region)
// falls back to the step, with a note.
std::unique_ptr<GlideStage> makeGlide(const ProcessJob& job, const CheckedJob& checked, const SF_INFO& info,
                                      const std::vector<TimedSettings>& changes) {
  // A null result makes runBlocks drive the plain unit. No note is printed here, as there is
  // either nothing to glide or the step was asked for.
  if (changes.empty() || job.atJump) {
    return nullptr;
  }
  std::string why;
  std::unique_ptr<GlideStage> glide;
  if (checked.mask != host::Unit::kAllChannels && (checked.mask & ((1u << info.channels) - 1u)) !=
                                                      ((1u << info.channels) - 1u)) {
    why = "--mask leaves channels unfiltered, which the plug-ins never do";
  } else if (checked.poolRegion != 0) {
    why = "--pool-region serves a pool the plug-ins do not use";
  } else {
    glide = GlideStage::create(job.plugin, info.samplerate, info.channels, checked.block, &why);
  }
  if (!glide) {
    std::cerr << "zolv-host: note: --at changes step at once (as --at-jump does): " << why << "\n";
    return nullptr;
  }
  // create is given no settings, and those passed to createUnit reach just the plain unit, so the
  // --set values must be repeated here; otherwise the run would begin with the stage's own
  // starting values.
  for (const ParameterSetting& setting : checked.settings) {
    glide->setParameter(setting.index, setting.value);
  }
  return glide;
}

} // namespace

// Lets a batch fail on a bad option once, before the first file, instead of once per file. The
// parsed values are dropped, as processFile parses them again; --set and --at are left to it,
// since they need the plug-in's descriptor.
void checkJobOptions(const ProcessJob& job) {
  CheckedJob checked;
  checkLevelOptions(job, checked);
  parseWhole(job.block, "--block", 1, kMaxBlock, "frames");
  parseChannelMask(job.mask);
  if (!job.poolRegion.empty()) {
    parseWhole(job.poolRegion, "--pool-region", 1, INT_MAX, "bytes");
  }
}

// Runs one job from start to finish; errors leave as exceptions. plugin is declared first and so
// destroyed last, which keeps the descriptor reference valid throughout.
ProcessSummary processFile(const ProcessJob& job) {
  std::unique_ptr<host::Plugin> plugin = openPlugin(job.plugin);
  const ZOLV_DSP_DESCRIPTION_EX& descriptor = *plugin->descriptor();
  const CheckedJob checked = checkJob(job, descriptor);
  // ffmpeg's mix options run from 0 to 1: a fraction here is most likely one.
  if (checked.mix > 0 && checked.mix <= 0.01 && job.mix.find('%') == std::string::npos && !job.quiet) {
    // --mix 0.5 is read as 0.5 %, a share of 0.005, and gets this note; the limit of 0.01 is 1 %.
    // Text with a % sign is taken at its word.
    std::cerr << "zolv-host: note: --mix " << job.mix << " is " << job.mix
              << " % of the filtered signal; --mix takes a percentage (50 for half)\n";
  }
  AudioInput input(job.input);
  const SF_INFO& info = input.info();
  checkSampleRate(info.samplerate, input.name());
  // Needs the opened input, since times count in frames at its sample rate: 2.5 s at 48000 Hz is
  // frame 120000.
  const std::vector<TimedSettings> changes = parseTimedChanges(descriptor, job.changes, info.samplerate);
  const OutputPlan plan = planOutput(checked.output, info);
  warnAboutChannels(input, job, checked.mask, plan.dither);
  if (!input.truncation().empty()) {
    std::cerr << "zolv-host: warning: " << input.name()
              << ": premature end of file: its header declares more than it holds (\"" << input.truncation()
              << "\"); the " << info.frames << " frames there are processed\n";
  }

  SF_INFO outInfo{};
  outInfo.samplerate = info.samplerate;
  outInfo.channels = info.channels;
  outInfo.format = plan.format;
  // Created after the options, the input and the timed changes have passed their checks, so a
  // refusal there comes before the output is touched.
  AudioOutput output(job.output, outInfo, plan.downgrade);
  OutputStage stage(output, plan, info.channels, checked.gain, checked.mix);

  // The order of these declarations matters: locals are destroyed in reverse, so the unit goes
  // first, then the pool, then the engine.
  host::Engine engine(info.samplerate);
  const std::unique_ptr<host::GlobalPool> pool = createGlobalPool(*plugin, engine, checked.poolRegion);
  std::unique_ptr<host::Unit> unit = createUnit(engine, *plugin, checked.settings, checked.mask);

  // A length of 0 or SF_COUNT_MAX gives the percentage nothing to count towards.
  const bool knownLength = info.frames > 0 && info.frames != SF_COUNT_MAX;
  // At 48000 Hz the bar needs more than 240000 frames. Requiring a terminal keeps its carriage
  // returns out of redirected logs.
  ProgressBar progress(job.progress && knownLength && isatty(STDERR_FILENO) &&
                           static_cast<double>(info.frames) > kProgressMinSeconds * info.samplerate,
                       info.frames);
  RunFigures run;
  const auto start = std::chrono::steady_clock::now();
  CutoffWatch cutoffs(descriptor, info.samplerate);
  cutoffs.apply(checked.settings);
  const std::unique_ptr<GlideStage> glide = makeGlide(job, checked, info, changes);
  run.frames = runBlocks(*unit, input, stage, run.input, checked.block, changes, progress, checked.mix < 1.0,
                         cutoffs, glide.get());
  // An exception from runBlocks, such as a read error halfway, skips this commit. The clock is
  // read afterwards, so the reported time includes it.
  output.commit();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Must precede the summary and the warnings, which would otherwise continue on the bar's line.
  progress.finish();
  if (!job.quiet) {
    printSummary(job, info, plan, run, stage.levels());
  }
  // Both warnings are printed under --quiet as well; in this function quiet drops just the summary
  // and the --mix note.
  warnAboutNonFinite(job, info, plan, run.input, stage);
  warnAboutClipping(job, info, plan, stage);

  ProcessSummary summary;
  summary.effect = fieldText(descriptor.name);
  summary.rate = info.samplerate;
  summary.channels = info.channels;
  summary.frames = run.frames;
  return summary;
}

} // namespace zolv::tool
