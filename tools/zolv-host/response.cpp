// zolv-host response: measures a unit's magnitude and phase response, writes
// the numbers as CSV and draws them with gnuplot.
//
// The response comes from the impulse response, run through a fresh unit until
// it has died away and evaluated by a direct Fourier sum at each frequency of
// the grid, so the level at a given frequency (the cutoff itself is always a
// grid point) is exact up to the unit's own rounding. A second, independent
// measurement runs seeded white noise through another fresh unit and
// estimates the level from averaged cross spectra; both are written, and the
// summary says how far they agree.
#include "audio_file.h"
#include "commands.h"
#include "safe_output.h"
#include "unit_edges.h"
#include "spawn.h"
#include "support.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fftw3.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv::tool {

namespace {

using Complex = std::complex<double>;

constexpr double kLowHz = 10.0;
constexpr unsigned int kBlock = 1024;
// The impulse response counts as ended once a whole block stays below this
// fraction of its peak (-260 dB), far under any level shown.
constexpr double kImpulseEnd = 1e-13;
constexpr double kImpulseMaxSeconds = 30.0;
// Levels of exactly zero (half the rate) are written as this.
constexpr double kFloorDb = -400.0;
constexpr unsigned int kNoiseSeed = 48000;
constexpr size_t kNoiseSegments = 15;
constexpr size_t kMinSegments = 3;
constexpr size_t kMaxSegment = size_t{1} << 22;
constexpr size_t kNoiseBudget = size_t{1} << 21; // samples of all segments together, where it allows 3

struct Curve {
  std::vector<ParameterSetting> settings;
  std::string key;   // "cutoff=1000 resonance=5": every parameter's value
  double cutoff = 0; // Hz, 0 when the effect has no cutoff parameter
  size_t impulseLength = 0;
  std::vector<double> level; // dB, per grid frequency
  std::vector<double> phase; // degrees, unwrapped along the grid
  std::vector<double> noiseLevel;
  double resonance = 1;
  double used = 0;                // the cutoff the unit designs
  std::vector<double> idealLevel; // dB: the same filter in exact arithmetic
  struct Tone {
    double hz = 0, unit = 0, ideal = 0; // dB
  };
  std::vector<Tone> tones; // steady tones through the unit
};

// The command line as typed; runResponse checks every number.
struct ResponseOptions {
  std::string plugin;
  std::string pluginOption;
  std::string rate = "48000";
  std::vector<std::string> settings;
  std::vector<std::string> curves;
  std::string plot;
  std::string csv;
  std::string pointsPerDecade = "100";
  std::string gnuplot = "gnuplot";
  bool force = false;
};

// What a run measures and writes, once the options are checked.
struct ResponsePlan {
  int rate = 0;
  int pointsPerDecade = 0;
  std::vector<Curve> curves;
  std::string plot; // the picture's name, empty for none
  std::string terminal;
  std::string extension; // of the picture, "png" or "svg"
};

std::string formatValue(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string lowerFirstWord(const std::string& name) {
  std::string word = name.substr(0, name.find(' '));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return word;
}

// Every parameter's value once the curve's settings are applied over the
// defaults; also finds the cutoff, the parameter whose name begins with it.
void describeCurve(const ZOLV_DSP_DESCRIPTION_EX& descriptor, Curve& curve) {
  std::vector<double> values;
  for (int i = 0; i < descriptor.paramCount; ++i) {
    values.push_back(descriptor.paramTable[i].defaultValue);
  }
  for (const ParameterSetting& setting : curve.settings) {
    values[static_cast<size_t>(setting.index)] = setting.value;
  }
  for (int i = 0; i < descriptor.paramCount; ++i) {
    const std::string word = lowerFirstWord(fieldText(descriptor.paramTable[i].name));
    curve.key += (i == 0 ? "" : " ") + word + "=" + formatValue(values[static_cast<size_t>(i)]);
    if (word == "cutoff") {
      curve.cutoff = values[static_cast<size_t>(i)];
    } else if (word == "resonance") {
      curve.resonance = values[static_cast<size_t>(i)];
    }
  }
}

// The cutoff the unit designs for: the clamp 10 Hz below half the rate, or
// the realisable cutoff the unit moves an unrealisable one to, found with
// the unit's own design code; the cutoff itself where no design runs.
double designedCutoff(const Curve& curve) {
  return std::isnan(curve.used) ? curve.cutoff : curve.used;
}

// The level of the ideal filter, the same design in exact arithmetic: the
// bilinear transform with the prewarp at the cutoff maps frequency f to the
// prototype's tan(pi f / rate) / tan(pi cutoff / rate), where each section
// is 1 / (1 - w^2 + j w b1 / resonance). A cutoff above half the rate is the
// unit's clamp, since no filter can have it.
double idealLevelDb(double hz, double cutoff, double resonance, int rate) {
  constexpr double kDamping[2] = {0.765367, 1.847759};
  const double half = rate / 2.0;
  const double fc = cutoff > half ? half - 10.0 : cutoff;
  if (hz >= half) {
    return kFloorDb;
  }
  const double w = std::tan(kPi * hz / rate) / std::tan(kPi * fc / rate);
  Complex h = 1;
  for (double damping : kDamping) {
    h /= Complex(1 - w * w, w * damping / resonance);
  }
  const double magnitude = std::abs(h);
  return magnitude > 0 ? std::max(kFloorDb, 20 * std::log10(magnitude)) : kFloorDb;
}

// Log-spaced from 10 Hz to half the rate, with every curve's cutoff added.
std::vector<double> makeGrid(int rate, int perDecade, const std::vector<Curve>& curves) {
  const double top = rate / 2.0;
  const int steps = std::max(1, static_cast<int>(std::ceil(std::log10(top / kLowHz) * perDecade)));
  std::vector<double> grid;
  for (int i = 0; i <= steps; ++i) {
    grid.push_back(i == steps ? top : kLowHz * std::pow(top / kLowHz, static_cast<double>(i) / steps));
  }
  for (const Curve& curve : curves) {
    for (double cutoff : {designedCutoff(curve), curve.cutoff}) {
      if (cutoff >= kLowHz && cutoff <= top) {
        grid.push_back(cutoff);
      }
    }
  }
  std::sort(grid.begin(), grid.end());
  grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
  return grid;
}

// The unit's response to a unit impulse, mono, run until it has died away.
std::vector<float> measureImpulse(const host::Plugin& plugin, int rate,
                                  const std::vector<ParameterSetting>& settings) {
  host::Engine engine(rate);
  std::unique_ptr<host::Unit> unit = createUnit(engine, plugin, settings, host::Unit::kAllChannels);
  const size_t maxLength = static_cast<size_t>(kImpulseMaxSeconds * rate);
  std::vector<float> response;
  std::vector<float> scratch;
  float peak = 0;
  while (response.size() < maxLength) {
    const size_t start = response.size();
    response.resize(start + kBlock, 0.0f);
    if (start == 0) {
      response[0] = 1.0f;
    }
    readBlock(*unit, &response[start], kBlock, 1, scratch);
    float blockPeak = 0;
    for (size_t i = start; i < response.size(); ++i) {
      blockPeak = std::max(blockPeak, std::fabs(response[i]));
    }
    peak = std::max(peak, blockPeak);
    if (start > 0 && blockPeak <= peak * kImpulseEnd) {
      break;
    }
  }
  return response;
}

// The Fourier sum at hz of samples[first...], each at its own index's phase.
// The rotating phasor is reset from an exact value every 4096 samples, so
// rounding cannot build up over long responses.
Complex fourierAt(const std::vector<float>& samples, double hz, int rate, size_t first = 0) {
  const double omega = 2 * kPi * hz / rate;
  const Complex step = std::polar(1.0, -omega);
  Complex sum = 0;
  Complex phasor = 1;
  for (size_t n = first; n < samples.size(); ++n) {
    if ((n - first) % 4096 == 0) {
      phasor = std::polar(1.0, -omega * static_cast<double>(n));
    }
    sum += static_cast<double>(samples[n]) * phasor;
    phasor *= step;
  }
  return sum;
}

// A real-input forward transform of one length through FFTW, into buffers of
// its own allocation (aligned as its fastest code wants). The plan is made
// once per length and reused for every segment of both signals.
class RealFft {
public:
  explicit RealFft(size_t length)
      : in_(fftw_alloc_real(length)), out_(fftw_alloc_complex(length / 2 + 1)) {
    if (in_ == nullptr || out_ == nullptr) {
      release();
      throw std::bad_alloc();
    }
    // FFTW_ESTIMATE plans without trial runs, so planning costs nothing next
    // to the transforms and leaves the buffers alone.
    plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(length), in_, out_, FFTW_ESTIMATE);
    if (plan_ == nullptr) {
      release();
      throw std::runtime_error("no FFT plan for " + std::to_string(length) + " points");
    }
  }
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  ~RealFft() { release(); }

  double* input() { return in_; }
  // Bin k of the last transform, for k in [0, length / 2].
  Complex bin(size_t k) const { return {out_[k][0], out_[k][1]}; }
  void run() { fftw_execute(plan_); }

private:
  void release() {
    if (plan_ != nullptr) {
      fftw_destroy_plan(plan_);
    }
    fftw_free(out_);
    fftw_free(in_);
  }

  double* in_;
  fftw_complex* out_;
  fftw_plan plan_ = nullptr;
};

// Level from white noise: averaged cross and auto spectra of Hann-windowed,
// half-overlapping segments, read between FFT bins. A segment spans at least a
// second and four impulse responses, so that the spectra resolve the sharpest
// resonance; longer segments are fewer, to bound the work.
std::vector<double> measureNoise(const host::Plugin& plugin, int rate,
                                 const std::vector<ParameterSetting>& settings,
                                 const std::vector<double>& grid, size_t impulseLength) {
  size_t segment = 4096;
  while (segment < static_cast<size_t>(rate) || (segment < impulseLength * 4 && segment < kMaxSegment)) {
    segment <<= 1;
  }
  size_t segments = kNoiseSegments;
  while (segments > kMinSegments && segment * segments > kNoiseBudget) {
    --segments;
  }
  const size_t hop = segment / 2;
  // A leading segment lets the filter settle before any is analysed.
  const size_t length = segment + hop * (segments + 1);
  std::vector<float> input(length);
  std::mt19937 random(kNoiseSeed);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (float& sample : input) {
    sample = noise(random);
  }
  std::vector<float> output = input;
  host::Engine engine(rate);
  std::unique_ptr<host::Unit> unit = createUnit(engine, plugin, settings, host::Unit::kAllChannels);
  std::vector<float> scratch;
  for (size_t start = 0; start < length; start += kBlock) {
    readBlock(*unit, &output[start], static_cast<unsigned int>(std::min<size_t>(kBlock, length - start)), 1,
              scratch);
  }

  std::vector<Complex> cross(segment / 2 + 1);
  std::vector<double> power(segment / 2 + 1);
  std::vector<double> window(segment);
  for (size_t i = 0; i < segment; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(segment));
  }
  RealFft transform(segment);
  std::vector<Complex> x(segment / 2 + 1);
  for (size_t start = segment; start + segment <= length; start += hop) {
    for (size_t i = 0; i < segment; ++i) {
      transform.input()[i] = window[i] * input[start + i];
    }
    transform.run();
    for (size_t k = 0; k < x.size(); ++k) {
      x[k] = transform.bin(k);
    }
    for (size_t i = 0; i < segment; ++i) {
      transform.input()[i] = window[i] * output[start + i];
    }
    transform.run();
    for (size_t k = 0; k < cross.size(); ++k) {
      cross[k] += transform.bin(k) * std::conj(x[k]);
      power[k] += std::norm(x[k]);
    }
  }
  std::vector<double> levels;
  for (double hz : grid) {
    const double position = hz * static_cast<double>(segment) / rate;
    const size_t below = std::min(static_cast<size_t>(position), cross.size() - 2);
    const double t = position - static_cast<double>(below);
    const Complex c = cross[below] * (1 - t) + cross[below + 1] * t;
    const double p = power[below] * (1 - t) + power[below + 1] * t;
    const double magnitude = std::abs(c) / p;
    levels.push_back(magnitude > 0 ? std::max(kFloorDb, 20 * std::log10(magnitude)) : kFloorDb);
  }
  return levels;
}

// The level a steady sine of -20 dBFS comes out at, through a fresh unit
// once the filter has settled, from its Fourier component over whole
// periods. With poles very near the unit circle the unit's float
// arithmetic loses part of a slow input in its rounding, which an impulse
// (a single sample, then the memory alone) does not show.
double measureToneDb(const host::Plugin& plugin, int rate, const std::vector<ParameterSetting>& settings,
                     double hz, size_t settle) {
  constexpr double kAmplitude = 0.1;
  const double period = rate / hz;
  const size_t periods = static_cast<size_t>(std::max(20.0, std::ceil(0.25 * rate / period)));
  const size_t window = static_cast<size_t>(std::llround(static_cast<double>(periods) * period));
  const size_t length = settle + window;
  std::vector<float> samples(length);
  for (size_t n = 0; n < length; ++n) {
    samples[n] = static_cast<float>(kAmplitude * std::sin(2 * kPi * hz * static_cast<double>(n) / rate));
  }
  host::Engine engine(rate);
  std::unique_ptr<host::Unit> unit = createUnit(engine, plugin, settings, host::Unit::kAllChannels);
  std::vector<float> scratch;
  for (size_t start = 0; start < length; start += kBlock) {
    readBlock(*unit, &samples[start], static_cast<unsigned int>(std::min<size_t>(kBlock, length - start)), 1,
              scratch);
  }
  const double amplitude = 2 * std::abs(fourierAt(samples, hz, rate, settle)) / static_cast<double>(window);
  return amplitude > 0 ? 20 * std::log10(amplitude / kAmplitude) : kFloorDb;
}

// Steady tones at the cutoff, an octave below it and at the ideal peak,
// against the ideal filter there.
void measureTones(const host::Plugin& plugin, int rate, const std::vector<double>& grid, size_t impulseLength,
                  Curve& curve) {
  const double top = rate / 2.0;
  const double fc = curve.cutoff > top ? top - 10.0 : curve.cutoff;
  const size_t peak = static_cast<size_t>(std::max_element(curve.idealLevel.begin(), curve.idealLevel.end()) -
                                          curve.idealLevel.begin());
  std::vector<double> points{fc, fc / 2};
  if (curve.idealLevel[peak] > 0.01 && std::fabs(grid[peak] - fc) > 1e-9 * fc) {
    points.push_back(grid[peak]);
  }
  const size_t settle = std::min(impulseLength, static_cast<size_t>(kImpulseMaxSeconds * rate));
  for (double hz : points) {
    if (hz < 1.0 || hz >= top) {
      continue;
    }
    Curve::Tone tone;
    tone.hz = hz;
    tone.unit = measureToneDb(plugin, rate, curve.settings, hz, settle);
    tone.ideal = idealLevelDb(hz, curve.cutoff, curve.resonance, rate);
    curve.tones.push_back(tone);
  }
}

void measureCurve(const host::Plugin& plugin, int rate, const std::vector<double>& grid, Curve& curve) {
  const std::vector<float> impulse = measureImpulse(plugin, rate, curve.settings);
  curve.impulseLength = impulse.size();
  double unwrap = 0;
  double previous = 0;
  for (size_t i = 0; i < grid.size(); ++i) {
    const Complex h = fourierAt(impulse, grid[i], rate);
    const double magnitude = std::abs(h);
    curve.level.push_back(magnitude > 0 ? std::max(kFloorDb, 20 * std::log10(magnitude)) : kFloorDb);
    const double angle = std::arg(h) * 180 / kPi;
    if (i > 0) {
      while (angle + unwrap - previous > 180) {
        unwrap -= 360;
      }
      while (angle + unwrap - previous < -180) {
        unwrap += 360;
      }
    }
    previous = angle + unwrap;
    curve.phase.push_back(previous);
  }
  curve.noiseLevel = measureNoise(plugin, rate, curve.settings, grid, impulse.size());
  for (double hz : grid) {
    curve.idealLevel.push_back(idealLevelDb(hz, curve.cutoff, curve.resonance, rate));
  }
  if (curve.cutoff > 0) {
    measureTones(plugin, rate, grid, impulse.size(), curve);
  }
}

double levelAt(const std::vector<double>& grid, const std::vector<double>& level, double hz) {
  const auto at = std::lower_bound(grid.begin(), grid.end(), hz);
  if (at == grid.end()) {
    return level.back();
  }
  const size_t i = static_cast<size_t>(at - grid.begin());
  if (*at == hz || i == 0) {
    return level[i];
  }
  const double t = std::log(hz / grid[i - 1]) / std::log(grid[i] / grid[i - 1]);
  return level[i - 1] + (level[i] - level[i - 1]) * t;
}

void writeCsv(const std::string& path, const std::vector<double>& grid, const std::vector<Curve>& curves) {
  std::string text = "frequency_hz";
  for (const Curve& curve : curves) {
    text += ",level_db " + curve.key + ",phase_deg " + curve.key + ",noise_level_db " + curve.key;
  }
  for (const Curve& curve : curves) {
    text += ",ideal_level_db " + curve.key;
  }
  text += "\n";
  char number[64];
  for (size_t i = 0; i < grid.size(); ++i) {
    std::snprintf(number, sizeof number, "%.4f", grid[i]);
    text += number;
    for (const Curve& curve : curves) {
      std::snprintf(number, sizeof number, ",%.6f,%.4f,%.6f", curve.level[i], curve.phase[i],
                    curve.noiseLevel[i]);
      text += number;
    }
    for (const Curve& curve : curves) {
      std::snprintf(number, sizeof number, ",%.6f", curve.idealLevel[i]);
      text += number;
    }
    text += "\n";
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw ToolError("cannot write the numbers in " + path + ": " + std::strerror(errno));
  }
  try {
    writeAll(fd, text.data(), text.size(), path);
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0) {
    throw ToolError("cannot write the numbers in " + path + ": " + std::strerror(errno));
  }
}

std::string plotScript() {
  std::vector<std::string> dirs = dataDirs();
  dirs.push_back(ZOLV_TOOLS_SOURCE_DIR);
  std::string tried;
  for (const std::string& dir : dirs) {
    const std::string path = dir + "/zolv_response.gp";
    if (access(path.c_str(), R_OK) == 0) {
      return path;
    }
    tried += (tried.empty() ? "" : ", ") + dir;
  }
  throw ToolError("the plot script zolv_response.gp is in none of " + tried);
}

// ---- Files made for gnuplot ----

// gnuplot runs a data file name that begins with "<", or an output name that
// begins with "|", as a shell command. So it only ever sees names this tool
// made: the numbers and the picture go into a private folder under the
// temporary folder, and are moved to the names the user gave afterwards.
class PrivateFolder {
public:
  PrivateFolder() {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error || base.empty()) {
      base = "/tmp";
    }
    std::string pattern = (std::filesystem::absolute(base) / "zolv-response-XXXXXX").string();
    {
      // A stop signal between making the folder and watching it would
      // leave it behind.
      const StopSignalsHeld held;
      if (mkdtemp(pattern.data()) == nullptr) {
        throw ToolError("cannot make a temporary folder in " + base.string() + ": " + std::strerror(errno));
      }
      path_ = pattern;
      watch_.watch(path_, "", true);
    }
  }
  ~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // The path of a file in the folder, removed by a stop signal from now on.
  std::string file(const std::string& name) {
    files_.emplace_back(std::make_unique<TemporaryWatch>());
    files_.back()->watch(path_ + "/" + name, "");
    return path_ + "/" + name;
  }

private:
  std::string path_;
  TemporaryWatch watch_;
  std::vector<std::unique_ptr<TemporaryWatch>> files_;
};

// A picture gnuplot left unfinished (a full disk, a killed gnuplot) lacks
// its end: PNG's IEND chunk, SVG's closing tag.
void checkPicture(const std::string& path, const std::string& extension, const std::string& shown) {
  const std::string content = [&] {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }();
  const bool whole = extension == "png"
                         ? content.size() >= 12 && content.compare(content.size() - 8, 4, "IEND") == 0
                         : content.find("</svg>") != std::string::npos;
  if (!whole) {
    throw ToolError("cannot write " + shown + ": gnuplot left the picture unfinished");
  }
}

enum class PlotResult { DRAWN, NO_GNUPLOT };

// Runs gnuplot on the script with everything passed as arguments and files:
// no shell sees any of it, and the files are the private folder's.
PlotResult drawPlot(const ResponseOptions& options, const ResponsePlan& plan, const std::string& csv,
                    const std::string& picture) {
  std::vector<std::string> words{options.gnuplot,
                                 "-c",
                                 plotScript(),
                                 csv,
                                 picture,
                                 plan.terminal,
                                 std::to_string(plan.curves.size()),
                                 formatValue(plan.rate / 2.0),
                                 std::to_string(plan.rate)};
  // gnuplot takes nine arguments at most: the curves' cutoffs and titles go
  // in one argument each.
  std::string cutoffs;
  std::string titles;
  for (const Curve& curve : plan.curves) {
    cutoffs += (cutoffs.empty() ? "" : " ") + formatValue(designedCutoff(curve));
    std::string title = curve.key;
    std::replace(title.begin(), title.end(), '|', '/');
    titles += (titles.empty() ? "" : "|") + title;
  }
  words.push_back(cutoffs);
  words.push_back(titles);
  const ProgramEnd end = runAndWait(words);
  if (end.startError == ENOENT || end.exitStatus == 127) {
    return PlotResult::NO_GNUPLOT;
  }
  if (end.startError != 0) {
    throw ToolError("cannot run " + options.gnuplot + ": " + std::strerror(end.startError));
  }
  if (end.exitStatus != 0) {
    throw ToolError(options.gnuplot + " failed to draw " + plan.plot);
  }
  return PlotResult::DRAWN;
}

std::string extensionOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "";
  }
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// The ideal filter is compared down to this level; below it float noise
// and the floor of the measurement are all there is.
constexpr double kCompareFloorDb = -40.0;
// A departure beyond this is audible, and marked.
constexpr double kDepartureDb = 1.0;

void printSummary(const std::vector<double>& grid, const Curve& curve, int rate) {
  std::printf("%s:", curve.key.c_str());
  if (curve.cutoff > 0) {
    const double cutoff = designedCutoff(curve);
    const char* why = cutoff == curve.cutoff      ? ""
                      : curve.cutoff > rate / 2.0 ? " (as the unit designs it, 10 Hz below half the rate)"
                                                  : " (as the unit designs it: the float design cannot realise "
                                                    "the cutoff asked for at this rate)";
    std::printf(" %.3f dB at the cutoff %g Hz%s,", levelAt(grid, curve.level, cutoff), cutoff, why);
  }
  const size_t peak =
      static_cast<size_t>(std::max_element(curve.level.begin(), curve.level.end()) - curve.level.begin());
  // A flat pass band has no peak worth naming.
  if (curve.level[peak] > 0.01) {
    std::printf(" peak %+.2f dB at %.0f Hz,", curve.level[peak], grid[peak]);
  }
  if (20000.0 < rate / 2.0) {
    std::printf(" %.1f dB at 20000 Hz,", levelAt(grid, curve.level, 20000.0));
  }
  double worst = 0;
  for (size_t i = 0; i < grid.size(); ++i) {
    if (curve.level[i] > kCompareFloorDb) {
      worst = std::max(worst, std::fabs(curve.level[i] - curve.noiseLevel[i]));
    }
  }
  std::printf(" impulse %zu samples; the noise measurement agrees within %.3f dB down to -40 dB\n",
              curve.impulseLength, worst);
  if (curve.cutoff <= 0) {
    return;
  }
  // Where the unit departs most from the ideal filter: along the impulse's
  // curve, and for the steady tones.
  double departure = 0;
  double at = 0, unit = 0, ideal = 0;
  for (size_t i = 0; i < grid.size(); ++i) {
    const double gap = std::fabs(curve.level[i] - curve.idealLevel[i]);
    if (curve.idealLevel[i] > kCompareFloorDb && gap > departure) {
      departure = gap;
      at = grid[i];
      unit = curve.level[i];
      ideal = curve.idealLevel[i];
    }
  }
  std::string tones;
  for (const Curve::Tone& tone : curve.tones) {
    char text[128];
    std::snprintf(text, sizeof text, "%s%g Hz %+.2f dB (ideal %+.2f)", tones.empty() ? "" : ", ", tone.hz,
                  tone.unit, tone.ideal);
    tones += text;
    const double gap = std::fabs(tone.unit - tone.ideal);
    if (gap > departure) {
      departure = gap;
      at = tone.hz;
      unit = tone.unit;
      ideal = tone.ideal;
    }
  }
  std::printf("  steady tones of -20 dBFS: %s\n", tones.c_str());
  if (departure > kDepartureDb) {
    std::printf("  DEPARTS from the ideal filter by %.2f dB (at %g Hz: %+.2f dB, ideal %+.2f dB): the unit's "
                "float arithmetic does not realise this setting at %d Hz\n",
                departure, at, unit, ideal, rate);
  }
}

// ---- The run ----

// One curve per --curve, each with the --set values first; one curve of the
// --set values alone when there is no --curve.
std::vector<Curve> parseCurves(const ZOLV_DSP_DESCRIPTION_EX& descriptor, const ResponseOptions& options) {
  std::vector<ParameterSetting> common;
  for (const std::string& text : options.settings) {
    const std::vector<ParameterSetting> more = parseSettings(descriptor, text, "--set");
    common.insert(common.end(), more.begin(), more.end());
  }
  std::vector<Curve> curves;
  for (const std::string& text : options.curves) {
    Curve curve;
    curve.settings = common;
    const std::vector<ParameterSetting> own = parseSettings(descriptor, text, "--curve");
    curve.settings.insert(curve.settings.end(), own.begin(), own.end());
    curves.push_back(std::move(curve));
  }
  if (curves.empty()) {
    Curve curve;
    curve.settings = common;
    curves.push_back(std::move(curve));
  }
  for (Curve& curve : curves) {
    describeCurve(descriptor, curve);
  }
  return curves;
}

ResponsePlan planResponse(const ZOLV_DSP_DESCRIPTION_EX& descriptor, const ResponseOptions& options) {
  ResponsePlan plan;
  plan.rate = parseSampleRate(options.rate, "--rate");
  plan.pointsPerDecade =
      static_cast<int>(parseWhole(options.pointsPerDecade, "--points-per-decade", 2, 10000));
  plan.curves = parseCurves(descriptor, options);
  plan.plot = options.plot;
  if (plan.plot.empty() && options.csv.empty()) {
    plan.plot = "zolv-response.png";
  }
  if (!plan.plot.empty()) {
    plan.extension = extensionOf(plan.plot);
    if (plan.extension == "png") {
      plan.terminal = "pngcairo";
    } else if (plan.extension == "svg") {
      plan.terminal = "svg";
    } else {
      throw ToolError("--plot " + plan.plot + ": name a .png or .svg file");
    }
  }
  if (!plan.plot.empty() && !options.csv.empty() &&
      (plan.plot == options.csv || sameFile(plan.plot, options.csv) ||
       resolveLinks(plan.plot) == resolveLinks(options.csv))) {
    throw ToolError("--plot and --csv name one file, " + options.csv + "; give two names");
  }
  if (!plan.plot.empty()) {
    checkReplaceable(plan.plot, options.force, "--plot");
  }
  if (!options.csv.empty()) {
    checkReplaceable(options.csv, options.force, "--csv");
  }
  return plan;
}

// Writes the numbers and draws the picture in a private folder, then moves
// them to the names asked for.
int writeResults(const ResponseOptions& options, const ResponsePlan& plan, const std::vector<double>& grid) {
  PrivateFolder folder;
  const std::string csv = folder.file("response.csv");
  writeCsv(csv, grid, plan.curves);
  const std::string picture = folder.file("response." + plan.extension);
  bool drawn = false;
  try {
    drawn = !plan.plot.empty() && drawPlot(options, plan, csv, picture) == PlotResult::DRAWN;
  } catch (const ToolError&) {
    // The numbers asked for are kept even when the picture fails.
    if (!options.csv.empty()) {
      installFile(csv, options.csv, options.csv);
    }
    throw;
  }
  if (!options.csv.empty()) {
    installFile(csv, options.csv, options.csv);
    std::printf("Numbers: %s\n", options.csv.c_str());
  }
  if (plan.plot.empty()) {
    return 0;
  }
  if (!drawn) {
    std::cerr << "zolv-host: " << options.gnuplot << " is not installed (Debian package gnuplot-nox), so "
              << plan.plot << " was not drawn"
              << (options.csv.empty() ? "; give --csv FILE to keep the numbers"
                                      : "; the numbers are in " + options.csv)
              << "\n";
    return 1;
  }
  checkPicture(picture, plan.extension, plan.plot);
  installFile(picture, plan.plot, plan.plot);
  std::printf("Picture: %s\n", plan.plot.c_str());
  return 0;
}

int runResponse(const ResponseOptions& options) {
  std::unique_ptr<host::Plugin> plugin = openPlugin(choosePlugin(options.pluginOption, options.plugin));
  ResponsePlan plan = planResponse(*plugin->descriptor(), options);
  for (Curve& curve : plan.curves) {
    curve.used = curve.cutoff > 0
                     ? cutoffInEffect(*plugin->descriptor(), plan.rate, curve.resonance, curve.cutoff)
                     : curve.cutoff;
  }
  const std::vector<double> grid = makeGrid(plan.rate, plan.pointsPerDecade, plan.curves);
  for (Curve& curve : plan.curves) {
    measureCurve(*plugin, plan.rate, grid, curve);
    printSummary(grid, curve, plan.rate);
  }
  return writeResults(options, plan, grid);
}

} // namespace

void addResponseCommand(CLI::App& app, int* status) {
  auto options = std::make_shared<ResponseOptions>();
  CLI::App* command = app.add_subcommand(
      "response", "Measure a unit's magnitude and phase response and draw it (gnuplot) or write it as CSV");
  addPluginOptions(*command, options->plugin, options->pluginOption);
  command
      ->add_option("--rate", options->rate,
                   "Sample rate the unit runs at, 40 to 768000 Hz (48000, 48k, 44.1kHz)")
      ->capture_default_str();
  command
      ->add_option("--curve", options->curves,
                   "NAME=VALUE[,NAME=VALUE...]: one curve with these parameters over the defaults, such as "
                   "cutoff=1000,resonance=5; repeat for more curves in one picture")
      ->allow_extra_args(false);
  command
      ->add_option(
          "--set", options->settings,
          "NAME=VALUE[,...]: parameters for every curve, applied before each curve's own; repeatable")
      ->allow_extra_args(false);
  command->add_option("--plot", options->plot,
                      "Picture to draw, .png or .svg (default zolv-response.png when --csv is not given)");
  command->add_option(
      "--csv", options->csv,
      "CSV file for the numbers: frequency, then per curve level dB, phase degrees and the level "
      "measured with noise");
  command
      ->add_option("--points-per-decade", options->pointsPerDecade,
                   "Frequencies measured per decade, 2 to 10000")
      ->capture_default_str();
  command->add_flag("-y,--force", options->force, "Replace existing --plot and --csv files without asking");
  command->add_option("--gnuplot", options->gnuplot, "The gnuplot program to draw with")
      ->capture_default_str();
  command->callback([options, status] { *status = runResponse(*options); });
}

} // namespace zolv::tool
