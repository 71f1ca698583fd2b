// zolv-host process output types and depths: the type from OUT's name or
// --format, the depth from --bits or the input, read back by libsndfile and
// by sox's soxi; TPDF dither measured in a spectrum; sox on both ends of a
// pipe.
#include "tool_util.h"

#include <complex>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using tooltest::Audio;
using tooltest::makeNoise;
using tooltest::runTool;
using tooltest::ScratchDir;

constexpr double kPi = 3.14159265358979323846;

// ---- Round trips ----

struct TypeCase {
  const char* label;
  const char* out;               // OUT's name in the scratch folder
  std::vector<std::string> args; // after OUT
  bool pcm16Input;
  int major; // what libsndfile must find
  int subtype;
  const char* soxType; // soxi -t
  int soxBits;         // soxi -b; 0 for Vorbis, which has none
};

void PrintTo(const TypeCase& c, std::ostream* os) {
  *os << c.label;
}

class OutputType : public testing::TestWithParam<TypeCase> {};

std::string soxiField(const std::string& flag, const std::string& path, const std::string& scratch) {
  const tooltest::RunResult run = tooltest::runOnPath({"soxi", flag, path}, scratch);
  EXPECT_EQ(run.status, 0) << run.err;
  std::string text = run.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

TEST_P(OutputType, ReadsBackAsAsked) {
  const TypeCase& c = GetParam();
  ScratchDir dir;
  Audio input = makeNoise(44100, 2, 3000, 17);
  for (float& sample : input.samples) {
    sample *= 0.5f;
  }
  tooltest::writeWav(dir.file("in.wav"), input, c.pcm16Input);
  std::vector<std::string> args{"process", dir.file("in.wav"), dir.file(c.out), "--quiet"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const tooltest::RunResult run = runTool(args, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;

  int format = 0;
  const Audio output = tooltest::readFileWithLibsndfile(dir.file(c.out), &format);
  EXPECT_EQ(format & SF_FORMAT_TYPEMASK, c.major);
  EXPECT_EQ(format & SF_FORMAT_SUBMASK, c.subtype);
  EXPECT_EQ(output.rate, 44100);
  EXPECT_EQ(output.channels, 2);
  EXPECT_EQ(output.frames(), 3000u);

  if (!tooltest::haveProgram("soxi")) {
    GTEST_SKIP() << "soxi is not installed (scripts/setup installs sox)";
  }
  EXPECT_EQ(soxiField("-t", dir.file(c.out), dir.path()), c.soxType);
  EXPECT_EQ(soxiField("-r", dir.file(c.out), dir.path()), "44100");
  EXPECT_EQ(soxiField("-c", dir.file(c.out), dir.path()), "2");
  EXPECT_EQ(soxiField("-s", dir.file(c.out), dir.path()), "3000");
  EXPECT_EQ(soxiField("-b", dir.file(c.out), dir.path()), std::to_string(c.soxBits));
}

INSTANTIATE_TEST_SUITE_P(
    Types, OutputType,
    testing::Values(
        TypeCase{
            "wav_float_input_stays_float", "out.wav", {}, false, SF_FORMAT_WAV, SF_FORMAT_FLOAT, "wav", 32},
        TypeCase{
            "wav_16_bit_input_stays_16", "out.wav", {}, true, SF_FORMAT_WAV, SF_FORMAT_PCM_16, "wav", 16},
        TypeCase{"wav_24", "out.wav", {"--bits", "24"}, false, SF_FORMAT_WAV, SF_FORMAT_PCM_24, "wav", 24},
        TypeCase{
            "wav_double", "out.wav", {"--bits", "double"}, true, SF_FORMAT_WAV, SF_FORMAT_DOUBLE, "wav", 64},
        TypeCase{"flac_from_16_bit", "out.flac", {}, true, SF_FORMAT_FLAC, SF_FORMAT_PCM_16, "flac", 16},
        TypeCase{
            "flac_from_float_is_24", "out.FLAC", {}, false, SF_FORMAT_FLAC, SF_FORMAT_PCM_24, "flac", 24},
        TypeCase{
            "aiff_16", "out.aiff", {"--bits", "16"}, false, SF_FORMAT_AIFF, SF_FORMAT_PCM_16, "aiff", 16},
        TypeCase{"aif_24", "out.aif", {"--bits", "24"}, true, SF_FORMAT_AIFF, SF_FORMAT_PCM_24, "aiff", 24},
        TypeCase{"au_32", "out.au", {"--bits", "32"}, false, SF_FORMAT_AU, SF_FORMAT_PCM_32, "au", 32},
        TypeCase{"ogg_vorbis", "out.ogg", {}, true, SF_FORMAT_OGG, SF_FORMAT_VORBIS, "vorbis", 0},
        TypeCase{"caf_float", "out.caf", {}, false, SF_FORMAT_CAF, SF_FORMAT_FLOAT, "caf", 32},
        TypeCase{"w64_16", "out.w64", {"--bits", "16"}, false, SF_FORMAT_W64, SF_FORMAT_PCM_16, "w64", 16},
        TypeCase{"rf64_named", "out.rf64", {}, true, SF_FORMAT_RF64, SF_FORMAT_PCM_16, "wav", 16},
        TypeCase{"format_overrides_the_name",
                 "out.wav",
                 {"--format", "flac", "--bits", "24"},
                 false,
                 SF_FORMAT_FLAC,
                 SF_FORMAT_PCM_24,
                 "flac",
                 24}),
    [](const testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.label); });

// A 16-bit file of exact 16-bit values through an open filter (cutoff at the
// top, every sample a whole step) comes back in the same steps.
TEST(OutputType, SixteenBitStepsRoundTripWithoutDither) {
  ScratchDir dir;
  Audio input = makeNoise(44100, 1, 2000, 5);
  tooltest::writeWav(dir.file("in.wav"), input, true);
  const tooltest::RunResult run =
      runTool({"process", dir.file("in.wav"), dir.file("out.wav"), "--quiet", "--bits", "float"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const tooltest::RunResult down = runTool({"process", dir.file("out.wav"), dir.file("out16.wav"), "--quiet",
                                            "--bits", "16", "--no-dither", "--mix", "0"},
                                           dir.path());
  ASSERT_EQ(down.status, 0) << down.err;
  const Audio floats = tooltest::readFileWithLibsndfile(dir.file("out.wav"));
  const Audio steps = tooltest::readFileWithLibsndfile(dir.file("out16.wav"));
  ASSERT_EQ(steps.samples.size(), floats.samples.size());
  for (size_t i = 0; i < steps.samples.size(); ++i) {
    ASSERT_EQ(steps.samples[i], std::nearbyint(floats.samples[i] * 32768.0f) / 32768.0f) << "sample " << i;
  }
}

struct RefusedType {
  const char* label;
  const char* out;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const RefusedType& c, std::ostream* os) {
  *os << c.label;
}

class OutputTypeRefused : public testing::TestWithParam<RefusedType> {};

// Refused before any work: no output and nothing left in the folder.
TEST_P(OutputTypeRefused, BeforeAnyWork) {
  const RefusedType& c = GetParam();
  ScratchDir dir;
  tooltest::writeWav(dir.file("in.wav"), makeNoise(8000, 1, 100, 2));
  std::vector<std::string> args{"process", dir.file("in.wav"), dir.file(c.out)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const tooltest::RunResult run = runTool(args, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_EQ(dir.names(), std::vector<std::string>{"in.wav"});
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, OutputTypeRefused,
    testing::Values(
        RefusedType{
            "flac_float", "out.flac", {"--bits", "float"}, "FLAC holds whole-number samples of at most 24"},
        RefusedType{"flac_32", "out.flac", {"--bits", "32"}, "cannot hold 32-bit samples"},
        RefusedType{"ogg_with_bits", "out.ogg", {"--bits", "16"}, "Vorbis is lossy and has no sample depth"},
        RefusedType{"unknown_bits", "out.wav", {"--bits", "12"}, "--bits: \"12\" is not a sample depth"},
        RefusedType{"unknown_format", "out.wav", {"--format", "mp2"}, "--format: \"mp2\" is not a file type"},
        RefusedType{"unknown_extension", "out.xyz", {}, "no file type is known by .xyz"}),
    [](const testing::TestParamInfo<RefusedType>& info) { return std::string(info.param.label); });

// ---- Dither ----

// The largest spur of the quantisation error's spectrum over its median bin,
// in dB: a harmonic error stands out, a noise-like one does not.
double spurOverMedianDb(const std::vector<double>& error) {
  const size_t n = error.size();
  // A Hann window keeps the sine's own leakage out of far bins.
  std::vector<double> windowed(n);
  std::vector<std::complex<double>> twiddle(n);
  for (size_t i = 0; i < n; ++i) {
    windowed[i] = (0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(n))) * error[i];
    twiddle[i] = std::polar(1.0, -2 * kPi * static_cast<double>(i) / static_cast<double>(n));
  }
  std::vector<double> power;
  for (size_t k = 1; k < n / 2; ++k) {
    std::complex<double> sum = 0;
    // k * i taken modulo n step by step: the table holds one period.
    for (size_t i = 0, at = 0; i < n; ++i, at = (at + k) % n) {
      sum += windowed[i] * twiddle[at];
    }
    power.push_back(std::norm(sum));
  }
  std::vector<double> sorted = power;
  std::sort(sorted.begin(), sorted.end());
  return 10 * std::log10(sorted.back() / sorted[sorted.size() / 2]);
}

// A -80 dBFS sine at 16 bits is a few steps high: rounded plainly its error
// repeats with the sine and shows as harmonics; with TPDF dither it is noise.
TEST(Dither, SixteenBitErrorOfAQuietSineIsNoiseLike) {
  ScratchDir dir;
  constexpr int kRate = 48000;
  constexpr size_t kFrames = 4096;
  Audio input;
  input.rate = kRate;
  input.channels = 1;
  // 750 Hz: a whole number of periods in the window, so the error repeats
  // exactly when it is harmonic.
  for (size_t i = 0; i < kFrames; ++i) {
    input.samples.push_back(
        static_cast<float>(1e-4 * std::sin(2 * kPi * 750.0 * static_cast<double>(i) / kRate)));
  }
  tooltest::writeWav(dir.file("in.wav"), input);
  double spur[2] = {};
  for (int dithered = 0; dithered < 2; ++dithered) {
    const std::string out = dir.file(dithered ? "dither.wav" : "plain.wav");
    // --mix 0: the input itself goes out, so the error is against a known signal.
    std::vector<std::string> args{"process", dir.file("in.wav"), out, "--bits", "16", "--mix",
                                  "0",       "--quiet"};
    if (!dithered) {
      args.push_back("--no-dither");
    }
    const tooltest::RunResult run = runTool(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio output = tooltest::readFileWithLibsndfile(out);
    ASSERT_EQ(output.samples.size(), kFrames);
    std::vector<double> error;
    for (size_t i = 0; i < kFrames; ++i) {
      error.push_back(static_cast<double>(output.samples[i]) - input.samples[i]);
    }
    spur[dithered] = spurOverMedianDb(error);
  }
  // Plain rounding concentrates the error in harmonics, tens of dB above the
  // median bin; dithered, the largest of 2047 noise bins lies about 10 dB up.
  EXPECT_GT(spur[0], 30.0);
  EXPECT_LT(spur[1], 16.0);
}

// ---- sox on both ends of a pipe ----

TEST(SoxPipe, SoxIntoZolvIntoSox) {
  if (!tooltest::haveProgram("sox")) {
    GTEST_SKIP() << "sox is not installed (scripts/setup installs it)";
  }
  ScratchDir dir;
  const std::string script =
      "sox -n -r 48000 -c 2 -b 16 -t wav - synth 1 sine 1000 gain -6 | " + tooltest::hostToolCommand() +
      " process - - --format wav --set cutoff=5k --quiet | sox -t wav - " + dir.file("out.flac");
  const tooltest::RunResult run = tooltest::runOnPath({"sh", "-c", script}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  int format = 0;
  const Audio output = tooltest::readFileWithLibsndfile(dir.file("out.flac"), &format);
  EXPECT_EQ(format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
  EXPECT_EQ(output.rate, 48000);
  EXPECT_EQ(output.channels, 2);
  EXPECT_EQ(output.frames(), 48000u);
  // 1 kHz passes a 5 kHz low-pass: the level stays about -6 dBFS.
  double peak = 0;
  for (size_t i = output.samples.size() / 2; i < output.samples.size(); ++i) {
    peak = std::max(peak, std::fabs(static_cast<double>(output.samples[i])));
  }
  EXPECT_NEAR(20 * std::log10(peak), -6.0, 0.2);
}

} // namespace
