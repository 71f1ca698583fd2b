// zolv-host as an everyday tool: the plug-in found by itself, values typed
// with units, batches into a folder, the summary after each file and its
// clipping warning, gain and mix after the unit, --version and the bare
// command.
#include "tool_util.h"

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using tooltest::Audio;
using tooltest::Change;
using tooltest::firstDifference;
using tooltest::makeNoise;
using tooltest::readFloatWav;
using tooltest::runTool;
using tooltest::runUnit;
using tooltest::ScratchDir;

// ---- The plug-in is optional ----

struct PluginCase {
  // Becomes the last part of the test's name through the generator given to
  // INSTANTIATE_TEST_SUITE_P, so it must be unique in its suite and hold only letters, digits and
  // underscores.
  const char* label;
  std::vector<std::string> args; // {plugin}, {in}, {out} stand for the paths
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as a dump of the object's bytes.
void PrintTo(const PluginCase& c, std::ostream* os) {
  *os << c.label;
}

class PluginChoice : public testing::TestWithParam<PluginCase> {};

// Every way of naming the plug-in must give, sample for sample, what runUnit gives for the same
// input. The tool gets the cutoff as text, "1k", and the unit gets it as the number 1000.
TEST_P(PluginChoice, GivesTheSameOutput) {
  ScratchDir dir;
  const Audio input = makeNoise(22050, 2, 2000, 3);
  tooltest::writeWav(dir.file("in.wav"), input);
  std::vector<std::string> args;
  // A placeholder is replaced only when it is the whole word. A form such as {dir}/out.wav, which
  // Frictions allows, would go through here unchanged.
  for (const std::string& word : GetParam().args) {
    args.push_back(word == "{plugin}" ? ZOLV_PLUGIN_PATH
                   : word == "{in}"   ? dir.file("in.wav")
                   : word == "{out}"  ? dir.file("out.wav")
                                      : word);
  }
  const tooltest::RunResult run = runTool(args, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // The reference uses blocks of 1024 because no --block is given. The nested braces read as one
  // change at frame 0 that sets parameter 0 to 1000. A result of -1 means that no sample differs.
  EXPECT_EQ(
      firstDifference(readFloatWav(dir.file("out.wav")).samples, runUnit(input, 1024, {{0, {{0, 1000.0f}}}})),
      -1);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PluginChoice,
    testing::Values(
        PluginCase{"beside_the_binary", {"process", "{in}", "{out}", "--set", "cutoff=1k", "-q"}},
        PluginCase{"named_first", {"process", "{plugin}", "{in}", "{out}", "--set", "cutoff=1k", "-q"}},
        PluginCase{"named_by_option",
                   {"process", "{in}", "{out}", "--plugin", "{plugin}", "--set", "cutoff=1k", "-q"}}),
    [](const testing::TestParamInfo<PluginCase>& info) { return std::string(info.param.label); });

// The parameterized suite is registered as Forms/PluginChoice, with the prefix of its
// instantiation, so this plain TEST forms a suite of its own and does not mix two fixture classes
// under one name.
TEST(PluginChoice, InfoAndResponseFindItToo) {
  ScratchDir dir;
  const tooltest::RunResult info = runTool({"info"}, dir.path());
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("ZOLV Lowpass"), std::string::npos);
  const tooltest::RunResult named = runTool({"info", "--plugin", ZOLV_PLUGIN_PATH}, dir.path());
  EXPECT_EQ(named.status, 0) << named.err;
  // Naming the plug-in both as a word and by option is an error even when the two paths are equal,
  // as they are here.
  const tooltest::RunResult twice =
      runTool({"info", ZOLV_PLUGIN_PATH, "--plugin", ZOLV_PLUGIN_PATH}, dir.path());
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("named twice"), std::string::npos) << twice.err;
  const tooltest::RunResult response =
      runTool({"response", "--csv", dir.file("r.csv"), "--curve", "cutoff=2k"}, dir.path());
  EXPECT_EQ(response.status, 0) << response.err;
  EXPECT_NE(response.out.find("at the cutoff 2000 Hz"), std::string::npos) << response.out;
}

// Unlike cutoff and --rate, this option accepts no k suffix, and its range starts at 1. The two
// runs tell the messages for a malformed number and for a well-formed one out of range apart.
TEST(PluginChoice, InfoTakesThePoolRegionThroughTheNumberParser) {
  ScratchDir dir;
  const tooltest::RunResult run = runTool({"info", "--pool-region", "64k"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("--pool-region: \"64k\" is not a whole number"), std::string::npos) << run.err;
  const tooltest::RunResult zero = runTool({"info", "--pool-region", "0"}, dir.path());
  EXPECT_NE(zero.err.find("--pool-region: 0 is out of range (1 to 2147483647 bytes)"), std::string::npos)
      << zero.err;
}

// ---- Values with units ----

struct ValueCase {
  const char* label;
  std::vector<std::string> options;
  // The frame of each change is the block start where it takes effect, so it is a multiple of 256
  // rather than the time that was typed.
  std::vector<Change> expected; // at 8000 Hz, blocks of 256
};

void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.label;
}

class ValueForms : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueForms, MeanWhatTheySay) {
  const ValueCase& c = GetParam();
  ScratchDir dir;
  // Three seconds are 24000 frames, so even the latest change, at frame 16128, leaves 7872 frames
  // in which a wrong time or value shows up.
  const Audio input = makeNoise(8000, 1, 8000 * 3, 44);
  tooltest::writeWav(dir.file("in.wav"), input);
  // The times are checked against the unit's plain step at their block.
  std::vector<std::string> args{"process", dir.file("in.wav"), dir.file("out.wav"), "--block", "256", "-q",
                                "--at-jump"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const tooltest::RunResult run = runTool(args, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(firstDifference(readFloatWav(dir.file("out.wav")).samples, runUnit(input, 256, c.expected)), -1);
}

// Times round up to a block start. 1.5 s at 8000 Hz is frame 12000, which is 46.875 blocks of 256,
// so the change lands at 47 * 256 = 12032. Two seconds are frame 16000, or 62.5 blocks, and land
// at 63 * 256 = 16128. A time already on a block start, 12032, stays there.
INSTANTIATE_TEST_SUITE_P(
    Forms, ValueForms,
    testing::Values(
        ValueCase{"plain_hz", {"--set", "cutoff=1000"}, {{0, {{0, 1000.0f}}}}},
        ValueCase{"kilo", {"--set", "cutoff=1k"}, {{0, {{0, 1000.0f}}}}},
        ValueCase{"kilohertz_fraction", {"--set", "cutoff=1.5kHz"}, {{0, {{0, 1500.0f}}}}},
        ValueCase{"hertz_any_case", {"--set", "cutoff=800HZ"}, {{0, {{0, 800.0f}}}}},
        ValueCase{"blank_before_unit", {"--set", "cutoff=2.5 khz"}, {{0, {{0, 2500.0f}}}}},
        ValueCase{"seconds", {"--at", "1.5:cutoff=300"}, {{12032, {{0, 300.0f}}}}},
        ValueCase{"minutes_and_seconds", {"--at", "0:01.5:cutoff=300"}, {{12032, {{0, 300.0f}}}}},
        ValueCase{"hours_minutes_seconds", {"--at", "0:00:02:cutoff=300"}, {{16128, {{0, 300.0f}}}}},
        ValueCase{"sample_count", {"--at", "12000smp:cutoff=300"}, {{12032, {{0, 300.0f}}}}},
        ValueCase{"sample_count_on_a_block", {"--at", "12032SMP:cutoff=300"}, {{12032, {{0, 300.0f}}}}}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.label); });

TEST(ValueForms, ResponseRateInKilohertz) {
  ScratchDir dir;
  // 32k is 32000 Hz, so half the rate is 16000 Hz and the cutoff of 20000 Hz asked for lies beyond
  // it. The summary has to show the cutoff used, 16000 - 10 = 15990, and not the one typed.
  const tooltest::RunResult run =
      runTool({"response", "--rate", "32k", "--csv", dir.file("r.csv"), "--curve", "cutoff=20k"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Above half the rate the unit designs 10 Hz below it, and the summary says so.
  EXPECT_NE(run.out.find("at the cutoff 15990 Hz"), std::string::npos) << run.out;
}

// ---- Gain and mix, after the unit ----

TEST(GainAndMix, AreAppliedToTheUnitsOutputAndTheDryInput) {
  ScratchDir dir;
  const Audio input = makeNoise(16000, 2, 3000, 12);
  tooltest::writeWav(dir.file("in.wav"), input);
  // A mix of 25% takes a quarter of the unit's output and three quarters of the dry input, and the
  // gain scales both. At -6 dB the gain is about 0.501, so the factors are about 0.125 for wet and
  // 0.376 for dry.
  const tooltest::RunResult run =
      runTool({"process", dir.file("in.wav"), dir.file("out.wav"), "--gain", "-6dB", "--mix", "25%", "-q"},
              dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // An empty change list leaves the unit at its defaults, to match a command line without --set or
  // --at.
  const std::vector<float> wet = runUnit(input, 1024, {});
  const std::vector<float> output = readFloatWav(dir.file("out.wav")).samples;
  // Has to stop the test on a mismatch, since the loop below indexes wet by the output's size.
  ASSERT_EQ(output.size(), wet.size());
  const double gain = std::pow(10.0, -6.0 / 20.0);
  for (size_t i = 0; i < output.size(); ++i) {
    // The comparison is exact, so the sum is formed in double and rounded to float once. Grouping
    // the factors in another way could change the last bit. Output, wet and dry share the index i,
    // which means that the wet signal is mixed without any shift in time.
    const float want = static_cast<float>(gain * 0.25 * wet[i] + gain * 0.75 * input.samples[i]);
    ASSERT_EQ(output[i], want) << "sample " << i;
  }
}

// ---- Batches ----

TEST(Batch, KeepsNamesAndRefusesToOverwrite) {
  if (zolv::test::targetEmulator() != nullptr) {
    GTEST_SKIP() << "a batch runs each file in a copy of zolv-host started from /proc/self/exe, which under "
                    "qemu-user is the emulator itself";
  }
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("a"));
  std::filesystem::create_directory(dir.file("b"));
  const Audio first = makeNoise(8000, 1, 500, 1);
  const Audio second = makeNoise(8000, 2, 700, 2);
  tooltest::writeWav(dir.file("a/one.wav"), first);
  tooltest::writeWav(dir.file("b/two.wav"), second);
  // The inputs come from two folders and the results go to one, each under its own file name.
  // Nothing here creates the out folder, so the first run has to do it.
  const std::vector<std::string> batch{"process",   dir.file("a/one.wav"), dir.file("b/two.wav"),
                                       "--out-dir", dir.file("out"),       "-q"};
  const tooltest::RunResult run = runTool(batch, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(firstDifference(readFloatWav(dir.file("out/one.wav")).samples, runUnit(first, 1024, {})), -1);
  EXPECT_EQ(firstDifference(readFloatWav(dir.file("out/two.wav")).samples, runUnit(second, 1024, {})), -1);

  // The obstacle is put at the second output, and the first output is removed. A tool that checked
  // each file only when its turn came would write one.wav before it met two.wav.
  tooltest::writeFile(dir.file("out/two.wav"), "keep me");
  std::filesystem::remove(dir.file("out/one.wav"));
  const tooltest::RunResult refused = runTool(batch, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("two.wav exists; give --force"), std::string::npos) << refused.err;
  // Refused before the first file: nothing written at all.
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/one.wav")));
  EXPECT_EQ(tooltest::readText(dir.file("out/two.wav")), "keep me");

  std::vector<std::string> forced = batch;
  forced.push_back("--force");
  const tooltest::RunResult again = runTool(forced, dir.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(firstDifference(readFloatWav(dir.file("out/two.wav")).samples, runUnit(second, 1024, {})), -1);
}

TEST(Batch, FormatRenamesAndClashesAreRefused) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("a"));
  std::filesystem::create_directory(dir.file("b"));
  // The last argument makes the samples 16-bit integers rather than float. FLAC stores integers
  // only, so the conversion below starts from a depth that it can hold.
  tooltest::writeWav(dir.file("a/x.wav"), makeNoise(8000, 1, 300, 1), true);
  tooltest::writeWav(dir.file("b/x.wav"), makeNoise(8000, 1, 300, 2), true);
  const tooltest::RunResult run = runTool(
      {"process", dir.file("a/x.wav"), "--out-dir", dir.file("out"), "--format", "flac", "-q"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Filled in by libsndfile from the file's contents. Masking with SF_FORMAT_TYPEMASK drops the
  // sample format and keeps the container, so a WAV merely renamed to .flac would fail.
  int format = 0;
  tooltest::readFileWithLibsndfile(dir.file("out/x.flac"), &format);
  EXPECT_EQ(format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);

  // Both inputs are called x.wav, so in one folder they would share the path o2/x.wav. The run is
  // refused as a whole instead of letting the second result replace the first.
  const tooltest::RunResult clash =
      runTool({"process", dir.file("a/x.wav"), dir.file("b/x.wav"), "--out-dir", dir.file("o2")}, dir.path());
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.err.find("two inputs would both be written to"), std::string::npos) << clash.err;
  // With the input's own folder as --out-dir, the result would be a/x.wav, the file being read.
  // --force permits replacing earlier results but not this.
  const tooltest::RunResult self =
      runTool({"process", dir.file("a/x.wav"), "--out-dir", dir.file("a"), "--force"}, dir.path());
  EXPECT_EQ(self.status, 1);
  EXPECT_NE(self.err.find("is the input file"), std::string::npos) << self.err;
}

// ---- The summary ----

double levelDb(double value) {
  // Full scale, 1.0, gives 0 dB and 0.5 gives about -6.02 dB. Zero gives minus infinity, so the
  // tests that use this measure signals with sound in them.
  return 20 * std::log10(value);
}

// The unit depends on the source: measure() fills in linear values, while shown() returns decibels
// as printed. Pass the linear ones through levelDb before comparing the two.
struct Figures {
  double peak = 0;
  double rms = 0;
};

// Takes all channels together, as the samples are one interleaved run. The squares are summed in
// double so that long inputs lose little precision. An empty vector would give a peak of 0 and an
// RMS of NaN, from 0 divided by 0.
Figures measure(const std::vector<float>& samples) {
  Figures f;
  double sum = 0;
  for (float s : samples) {
    f.peak = std::max(f.peak, std::fabs(static_cast<double>(s)));
    sum += static_cast<double>(s) * s;
  }
  f.rms = std::sqrt(sum / static_cast<double>(samples.size()));
  return f;
}

// The figure after "label peak X dBFS, RMS Y dBFS" in the summary.
Figures shown(const std::string& err, const std::string& label) {
  // The label goes into the pattern unescaped, so it must not contain regex metacharacters. The
  // number groups accept digits, a point and a leading minus sign, so a printed "-inf" would count
  // as a missing line.
  const std::regex line(label + ":\\s+peak (-?[0-9.]+) dBFS, RMS (-?[0-9.]+) dBFS");
  std::smatch match;
  if (!std::regex_search(err, match, line)) {
    // ADD_FAILURE records the failure without returning. The fatal FAIL cannot be used in a
    // function that returns a value. The zeros returned afterwards let the caller go on to its
    // other checks.
    ADD_FAILURE() << "no " << label << " line in: " << err;
    return {};
  }
  return {std::stod(match[1]), std::stod(match[2])};
}

TEST(Summary, FiguresMatchOnesComputedHere) {
  ScratchDir dir;
  // The odd 123 frames make the duration need rounding: 96123 / 48000 = 2.00256 s, which the
  // summary must show as 0:02.003.
  const Audio input = makeNoise(48000, 2, 48000 * 2 + 123, 99);
  tooltest::writeWav(dir.file("in.wav"), input);
  const tooltest::RunResult run =
      runTool({"process", dir.file("in.wav"), dir.file("out.wav"), "--set", "cutoff=2k"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<float> output = readFloatWav(dir.file("out.wav")).samples;
  const Figures in = measure(input.samples);
  const Figures out = measure(output);
  // The tolerance of 0.006 dB leaves room for a figure rounded to two decimals, which can be off
  // by 0.005, and little more.
  EXPECT_NEAR(shown(run.err, "input").peak, levelDb(in.peak), 0.006);
  EXPECT_NEAR(shown(run.err, "input").rms, levelDb(in.rms), 0.006);
  EXPECT_NEAR(shown(run.err, "output").peak, levelDb(out.peak), 0.006);
  EXPECT_NEAR(shown(run.err, "output").rms, levelDb(out.rms), 0.006);
  EXPECT_NE(run.err.find("duration 0:02.003 (96123 frames)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("32-bit float (the input's depth)"), std::string::npos) << run.err;
  std::smatch speed;
  ASSERT_TRUE(std::regex_search(run.err, speed, std::regex("([0-9]+) frames/s, ([0-9.]+)x realtime")))
      << run.err;
  // The speed itself varies from run to run, so only the agreement of the two printed numbers is
  // checked: frames per second divided by the rate of 48000 is the multiple of real time.
  EXPECT_NEAR(std::stod(speed[2]), std::stod(speed[1]) / 48000.0, 0.1);
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  // The summary goes to standard error, which leaves standard output empty for use in a pipe.
  EXPECT_EQ(run.out, "");

  const tooltest::RunResult quiet =
      runTool({"process", dir.file("in.wav"), dir.file("out2.wav"), "--quiet"}, dir.path());
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

// Resonance 10 peaks far above the input: fixed-point output clips, with a
// warning naming the first clipped sample; float output only reports it.
TEST(Summary, WarnsOfClippingInFixedPointOnly) {
  ScratchDir dir;
  constexpr int kRate = 48000;
  Audio input;
  input.rate = kRate;
  input.channels = 1;
  // Half a second of silence comes before the tone, so the first clipped sample lies after frame
  // 24000. A warning that always named the start of the file would fail. The tone of 1000 Hz sits
  // right at the cutoff set below, where the resonance lifts it.
  for (int i = 0; i < kRate; ++i) {
    input.samples.push_back(
        i < kRate / 2 ? 0.0f : static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * 1000.0 * i / kRate)));
  }
  tooltest::writeWav(dir.file("in.wav"), input);
  const std::vector<std::string> settings{"--set", "cutoff=1k,resonance=10"};
  std::vector<std::string> args{"process", dir.file("in.wav"), dir.file("out16.wav"), "--bits", "16"};
  args.insert(args.end(), settings.begin(), settings.end());
  const tooltest::RunResult fixed = runTool(args, dir.path());
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  // The first sample beyond full scale, found in the unit's own output.
  const std::vector<float> wet = runUnit(input, 1024, {{0, {{0, 1000.0f}, {1, 10.0f}}}});
  size_t first = 0;
  // The limits differ because 16-bit samples run from -32768 to 32767: -1.0 fits exactly, but the
  // largest positive value is 32767 / 32768, just under 1.0. The input is mono, so the index found
  // is also the frame number in the warning.
  while (first < wet.size() && wet[first] <= 32767.0f / 32768.0f && wet[first] >= -1.0f) {
    ++first;
  }
  ASSERT_LT(first, wet.size()) << "the filter did not clip";
  char at[64];
  // The minutes can be a fixed 0 because the input lasts one second. %06.3f pads the seconds to
  // two digits before the point, so frame 24010, for example, would read 0:00.500.
  std::snprintf(at, sizeof at, "the first at 0:%06.3f (frame %zu, channel 0)",
                static_cast<double>(first) / kRate, first);
  EXPECT_NE(fixed.err.find("warning: " + dir.file("out16.wav") + " clips"), std::string::npos) << fixed.err;
  EXPECT_NE(fixed.err.find(at), std::string::npos) << fixed.err;
  // A 16-bit file cannot hold a peak above 0 dBFS, so a figure over 20 shows that the level is
  // measured before the samples are limited to the file's range.
  EXPECT_GT(shown(fixed.err, "output").peak, 20.0);

  const tooltest::RunResult quiet = runTool(
      [&] {
        // Works on a copy because args is edited by position further down. --force is needed since
        // out16.wav is already there from the first run.
        std::vector<std::string> q = args;
        q.push_back("-q");
        q.push_back("--force");
        return q;
      }(),
      dir.path());
  EXPECT_NE(quiet.err.find("clips"), std::string::npos) << "a warning is not a summary: -q keeps it";

  // Positions 2 and 4 are the output path and the value of --bits. They hold only while the
  // settings are appended after these words, as above.
  args[2] = dir.file("out.wav");
  args[4] = "float";
  const tooltest::RunResult floating = runTool(args, dir.path());
  ASSERT_EQ(floating.status, 0) << floating.err;
  EXPECT_EQ(floating.err.find("warning"), std::string::npos) << floating.err;
  // Float output keeps the values beyond full scale, so the peak shown must agree with that of the
  // unit's own output, with no warning.
  EXPECT_NEAR(shown(floating.err, "output").peak, levelDb(measure(wet).peak), 0.006);
}

// ---- Version and the bare command ----

TEST(Usage, VersionNamesTheToolPluginAndLibsndfile) {
  ScratchDir dir;
  const tooltest::RunResult run = runTool({"--version"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("zolv-host 1.1.0"), std::string::npos) << run.out;
  // No plug-in is named on the command line, so this line also depends on the tool finding it by
  // itself.
  EXPECT_NE(run.out.find("plug-in: ZOLV Lowpass 1.1.0 (0x00010100)"), std::string::npos) << run.out;
  // Only the major version is fixed, so the test passes with whichever libsndfile 1.x is
  // installed.
  EXPECT_NE(run.out.find("libsndfile: libsndfile-1."), std::string::npos) << run.out;
}

TEST(Usage, NoArgumentsPrintsTheUsageAndExitsWithTwo) {
  ScratchDir dir;
  const tooltest::RunResult run = runTool({}, dir.path());
  // Status 2 marks a missing or unknown command, as in the Frictions cases, while 1 marks a run
  // that was understood and refused. The usage text goes to standard error so that a pipe receives
  // nothing.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("Usage: zolv-host"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("process"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(Usage, ProcessWithOneFileAsksForOut) {
  ScratchDir dir;
  tooltest::writeWav(dir.file("in.wav"), makeNoise(8000, 1, 100, 3));
  const tooltest::RunResult run = runTool({"process", dir.file("in.wav")}, dir.path());
  // A missing argument has its own status, apart from the 1 of a refused run and the 109 that the
  // Frictions cases expect for an unknown option.
  EXPECT_EQ(run.status, 106);
  EXPECT_NE(run.err.find("OUT is required"), std::string::npos) << run.err;
}

} // namespace

namespace {

// ---- What a sox or ffmpeg user meets first ----

struct FrictionCase {
  const char* label;
  std::vector<std::string> args; // {in} a 44.1 kHz stereo WAV, {short} a truncated one, {dir} the folder
  int status;
  // Each text must occur somewhere in the output. Their order is not checked.
  std::vector<std::string> said; // in standard error
  std::vector<std::string> notSaid;
};

void PrintTo(const FrictionCase& c, std::ostream* os) {
  *os << c.label;
}

class Frictions : public testing::TestWithParam<FrictionCase> {};

TEST_P(Frictions, AreMetAsSoxAndFfmpegUsersExpect) {
  const FrictionCase& c = GetParam();
  ScratchDir dir;
  tooltest::writeWav(dir.file("in.wav"), makeNoise(44100, 2, 2000, 60));
  tooltest::writeWav(dir.file("whole.wav"), makeNoise(8000, 1, 4000, 61), true);
  // The header declares 4000 frames; the file holds 1000.
  std::string bytes = tooltest::readText(dir.file("whole.wav"));
  // Keeps the 44-byte header and 1000 mono samples of 2 bytes each, 2044 bytes in all, while the
  // header still promises 4000 frames.
  bytes.resize(44 + 2 * 1000);
  tooltest::writeFile(dir.file("short.wav"), bytes);
  std::vector<std::string> args;
  for (std::string word : c.args) {
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"{in}", dir.file("in.wav")}, {"{short}", dir.file("short.wav")}, {"{dir}", dir.path()}}) {
      // Replaces the key inside the word, so {dir}/out.wav works, but only its first occurrence.
      // The word is a copy, since the parameters of the case are const.
      if (const size_t at = word.find(key); at != std::string::npos) {
        word.replace(at, key.size(), value);
      }
    }
    args.push_back(word);
  }
  const tooltest::RunResult run = runTool(args, dir.path());
  // Not fatal, so that with a wrong status the missing and unwanted texts are reported as well.
  EXPECT_EQ(run.status, c.status) << run.err;
  for (const std::string& text : c.said) {
    EXPECT_NE(run.err.find(text), std::string::npos) << "\"" << text << "\" missing in: " << run.err;
  }
  for (const std::string& text : c.notSaid) {
    EXPECT_EQ(run.err.find(text), std::string::npos) << "\"" << text << "\" in: " << run.err;
  }
}

// In the two "blank" cases the unit arrives as a separate word and is taken for a file. The error
// must name that word, not complain of a bad ELF library. 30ms at 44.1 kHz is frame 1323, inside
// the 2000 frames of the input. A mix of 0.5 is accepted as half a percent, with a note for those
// who meant a half. The Opus case fails because {in} has a rate of 44.1 kHz.
INSTANTIATE_TEST_SUITE_P(
    Cases, Frictions,
    testing::Values(
        FrictionCase{"blank_before_a_unit",
                     {"process", "--set", "cutoff=1", "kHz", "{in}", "{dir}/out.wav"},
                     1,
                     {"\"kHz\" is no file", "--set cutoff=1kHz"},
                     {"ELF"}},
        FrictionCase{"blank_before_decibels",
                     {"process", "{in}", "{dir}/out.wav", "--gain", "-6", "dB"},
                     1,
                     {"\"dB\" is no file"},
                     {"ELF"}},
        FrictionCase{"milliseconds", {"process", "{in}", "{dir}/out.wav", "--at", "30ms:cutoff=300", "-q"}, 0, {}, {}},
        FrictionCase{"mix_as_a_fraction",
                     {"process", "{in}", "{dir}/out.wav", "--mix", "0.5"},
                     0,
                     {"--mix 0.5 is 0.5 % of the filtered signal"},
                     {}},
        FrictionCase{"truncated_file",
                     {"process", "{short}", "{dir}/out.wav", "-q", "--set", "cutoff=1k"},
                     0,
                     {"premature end of file", "the 1000 frames there are processed"},
                     {}},
        FrictionCase{"mp3_out", {"process", "{in}", "{dir}/out.mp3"}, 0, {"MP3 (lossy)"}, {}},
        FrictionCase{"opus_at_a_rate_it_lacks",
                     {"process", "{in}", "{dir}/out.opus"},
                     1,
                     {"Opus takes 8, 12, 16, 24 or 48 kHz", "write .ogg"},
                     {}},
        FrictionCase{"plot_and_csv_one_file",
                     {"response", "--plot", "{dir}/r.png", "--csv", "{dir}/r.png"},
                     1,
                     {"--plot and --csv name one file"},
                     {}},
        FrictionCase{"misspelt_command", {"proces"}, 2, {"zolv-host: unknown command \"proces\"; did you mean process?"}, {}},
        FrictionCase{"dash_v", {"-v"}, 2, {"--version prints the versions"}, {"A subcommand is required"}},
        FrictionCase{"usage_error_named", {"process", "--frobnicate"}, 109, {"zolv-host: "}, {}}),
    [](const testing::TestParamInfo<FrictionCase>& info) { return std::string(info.param.label); });

TEST(Frictions, DemoRefusesToReplaceItsFilesWithoutForce) {
  ScratchDir dir;
  const tooltest::RunResult first = runTool({"demo", "--out", dir.file("d")}, dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string before = tooltest::readText(dir.file("d/output.wav"));
  const tooltest::RunResult again = runTool({"demo", "--out", dir.file("d")}, dir.path());
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("give --force (or -y)"), std::string::npos) << again.err;
  // The refused run must leave the earlier result byte for byte as it was, and not merely exit
  // with an error.
  EXPECT_EQ(tooltest::readText(dir.file("d/output.wav")), before);
  const tooltest::RunResult forced = runTool({"demo", "--out", dir.file("d"), "-y"}, dir.path());
  EXPECT_EQ(forced.status, 0) << forced.err;
}

} // namespace

namespace {

// ---- Batches side by side ----

// Eight files and one that is no audio file, in four jobs and in one: the
// same bytes for every file, the bad one reported with the rest written,
// a non-zero exit and the list of failures; --fail-fast starts no file after
// the failure.
TEST(BatchJobs, SameFilesAsOneAtATimeAndFailuresListed) {
  if (zolv::test::targetEmulator() != nullptr) {
    GTEST_SKIP() << "a batch runs each file in a copy of zolv-host started from /proc/self/exe, which under "
                    "qemu-user is the emulator itself";
  }
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("in"));
  std::vector<std::string> inputs;
  for (int i = 0; i < 8; ++i) {
    const std::string name = dir.file("in/take" + std::to_string(i) + ".wav");
    // Each file has its own length, 3000 to 3700 frames, and its own noise seed, so results
    // swapped between parallel jobs would show up as differing bytes.
    tooltest::writeWav(name, makeNoise(44100, 2, 3000 + 100 * static_cast<size_t>(i), 80u + static_cast<uint32_t>(i)),
                       true);
    inputs.push_back(name);
  }
  tooltest::writeFile(dir.file("in/broken.wav"), "not audio");
  // The broken file becomes the fourth input, after take0 to take2 and before take3. The
  // --fail-fast check at the end relies on this position.
  inputs.insert(inputs.begin() + 3, dir.file("in/broken.wav"));
  auto batch = [&](const std::string& out, const std::string& jobs, bool failFast = false) {
    std::vector<std::string> args{"process"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    // 0.03 s at 44.1 kHz is frame 1323, which lies inside even the shortest input, so each file
    // has a parameter change partway through.
    args.insert(args.end(), {"--out-dir", dir.file(out), "--jobs", jobs, "--set", "cutoff=2k,resonance=3", "--at",
                             "0.03:cutoff=500", "-q"});
    if (failFast) {
      args.push_back("--fail-fast");
    }
    return runTool(args, dir.path());
  };
  const tooltest::RunResult one = batch("one", "1");
  const tooltest::RunResult four = batch("four", "4");
  for (const tooltest::RunResult* run : {&one, &four}) {
    EXPECT_EQ(run->status, 1) << run->err;
    EXPECT_NE(run->err.find("8 of 9 files written, 1 failed"), std::string::npos) << run->err;
    EXPECT_NE(run->err.find("  failed: " + dir.file("in/broken.wav") + ": "), std::string::npos) << run->err;
  }
  for (int i = 0; i < 8; ++i) {
    const std::string name = "take" + std::to_string(i) + ".wav";
    const std::string a = tooltest::readText(dir.file("one/" + name));
    // Without this, two empty reads would compare equal and pass.
    ASSERT_FALSE(a.empty()) << name;
    EXPECT_EQ(a, tooltest::readText(dir.file("four/" + name))) << name << " differs between --jobs 1 and 4";
  }
  // One job makes the order certain: take0 to take2 come first, then the broken file fails, and
  // take3 is the first that must not start. With four jobs take3 could already be running by then.
  const tooltest::RunResult fast = batch("fast", "1", true);
  EXPECT_EQ(fast.status, 1);
  EXPECT_NE(fast.err.find("not started (--fail-fast)"), std::string::npos) << fast.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("fast/take3.wav")));
}

} // namespace

namespace {

// ---- Bash completion ----

struct CompletionCase {
  const char* label;
  std::vector<std::string> words; // the command line, the last word being completed
  std::string expected;           // COMPREPLY, space-separated
};

void PrintTo(const CompletionCase& c, std::ostream* os) {
  *os << c.label;
}

class Completion : public testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, OffersWhatFits) {
  const CompletionCase& c = GetParam();
  if (!tooltest::haveProgram("bash")) {
    GTEST_SKIP() << "bash is not installed";
  }
  ScratchDir dir;
  // Found relative to this source file, two folders up and then down into tools, so the source
  // tree must still be where it was when the test was compiled.
  const std::string script = (std::filesystem::path(__FILE__).parent_path().parent_path() / "tools" / "zolv-host" /
                              "zolv-host.bash")
                                 .string();
  std::string words;
  for (const std::string& word : c.words) {
    // Single quotes keep each word whole in the bash array, with blanks and special characters
    // untouched. A case must not contain a single quote itself.
    words += " '" + word + "'";
  }
  // Stands in for an interactive shell: it sets the variables that bash fills in before a
  // completion, calls the function directly and prints the replies, joined by spaces. COMP_CWORD
  // counts from 0, so three words give 2, the last one.
  const tooltest::RunResult run = tooltest::runOnPath(
      {"bash", "-c",
       "source '" + script + "'; COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(c.words.size() - 1) +
           "; _zolv_host; echo \"${COMPREPLY[*]}\""},
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, c.expected + "\n");
}

// A reply replaces the whole word being completed, so it has to repeat what is already typed:
// "cutoff=1k,res" becomes "cutoff=1k,resonance=", not just "resonance=", and the time in "2.5:cu"
// is kept as well.
INSTANTIATE_TEST_SUITE_P(
    Words, Completion,
    testing::Values(CompletionCase{"subcommand", {"zolv-host", "pro"}, "process"},
                    CompletionCase{"option", {"zolv-host", "process", "--at-"}, "--at-jump"},
                    CompletionCase{"parameter_after_set", {"zolv-host", "process", "--set", "res"}, "resonance="},
                    CompletionCase{"second_parameter", {"zolv-host", "response", "--curve", "cutoff=1k,res"},
                                   "cutoff=1k,resonance="},
                    CompletionCase{"parameter_after_a_time", {"zolv-host", "process", "--at", "2.5:cu"}, "2.5:cutoff="},
                    CompletionCase{"file_type", {"zolv-host", "process", "--format", "op"}, "opus"}),
    [](const testing::TestParamInfo<CompletionCase>& info) { return std::string(info.param.label); });

} // namespace
