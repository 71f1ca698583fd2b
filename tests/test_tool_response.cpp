// zolv-host response: the measured numbers against the analogue design the
// unit maps by the prewarped bilinear transform, the curve options, the
// picture and the run without gnuplot.
#include "tool_util.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using tooltest::runTool;
using tooltest::ScratchDir;

constexpr double kPi = 3.14159265358979323846;

// The fourth-order Butterworth low-pass with the resonance dividing the s
// term of both sections, at the frequency the bilinear transform maps hz to.
std::complex<double> designResponse(double hz, double cutoff, double resonance, double rate) {
  // The ratio of the two tangents is the prewarped frequency relative to the cutoff: it is 1 at
  // the cutoff whatever the rate, and grows without practical limit towards rate / 2. The cutoff
  // must lie above 0 and below rate / 2 for the divisor to be positive.
  const double w = std::tan(kPi * hz / rate) / std::tan(kPi * cutoff / rate);
  std::complex<double> h = 1;
  // The two values are 2 sin(22.5°) and 2 cos(22.5°), the damping of the two second-order
  // sections. At w = 1 each real part vanishes and the product is -resonance² / 1.41421, which
  // gives the phase of -180 degrees.
  for (double damping : {0.765367, 1.847759}) {
    h /= std::complex<double>(1 - w * w, w * damping / resonance);
  }
  return h;
}
// At the cutoff a resonance of 1 gives 0.7071, or -3.01 dB; a resonance of 5 gives 0.7071 * 25 =
// 17.68, or 24.95 dB.
double designDb(double hz, double cutoff, double resonance, double rate) {
  return 20 * std::log10(std::abs(designResponse(hz, cutoff, resonance, rate)));
}

struct Csv {
  std::vector<std::string> header;
  // Column 0 is the frequency in Hz; the other columns follow the order of header.
  std::vector<std::vector<double>> rows;

  // The row whose frequency is hz; fails the test when there is none.
  const std::vector<double>& at(double hz) const {
    for (const auto& row : rows) {
      if (std::fabs(row[0] - hz) < 1e-3) {
        return row;
      }
    }
    ADD_FAILURE() << "no row at " << hz << " Hz";
    // The result is a reference, so the fallback has to outlive the call. Its NaN values fail the
    // comparisons in the callers instead of passing by chance.
    static const std::vector<double> none(header.size(), NAN);
    return none;
  }
};

Csv readCsv(const std::string& path) {
  Csv csv;
  std::istringstream lines(tooltest::readText(path));
  std::string line;
  if (!std::getline(lines, line)) {
    ADD_FAILURE() << path << " is empty";
    return csv;
  }
  std::istringstream fields(line);
  // Fields are split at every comma, with no quoting, so a curve's name in the header must not
  // contain one. The names separate their settings with a space.
  for (std::string field; std::getline(fields, field, ',');) {
    csv.header.push_back(field);
  }
  while (std::getline(lines, line)) {
    std::vector<double> row;
    std::istringstream values(line);
    for (std::string field; std::getline(values, field, ',');) {
      // std::stod throws when a field does not start with a number, which GoogleTest reports as a
      // failure of the running test.
      row.push_back(std::stod(field));
    }
    // An EXPECT, because the ASSERT macros can be used only in functions that return void.
    EXPECT_EQ(row.size(), csv.header.size()) << line;
    csv.rows.push_back(row);
  }
  return csv;
}

bool haveGnuplot() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Empty PATH entries are skipped. With PATH unset the stream is empty, the loop does not run
    // and the answer is false.
    if (!dir.empty() && access((dir + "/gnuplot").c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// ---- The numbers ----

struct CurveCase {
  const char* label;
  std::vector<std::string> options; // after the plug-in
  int rate;
  struct Expected {
    double cutoff;
    double resonance;
  };
  // Each entry holds the full settings of a curve, including those that come from --set or from
  // the defaults, since the design needs both numbers.
  std::vector<Expected> curves; // in CSV order
};

void PrintTo(const CurveCase& c, std::ostream* os) {
  *os << c.label;
}

class ResponseNumbers : public testing::TestWithParam<CurveCase> {};

TEST_P(ResponseNumbers, FollowTheDesign) {
  const CurveCase& c = GetParam();
  ScratchDir dir;
  std::vector<std::string> args{"response", ZOLV_PLUGIN_PATH, "--csv", dir.file("r.csv")};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const tooltest::RunResult run = runTool(args, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(dir.names(), std::vector<std::string>{"r.csv"}) << "no picture without --plot";

  const Csv csv = readCsv(dir.file("r.csv"));
  // One column for the frequency and four for each curve. The checks read groups of three that
  // start at 1 + 3k: the level in dB, the phase in degrees and the level measured with noise. Two
  // curves make 9 columns with groups at 1 and 4; the two that remain at the end are not checked
  // here.
  ASSERT_EQ(csv.header.size(), 1 + 4 * c.curves.size());
  ASSERT_GT(csv.rows.size(), 300u);
  EXPECT_DOUBLE_EQ(csv.rows.front()[0], 10.0);
  EXPECT_DOUBLE_EQ(csv.rows.back()[0], c.rate / 2.0);
  for (size_t i = 1; i < csv.rows.size(); ++i) {
    // Strictly rising, so a cutoff that also lies on the regular grid must not appear twice.
    ASSERT_GT(csv.rows[i][0], csv.rows[i - 1][0]);
  }
  for (size_t k = 0; k < c.curves.size(); ++k) {
    const double cutoff = c.curves[k].cutoff;
    const double resonance = c.curves[k].resonance;
    SCOPED_TRACE(testing::Message() << "curve " << k << ": " << csv.header[1 + 3 * k]);
    std::ostringstream key;
    // The default stream format writes 12000.0 as "12000" and 1.0 as "1", and the header has to
    // spell the values the same way. From a million on, the stream would switch to an exponent.
    key << "cutoff=" << cutoff << " resonance=" << resonance;
    EXPECT_NE(csv.header[1 + 3 * k].find(key.str()), std::string::npos);

    // At the cutoff the design has the Butterworth's -3 dB times the
    // resonance's gain there, and -180 degrees.
    const std::vector<double>& atCutoff = csv.at(cutoff);
    // csv.at finds a row only within 0.001 Hz, so the tool has to place a row at the cutoff
    // itself, not merely near it.
    EXPECT_NEAR(atCutoff[1 + 3 * k], designDb(cutoff, cutoff, resonance, c.rate), 0.05);
    // The sign matters: a phase wrapped to +180 degrees is the same angle but fails here.
    EXPECT_NEAR(atCutoff[2 + 3 * k], -180.0, 0.5);
    for (const auto& row : csv.rows) {
      const double want = designDb(row[0], cutoff, resonance, c.rate);
      // Far down the stop band the unit's own rounding takes over.
      if (want > -100) {
        ASSERT_NEAR(row[1 + 3 * k], want, 0.05) << row[0] << " Hz";
      }
      // The noise measurement is independent of the impulse one.
      if (want > -40) {
        ASSERT_NEAR(row[3 + 3 * k], row[1 + 3 * k], 0.1) << row[0] << " Hz";
      }
    }
  }
}

// The values of --set are the base for all curves and --curve adds to them: cutoff=700 with
// resonance 2 and 3 gives {700, 2} and {700, 3}, in the order given. The 12000 Hz case makes the
// prewarping count: its angle is 0.855, the tangent about 1.15.
INSTANTIATE_TEST_SUITE_P(
    Curves, ResponseNumbers,
    testing::Values(CurveCase{"defaults", {}, 48000, {{5000, 1}}},
                    CurveCase{"two_resonances",
                              {"--curve", "cutoff=1000,resonance=1", "--curve", "Cutoff Freq=1000,1=5"},
                              48000,
                              {{1000, 1}, {1000, 5}}},
                    CurveCase{"set_for_every_curve",
                              {"--set", "cutoff=700", "--curve", "resonance=2", "--curve", "resonance=3"},
                              48000,
                              {{700, 2}, {700, 3}}},
                    CurveCase{
                        "rate_44100", {"--rate", "44100", "--curve", "cutoff=12000"}, 44100, {{12000, 1}}}),
    [](const testing::TestParamInfo<CurveCase>& info) { return std::string(info.param.label); });

TEST(ResponseNumbers, DefaultsAtFiveAndTwentyKilohertz) {
  ScratchDir dir;
  const tooltest::RunResult run =
      runTool({"response", ZOLV_PLUGIN_PATH, "--csv", dir.file("r.csv")}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const Csv csv = readCsv(dir.file("r.csv"));
  EXPECT_NEAR(csv.at(5000)[1], -3.0103, 0.05);
  // A row at exactly 20000 Hz is not guaranteed, so the first one at or above it is taken. The
  // start value 0 fails the check below if there is none. The design lies near -83 dB there, well
  // under the limit of -50.
  double at20k = 0;
  for (const auto& row : csv.rows) {
    if (row[0] >= 20000) {
      at20k = row[1];
      break;
    }
  }
  EXPECT_LT(at20k, -50);
  EXPECT_NE(run.out.find("-3.010 dB at the cutoff 5000 Hz"), std::string::npos) << run.out;
}

// ---- The picture ----

TEST(ResponsePicture, PngAndSvgWithTheCutoffsMarked) {
  // The picture needs an outside program, so a machine without it skips the test and does not fail
  // it.
  if (!haveGnuplot()) {
    GTEST_SKIP() << "gnuplot is not installed";
  }
  ScratchDir dir;
  const tooltest::RunResult png = runTool(
      {"response", ZOLV_PLUGIN_PATH, "--plot", dir.file("r.png"), "--curve", "cutoff=300"}, dir.path());
  ASSERT_EQ(png.status, 0) << png.err;
  const std::string image = tooltest::readText(dir.file("r.png"));
  // These eight bytes are the signature that opens a PNG file. For a shorter file substr returns
  // what there is, and the comparison fails.
  EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_GT(image.size(), 10000u);
  // The numbers went to gnuplot through a file that is gone again.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"r.png"});

  const tooltest::RunResult svg = runTool({"response", ZOLV_PLUGIN_PATH, "--plot", dir.file("r.svg"),
                                           "--curve", "cutoff=300", "--curve", "cutoff=8000,resonance=4"},
                                          dir.path());
  ASSERT_EQ(svg.status, 0) << svg.err;
  const std::string drawing = tooltest::readText(dir.file("r.svg"));
  // SVG is text, so the marks at the cutoffs and the curve names can be searched for directly.
  EXPECT_NE(drawing.find("<svg"), std::string::npos);
  EXPECT_NE(drawing.find("300 Hz"), std::string::npos);
  EXPECT_NE(drawing.find("8000 Hz"), std::string::npos);
  EXPECT_NE(drawing.find("cutoff=8000 resonance=4"), std::string::npos);
}

TEST(ResponsePicture, DefaultNameInTheCurrentFolder) {
  if (!haveGnuplot()) {
    GTEST_SKIP() << "gnuplot is not installed";
  }
  ScratchDir dir;
  // The third argument sets the folder the tool runs in; the default picture name is relative to
  // it.
  const tooltest::RunResult run = runTool({"response", ZOLV_PLUGIN_PATH}, dir.path(), dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(dir.names(), std::vector<std::string>{"zolv-response.png"});
}

TEST(ResponsePicture, WithoutGnuplotSaysSoAndKeepsTheNumbers) {
  ScratchDir dir;
  // The path leads into a folder that does not exist, so this case runs the same way whether or
  // not gnuplot is installed. Unlike a refused option, the failure comes after the measurement,
  // and the CSV file must stay.
  const tooltest::RunResult run = runTool({"response", ZOLV_PLUGIN_PATH, "--gnuplot", dir.file("no/gnuplot"),
                                           "--plot", dir.file("r.png"), "--csv", dir.file("r.csv")},
                                          dir.path());
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("not installed"), std::string::npos) << run.err;
  EXPECT_EQ(dir.names(), std::vector<std::string>{"r.csv"});
  EXPECT_NEAR(readCsv(dir.file("r.csv")).at(5000)[1], -3.0103, 0.05);
}

// ---- Names gnuplot must not interpret ----

// gnuplot runs a data file named "<cmd" and an output named "|cmd" as shell
// commands. Each command here would leave a marker file in the folder.
struct NameCase {
  const char* label;
  // Both names are given without a folder, since gnuplot looks at the first character; a path in
  // front would hide it.
  std::string csv;
  std::string plot;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.label;
}

class ResponseNames : public testing::TestWithParam<NameCase> {};

TEST_P(ResponseNames, AreOnlyEverOpenedAsFiles) {
  if (!haveGnuplot()) {
    GTEST_SKIP() << "gnuplot is not installed";
  }
  const NameCase& c = GetParam();
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("tmp"));
  zolv::test::RunOptions options;
  // The tool runs in the scratch folder, so a marker file made by a command would appear among its
  // names. TMPDIR points inside it as well, which lets the test see that nothing is left there.
  options.cwd = dir.path();
  options.env = {{"TMPDIR", dir.file("tmp")}};
  const tooltest::RunResult run =
      runTool({"response", ZOLV_PLUGIN_PATH, "--csv", c.csv, "--plot", c.plot, "--curve", "cutoff=2000"},
              dir.path(), options);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> expected{c.csv, c.plot, "tmp"};
  // The names are compared in byte order, and where the two fall depends on the case: "<" sorts
  // before "tmp" and "|" after it.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.names(), expected) << "no marker, no other file";
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp"))) << "the private folder is gone";
  EXPECT_NEAR(readCsv(dir.file(c.csv)).at(2000)[1], designDb(2000, 2000, 1, 48000), 0.05);
  const std::string picture = tooltest::readText(dir.file(c.plot));
  // The length is checked first because size() - 4 would wrap around for a shorter name and substr
  // would throw.
  if (c.plot.size() >= 4 && c.plot.substr(c.plot.size() - 4) == ".svg") {
    EXPECT_NE(picture.find("<svg"), std::string::npos);
  } else {
    EXPECT_EQ(picture.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
}

// The plot names end in .png or .svg because the tool accepts no other type, hence "cat>x.png" at
// the end of a command. Quotes could end a string in a gnuplot script, and a newline could start a
// new line of it. A lone "-" and a "+" have meanings of their own in gnuplot; here "-" must become
// an ordinary file of that name.
INSTANTIATE_TEST_SUITE_P(
    Names, ResponseNames,
    testing::Values(NameCase{"commands", "<touch csv-marker;true", "|touch plot-marker;cat>x.png"},
                    NameCase{"commands_after_a_blank", " <touch csv-marker", " |touch plot-marker.svg"},
                    NameCase{"quotes_and_semicolons", "it's \"a\"; `touch m`.csv", "'$(touch m)'; \"x\".png"},
                    NameCase{"newlines_and_spaces", "two\nlines.csv", "a picture\n|touch plot-marker.svg"},
                    NameCase{"gnuplot_special_names", "-", "+.png"}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

// With the temporary folder on another file system the results are copied,
// still under the names given and only once complete.
TEST(ResponseNames, MovedAcrossFileSystems) {
  if (!haveGnuplot()) {
    GTEST_SKIP() << "gnuplot is not installed";
  }
  ScratchDir dir;
  struct stat scratch, shm;
  // Different st_dev values mean two file systems, and a rename cannot cross from one to the
  // other. Without that the copying would not be exercised, so the test is skipped.
  if (stat(dir.path().c_str(), &scratch) != 0 || stat("/dev/shm", &shm) != 0 ||
      scratch.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system for the temporary folder";
  }
  std::string tmp = "/dev/shm/zolv-tool-test-XXXXXX";
  // mkdtemp replaces the six X in place, so tmp holds the real folder name afterwards.
  ASSERT_NE(mkdtemp(tmp.data()), nullptr);
  zolv::test::RunOptions options;
  options.cwd = dir.path();
  options.env = {{"TMPDIR", tmp}};
  const tooltest::RunResult run =
      runTool({"response", ZOLV_PLUGIN_PATH, "--csv", "r.csv", "--plot", "r.png"}, dir.path(), options);
  // The state is recorded and the folder removed before the first assertion, so a failing run
  // leaves nothing behind in /dev/shm.
  const bool tmpEmpty = std::filesystem::is_empty(tmp);
  std::filesystem::remove_all(tmp);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(tmpEmpty);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"r.csv", "r.png"}));
  EXPECT_NEAR(readCsv(dir.file("r.csv")).at(5000)[1], -3.0103, 0.05);
  EXPECT_GT(tooltest::readText(dir.file("r.png")).size(), 10000u);
}

// ---- Refusals ----

struct RefusalCase {
  const char* label;
  std::vector<std::string> options;
  const char* message;
  int status = 1; // 1 for a refusal; CLI11's own code for a command line it cannot parse
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.label;
}

class ResponseRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(ResponseRefuses, WithAMessageAndNoFiles) {
  const RefusalCase& c = GetParam();
  ScratchDir dir;
  // The CSV path is valid in all cases, so its absence afterwards shows that the options were
  // refused before anything was written.
  std::vector<std::string> args{"response", ZOLV_PLUGIN_PATH, "--csv", dir.file("r.csv")};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const tooltest::RunResult run = runTool(args, dir.path(), dir.path());
  EXPECT_EQ(run.status, c.status);
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Options, ResponseRefuses,
    testing::Values(
        RefusalCase{"curve_out_of_range", {"--curve", "cutoff=5"}, "--curve cutoff: 5 is out of range"},
        RefusalCase{"curve_unknown_parameter", {"--curve", "q=3"}, "unknown parameter \"q\""},
        RefusalCase{"set_out_of_range", {"--set", "resonance=11"}, "--set resonance: 11 is out of range"},
        RefusalCase{"picture_type", {"--plot", "r.jpg"}, ".png or .svg"},
        RefusalCase{"unknown_option", {"--colour", "red"}, "--colour", 109}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

// The values sit next to the limits: 39 below 40, 768001 above 768000, and 1 and 10001 around the
// range 2 to 10000. 44.1005k is 44100.5 Hz and so not whole. Zero gets a message of its own
// instead of the range.
INSTANTIATE_TEST_SUITE_P(
    Rates, ResponseRefuses,
    testing::Values(
        RefusalCase{"twenty_hz", {"--rate", "20"}, "--rate: 20 is out of range (40 to 768000 Hz)"},
        RefusalCase{"thirty_nine_hz", {"--rate", "39"}, "--rate: 39 is out of range"},
        RefusalCase{"zero", {"--rate", "0"}, "silence"},
        RefusalCase{"above_768_khz", {"--rate", "768001"}, "--rate: 768001 is out of range"},
        RefusalCase{
            "kilohertz_fraction", {"--rate", "44.1005k"}, "--rate: \"44.1005k\" is not a whole number"},
        RefusalCase{"fraction", {"--rate", "44100.5"}, "not a whole number"},
        RefusalCase{"nan", {"--rate", "nan"}, "not a whole number"},
        RefusalCase{"empty", {"--rate", ""}, "--rate: no number given"},
        RefusalCase{"too_few_points",
                    {"--points-per-decade", "1"},
                    "--points-per-decade: 1 is out of range (2 to 10000)"},
        RefusalCase{"too_many_points", {"--points-per-decade", "10001"}, "out of range"},
        RefusalCase{"points_with_text", {"--points-per-decade", "50x"}, "not a whole number"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

// The lowest rate measured: the cutoff range 10 Hz up still fits.
TEST(ResponseNumbers, FortyHertz) {
  ScratchDir dir;
  const tooltest::RunResult run = runTool(
      {"response", ZOLV_PLUGIN_PATH, "--rate", "40", "--csv", dir.file("r.csv"), "--curve", "cutoff=10"},
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const Csv csv = readCsv(dir.file("r.csv"));
  EXPECT_DOUBLE_EQ(csv.rows.back()[0], 20.0);
  // With the cutoff at a quarter of the rate its tangent is tan(45°) = 1, and the expected level
  // is again about -3.01 dB.
  EXPECT_NEAR(csv.at(10)[1], designDb(10, 10, 1, 40), 0.05);
}

} // namespace
