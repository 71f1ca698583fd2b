// zolv-host process, end to end: the tool's output against the same frames
// run through a unit in this process, its timed changes, its file types and
// its refusals.
#include "tool_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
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

// ---- The output is the unit's, bit for bit ----

struct BlockCase {
  // The label ends the test's name, so it must be unique within its table and hold only letters,
  // digits and underscores, as GoogleTest requires.
  const char* label;
  int channels;
  int rate;
  size_t frames;
  unsigned int block; // 0: the tool's default of 1024
  std::vector<std::string> options;
  // Given to the reference unit alone, so it has to agree with --mask in options: 0xAA goes with
  // "0b10101010", and 0xFFFF with the cases that pass no mask.
  uint16_t mask;
  // Pairs of parameter index and value, the cutoff being 0 and the resonance 1. They repeat by
  // hand what the options spell as text: "Cutoff Freq=1000" and "1=4" become {0, 1000} and {1, 4}.
  std::vector<std::pair<int, float>> settings; // what the options set
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of a dump of
// the struct's bytes.
void PrintTo(const BlockCase& c, std::ostream* os) {
  *os << c.label;
}

class ProcessMatchesUnit : public testing::TestWithParam<BlockCase> {};

TEST_P(ProcessMatchesUnit, BitForBit) {
  const BlockCase& c = GetParam();
  ScratchDir dir;
  const uint32_t seed = 1000u + static_cast<uint32_t>(c.channels);
  SCOPED_TRACE(testing::Message() << "noise seed " << seed);
  const Audio input = makeNoise(c.rate, c.channels, c.frames, seed);
  tooltest::writeWav(dir.file("in.wav"), input);

  std::vector<std::string> args{"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav")};
  // A case with 0 leaves --block off, so the tool falls back on its own size while the reference
  // below is cut into blocks of 1024.
  if (c.block != 0) {
    args.insert(args.end(), {"--block", std::to_string(c.block)});
  }
  args.insert(args.end(), c.options.begin(), c.options.end());
  const tooltest::RunResult run = runTool(args, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;

  const Audio output = readFloatWav(dir.file("out.wav"));
  EXPECT_EQ(output.rate, c.rate);
  // The samples are interleaved, so with another channel count the comparison would pair unrelated
  // samples; the test stops here instead.
  ASSERT_EQ(output.channels, c.channels);
  // All settings form one change at frame 0, so the reference unit has them from its first block
  // on.
  const std::vector<float> expected =
      runUnit(input, c.block != 0 ? c.block : 1024, {{0, c.settings}}, c.mask);
  EXPECT_EQ(firstDifference(output.samples, expected), -1);
  // The filter did run: a plain copy would pass the comparison above only if
  // the unit copied too.
  EXPECT_NE(firstDifference(output.samples, input.samples), -1);
}

// Apart from the one-frame case, the lengths do not divide by the block, so the run ends in a
// short block: 5000 frames are four blocks of 1024 and 904 more, while 3001 by 100 and 1025 by 64
// leave a single frame.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ProcessMatchesUnit,
    testing::Values(
        BlockCase{"stereo_defaults", 2, 48000, 5000, 0, {}, 0xFFFF, {}},
        BlockCase{"mono_full_name_and_index",
                  1,
                  44100,
                  3001,
                  100,
                  {"--set", "Cutoff Freq=1000", "--set", "1=4"},
                  0xFFFF,
                  {{0, 1000.0f}, {1, 4.0f}}},
        BlockCase{"three_channels_masked",
                  3,
                  48000,
                  2000,
                  333,
                  {"--mask", "0x5", "--set", "cutoff=300,RESONANCE=2.5"},
                  0x5,
                  {{0, 300.0f}, {1, 2.5f}}},
        BlockCase{"six_channels", 6, 48000, 1500, 512, {"--set", "resonance=10"}, 0xFFFF, {{1, 10.0f}}},
        BlockCase{"eight_channels_binary_mask", 8, 96000, 1025, 64, {"--mask", "0b10101010"}, 0xAA, {}},
        BlockCase{"one_frame_blocks", 2, 8000, 300, 1, {"--set", "cutoff=1000"}, 0xFFFF, {{0, 1000.0f}}}),
    [](const testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.label); });

// ---- Channels past those the unit filters ----

TEST(ProcessManyChannels, ChannelsFromSixteenOnPassThroughWithAWarning) {
  for (int channels : {18, 33}) {
    SCOPED_TRACE(testing::Message() << channels << " channels");
    ScratchDir dir;
    const Audio input = makeNoise(48000, channels, 700, 77);
    tooltest::writeWav(dir.file("in.wav"), input);
    const tooltest::RunResult run = runTool(
        {"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav"), "--block", "256"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(std::to_string(channels) + " channels"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("pass through"), std::string::npos) << run.err;

    const Audio output = readFloatWav(dir.file("out.wav"));
    ASSERT_EQ(output.channels, channels);
    ASSERT_EQ(output.samples.size(), input.samples.size());
    // The first 16 channels as a 16-channel unit filters them.
    Audio first = input;
    // The copy keeps the input's rate; its channel count and samples are then replaced. The loops
    // take their frame count from input, because first has no samples at that point.
    first.channels = 16;
    first.samples.clear();
    for (size_t f = 0; f < input.frames(); ++f) {
      for (int ch = 0; ch < 16; ++ch) {
        // Interleaved order: with 18 channels, channel 3 of frame 2 is sample 2 * 18 + 3 = 39.
        // Channels 16 and up are left out.
        first.samples.push_back(input.samples[f * channels + ch]);
      }
    }
    const std::vector<float> expected = runUnit(first, 256, {});
    for (size_t f = 0; f < input.frames(); ++f) {
      for (int ch = 0; ch < channels; ++ch) {
        const size_t i = f * channels + ch;
        const float want = ch < 16 ? expected[f * 16 + ch] : input.samples[i];
        // Comparing bits is stricter than == on floats, which would accept -0.0 for 0.0. ASSERT
        // stops at the first mismatch, so one fault does not print thousands of lines.
        ASSERT_EQ(tooltest::floatBits(output.samples[i]), tooltest::floatBits(want))
            << "frame " << f << " channel " << ch;
      }
    }
  }
}

// ---- Timed changes ----

struct TimedCase {
  const char* label;
  std::vector<std::string> options;
  std::vector<Change> expected; // block starts where the unit must see the changes
};

void PrintTo(const TimedCase& c, std::ostream* os) {
  *os << c.label;
}

class ProcessTimedChanges : public testing::TestWithParam<TimedCase> {};

// 8000 Hz and blocks of 256 frames: 0.032 s per block, every time below exact
// in frames.
TEST_P(ProcessTimedChanges, TakeEffectAtTheNextBlock) {
  const TimedCase& c = GetParam();
  ScratchDir dir;
  // 4096 frames are 16 blocks of 256. The latest expected change, at 2560, still falls inside the
  // input when it is moved a block later, so its shift can be heard in the output.
  const Audio input = makeNoise(8000, 2, 4096, 5);
  tooltest::writeWav(dir.file("in.wav"), input);
  // The unit's plain step, as a bare engine makes it; the glide of the
  // plug-ins is the default and is tested apart.
  std::vector<std::string> args{"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav"),
                                "--block", "256",          "--at-jump"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const tooltest::RunResult run = runTool(args, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const Audio output = readFloatWav(dir.file("out.wav"));

  EXPECT_EQ(firstDifference(output.samples, runUnit(input, 256, c.expected)), -1);
  // One block early or late is a different output, so the check above pins
  // the block.
  for (int shift : {-256, 256}) {
    std::vector<Change> moved = c.expected;
    for (Change& change : moved) {
      // A change at 1024 is tried at 768 and at 1280. One at 0 has no earlier block and stays
      // where it is.
      change.at = change.at == 0 && shift < 0 ? 0 : change.at + shift;
    }
    // When the first change could not move, the shifted run would equal the expected one and the
    // check for a difference would fail, so that shift is left out. This happens for
    // at_zero_after_set with -256.
    if (moved[0].at != c.expected[0].at) {
      EXPECT_NE(firstDifference(output.samples, runUnit(input, 256, moved)), -1) << "shifted by " << shift;
    }
  }
}

// At 8000 Hz, 0.125 s is frame 1000, inside the block from 768 to 1023, so the change waits for
// 1024; 0.128 s is frame 1024 itself and takes effect there. Frame 1 waits for 256. Out of order,
// 0.3 s is frame 2400 and goes to 2560, 0.1 s is frame 800 and goes to 1024. At zero, the --set
// value comes first and the timed one replaces it, so the order within the list matters.
INSTANTIATE_TEST_SUITE_P(
    Times, ProcessTimedChanges,
    testing::Values(TimedCase{"inside_a_block", {"--at", "0.125:cutoff=200"}, {{1024, {{0, 200.0f}}}}},
                    TimedCase{"on_a_block_start", {"--at", "0.128:cutoff=200"}, {{1024, {{0, 200.0f}}}}},
                    TimedCase{"first_frame", {"--at", "0.000125:resonance=6"}, {{256, {{1, 6.0f}}}}},
                    TimedCase{"at_zero_after_set",
                              {"--set", "cutoff=900", "--at", "0:cutoff=300"},
                              {{0, {{0, 900.0f}, {0, 300.0f}}}}},
                    TimedCase{"given_out_of_order",
                              {"--at", "0.3:cutoff=500,resonance=3", "--at", "0.1:cutoff=2000"},
                              {{1024, {{0, 2000.0f}}}, {2560, {{0, 500.0f}, {1, 3.0f}}}}}),
    [](const testing::TestParamInfo<TimedCase>& info) { return std::string(info.param.label); });

TEST(ProcessTimedChangesPastTheEnd, AreReportedAndNotApplied) {
  ScratchDir dir;
  // 1000 frames at 8000 Hz last 0.125 s, so a change at 5 s, frame 40000, has no block to land in.
  // The tool must still succeed, name the change, and give the output of an unchanged unit.
  const Audio input = makeNoise(8000, 1, 1000, 9);
  tooltest::writeWav(dir.file("in.wav"), input);
  const tooltest::RunResult run =
      runTool({"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav"), "--at", "5:cutoff=100"},
              dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("not applied"), std::string::npos) << run.err;
  EXPECT_EQ(firstDifference(readFloatWav(dir.file("out.wav")).samples, runUnit(input, 1024, {})), -1);
}

// ---- File types ----

TEST(ProcessFileTypes, AuStaysAuWithFloatSamples) {
  ScratchDir dir;
  const Audio input = makeNoise(22050, 2, 2500, 31);
  tooltest::writeFloatAu(dir.file("in.au"), input);
  const tooltest::RunResult run =
      runTool({"process", ZOLV_PLUGIN_PATH, dir.file("in.au"), dir.file("out.au"), "--set", "cutoff=3000"},
              dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const Audio output = tooltest::readFloatAu(dir.file("out.au"));
  EXPECT_EQ(output.rate, 22050);
  EXPECT_EQ(output.channels, 2);
  // The .au path differs from the WAV tests only in its reader and writer, so the same reference
  // unit applies, with --set cutoff=3000 as a change at frame 0.
  EXPECT_EQ(firstDifference(output.samples, runUnit(input, 1024, {{0, {{0, 3000.0f}}}})), -1);
}

TEST(ProcessFileTypes, SixteenBitWavBecomesFloatWavWithBitsFloat) {
  ScratchDir dir;
  Audio input = makeNoise(16000, 1, 1800, 12);
  tooltest::writeWav(dir.file("in.wav"), input, true);
  // The unit sees the 16-bit samples scaled to the float range.
  for (float& sample : input.samples) {
    // The file was written from the unrounded noise, so the expectation must be rounded the same
    // way: 0.1 * 32768 is 3276.8, stored as 3277 and read back as 0.100006. Without this step the
    // reference would differ from the first samples on.
    sample = static_cast<float>(std::lround(sample * 32768.0f)) / 32768.0f;
  }
  const tooltest::RunResult run = runTool(
      {"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav"), "--bits", "float"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const Audio output = readFloatWav(dir.file("out.wav"));
  EXPECT_EQ(output.rate, 16000);
  EXPECT_EQ(firstDifference(output.samples, runUnit(input, 1024, {})), -1);
}

// ---- Refusals ----

// Numbers, masks and rates have tables of their own, in test_tool_options.cpp.
struct RefusalCase {
  const char* label;
  std::vector<std::string> args; // after "process"; {dir} stands for the scratch folder
  const char* message;           // a part of the error text
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.label;
}

class ProcessRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(ProcessRefuses, WithAMessageAndNoOutput) {
  const RefusalCase& c = GetParam();
  ScratchDir dir;
  // One folder serves the whole table: a real input, a text file, a subfolder, and a symbolic and
  // a hard link to the input. A case picks what it needs by name.
  tooltest::writeWav(dir.file("in.wav"), makeNoise(8000, 2, 500, 3));
  tooltest::writeFile(dir.file("notes.txt"), "these are not samples\n");
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_symlink(dir.file("in.wav"), dir.file("link.wav"));
  std::filesystem::create_hard_link(dir.file("in.wav"), dir.file("hard.wav"));
  // Both snapshots are taken after the setup and before the run, so a difference later can come
  // only from the tool.
  const std::string inputBefore = tooltest::readText(dir.file("in.wav"));
  const std::vector<std::string> namesBefore = dir.names();

  std::vector<std::string> args{"process"};
  for (std::string arg : c.args) {
    // The search starts again from the front after each replacement, so several {dir} in one
    // argument are all filled in; 5 is the length of "{dir}". It ends because the scratch path
    // does not contain that text itself.
    for (size_t at; (at = arg.find("{dir}")) != std::string::npos;) {
      arg.replace(at, 5, dir.path());
    }
    // {plugin} is compared with the whole argument, not searched for, so it cannot be part of a
    // longer path.
    args.push_back(arg == "{plugin}" ? ZOLV_PLUGIN_PATH : arg);
  }
  const tooltest::RunResult run = runTool(args, dir.path());
  EXPECT_EQ(run.status, 1);
  // rfind with position 0 can match only at the very start, so this demands that the error text
  // begins with the program's name.
  EXPECT_EQ(run.err.rfind("zolv-host: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  // Neither an output nor a temporary file is left, and the input is whole.
  EXPECT_EQ(dir.names(), namesBefore);
  // In the cases where the output is a link to the input, writing through it would change these
  // bytes while the list of names stayed the same.
  EXPECT_EQ(tooltest::readText(dir.file("in.wav")), inputBefore);
}

// The input can be reached under several names, and each needs more than a comparison of the two
// strings: "sub/.." has to be resolved, the symbolic link followed, and the hard link recognised
// by file identity, as its path stays different even when resolved. The index 2 is one past the
// two parameters, and freq is only the second word of "Cutoff Freq", which is not accepted alone.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ProcessRefuses,
    testing::Values(
        RefusalCase{"missing_input", {"{plugin}", "{dir}/missing.wav", "{dir}/out.wav"}, "No such file"},
        RefusalCase{"text_input", {"{plugin}", "{dir}/notes.txt", "{dir}/out.wav"}, "not an audio file"},
        RefusalCase{"folder_input", {"{plugin}", "{dir}/sub", "{dir}/out.wav"}, "folder"},
        RefusalCase{"out_is_in", {"{plugin}", "{dir}/in.wav", "{dir}/in.wav"}, "is the input file"},
        RefusalCase{"out_is_in_spelled_otherwise",
                    {"{plugin}", "{dir}/in.wav", "{dir}/sub/../in.wav"},
                    "is the input file"},
        RefusalCase{
            "out_is_a_link_to_in", {"{plugin}", "{dir}/in.wav", "{dir}/link.wav"}, "is the input file"},
        RefusalCase{
            "out_is_a_hard_link_to_in", {"{plugin}", "{dir}/hard.wav", "{dir}/in.wav"}, "is the input file"},
        RefusalCase{"unknown_parameter",
                    {"{plugin}", "{dir}/in.wav", "{dir}/out.wav", "--set", "gain=2"},
                    "unknown parameter \"gain\""},
        RefusalCase{
            "unknown_index", {"{plugin}", "{dir}/in.wav", "{dir}/out.wav", "--set", "2=1"}, "no parameter 2"},
        RefusalCase{"second_word_alone",
                    {"{plugin}", "{dir}/in.wav", "{dir}/out.wav", "--set", "freq=100"},
                    "unknown parameter"},
        RefusalCase{"setting_without_value",
                    {"{plugin}", "{dir}/in.wav", "{dir}/out.wav", "--set", "cutoff"},
                    "NAME=VALUE"},
        RefusalCase{"timed_change_without_time",
                    {"{plugin}", "{dir}/in.wav", "{dir}/out.wav", "--at", "cutoff=200"},
                    "TIME:NAME=VALUE"},
        RefusalCase{"out_is_a_folder", {"{plugin}", "{dir}/in.wav", "{dir}/sub"}, "is a folder"},
        RefusalCase{
            "output_folder_missing", {"{plugin}", "{dir}/in.wav", "{dir}/none/out.wav"}, "cannot write"},
        RefusalCase{"plugin_missing", {"{dir}/libnone.so", "{dir}/in.wav", "{dir}/out.wav"}, "cannot load"},
        RefusalCase{
            "plugin_not_an_effect", {"{dir}/notes.txt", "{dir}/in.wav", "{dir}/out.wav"}, "cannot load"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

// A plain TEST can share this suite name because the parameterised tests are registered with a
// prefix, as Inputs/ProcessRefuses.
TEST(ProcessRefuses, LeavesAnExistingOutputAsItWas) {
  ScratchDir dir;
  const Audio input = makeNoise(8000, 2, 500, 4);
  tooltest::writeWav(dir.file("in.wav"), input);
  tooltest::writeFile(dir.file("out.wav"), "an older result");
  const tooltest::RunResult refused = runTool(
      {"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav"), "--set", "width=3"}, dir.path());
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(tooltest::readText(dir.file("out.wav")), "an older result");

  // With -y the same output path may be replaced. The result must be complete audio with no trace
  // of the older text, and no helper file may stay beside it.
  const tooltest::RunResult run =
      runTool({"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav"), "-y"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(firstDifference(readFloatWav(dir.file("out.wav")).samples, runUnit(input, 1024, {})), -1);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.wav", "out.wav"}));
}

TEST(ProcessInterrupted, LeavesNoPartialOutput) {
  ScratchDir dir;
  // 30 s are 1440000 frames, and with --block 1 as many blocks, which keeps the tool busy long
  // enough to be stopped halfway.
  tooltest::writeWav(dir.file("in.wav"), makeNoise(48000, 2, 48000 * 30, 8));
  zolv::test::RunOptions quiet;
  quiet.stdoutPath = quiet.stderrPath = "/dev/null";
  zolv::test::RunningProgram tool(tooltest::toolWords({"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"),
                                                       dir.file("out.wav"), "--block", "1"}),
                                  dir.path(), quiet);
  ASSERT_TRUE(tool.started());
  // Wait until the temporary file is there, then stop the tool as a user's
  // Ctrl-C or a job control would.
  bool writing = false;
  // The folder starts with in.wav alone, so a second name means the tool has begun to write. The
  // wait is bounded: 1000 rounds of 5 ms, about 5 s.
  for (int i = 0; i < 1000 && !writing; ++i) {
    writing = dir.names().size() > 1;
    if (!writing) {
      usleep(5000);
    }
  }
  // The signal is sent even if no output appeared, and the assertion on writing comes after
  // finish, so the tool is stopped and collected before the test can return.
  kill(tool.pid(), SIGTERM);
  tooltest::RunResult run;
  tool.finish(&run);
  ASSERT_TRUE(writing) << "the tool never started its output";
  // The tool has to end by the signal itself; removing its file and then exiting with a status of
  // its own is not enough.
  EXPECT_EQ(run.signal, SIGTERM) << "the tool finished before it was stopped";
  EXPECT_EQ(dir.names(), std::vector<std::string>{"in.wav"});
}

// ---- Progress ----

// Runs the tool with standard error on a new pseudo-terminal and returns what
// the terminal showed; standard output goes to stdoutPath.
std::string runOnTerminal(const std::vector<std::string>& args, int* status,
                          const std::string& stdoutPath = "/dev/null") {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The other side of the terminal can be opened only after grantpt and unlockpt. On this early
  // return *status is left as the caller set it.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return "";
  }
  zolv::test::RunOptions options;
  options.stdoutPath = stdoutPath;
  // What the tool writes to the device named by ptsname comes out of master.
  options.stderrPath = ptsname(master);
  zolv::test::RunningProgram tool(tooltest::toolWords(args), "", options);
  std::string shown;
  if (!tool.started()) {
    ADD_FAILURE() << "cannot start the tool";
    close(master);
    return shown;
  }
  // Read while the tool runs, so that a full terminal buffer never stalls it.
  for (tooltest::RunResult run;;) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) {
        shown.append(buffer, static_cast<size_t>(got));
        // As long as bytes arrive, reading goes on without asking whether the tool has ended. A
        // silent 100 ms, or the read error that follows once the tool has closed its side, leads
        // to the check below.
        continue;
      }
    }
    // With false, finish does not wait: it returns false while the tool still runs, and the loop
    // reads on.
    if (tool.finish(&run, false)) {
      *status = run.status;
      break;
    }
  }
  close(master);
  return shown;
}

TEST(ProcessProgress, BarOnATerminalForLongFilesOnly) {
  ScratchDir dir;
  tooltest::writeWav(dir.file("long.wav"), makeNoise(8000, 1, 8000 * 6, 21));
  tooltest::writeWav(dir.file("short.wav"), makeNoise(8000, 1, 8000 * 2, 22));

  // runOnTerminal leaves status alone when it gives up early, so -1 makes the first check fail in
  // that case.
  int status = -1;
  const std::string longShown = runOnTerminal(
      {"process", ZOLV_PLUGIN_PATH, dir.file("long.wav"), dir.file("out1.wav"), "--block", "64"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(longShown.find("100%"), std::string::npos) << longShown;
  EXPECT_NE(longShown.find("[####"), std::string::npos) << longShown;

  // Half of 8000 Hz is 4000 Hz, below the default cutoff of 5000 Hz. With 1k there is no message
  // about clamping, which would reach the terminal too and break the comparison with an empty
  // string.
  const std::string shortShown = runOnTerminal(
      {"process", ZOLV_PLUGIN_PATH, dir.file("short.wav"), dir.file("out2.wav"), "-q", "--set", "cutoff=1k"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shortShown, "");

  const std::string quietShown = runOnTerminal(
      {"process", ZOLV_PLUGIN_PATH, dir.file("long.wav"), dir.file("out3.wav"), "--no-progress", "--quiet",
       "--set", "cutoff=1k"},
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(quietShown, "");

  // Not a terminal: no bar; quiet: no summary either. (A cutoff the rate
  // holds, since the default one would be named as clamped.)
  const tooltest::RunResult run = runTool(
      {"process", ZOLV_PLUGIN_PATH, dir.file("long.wav"), dir.file("out4.wav"), "--quiet", "--set", "cutoff=1k"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
}

// Progress goes to standard error alone: with OUT "-", standard output holds
// the audio file and nothing else, while the terminal shows the bar.
TEST(ProcessProgress, NeverEntersTheOutputOnStandardOutput) {
  ScratchDir dir;
  tooltest::writeWav(dir.file("long.wav"), makeNoise(8000, 1, 8000 * 6, 23));
  // The reference is written to a named file with the default block size, the other run to
  // standard output in blocks of 64. The two must agree all the same, since no timed change
  // depends on where a block starts.
  const tooltest::RunResult reference =
      runTool({"process", ZOLV_PLUGIN_PATH, dir.file("long.wav"), dir.file("ref.wav")}, dir.path());
  ASSERT_EQ(reference.status, 0) << reference.err;

  int status = -1;
  const std::string shown = runOnTerminal(
      {"process", ZOLV_PLUGIN_PATH, dir.file("long.wav"), "-", "--block", "64"}, &status, dir.file("stdout"));
  EXPECT_EQ(status, 0);
  EXPECT_NE(shown.find("100%"), std::string::npos) << shown;
  // A float WAV can carry a PEAK chunk with the time of writing, which may differ between the two
  // runs, so both texts pass through withoutPeakTime before they are compared.
  EXPECT_EQ(tooltest::withoutPeakTime(tooltest::readText(dir.file("stdout"))),
            tooltest::withoutPeakTime(tooltest::readText(dir.file("ref.wav"))));
}

} // namespace
