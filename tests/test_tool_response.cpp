// zolv-host response: the measured numbers against the analogue design the
// unit maps by the prewarped bilinear transform, the curve options, the
// picture and the run without gnuplot.
#include "tool_util.h"

#include <cmath>
#include <complex>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tooltest::runTool;
using tooltest::ScratchDir;

constexpr double PI = 3.14159265358979323846;

// The fourth-order Butterworth low-pass with the resonance dividing the s
// term of both sections, at the frequency the bilinear transform maps hz to.
std::complex<double> designResponse(double hz, double cutoff, double resonance, double rate) {
  const double w = std::tan(PI * hz / rate) / std::tan(PI * cutoff / rate);
  std::complex<double> h = 1;
  for (double damping : {0.765367, 1.847759}) {
    h /= std::complex<double>(1 - w * w, w * damping / resonance);
  }
  return h;
}
double designDb(double hz, double cutoff, double resonance, double rate) {
  return 20 * std::log10(std::abs(designResponse(hz, cutoff, resonance, rate)));
}

struct Csv {
  std::vector<std::string> header;
  std::vector<std::vector<double>> rows;

  // The row whose frequency is hz; fails the test when there is none.
  const std::vector<double>& at(double hz) const {
    for (const auto& row : rows) {
      if (std::fabs(row[0] - hz) < 1e-3) {
        return row;
      }
    }
    ADD_FAILURE() << "no row at " << hz << " Hz";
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
  for (std::string field; std::getline(fields, field, ',');) {
    csv.header.push_back(field);
  }
  while (std::getline(lines, line)) {
    std::vector<double> row;
    std::istringstream values(line);
    for (std::string field; std::getline(values, field, ',');) {
      row.push_back(std::stod(field));
    }
    EXPECT_EQ(row.size(), csv.header.size()) << line;
    csv.rows.push_back(row);
  }
  return csv;
}

bool haveGnuplot() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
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
  ASSERT_EQ(csv.header.size(), 1 + 3 * c.curves.size());
  ASSERT_GT(csv.rows.size(), 300u);
  EXPECT_DOUBLE_EQ(csv.rows.front()[0], 10.0);
  EXPECT_DOUBLE_EQ(csv.rows.back()[0], c.rate / 2.0);
  for (size_t i = 1; i < csv.rows.size(); ++i) {
    ASSERT_GT(csv.rows[i][0], csv.rows[i - 1][0]);
  }
  for (size_t k = 0; k < c.curves.size(); ++k) {
    const double cutoff = c.curves[k].cutoff;
    const double resonance = c.curves[k].resonance;
    SCOPED_TRACE(testing::Message() << "curve " << k << ": " << csv.header[1 + 3 * k]);
    std::ostringstream key;
    key << "cutoff=" << cutoff << " resonance=" << resonance;
    EXPECT_NE(csv.header[1 + 3 * k].find(key.str()), std::string::npos);

    // At the cutoff the design has the Butterworth's -3 dB times the
    // resonance's gain there, and -180 degrees.
    const std::vector<double>& atCutoff = csv.at(cutoff);
    EXPECT_NEAR(atCutoff[1 + 3 * k], designDb(cutoff, cutoff, resonance, c.rate), 0.05);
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
  if (!haveGnuplot()) {
    GTEST_SKIP() << "gnuplot is not installed";
  }
  ScratchDir dir;
  const tooltest::RunResult png = runTool(
      {"response", ZOLV_PLUGIN_PATH, "--plot", dir.file("r.png"), "--curve", "cutoff=300"}, dir.path());
  ASSERT_EQ(png.status, 0) << png.err;
  const std::string image = tooltest::readText(dir.file("r.png"));
  EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_GT(image.size(), 10000u);
  // The numbers went to gnuplot through a file that is gone again.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"r.png"});

  const tooltest::RunResult svg = runTool({"response", ZOLV_PLUGIN_PATH, "--plot", dir.file("r.svg"),
                                           "--curve", "cutoff=300", "--curve", "cutoff=8000,resonance=4"},
                                          dir.path());
  ASSERT_EQ(svg.status, 0) << svg.err;
  const std::string drawing = tooltest::readText(dir.file("r.svg"));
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
  const tooltest::RunResult run = runTool({"response", ZOLV_PLUGIN_PATH}, dir.path(), dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(dir.names(), std::vector<std::string>{"zolv-response.png"});
}

TEST(ResponsePicture, WithoutGnuplotSaysSoAndKeepsTheNumbers) {
  ScratchDir dir;
  const tooltest::RunResult run = runTool({"response", ZOLV_PLUGIN_PATH, "--gnuplot", dir.file("no/gnuplot"),
                                           "--plot", dir.file("r.png"), "--csv", dir.file("r.csv")},
                                          dir.path());
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("not installed"), std::string::npos) << run.err;
  EXPECT_EQ(dir.names(), std::vector<std::string>{"r.csv"});
  EXPECT_NEAR(readCsv(dir.file("r.csv")).at(5000)[1], -3.0103, 0.05);
}

// ---- Refusals ----

struct RefusalCase {
  const char* label;
  std::vector<std::string> options;
  const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.label;
}

class ResponseRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(ResponseRefuses, WithAMessageAndNoFiles) {
  const RefusalCase& c = GetParam();
  ScratchDir dir;
  std::vector<std::string> args{"response", ZOLV_PLUGIN_PATH, "--csv", dir.file("r.csv")};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const tooltest::RunResult run = runTool(args, dir.path(), dir.path());
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Options, ResponseRefuses,
    testing::Values(RefusalCase{"curve_out_of_range", {"--curve", "cutoff=5"}, "out of range"},
                    RefusalCase{"curve_unknown_parameter", {"--curve", "q=3"}, "unknown parameter \"q\""},
                    RefusalCase{"set_out_of_range", {"--set", "resonance=11"}, "out of range"},
                    RefusalCase{"picture_type", {"--plot", "r.jpg"}, ".png or .svg"},
                    RefusalCase{"rate_too_low", {"--rate", "10"}, "--rate"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

} // namespace
