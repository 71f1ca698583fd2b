// zolv-host's numeric options, masks and sample rates: every bad value is
// refused with a message naming the option and what it takes, the documented
// exit code and no output; the values at the edges of each range work.
#include "tool_util.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

using tooltest::Audio;
using tooltest::firstDifference;
using tooltest::makeNoise;
using tooltest::readFloatWav;
using tooltest::runTool;
using tooltest::runUnit;
using tooltest::ScratchDir;

// The exit codes README documents: 1 for a refusal, CLI11's own for a command
// line it cannot parse.
constexpr int kRefused = 1;
// These are plain numbers, not taken from CLI11's headers, so a CLI11 whose codes moved would fail
// the tests here and show that the documented codes no longer hold.
constexpr int kMissingArgument = 106;    // CLI11's RequiredError
constexpr int kUnexpectedArgument = 109; // CLI11's ExtrasError
constexpr int kMissingValue = 114;       // CLI11's ArgumentMismatch

// ---- Refusals of process ----

struct BadValue {
  // Becomes the test's name through labelOf, so it may hold letters, digits and underscores, and
  // must be unique within one instantiation; "negative" can recur because the prefix (Block, Masks
  // and so on) differs.
  const char* label;
  std::vector<std::string> options; // after PLUGIN IN OUT
  // Each word is searched for on its own, so neither their order nor the text between them is
  // fixed.
  std::vector<std::string> words;   // each a part of the error text
  int status = kRefused;
  // The upper bound of --at depends on this rate, so the Times cases, which quote "at 8000 Hz",
  // rely on the default. The initialisers are positional: a case that sets the rate has to spell
  // out the status too.
  int rate = 8000; // of the input file
};

// GoogleTest finds this by argument-dependent lookup and prints the label where it would otherwise
// dump the bytes of the struct.
void PrintTo(const BadValue& c, std::ostream* os) {
  *os << c.label;
}

class ProcessRefusesValue : public testing::TestWithParam<BadValue> {};

TEST_P(ProcessRefusesValue, NamingTheOptionAndItsRange) {
  const BadValue& c = GetParam();
  ScratchDir dir;
  tooltest::writeWav(dir.file("in.wav"), makeNoise(c.rate, 2, 500, 3));
  // Taken after in.wav is written and before the tool runs, so the comparison at the end catches a
  // file left behind under whatever name.
  const std::vector<std::string> before = dir.names();
  std::vector<std::string> args{"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav")};
  // The options go last: a bare --block then has nothing after it that it could take as its value,
  // and more.wav arrives as a fourth positional once PLUGIN, IN and OUT are filled.
  args.insert(args.end(), c.options.begin(), c.options.end());
  const tooltest::RunResult run = runTool(args, dir.path());
  // EXPECT rather than ASSERT, so a wrong exit code still lets the message and the folder be
  // checked in the same run.
  EXPECT_EQ(run.status, c.status) << run.err;
  for (const std::string& word : c.words) {
    EXPECT_NE(run.err.find(word), std::string::npos) << "\"" << word << "\" missing in: " << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
  EXPECT_EQ(dir.names(), before) << "a temporary file was left behind";
}

std::string labelOf(const testing::TestParamInfo<BadValue>& info) {
  return info.param.label;
}

// 65536 is the last size taken, so 65537 is the nearest refusal. The twenty nines are about 1e20,
// beyond the 1.8e19 of an unsigned 64-bit integer: they must be reported as out of range and not
// wrap into a size that passes. The bare option fails in CLI11's parsing, hence its different
// status.
INSTANTIATE_TEST_SUITE_P(
    Block, ProcessRefusesValue,
    testing::Values(
        BadValue{"zero", {"--block", "0"}, {"--block: 0 is out of range (1 to 65536 frames)"}},
        BadValue{"negative", {"--block", "-1"}, {"--block: -1 is out of range"}},
        BadValue{"above", {"--block", "65537"}, {"--block: 65537 is out of range"}},
        BadValue{"past_64_bits", {"--block", "99999999999999999999"}, {"out of range (1 to 65536"}},
        BadValue{"trailing_text", {"--block", "512x"}, {"--block: \"512x\" is not a whole number"}},
        BadValue{"fraction", {"--block", "1.5"}, {"not a whole number"}},
        BadValue{"hexadecimal", {"--block", "0x100"}, {"not a whole number"}},
        BadValue{"nan", {"--block", "nan"}, {"not a whole number"}},
        BadValue{"empty", {"--block", ""}, {"--block: no number given"}},
        BadValue{"no_value", {"--block"}, {"--block"}, kMissingValue}),
    labelOf);

// The upper limit is 2^31 - 1, so 2147483648 is the first value that a 32-bit int cannot hold.
// Unlike the parameters, this option takes no k suffix.
INSTANTIATE_TEST_SUITE_P(
    PoolRegion, ProcessRefusesValue,
    testing::Values(
        BadValue{
            "zero", {"--pool-region", "0"}, {"--pool-region: 0 is out of range (1 to 2147483647 bytes)"}},
        BadValue{"negative", {"--pool-region", "-4096"}, {"--pool-region: -4096 is out of range"}},
        BadValue{"beyond_an_int", {"--pool-region", "2147483648"}, {"out of range (1 to 2147483647"}},
        BadValue{"with_a_unit", {"--pool-region", "64k"}, {"\"64k\" is not a whole number"}},
        BadValue{"infinite", {"--pool-region", "inf"}, {"not a whole number"}}),
    labelOf);

// The message repeats the value and the parameter as typed: 22.5kHz is compared as 22500 against
// 22000 but printed as 22.5kHz, and parameter 1 stays "1" though its range is the resonance's. The
// range is the parameter's own and not the file's: 22000 Hz passes even at a rate of 8000 Hz.
INSTANTIATE_TEST_SUITE_P(
    ParameterValues, ProcessRefusesValue,
    testing::Values(
        BadValue{"cutoff_above",
                 {"--set", "cutoff=22001"},
                 {"--set cutoff: 22001 is out of range (10 to 22000 hz)"}},
        BadValue{"cutoff_below", {"--set", "cutoff=9.99"}, {"--set cutoff: 9.99 is out of range"}},
        BadValue{"resonance_below",
                 {"--set", "resonance=0.5"},
                 {"--set resonance: 0.5 is out of range (1 to 10)"}},
        BadValue{"by_index", {"--set", "1=11"}, {"--set 1: 11 is out of range (1 to 10)"}},
        BadValue{"overflowing", {"--set", "cutoff=1e999"}, {"1e999 is out of range"}},
        BadValue{"nan", {"--set", "cutoff=nan"}, {"--set cutoff: \"nan\" is not a number"}},
        BadValue{"infinite", {"--set", "cutoff=inf"}, {"\"inf\" is not a finite number"}},
        BadValue{"minus_infinity", {"--set", "resonance=-Infinity"}, {"is not a finite number"}},
        BadValue{"with_another_unit", {"--set", "cutoff=1000dB"}, {"\"1000dB\" is not a number", "1.5kHz"}},
        BadValue{"kilo_twice", {"--set", "cutoff=1kk"}, {"\"1kk\" is not a number"}},
        BadValue{"kilohertz_above",
                 {"--set", "cutoff=22.5kHz"},
                 {"--set cutoff: 22.5kHz is out of range (10 to 22000 hz)"}},
        BadValue{"resonance_with_hz", {"--set", "resonance=2Hz"}, {"\"2Hz\" is not a number"}},
        BadValue{"hexadecimal", {"--set", "cutoff=0x100"}, {"\"0x100\" is not a number"}},
        BadValue{"empty", {"--set", "cutoff="}, {"--set cutoff: no number given"}},
        BadValue{"word", {"--set", "cutoff=loud"}, {"\"loud\" is not a number"}},
        BadValue{"at_a_time", {"--at", "0.01:cutoff=5"}, {"--at 0.01:cutoff=5 cutoff: 5 is out of range"}}),
    labelOf);

// At 8000 Hz a frame count holds 9e18 / 8000 = 1.125e15 seconds.
INSTANTIATE_TEST_SUITE_P(
    Times, ProcessRefusesValue,
    testing::Values(
        BadValue{"negative", {"--at", "-1:cutoff=200"}, {"--at -1:cutoff=200: -1 is out of range (0 to"}},
        BadValue{"huge",
                 {"--at", "1e300:cutoff=200"},
                 {"1e300 is out of range (0 to 1.125e+15 seconds at 8000 Hz)"}},
        BadValue{"past_a_frame_count", {"--at", "2e15:cutoff=200"}, {"2e15 is out of range"}},
        BadValue{"nan", {"--at", "nan:cutoff=200"}, {"\"nan\" is not a number"}},
        BadValue{"infinite", {"--at", "inf:cutoff=200"}, {"\"inf\" is not a finite number"}},
        BadValue{"ambiguous_s", {"--at", "2.5s:cutoff=200"}, {"\"2.5s\" is ambiguous", "2.5smp"}},
        BadValue{"fractional_samples", {"--at", "10.5smp:cutoff=200"}, {"\"10.5\" is not a whole number"}},
        BadValue{"sixty_seconds", {"--at", "1:60:cutoff=200"}, {"60 seconds or more after a colon"}},
        BadValue{"sixty_minutes", {"--at", "1:60:00:cutoff=200"}, {"has 60 minutes"}},
        BadValue{"minutes_fraction", {"--at", "1.5:00:cutoff=200"}, {"not a whole number"}},
        BadValue{"empty", {"--at", ":cutoff=200"}, {"no number given"}}),
    labelOf);

// 0x10000, 65536 and the long binary number are one value, 2^16, the first that needs a
// seventeenth bit. Well-formed text that is too large is "out of range"; text that does not parse,
// a minus sign included, is "not a mask".
INSTANTIATE_TEST_SUITE_P(
    Masks, ProcessRefusesValue,
    testing::Values(BadValue{"seventeen_bits_hex",
                             {"--mask", "0x10000"},
                             {"--mask: 0x10000 is out of range (0 to 0xffff)", "16-bit"}},
                    BadValue{
                        "seventeen_bits_decimal", {"--mask", "65536"}, {"--mask: 65536 is out of range"}},
                    BadValue{"seventeen_bits_binary", {"--mask", "0b10000000000000000"}, {"out of range"}},
                    BadValue{"binary_digit_2", {"--mask", "0b102"}, {"--mask: \"0b102\" is not a mask"}},
                    BadValue{"hex_without_digits", {"--mask", "0x"}, {"\"0x\" is not a mask"}},
                    BadValue{"negative", {"--mask", "-1"}, {"\"-1\" is not a mask"}},
                    BadValue{"fraction", {"--mask", "1.5"}, {"is not a mask"}},
                    BadValue{"word", {"--mask", "left"}, {"\"left\" is not a mask", "all, none"}},
                    BadValue{"empty", {"--mask", ""}, {"\"\" is not a mask"}}),
    labelOf);

// The unit's top cutoff is half the rate less 10 Hz. At 39 Hz that is 9.5 Hz, below the lowest
// cutoff of 10 Hz, and at 20 Hz it is 0. No option is given: the input file alone causes the
// refusal.
INSTANTIATE_TEST_SUITE_P(
    FileRates, ProcessRefusesValue,
    testing::Values(
        BadValue{"twenty_hz",
                 {},
                 {"a sample rate of 20 Hz is out of range (40 to 768000 Hz)", "silence"},
                 kRefused,
                 20},
        BadValue{
            "thirty_nine_hz", {}, {"in.wav: a sample rate of 39 Hz is out of range", "10 Hz"}, kRefused, 39},
        BadValue{"above_768_khz", {}, {"a sample rate of 768001 Hz is out of range"}, kRefused, 768001}),
    labelOf);

INSTANTIATE_TEST_SUITE_P(
    Usage, ProcessRefusesValue,
    testing::Values(BadValue{"unknown_option", {"--frobnicate"}, {"--frobnicate"}, kUnexpectedArgument},
                    BadValue{"extra_argument", {"more.wav"}, {"more.wav"}, kUnexpectedArgument}),
    labelOf);

// A plain TEST can share the name of the parameterised fixture, since the instantiated suites
// carry a prefix, as in Block/ProcessRefusesValue.
TEST(ProcessRefusesValue, MissingOutIsAUsageError) {
  ScratchDir dir;
  tooltest::writeWav(dir.file("in.wav"), makeNoise(8000, 1, 100, 3));
  // Two positionals are also the valid short form IN OUT with the plug-in left out. The tool has
  // to see that the first one is a plug-in; otherwise it would take in.wav as the file to write.
  const tooltest::RunResult run = runTool({"process", ZOLV_PLUGIN_PATH, dir.file("in.wav")}, dir.path());
  EXPECT_EQ(run.status, kMissingArgument);
  EXPECT_NE(run.err.find("OUT is required"), std::string::npos) << run.err;
}

// ---- Values at the edges are taken ----

TEST(ProcessTakesValue, AtTheEdgesOfEachRange) {
  ScratchDir dir;
  const Audio input = makeNoise(8000, 2, 700, 6);
  tooltest::writeWav(dir.file("in.wav"), input);
  // The block is longer than the 700 frames, so the file passes in a single short block. Cutoff
  // 22000 lies above half the rate, which the unit lowers and the tool may mention, so only the
  // status is checked and not an empty error output.
  const tooltest::RunResult run = runTool(
      {"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav"), "--block", "65536", "--set",
       "cutoff=22000,resonance=1", "--at", "0:cutoff=10,resonance=10", "--pool-region", "1048576"},
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Index 0 is the cutoff and 1 the resonance. All four changes fall on frame 0, the --set pair
  // first and the --at pair after it, so 10 and 10 are the values in force when filtering starts.
  const std::vector<float> expected =
      runUnit(input, 65536, {{0, {{0, 22000.0f}, {1, 1.0f}, {0, 10.0f}, {1, 10.0f}}}});
  EXPECT_EQ(firstDifference(readFloatWav(dir.file("out.wav")).samples, expected), -1);
}

// The lowest rate the tool takes: half of it less 10 Hz is the lowest cutoff.
TEST(ProcessTakesValue, FortyHertzFile) {
  ScratchDir dir;
  const Audio input = makeNoise(40, 1, 400, 7);
  tooltest::writeWav(dir.file("in.wav"), input);
  const tooltest::RunResult run =
      runTool({"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav")}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const Audio output = readFloatWav(dir.file("out.wav"));
  EXPECT_EQ(output.rate, 40);
  // The default cutoff of 5000 Hz cannot hold at this rate; the unit falls back to 40 / 2 - 10 =
  // 10 Hz, in the tool and in runUnit alike.
  EXPECT_EQ(firstDifference(output.samples, runUnit(input, 1024, {})), -1);
  // Without this, a unit that passed the samples through untouched on both sides would satisfy the
  // comparison above.
  EXPECT_NE(firstDifference(output.samples, input.samples), -1);
}

// ---- Masks ----

struct MaskCase {
  const char* label;
  std::string text;
  int channels;
  // Bit n enables channel n, counted from 0. The value is stated here and not parsed from the
  // text, so a misread notation shows up as a difference in the samples.
  uint16_t mask; // what the text means
  // False for "none" but true for "0", though both give mask 0: the word asks for no filtering,
  // while the number may be a slip.
  bool warns;    // that no channel of the file is enabled
};

void PrintTo(const MaskCase& c, std::ostream* os) {
  *os << c.label;
}

class ProcessMask : public testing::TestWithParam<MaskCase> {};

TEST_P(ProcessMask, FiltersTheChannelsItNames) {
  const MaskCase& c = GetParam();
  ScratchDir dir;
  const Audio input = makeNoise(8000, c.channels, 600, 40u + static_cast<uint32_t>(c.channels));
  tooltest::writeWav(dir.file("in.wav"), input);
  // The warning has to come through despite --quiet, as the cases with warns set expect it.
  const tooltest::RunResult run = runTool(
      {"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav"), "--mask", c.text, "--quiet"},
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<float> output = readFloatWav(dir.file("out.wav")).samples;
  EXPECT_EQ(firstDifference(output, runUnit(input, 1024, {}, c.mask)), -1);
  const std::string warning = "--mask " + c.text + " enables no channel of this " +
                              std::to_string(c.channels) + "-channel file: the unit filters nothing";
  if (c.warns) {
    EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
    // Channels that are not enabled keep their input samples, so with none enabled the whole file
    // comes out unchanged.
    EXPECT_EQ(firstDifference(output, input.samples), -1);
  } else {
    // Looks for the bare word, so a warning on any subject fails the case.
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  }
}

// "010" must mean ten, bits 1 and 3; read as octal it would be eight, bit 3 alone. 0x6 names
// channels 1 and 2 of a two-channel file: channel 1 exists, so there is no warning, whereas 0x8
// names only channel 3 and warns.
INSTANTIATE_TEST_SUITE_P(
    Forms, ProcessMask,
    testing::Values(MaskCase{"leading_zero_is_decimal_ten", "010", 4, 10, false},
                    MaskCase{"decimal", "5", 4, 5, false}, MaskCase{"hexadecimal", "0xA", 4, 10, false},
                    MaskCase{"binary", "0B0110", 4, 6, false},
                    MaskCase{"all_in_capitals", "ALL", 3, 0xFFFF, false},
                    MaskCase{"sixteen_bits", "0xffff", 2, 0xFFFF, false},
                    MaskCase{"none_as_asked", "none", 2, 0, false},
                    MaskCase{"partly_outside_the_file", "0x6", 2, 6, false},
                    MaskCase{"only_a_missing_channel", "0x8", 2, 8, true}, MaskCase{"zero", "0", 1, 0, true}),
    [](const testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.label); });

} // namespace
