// The kLv2 adapter driven directly, as an kLv2 host would: loaded from the
// built bundle, instantiated with and without the options feature, run in
// blocks of many lengths, with separate and shared buffers. With steady
// controls its output is checked against a unit driven by the reference host
// on the same input; control moves and the bypass against the adapter core
// driven directly, and the bypass for clicks. What a careless host hands it
// (rates no filter fits, ports left unconnected, control values beyond the
// ports' ranges) is refused or handled without harm.
#include "audio_util.h"
#include "elf_exports.h"
#include "lv2_test_host.h"
#include "signal_measures.h"
#include "zolv_adapter_core.h"
#include "zolv_host.h"
#include "zolv_lv2_ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <memory>
#include <vector>

namespace {

using namespace zolv::lv2;
using zolv::host::Engine;
using zolv::host::Plugin;
using zolv::host::Unit;
using zolv::plugin::AdapterCore;
using zolv::test::rms;
using zolv::test::lv2::AdapterLibrary;
using zolv::test::lv2::HostFeatures;
using zolv::test::lv2::kBundleDir;
using zolv::test::lv2::LogRecorder;

// Offsets of 1e-20 aside, the adapter runs the same arithmetic as the engine.
constexpr float kTolerance = 1e-6f;

// ---- Instances ----

// One plug-in instance; the host's port buffers are per channel.
class Lv2Instance {
public:
  Lv2Instance(const LV2_Descriptor* d, double rate, const HostFeatures& features, int channels)
      : d_(d), channels_(channels) {
    handle_ = d_->instantiate(d_, rate, kBundleDir.c_str(), features.list());
    if (handle_ != nullptr) {
      d_->connect_port(handle_, kPortCutoff, &controls_[0]);
      d_->connect_port(handle_, kPortResonance, &controls_[1]);
    }
  }
  ~Lv2Instance() {
    if (handle_ != nullptr) {
      d_->cleanup(handle_);
    }
  }
  Lv2Instance(const Lv2Instance&) = delete;
  Lv2Instance& operator=(const Lv2Instance&) = delete;

  bool ok() const { return handle_ != nullptr; }
  void setControl(uint32_t port, float value) { controls_[port] = value; }
  // The host's bypass port, connected from the first call on.
  void setEnabled(float value) {
    enabled_ = value;
    d_->connect_port(handle_, enabledPort(channels_), &enabled_);
  }
  void connect(uint32_t port, void* data) { d_->connect_port(handle_, port, data); }
  LV2_Handle handle() const { return handle_; }
  void activate() { d_->activate(handle_); }

  // Runs `frames` frames of the planar buffers; in-place hands the same
  // buffers to inputs and outputs, as Ardour does.
  void run(std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out, size_t offset,
           uint32_t frames, bool inPlace) {
    for (int c = 0; c < channels_; ++c) {
      float* input = in[c].data() + offset;
      float* output = inPlace ? input : out[c].data() + offset;
      d_->connect_port(handle_, audioInputPort(channels_, c), input);
      d_->connect_port(handle_, audioOutputPort(channels_, c), output);
    }
    d_->run(handle_, frames);
  }

private:
  const LV2_Descriptor* d_;
  int channels_;
  LV2_Handle handle_ = nullptr;
  float controls_[kControlPortCount] = {5000.0f, 1.0f};
  float enabled_ = 1.0f;
};

// ---- Reference and signals ----

std::vector<std::vector<float>> noise(int channels, size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<std::vector<float>> planar(channels, std::vector<float>(frames));
  for (size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      planar[c][f] = dist(rng);
    }
  }
  return planar;
}

struct ParameterChange {
  size_t frame; // takes effect with the block starting here
  int index;
  float value;
};

// The reference host's unit over the whole signal, with parameter changes
// handed over between blocks.
std::vector<std::vector<float>> reference(const std::vector<std::vector<float>>& planar, int rate,
                                          const std::vector<ParameterChange>& changes) {
  std::string error;
  std::unique_ptr<Plugin> plugin = Plugin::open(ZOLV_PLUGIN_PATH, &error);
  EXPECT_TRUE(plugin) << error;
  if (!plugin) {
    return {};
  }
  Engine engine(rate);
  Unit unit(engine, *plugin);
  EXPECT_EQ(unit.create(), RESULT_OK);
  const int channels = static_cast<int>(planar.size());
  const size_t frames = planar[0].size();
  std::vector<float> frameData(frames * channels);
  for (size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      frameData[f * channels + c] = planar[c][f];
    }
  }
  size_t start = 0;
  for (size_t i = 0; i <= changes.size(); ++i) {
    const size_t end = i < changes.size() ? changes[i].frame : frames;
    if (end > start) {
      unit.read(&frameData[start * channels], &frameData[start * channels],
                static_cast<unsigned>(end - start), channels);
    }
    if (i < changes.size()) {
      unit.setParameter(changes[i].index, changes[i].value);
    }
    start = end;
  }
  std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
  for (size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      out[c][f] = frameData[f * channels + c];
    }
  }
  return out;
}

// What the core makes of the signal, driven directly: a move of a control
// (index 0 and up) or of the bypass (kBypass, value 0 or 1) at the frame given,
// and the frames between moves in one call each.
constexpr int kBypass = -1;

std::vector<std::vector<float>> coreReference(const std::vector<std::vector<float>>& planar, int rate,
                                              const std::vector<ParameterChange>& changes) {
  std::string error;
  std::unique_ptr<AdapterCore> core =
      AdapterCore::create(ZOLV_PLUGIN_PATH, rate, static_cast<int>(planar.size()), 0, &error);
  EXPECT_TRUE(core) << error;
  if (!core) {
    return {};
  }
  const size_t frames = planar[0].size();
  std::vector<std::vector<float>> out(planar.size(), std::vector<float>(frames));
  size_t start = 0;
  for (size_t i = 0; i <= changes.size(); ++i) {
    const size_t end = i < changes.size() ? changes[i].frame : frames;
    if (end > start) {
      const float* in[2] = {};
      float* o[2] = {};
      for (size_t c = 0; c < planar.size(); ++c) {
        in[c] = planar[c].data() + start;
        o[c] = out[c].data() + start;
      }
      core->process(in, o, static_cast<uint32_t>(end - start));
    }
    if (i < changes.size()) {
      if (changes[i].index == kBypass) {
        core->setBypassed(changes[i].value == 0.0f);
      } else {
        core->setParameter(changes[i].index, changes[i].value);
      }
    }
    start = end;
  }
  return out;
}

// The first sample beyond the tolerance, as "channel c frame f: got x, want y".
std::string firstDifference(const std::vector<std::vector<float>>& got,
                            const std::vector<std::vector<float>>& want, size_t from = 0) {
  for (size_t c = 0; c < want.size(); ++c) {
    for (size_t f = from; f < want[c].size(); ++f) {
      if (!(std::fabs(got[c][f] - want[c][f]) <= kTolerance)) {
        return "channel " + std::to_string(c) + " frame " + std::to_string(f) + ": got " +
               std::to_string(got[c][f]) + ", want " + std::to_string(want[c][f]);
      }
    }
  }
  return "";
}

// ---- Block patterns, buffers and options ----

struct RunCase {
  const char* label;
  int channels;
  int rate;
  int32_t maxBlockLength;       // 0: no options feature
  std::vector<uint32_t> blocks; // run lengths, repeated until the signal ends
  bool inPlace;
};

void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.label;
}

class Lv2AdapterRuns : public ::testing::TestWithParam<RunCase> {};

// The signal is longer than the fallback chunk, and the runs cross every
// chunk boundary the options give.
TEST_P(Lv2AdapterRuns, MatchesTheReferenceHost) {
  const RunCase& c = GetParam();
  AdapterLibrary library;
  ASSERT_NE(library.byChannels(c.channels), nullptr) << library.error();

  constexpr size_t kFrames = 10007;
  constexpr float kCutoff = 1200.0f;
  constexpr float kResonance = 3.0f;
  const auto input = noise(c.channels, kFrames, 20261222);
  const auto want = reference(input, c.rate, {{0, 0, kCutoff}, {0, 1, kResonance}});

  HostFeatures features(c.maxBlockLength);
  Lv2Instance instance(library.byChannels(c.channels), c.rate, features, c.channels);
  ASSERT_TRUE(instance.ok());
  instance.setControl(kPortCutoff, kCutoff);
  instance.setControl(kPortResonance, kResonance);

  auto in = input;
  std::vector<std::vector<float>> out(c.channels, std::vector<float>(kFrames, -99.0f));
  size_t done = 0;
  for (size_t i = 0; done < kFrames; ++i) {
    const uint32_t frames =
        static_cast<uint32_t>(std::min<size_t>(c.blocks[i % c.blocks.size()], kFrames - done));
    instance.run(in, out, done, frames, c.inPlace);
    done += frames;
  }
  EXPECT_EQ(firstDifference(c.inPlace ? in : out, want), "");
}

INSTANTIATE_TEST_SUITE_P(
    BlocksBuffersOptions, Lv2AdapterRuns,
    ::testing::Values(RunCase{"mono_no_options_whole_signal", 1, 48000, 0, {10007}, false},
                      RunCase{"mono_in_place_odd_blocks", 1, 44100, 0, {1, 7, 333, 64}, true},
                      RunCase{"mono_options_64_blocks_of_64", 1, 96000, 64, {64}, false},
                      RunCase{"stereo_no_options_past_the_fallback_chunk", 2, 48000, 0, {10007}, false},
                      RunCase{"stereo_options_64_in_place_runs_of_1000", 2, 96000, 64, {1000}, true},
                      RunCase{
                          "stereo_options_512_odd_blocks", 2, 48000, 512, {1, 3, 5, 127, 512, 513}, false},
                      RunCase{"stereo_in_place_single_frames", 2, 44100, 0, {1}, true}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.label); });

// ---- Control changes ----

struct ChangeCase {
  const char* label;
  int channels;
  uint32_t port;
  float value;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.label;
}

class Lv2AdapterControlChange : public ::testing::TestWithParam<ChangeCase> {};

// A control stepped between two runs glides from the next run on, as the
// core glides: the same samples as the core driven directly, whatever the
// host's run lengths (sub-blocks carry on across runs), and not the samples
// of an instant step.
TEST_P(Lv2AdapterControlChange, GlidesAsTheCoreFromTheNextRun) {
  const ChangeCase& c = GetParam();
  AdapterLibrary library;
  ASSERT_NE(library.byChannels(c.channels), nullptr) << library.error();

  constexpr uint32_t kFirst = 777;
  constexpr uint32_t kSecond = 3000;
  constexpr int kRate = 48000;
  const auto input = noise(c.channels, kFirst + kSecond, 7);
  const auto want = coreReference(input, kRate, {{kFirst, static_cast<int>(c.port), c.value}});
  const auto unchanged = reference(input, kRate, {});
  const auto stepped = reference(input, kRate, {{kFirst, static_cast<int>(c.port), c.value}});
  // The move must show from the second run on, and as a glide, or the test
  // proves nothing.
  ASSERT_EQ(firstDifference(want, unchanged), firstDifference(want, unchanged, kFirst));
  ASSERT_NE(firstDifference(want, unchanged, kFirst), "");
  ASSERT_NE(firstDifference(want, stepped, kFirst), "");

  HostFeatures features(256);
  Lv2Instance instance(library.byChannels(c.channels), kRate, features, c.channels);
  ASSERT_TRUE(instance.ok());
  auto in = input;
  std::vector<std::vector<float>> out(c.channels, std::vector<float>(kFirst + kSecond));
  instance.run(in, out, 0, kFirst, false);
  instance.setControl(c.port, c.value);
  constexpr uint32_t kRuns[] = {1, 7, 100, 5, 256, 33};
  for (size_t done = kFirst, i = 0; done < kFirst + kSecond; ++i) {
    const uint32_t frames = std::min<uint32_t>(kRuns[i % std::size(kRuns)], kFirst + kSecond - done);
    instance.run(in, out, done, frames, false);
    done += frames;
  }
  EXPECT_EQ(firstDifference(out, want), "");
}

INSTANTIATE_TEST_SUITE_P(Controls, Lv2AdapterControlChange,
                         ::testing::Values(ChangeCase{"mono_cutoff_down", 1, kPortCutoff, 500.0f},
                                           ChangeCase{"stereo_cutoff_down", 2, kPortCutoff, 500.0f},
                                           ChangeCase{"stereo_cutoff_up", 2, kPortCutoff, 15000.0f},
                                           ChangeCase{"mono_resonance", 1, kPortResonance, 8.0f},
                                           ChangeCase{"stereo_resonance", 2, kPortResonance, 8.0f}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                           return std::string(info.param.label);
                         });

// ---- Bypass ----

struct BypassCase {
  const char* label;
  int channels;
  int rate;
  float off;     // the enabled port's value that bypasses
  float between; // written for the runs between the two switches
  float on;      // and the value that filters again
};

void PrintTo(const BypassCase& c, std::ostream* os) {
  *os << c.label;
}

class Lv2AdapterBypass : public ::testing::TestWithParam<BypassCase> {};

float largestStep(const std::vector<float>& v, size_t from, size_t to) {
  float step = 0.0f;
  for (size_t f = std::max<size_t>(from, 1); f < to && f < v.size(); ++f) {
    step = std::max(step, std::fabs(v[f] - v[f - 1]));
  }
  return step;
}

// The enabled port switched off and on again at run boundaries: at each
// switch the output moves no faster than the signal itself does, dry or
// filtered (a hard switch would jump between the two); once the fade is
// over the input passes bit for bit, and after switching back the output is
// that of a filter that never stopped. The signal is a 1 kHz tone at a 1 kHz
// cutoff, where the filtered tone is turned half a cycle against the dry one.
TEST_P(Lv2AdapterBypass, SwitchesWithoutAClick) {
  const BypassCase& c = GetParam();
  AdapterLibrary library;
  ASSERT_NE(library.byChannels(c.channels), nullptr) << library.error();

  constexpr uint32_t kRun = 256;
  constexpr size_t kOff = 16 * kRun;
  constexpr size_t kOn = 32 * kRun;
  constexpr size_t kFrames = 48 * kRun;
  constexpr float kCutoff = 1000.0f;
  constexpr double kTone = 1000.0;
  // Steps of the fade itself against a signal's own: the fade adds at most
  // its gain step times the distance between dry and filtered samples.
  constexpr float kMargin = 1.10f;
  const size_t fade = static_cast<size_t>(std::lround(zolv::plugin::kBypassFadeSeconds * c.rate));
  ASSERT_LT(kOff + fade, kOn);

  std::vector<std::vector<float>> input(c.channels, std::vector<float>(kFrames));
  for (int ch = 0; ch < c.channels; ++ch) {
    for (size_t f = 0; f < kFrames; ++f) {
      input[ch][f] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kTone * f / c.rate + ch));
    }
  }
  const auto filtered = reference(input, c.rate, {{0, 0, kCutoff}});
  const auto want = coreReference(input, c.rate, {{0, 0, kCutoff}, {kOff, kBypass, 0}, {kOn, kBypass, 1}});

  HostFeatures features(static_cast<int32_t>(kRun));
  Lv2Instance instance(library.byChannels(c.channels), c.rate, features, c.channels);
  ASSERT_TRUE(instance.ok());
  instance.setControl(kPortCutoff, kCutoff);
  instance.setEnabled(1.0f);
  auto in = input;
  std::vector<std::vector<float>> out(c.channels, std::vector<float>(kFrames));
  for (size_t done = 0; done < kFrames; done += kRun) {
    if (done == kOff) {
      instance.setEnabled(c.off);
    } else if (done > kOff && done < kOn) {
      instance.setEnabled(done == kOff + kRun ? c.between : c.off);
    } else if (done == kOn) {
      instance.setEnabled(c.on);
    }
    instance.run(in, out, done, kRun, false);
  }
  EXPECT_EQ(firstDifference(out, want), "");

  for (int ch = 0; ch < c.channels; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    const float own = std::max(largestStep(input[ch], 0, kFrames), largestStep(filtered[ch], kRun, kFrames));
    for (const size_t at : {kOff, kOn}) {
      SCOPED_TRACE("switch at frame " + std::to_string(at));
      EXPECT_LE(largestStep(out[ch], at - 1, at + fade + 2), own * kMargin);
      // Dry and filtered lie far apart there, so that a switch without the
      // fade would jump, or this proves nothing.
      float apart = 0.0f;
      for (size_t f = at; f < at + fade; ++f) {
        apart = std::max(apart, std::fabs(input[ch][f] - filtered[ch][f]));
      }
      EXPECT_GT(apart, 3 * own);
    }
    EXPECT_TRUE(
        std::equal(out[ch].begin() + kOff + fade, out[ch].begin() + kOn, input[ch].begin() + kOff + fade));
    EXPECT_EQ(firstDifference({std::vector<float>(out[ch].begin() + kOn + fade, out[ch].end())},
                              {std::vector<float>(filtered[ch].begin() + kOn + fade, filtered[ch].end())}),
              "");
  }
}

constexpr float kNanValue = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    MonoAndStereo, Lv2AdapterBypass,
    ::testing::Values(BypassCase{"mono_48000", 1, 48000, 0.0f, 0.0f, 1.0f},
                      BypassCase{"stereo_44100", 2, 44100, 0.0f, 0.0f, 1.0f},
                      BypassCase{"stereo_96000_below_zero_bypasses_too", 2, 96000, -1.0f, -1.0f, 0.5f},
                      BypassCase{"mono_48000_nan_keeps_the_bypass", 1, 48000, 0.0f, kNanValue, 1.0f}),
    [](const ::testing::TestParamInfo<BypassCase>& info) { return std::string(info.param.label); });

// ---- Activation ----

// A host activates again after deactivating, and expects the filter to
// start from silence, with the controls it has set applied at once.
TEST(Lv2Adapter, ActivateStartsTheFilterAfresh) {
  AdapterLibrary library;
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels == 1 ? "mono" : "stereo");
    ASSERT_NE(library.byChannels(channels), nullptr) << library.error();
    constexpr uint32_t kFrames = 2000;
    constexpr float kCutoff = 1200.0f;
    const auto input = noise(channels, kFrames, 5);
    const auto want = reference(input, 48000, {{0, 0, kCutoff}});
    HostFeatures features(0);
    Lv2Instance instance(library.byChannels(channels), 48000, features, channels);
    ASSERT_TRUE(instance.ok());
    instance.setControl(kPortCutoff, kCutoff);
    instance.activate();
    auto in = input;
    std::vector<std::vector<float>> out(channels, std::vector<float>(kFrames));
    instance.run(in, out, 0, kFrames, false);
    EXPECT_EQ(firstDifference(out, want), "");
    // The filter's memory now holds the signal: running on differs ...
    instance.run(in, out, 0, kFrames, false);
    EXPECT_NE(firstDifference(out, want), "");
    // ... and after activate the same input gives the same output again.
    instance.activate();
    instance.run(in, out, 0, kFrames, false);
    EXPECT_EQ(firstDifference(out, want), "");
  }
}

// ---- Descriptors, exports, failures ----

TEST(Lv2Adapter, OffersMonoAndStereoPlugins) {
  AdapterLibrary library;
  const LV2_Descriptor* mono = library.descriptor(0);
  const LV2_Descriptor* stereo = library.descriptor(1);
  ASSERT_NE(mono, nullptr) << library.error();
  ASSERT_NE(stereo, nullptr);
  EXPECT_STREQ(mono->URI, kMonoUri);
  EXPECT_STREQ(stereo->URI, kStereoUri);
  EXPECT_EQ(library.descriptor(2), nullptr);
  EXPECT_EQ(library.descriptor(UINT32_MAX), nullptr);
}

TEST(Lv2Adapter, ExportsOnlyTheDescriptorFunction) {
  std::set<std::string> names;
  std::string error;
  ASSERT_TRUE(zolv::test::readExportedSymbols(kBundleDir + kAdapterFile, &names, &error)) << error;
  EXPECT_EQ(names, std::set<std::string>{"lv2_descriptor"});
}

// instantiate reports what it cannot do by returning null, and says why
// through the host's log: the effect library is looked for in the bundle the
// host names, and nowhere else.
TEST(Lv2Adapter, InstantiateFailsWithoutTheEffect) {
  AdapterLibrary library;
  const LV2_Descriptor* stereo = library.descriptor(1);
  ASSERT_NE(stereo, nullptr) << library.error();
  LogRecorder log;
  HostFeatures features(0, &log);
  const tooltest::ScratchDir scratch;
  const std::string emptyBundle = scratch.path();
  EXPECT_EQ(stereo->instantiate(stereo, 48000, emptyBundle.c_str(), features.list()), nullptr);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].type, features.map(LV2_LOG__Error));
  EXPECT_NE(log.entries()[0].text.find(std::string(emptyBundle) + "/" + kEffectFile), std::string::npos)
      << log.entries()[0].text;
  EXPECT_EQ(stereo->instantiate(stereo, 48000, nullptr, features.list()), nullptr);
  EXPECT_EQ(log.entries().size(), 2u);
}

// ---- Sample rates ----

struct RateCase {
  const char* label;
  double rate;
  bool accepted;
};

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.label;
}

class Lv2AdapterRate : public ::testing::TestWithParam<RateCase> {};

// Below 40 Hz the lowest cutoff, 10 Hz, cannot stay 10 Hz below half the
// rate, and the unit's rate is an int: such a rate is refused with a message
// through the host's log. An accepted rate filters audio, not silence.
TEST_P(Lv2AdapterRate, IsRefusedWithAMessageOrFilters) {
  const RateCase& c = GetParam();
  AdapterLibrary library;
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels == 1 ? "mono" : "stereo");
    const LV2_Descriptor* d = library.byChannels(channels);
    ASSERT_NE(d, nullptr) << library.error();
    LogRecorder log;
    HostFeatures features(0, &log);
    LV2_Handle handle = d->instantiate(d, c.rate, kBundleDir.c_str(), features.list());
    if (!c.accepted) {
      EXPECT_EQ(handle, nullptr);
      ASSERT_EQ(log.entries().size(), 1u);
      EXPECT_EQ(log.entries()[0].type, features.map(LV2_LOG__Error));
      EXPECT_NE(log.entries()[0].text.find("sample rate"), std::string::npos) << log.entries()[0].text;
      if (handle != nullptr) {
        d->cleanup(handle);
      }
      continue;
    }
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(log.entries().empty()) << log.entries()[0].text;
    float controls[kControlPortCount] = {5000.0f, 1.0f};
    constexpr uint32_t kFrames = 512;
    auto in = noise(channels, kFrames, 40);
    std::vector<std::vector<float>> out(channels, std::vector<float>(kFrames));
    d->connect_port(handle, kPortCutoff, &controls[0]);
    d->connect_port(handle, kPortResonance, &controls[1]);
    for (int ch = 0; ch < channels; ++ch) {
      d->connect_port(handle, audioInputPort(channels, ch), in[ch].data());
      d->connect_port(handle, audioOutputPort(channels, ch), out[ch].data());
    }
    d->run(handle, kFrames);
    d->cleanup(handle);
    for (int ch = 0; ch < channels; ++ch) {
      EXPECT_TRUE(std::all_of(out[ch].begin(), out[ch].end(), [](float x) { return std::isfinite(x); }));
      EXPECT_GT(rms(out[ch]), 0.01);
    }
  }
}

constexpr double kNanRate = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfiniteRate = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Rates, Lv2AdapterRate,
    ::testing::Values(RateCase{"zero", 0.0, false}, RateCase{"twenty", 20.0, false},
                      RateCase{"just_below_forty", 39.9, false}, RateCase{"nan", kNanRate, false},
                      RateCase{"infinity", kInfiniteRate, false},
                      RateCase{"minus_infinity", -kInfiniteRate, false},
                      RateCase{"negative", -48000.0, false}, RateCase{"above_int", 1e12, false},
                      RateCase{"one_above_int_max", 2147483648.0, false}, RateCase{"forty", 40.0, true},
                      RateCase{"48000", 48000.0, true}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.label); });

// A host without a log feature gets the message on standard error.
TEST(Lv2Adapter, RefusedRateIsReportedOnStandardErrorWithoutALog) {
  AdapterLibrary library;
  const LV2_Descriptor* mono = library.descriptor(0);
  ASSERT_NE(mono, nullptr) << library.error();
  HostFeatures none(0);
  ::testing::internal::CaptureStderr();
  LV2_Handle handle = mono->instantiate(mono, 20.0, kBundleDir.c_str(), none.list());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(handle, nullptr);
  EXPECT_NE(err.find("sample rate"), std::string::npos) << err;
  if (handle != nullptr) {
    mono->cleanup(handle);
  }
}

// ---- Ports a host did not connect ----

struct PortsCase {
  const char* label;
  int channels;
  bool controls;
  unsigned inputs;  // bit c: input c connected
  unsigned outputs; // bit c: output c connected
};

void PrintTo(const PortsCase& c, std::ostream* os) {
  *os << c.label;
}

class Lv2AdapterMissingPorts : public ::testing::TestWithParam<PortsCase> {};

// A host must connect every port before run; one that does not gets no
// crash: a channel with both ports is filtered, an output whose input is
// missing gets silence, a missing output is skipped. Runs of 0 frames and
// of more than one interleave chunk.
TEST_P(Lv2AdapterMissingPorts, RunIsHarmless) {
  const PortsCase& c = GetParam();
  AdapterLibrary library;
  const LV2_Descriptor* d = library.byChannels(c.channels);
  ASSERT_NE(d, nullptr) << library.error();
  HostFeatures features(0);
  LV2_Handle handle = d->instantiate(d, 48000, kBundleDir.c_str(), features.list());
  ASSERT_NE(handle, nullptr);

  constexpr uint32_t kFrames = 5000;
  constexpr float kCutoff = 1200.0f;
  constexpr float kResonance = 3.0f;
  float controls[kControlPortCount] = {kCutoff, kResonance};
  auto in = noise(c.channels, kFrames, 14);
  const auto want =
      c.controls ? reference(in, 48000, {{0, 0, kCutoff}, {0, 1, kResonance}}) : reference(in, 48000, {});
  std::vector<std::vector<float>> out(c.channels, std::vector<float>(kFrames, -99.0f));
  if (c.controls) {
    d->connect_port(handle, kPortCutoff, &controls[0]);
    d->connect_port(handle, kPortResonance, &controls[1]);
  }
  for (int ch = 0; ch < c.channels; ++ch) {
    if (c.inputs & (1u << ch)) {
      d->connect_port(handle, audioInputPort(c.channels, ch), in[ch].data());
    }
    if (c.outputs & (1u << ch)) {
      d->connect_port(handle, audioOutputPort(c.channels, ch), out[ch].data());
    }
  }
  d->run(handle, 0);
  d->run(handle, kFrames);
  d->cleanup(handle);

  for (int ch = 0; ch < c.channels; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    if ((c.outputs & (1u << ch)) == 0) {
      continue;
    }
    if (c.inputs & (1u << ch)) {
      EXPECT_EQ(firstDifference({out[ch]}, {want[ch]}), "");
    } else {
      EXPECT_TRUE(std::all_of(out[ch].begin(), out[ch].end(), [](float x) { return x == 0.0f; }));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MonoAndStereo, Lv2AdapterMissingPorts,
                         ::testing::Values(PortsCase{"mono_before_any_connect", 1, false, 0, 0},
                                           PortsCase{"mono_only_controls", 1, true, 0, 0},
                                           PortsCase{"mono_input_missing", 1, true, 0, 1},
                                           PortsCase{"mono_output_missing", 1, true, 1, 0},
                                           PortsCase{"mono_controls_missing", 1, false, 1, 1},
                                           PortsCase{"stereo_before_any_connect", 2, false, 0, 0},
                                           PortsCase{"stereo_only_controls", 2, true, 0, 0},
                                           PortsCase{"stereo_inputs_missing", 2, true, 0, 3},
                                           PortsCase{"stereo_left_input_missing", 2, true, 2, 3},
                                           PortsCase{"stereo_outputs_missing", 2, true, 3, 0},
                                           PortsCase{"stereo_right_output_missing", 2, true, 3, 1},
                                           PortsCase{"stereo_left_in_right_out", 2, true, 1, 2},
                                           PortsCase{"stereo_controls_missing", 2, false, 3, 3}),
                         [](const ::testing::TestParamInfo<PortsCase>& info) {
                           return std::string(info.param.label);
                         });

// A port index beyond the plug-in's own is ignored: nothing is written
// through the pointer, and the plug-in's ports keep theirs.
TEST(Lv2Adapter, ConnectPortBeyondThePortsIsIgnored) {
  AdapterLibrary library;
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels == 1 ? "mono" : "stereo");
    ASSERT_NE(library.byChannels(channels), nullptr) << library.error();
    constexpr uint32_t kFrames = 300;
    const auto input = noise(channels, kFrames, 3);
    const auto want = reference(input, 48000, {});
    HostFeatures features(0);
    Lv2Instance instance(library.byChannels(channels), 48000, features, channels);
    ASSERT_TRUE(instance.ok());
    std::vector<float> stray(kFrames, 7.0f);
    for (uint32_t port : {portCount(channels), portCount(channels) + 1, UINT32_MAX}) {
      instance.connect(port, stray.data());
    }
    auto in = input;
    std::vector<std::vector<float>> out(channels, std::vector<float>(kFrames));
    instance.run(in, out, 0, kFrames, false);
    EXPECT_EQ(firstDifference(out, want), "");
    EXPECT_TRUE(std::all_of(stray.begin(), stray.end(), [](float x) { return x == 7.0f; }));
  }
}

// ---- Control values outside the ports' ranges ----

struct RangeCase {
  const char* label;
  int channels;
  uint32_t port;
  float value;
  float effective; // NaN: the value before stays
};

void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << c.label;
}

class Lv2AdapterControlRange : public ::testing::TestWithParam<RangeCase> {};

// A host's value beyond a port's range is brought to the nearest end of it,
// as kLv2 hosts expect, and glided to; a NaN leaves the filter as it was.
// Either way the output stays finite.
TEST_P(Lv2AdapterControlRange, IsClampedToThePortRange) {
  const RangeCase& c = GetParam();
  AdapterLibrary library;
  ASSERT_NE(library.byChannels(c.channels), nullptr) << library.error();

  constexpr uint32_t kFirst = 600;
  constexpr uint32_t kSecond = 1400;
  constexpr int kRate = 48000;
  constexpr float kCutoff = 1200.0f;
  constexpr float kResonance = 3.0f;
  const auto input = noise(c.channels, kFirst + kSecond, 11);
  std::vector<ParameterChange> changes = {{0, 0, kCutoff}, {0, 1, kResonance}};
  if (!std::isnan(c.effective)) {
    changes.push_back({kFirst, static_cast<int>(c.port), c.effective});
  }
  const auto want = coreReference(input, kRate, changes);

  HostFeatures features(0);
  Lv2Instance instance(library.byChannels(c.channels), kRate, features, c.channels);
  ASSERT_TRUE(instance.ok());
  instance.setControl(kPortCutoff, kCutoff);
  instance.setControl(kPortResonance, kResonance);
  auto in = input;
  std::vector<std::vector<float>> out(c.channels, std::vector<float>(kFirst + kSecond));
  instance.run(in, out, 0, kFirst, false);
  instance.setControl(c.port, c.value);
  instance.run(in, out, kFirst, kSecond, false);
  EXPECT_EQ(firstDifference(out, want), "");
  for (const std::vector<float>& channel : out) {
    EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float x) { return std::isfinite(x); }));
  }
}

constexpr float kInfiniteValue = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Controls, Lv2AdapterControlRange,
    ::testing::Values(RangeCase{"mono_cutoff_nan", 1, kPortCutoff, kNanValue, kNanValue},
                      RangeCase{"stereo_cutoff_nan", 2, kPortCutoff, kNanValue, kNanValue},
                      RangeCase{"mono_resonance_nan", 1, kPortResonance, kNanValue, kNanValue},
                      RangeCase{"mono_cutoff_above_the_range", 1, kPortCutoff, 30000.0f, 22000.0f},
                      RangeCase{"stereo_cutoff_infinity", 2, kPortCutoff, kInfiniteValue, 22000.0f},
                      RangeCase{"mono_cutoff_below_the_range", 1, kPortCutoff, 5.0f, 10.0f},
                      RangeCase{"mono_cutoff_negative", 1, kPortCutoff, -1000.0f, 10.0f},
                      RangeCase{"stereo_cutoff_minus_infinity", 2, kPortCutoff, -kInfiniteValue, 10.0f},
                      RangeCase{"mono_resonance_below_the_range", 1, kPortResonance, 0.5f, 1.0f},
                      RangeCase{"stereo_resonance_above_the_range", 2, kPortResonance, 50.0f, 10.0f},
                      RangeCase{"mono_resonance_infinity", 1, kPortResonance, kInfiniteValue, 10.0f}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.label); });

// ---- A hostile host ----

// Instantiated at the usual and odd rates with another largest block each
// time, activated twice, run in random block lengths up to it with the
// stereo plug-in's buffers crossed (each channel's output in the other's
// input) and the controls moved between runs, NaN and infinity among them:
// the samples are those of an instance with separate buffers, bit for bit,
// and every sample is finite.
TEST(Lv2Hostile, RatesBlocksAndCrossedBuffers) {
  AdapterLibrary library;
  ASSERT_NE(library.byChannels(2), nullptr) << library.error();
  std::mt19937 rng(29);
  for (double rate : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0, 40.0, 12345.678}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    const int32_t maxBlock = 1 + static_cast<int32_t>(rng() % 4096);
    HostFeatures features(maxBlock);
    Lv2Instance crossed(library.byChannels(2), rate, features, 2);
    Lv2Instance separate(library.byChannels(2), rate, features, 2);
    ASSERT_TRUE(crossed.ok() && separate.ok());
    for (int activation = 0; activation < 2; ++activation) {
      crossed.activate();
      separate.activate();
      const auto input = noise(2, 4000, static_cast<unsigned>(rate) + activation);
      auto a = input;
      auto b = input;
      std::vector<std::vector<float>> out(2, std::vector<float>(input[0].size()));
      const float values[] = {300.0f, 8000.0f, std::nanf(""), INFINITY, -INFINITY, 3.0f};
      for (size_t start = 0; start < input[0].size();) {
        const uint32_t frames =
            static_cast<uint32_t>(std::min<size_t>(1 + rng() % static_cast<uint32_t>(maxBlock), input[0].size() - start));
        const float v = values[rng() % std::size(values)];
        const uint32_t port = rng() % 2 == 0 ? kPortCutoff : kPortResonance;
        crossed.setControl(port, v);
        separate.setControl(port, v);
        crossed.connect(audioInputPort(2, 0), a[0].data() + start);
        crossed.connect(audioInputPort(2, 1), a[1].data() + start);
        crossed.connect(audioOutputPort(2, 0), a[1].data() + start);
        crossed.connect(audioOutputPort(2, 1), a[0].data() + start);
        library.byChannels(2)->run(crossed.handle(), frames);
        separate.run(b, out, start, frames, false);
        for (uint32_t i = 0; i < frames; ++i) {
          ASSERT_EQ(a[1][start + i], out[0][start + i]) << "frame " << start + i;
          ASSERT_EQ(a[0][start + i], out[1][start + i]) << "frame " << start + i;
          ASSERT_TRUE(std::isfinite(out[0][start + i]));
        }
        start += frames;
      }
    }
  }
}

// A hundred instances at once give the samples of one and go in any order;
// each is run on another thread than the one that made it.
TEST(Lv2Hostile, AHundredInstancesRunOnAnotherThread) {
  AdapterLibrary library;
  ASSERT_NE(library.byChannels(1), nullptr) << library.error();
  HostFeatures features(512);
  std::vector<std::unique_ptr<Lv2Instance>> instances;
  for (int i = 0; i < 100; ++i) {
    const int channels = i % 2 == 0 ? 1 : 2;
    instances.push_back(std::make_unique<Lv2Instance>(library.byChannels(channels), 44100.0, features, channels));
    ASSERT_TRUE(instances.back()->ok()) << i;
    instances.back()->activate();
  }
  const auto input = noise(2, 512, 8);
  std::vector<std::vector<std::vector<float>>> outputs(100);
  std::thread audio([&] {
    for (int i = 0; i < 100; ++i) {
      const int channels = i % 2 == 0 ? 1 : 2;
      auto work = std::vector<std::vector<float>>(input.begin(), input.begin() + channels);
      instances[static_cast<size_t>(i)]->run(work, work, 0, 512, true);
      outputs[static_cast<size_t>(i)] = work;
    }
  });
  audio.join();
  for (int i = 2; i < 100; ++i) {
    EXPECT_EQ(outputs[static_cast<size_t>(i)], outputs[static_cast<size_t>(i % 2)]) << "instance " << i;
  }
  std::mt19937 rng(4);
  std::shuffle(instances.begin(), instances.end(), rng);
  instances.clear();
}

} // namespace
