// A small CLAP host of our own, written against the CLAP headers: it loads
// the built module, checks its descriptors and parameters against the
// effect's own table, activates the plug-ins at the usual rates, processes
// blocks of assorted lengths with parameter events and compares the samples
// with zolv-host process bit for bit. Then what a DAW relies on: bypass
// without a click, glides without zipper noise (the stepped-cutoff
// measurement), events at their sample time, reset, state, refusals of
// rates no filter fits, and a process call without heap or system calls.
#include "audio_util.h"
#include "clap_test_host.h"
#include "elf_exports.h"
#include "heap_call_counter.h"
#include "realtime_guard.h"
#include "signal_measures.h"
#include "state_record.h"
#ifdef ZOLV_HOST_TOOL
#include "tool_util.h"
#endif
#include "zipper_recipe.h"
#include "zolv_clap_ids.h"
#include "zolv_host.h"
#include "zolv_host_platform.h"

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/plugin-factory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using zolv::clap::kBypassParamId;
using zolv::clap::kMonoId;
using zolv::clap::kStereoId;

using zolv::test::bits;
using zolv::test::firstDifference;
using zolv::test::Planar;

const std::string kModulePath = std::string(ZOLV_CLAP_DIR) + "/" + zolv::clap::kModuleFile;

// ---- The host ----

using zolv::test::clap::EventList;
using zolv::test::clap::kNoOutput;

// The module, loaded and initialised as a host does (the built one unless
// told otherwise); deinitialised and closed at the end.
class ClapModule : public zolv::test::clap::Module {
public:
  explicit ClapModule(const std::string& path = kModulePath) : Module(path) {}
};

const clap_host_t kHost = zolv::test::clap::silentHost("zolv test host", "zolv", "1.0");

// One plug-in instance, created and initialised; deactivated and destroyed
// at the end.
class ClapPlugin {
public:
  ClapPlugin(const ClapModule& module, const char* id, const clap_host_t* host = &kHost) {
    if (module.factory() != nullptr) {
      plugin_ = module.factory()->create_plugin(module.factory(), host, id);
    }
    if (plugin_ != nullptr && !plugin_->init(plugin_)) {
      plugin_->destroy(plugin_);
      plugin_ = nullptr;
    }
    if (plugin_ != nullptr) {
      params_ = static_cast<const clap_plugin_params_t*>(plugin_->get_extension(plugin_, CLAP_EXT_PARAMS));
      ports_ = static_cast<const clap_plugin_audio_ports_t*>(
          plugin_->get_extension(plugin_, CLAP_EXT_AUDIO_PORTS));
      state_ = static_cast<const clap_plugin_state_t*>(plugin_->get_extension(plugin_, CLAP_EXT_STATE));
      latency_ = static_cast<const clap_plugin_latency_t*>(plugin_->get_extension(plugin_, CLAP_EXT_LATENCY));
    }
  }
  ~ClapPlugin() {
    if (plugin_ != nullptr) {
      deactivate();
      plugin_->destroy(plugin_);
    }
  }
  ClapPlugin(const ClapPlugin&) = delete;
  ClapPlugin& operator=(const ClapPlugin&) = delete;

  bool ok() const { return plugin_ != nullptr && params_ != nullptr && ports_ != nullptr; }
  const clap_plugin_t* plugin() const { return plugin_; }
  const clap_plugin_params_t* params() const { return params_; }
  const clap_plugin_audio_ports_t* ports() const { return ports_; }
  const clap_plugin_state_t* state() const { return state_; }
  const clap_plugin_latency_t* latency() const { return latency_; }

  bool activate(double rate, uint32_t maxFrames) {
    active_ = plugin_->activate(plugin_, rate, 1, maxFrames);
    processing_ = active_ && plugin_->start_processing(plugin_);
    return active_ && processing_;
  }
  void deactivate() {
    if (processing_) {
      plugin_->stop_processing(plugin_);
      processing_ = false;
    }
    if (active_) {
      plugin_->deactivate(plugin_);
      active_ = false;
    }
  }

  // One process call over planar buffers, from `offset` on.
  clap_process_status process(std::vector<float*>& in, std::vector<float*>& out, uint32_t frames,
                              const EventList& events) {
    return zolv::test::clap::processPlanar(plugin_, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                                           static_cast<uint32_t>(out.size()), frames, events.input(),
                                           &kNoOutput, steadyTime_);
  }

  double value(clap_id id) const {
    double v = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(params_->get_value(plugin_, id, &v)) << "id " << id;
    return v;
  }
  std::string text(clap_id id, double value) const {
    char text[64] = "unset";
    if (!params_->value_to_text(plugin_, id, value, text, sizeof text)) {
      return "(refused)";
    }
    return text;
  }

private:
  const clap_plugin_t* plugin_ = nullptr;
  const clap_plugin_params_t* params_ = nullptr;
  const clap_plugin_audio_ports_t* ports_ = nullptr;
  const clap_plugin_state_t* state_ = nullptr;
  const clap_plugin_latency_t* latency_ = nullptr;
  bool active_ = false;
  bool processing_ = false;
  int64_t steadyTime_ = 0;
};

// The events a host sends for the run starting at `start`.
using EventSource = std::function<void(size_t start, uint32_t frames, EventList& events)>;

// Runs the whole signal through the plug-in in runs cycling through `runs`;
// in place hands the same buffers to input and output, as many hosts do.
Planar runPlugin(ClapPlugin& plugin, const Planar& input, const std::vector<uint32_t>& runs, bool inPlace,
                 const EventSource& eventsFor) {
  Planar work = input;
  Planar output(input.size(), std::vector<float>(input[0].size()));
  const size_t frames = input[0].size();
  EventList events;
  std::vector<float*> in(input.size());
  std::vector<float*> out(input.size());
  size_t next = 0;
  for (size_t start = 0; start < frames;) {
    const uint32_t count =
        static_cast<uint32_t>(std::min<size_t>(runs[next++ % runs.size()], frames - start));
    for (size_t c = 0; c < input.size(); ++c) {
      out[c] = output[c].data() + start;
      in[c] = inPlace ? out[c] : work[c].data() + start;
      if (inPlace) {
        std::copy_n(input[c].data() + start, count, out[c]);
      }
    }
    events.clear();
    eventsFor(start, count, events);
    EXPECT_EQ(plugin.process(in, out, count, events), CLAP_PROCESS_CONTINUE);
    start += count;
  }
  return output;
}

// ---- Values and signals ----

// The cutoff travels as its position on the logarithmic scale of its range.
double cutoffPosition(double hz) {
  return std::log(hz / 10.0) / std::log(22000.0 / 10.0);
}

Planar planar(const tooltest::Audio& audio) {
  Planar p(audio.channels, std::vector<float>(audio.frames()));
  for (size_t f = 0; f < audio.frames(); ++f) {
    for (int c = 0; c < audio.channels; ++c) {
      p[c][f] = audio.samples[f * audio.channels + c];
    }
  }
  return p;
}

// ---- Descriptors and parameters ----

// The plug-ins' names, version and parameters are the effect's own, read
// from its descriptor through the reference host.
class ClapDescriptors : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    effect_ = zolv::host::Plugin::open(ZOLV_PLUGIN_PATH, &error);
    ASSERT_TRUE(effect_) << error;
    ASSERT_TRUE(module_.factory()) << module_.error();
  }
  const ZOLV_DSP_DESCRIPTION_EX& effect() const { return *effect_->descriptor(); }

  std::unique_ptr<zolv::host::Plugin> effect_;
  ClapModule module_;
};

TEST_F(ClapDescriptors, OffersMonoAndStereo) {
  const clap_plugin_factory_t* f = module_.factory();
  ASSERT_EQ(f->get_plugin_count(f), 2u);
  const char* ids[] = {kMonoId, kStereoId};
  const char* layouts[] = {"mono", "stereo"};
  const std::string name = zolv::host::fieldText(effect().name);
  const uint32_t v = effect().version;
  const std::string version = std::to_string((v >> 16) & 0xFFFF) + "." + std::to_string((v >> 8) & 0xFF) +
                              "." + std::to_string(v & 0xFF);
  for (uint32_t i = 0; i < 2; ++i) {
    const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, i);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(clap_version_is_compatible(d->clap_version));
    EXPECT_STREQ(d->id, ids[i]);
    EXPECT_EQ(std::string(d->name), name + " (" + layouts[i] + ")");
    EXPECT_EQ(std::string(d->version), version);
    std::set<std::string> features;
    for (const char* const* feature = d->features; feature != nullptr && *feature != nullptr; ++feature) {
      features.insert(*feature);
    }
    EXPECT_EQ(features, (std::set<std::string>{CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_FILTER,
                                               layouts[i]}));
  }
  EXPECT_EQ(f->get_plugin_descriptor(f, 2), nullptr);
  EXPECT_EQ(f->create_plugin(f, &kHost, "zolv.lowpass.surround"), nullptr);
  EXPECT_EQ(f->create_plugin(f, &kHost, nullptr), nullptr);
  EXPECT_EQ(f->create_plugin(f, nullptr, kMonoId), nullptr);
  EXPECT_EQ(module_.entry()->get_factory("clap.no-such-factory"), nullptr);
}

TEST_F(ClapDescriptors, ParametersComeFromTheEffectsTable) {
  for (const char* id : {kMonoId, kStereoId}) {
    SCOPED_TRACE(id);
    ClapPlugin plugin(module_, id);
    ASSERT_TRUE(plugin.ok());
    const clap_plugin_params_t* params = plugin.params();
    ASSERT_EQ(params->count(plugin.plugin()), static_cast<uint32_t>(effect().paramCount) + 1);
    for (int i = 0; i < effect().paramCount; ++i) {
      const ZOLV_DSP_PARAMDESC& row = effect().paramTable[i];
      clap_param_info_t info{};
      ASSERT_TRUE(params->get_info(plugin.plugin(), static_cast<uint32_t>(i), &info));
      EXPECT_EQ(info.id, static_cast<clap_id>(i));
      EXPECT_EQ(std::string(info.name), zolv::host::fieldText(row.name));
      EXPECT_TRUE(info.flags & CLAP_PARAM_IS_AUTOMATABLE);
      EXPECT_FALSE(info.flags & (CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_STEPPED));
      // The ends and the default, shown in the row's own unit.
      const std::string unit = zolv::host::fieldText(row.label) == "hz" ? " Hz" : "";
      char expected[64];
      for (const auto& [value, shown] :
           {std::pair{info.min_value, row.min}, std::pair{info.max_value, row.max},
            std::pair{info.default_value, row.defaultValue}}) {
        std::snprintf(expected, sizeof expected, "%.2f%s", double(shown), unit.c_str());
        EXPECT_EQ(plugin.text(info.id, value), expected);
      }
      EXPECT_EQ(plugin.value(info.id), info.default_value);
    }
    // The cutoff is shown on a logarithmic scale: its host value runs from 0
    // to 1 and halfway is the geometric mean of the ends.
    clap_param_info_t cutoff{};
    ASSERT_TRUE(params->get_info(plugin.plugin(), 0, &cutoff));
    EXPECT_EQ(cutoff.min_value, 0.0);
    EXPECT_EQ(cutoff.max_value, 1.0);
    EXPECT_NEAR(cutoff.default_value, cutoffPosition(5000.0), 1e-12);
    EXPECT_EQ(plugin.text(0, 0.5), "469.04 Hz");
    clap_param_info_t resonance{};
    ASSERT_TRUE(params->get_info(plugin.plugin(), 1, &resonance));
    EXPECT_EQ(resonance.min_value, 1.0);
    EXPECT_EQ(resonance.max_value, 10.0);
    EXPECT_EQ(plugin.text(1, 5.5), "5.50");

    clap_param_info_t bypass{};
    ASSERT_TRUE(params->get_info(plugin.plugin(), static_cast<uint32_t>(effect().paramCount), &bypass));
    EXPECT_EQ(bypass.id, kBypassParamId);
    EXPECT_EQ(bypass.flags & (CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE),
              uint32_t{CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE});
    EXPECT_EQ(bypass.min_value, 0.0);
    EXPECT_EQ(bypass.max_value, 1.0);
    EXPECT_EQ(bypass.default_value, 0.0);
    EXPECT_EQ(plugin.text(kBypassParamId, 1.0), "On");
    EXPECT_EQ(plugin.text(kBypassParamId, 0.0), "Off");

    clap_param_info_t none{};
    EXPECT_FALSE(params->get_info(plugin.plugin(), static_cast<uint32_t>(effect().paramCount) + 1, &none));
    double ignored = 0.0;
    EXPECT_FALSE(params->get_value(plugin.plugin(), 7, &ignored));
    EXPECT_EQ(plugin.text(7, 1.0), "(refused)");
    EXPECT_EQ(plugin.text(0, std::nan("")), "(refused)");
  }
}

struct TextCase {
  const char* label;
  clap_id id;
  const char* text;
  bool accepted;
  double value;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.label;
}

class ClapTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(ClapTexts, TextToValue) {
  const TextCase& c = GetParam();
  ClapModule module;
  ClapPlugin plugin(module, kMonoId);
  ASSERT_TRUE(plugin.ok()) << module.error();
  double value = -1.0;
  EXPECT_EQ(plugin.params()->text_to_value(plugin.plugin(), c.id, c.text, &value), c.accepted);
  if (c.accepted) {
    EXPECT_NEAR(value, c.value, 1e-12);
  }
}

const TextCase kTextCases[] = {
    {"cutoff_hz", 0, "1000 Hz", true, cutoffPosition(1000.0)},
    {"cutoff_khz", 0, "1.2 kHz", true, cutoffPosition(1200.0)},
    {"cutoff_clamped", 0, "50000", true, 1.0},
    {"cutoff_word", 0, "bright", false, 0.0},
    {"resonance", 1, "4.5", true, 4.5},
    {"resonance_clamped", 1, "0.2", true, 1.0},
    {"bypass_on", kBypassParamId, "On", true, 1.0},
    {"bypass_off", kBypassParamId, "off", true, 0.0},
    {"bypass_word", kBypassParamId, "maybe", false, 0.0},
    {"unknown_id", 9, "1", false, 0.0},
};
INSTANTIATE_TEST_SUITE_P(Texts, ClapTexts, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ClapDescriptors, PortsLatencyAndState) {
  for (int channels : {1, 2}) {
    ClapPlugin plugin(module_, channels == 1 ? kMonoId : kStereoId);
    ASSERT_TRUE(plugin.ok());
    for (bool input : {true, false}) {
      ASSERT_EQ(plugin.ports()->count(plugin.plugin(), input), 1u);
      clap_audio_port_info_t info{};
      ASSERT_TRUE(plugin.ports()->get(plugin.plugin(), 0, input, &info));
      EXPECT_EQ(info.channel_count, static_cast<uint32_t>(channels));
      EXPECT_STREQ(info.port_type, channels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO);
      EXPECT_TRUE(info.flags & CLAP_AUDIO_PORT_IS_MAIN);
      EXPECT_EQ(info.in_place_pair, info.id);
      EXPECT_FALSE(plugin.ports()->get(plugin.plugin(), 1, input, &info));
    }
    ASSERT_NE(plugin.latency(), nullptr);
    EXPECT_EQ(plugin.latency()->get(plugin.plugin()), 0u);
    ASSERT_NE(plugin.state(), nullptr);
    EXPECT_EQ(plugin.plugin()->get_extension(plugin.plugin(), "clap.no-such-extension"), nullptr);
    EXPECT_EQ(plugin.plugin()->get_extension(plugin.plugin(), nullptr), nullptr);
  }
}

TEST(ClapModuleFile, ExportsOnlyTheEntry) {
  std::set<std::string> names;
  std::string error;
  ASSERT_TRUE(zolv::test::readExportedSymbols(kModulePath, &names, &error)) << error;
  EXPECT_EQ(names, std::set<std::string>{"clap_entry"});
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

class ClapRates : public ::testing::TestWithParam<RateCase> {};

// A rate whose half does not hold the lowest cutoff with room to spare, or
// one that is no number, is refused at activation; the plug-in stays usable.
TEST_P(ClapRates, ActivatesOnlyWhereAFilterFits) {
  const RateCase& c = GetParam();
  ClapModule module;
  ClapPlugin plugin(module, kStereoId);
  ASSERT_TRUE(plugin.ok()) << module.error();
  EXPECT_EQ(plugin.plugin()->activate(plugin.plugin(), c.rate, 1, 512), c.accepted);
  if (c.accepted) {
    plugin.plugin()->deactivate(plugin.plugin());
  }
  EXPECT_TRUE(plugin.activate(48000.0, 512)) << "a refusal leaves the plug-in as it was";
}

const RateCase kRateCases[] = {
    {"zero", 0.0, false},
    {"below_40", 39.0, false},
    {"just_below_40", 39.999, false},
    {"negative", -44100.0, false},
    {"nan", std::numeric_limits<double>::quiet_NaN(), false},
    {"infinite", std::numeric_limits<double>::infinity(), false},
    {"beyond_an_int", 1e10, false},
    {"lowest", 40.0, true},
    {"r44100", 44100.0, true},
    {"r48000", 48000.0, true},
    {"r96000", 96000.0, true},
    {"r192000", 192000.0, true},
};
INSTANTIATE_TEST_SUITE_P(Rates, ClapRates, ::testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ClapLifeCycle, ActivatesOnceAtATime) {
  ClapModule module;
  ClapPlugin plugin(module, kMonoId);
  ASSERT_TRUE(plugin.ok()) << module.error();
  ASSERT_TRUE(plugin.activate(48000.0, 256));
  EXPECT_FALSE(plugin.plugin()->activate(plugin.plugin(), 48000.0, 1, 256)) << "already active";
}

// ---- Samples: the same as the reference host's ----

enum class Setting { EventsInTheFirstRun, FlushBeforeActivate, FlushWhileActive };

struct IdentityCase {
  const char* label;
  int channels;
  int rate;
  std::vector<uint32_t> runs;
  bool inPlace;
  Setting setting;
};

void PrintTo(const IdentityCase& c, std::ostream* os) {
  *os << c.label;
}

class ClapMatchesTheReferenceHost : public ::testing::TestWithParam<IdentityCase> {};

// Steady controls, however they reach the plug-in and however the host cuts
// its runs: the samples are bit for bit those of zolv-host process with the
// same settings (where the tool is built; elsewhere those of the effect run
// through the reference host in this process, as the tool runs it). The host
// repeats the settings now and then inside a run, which cuts the run there
// and changes nothing.
TEST_P(ClapMatchesTheReferenceHost, BitForBit) {
  const IdentityCase& c = GetParam();
  const tooltest::Audio audio = tooltest::makeNoise(c.rate, c.channels, 20011, 424242);
#ifdef ZOLV_HOST_TOOL
  tooltest::ScratchDir scratch;
  tooltest::writeWav(scratch.file("in.wav"), audio);
  const tooltest::RunResult tool =
      tooltest::runTool({"process", ZOLV_PLUGIN_PATH, scratch.file("in.wav"), scratch.file("out.wav"),
                         "--set", "cutoff=1200", "--set", "resonance=3", "--no-progress"},
                        scratch.path());
  ASSERT_EQ(tool.status, 0) << tool.err;
  const Planar want = planar(tooltest::readFloatWav(scratch.file("out.wav")));
#else
  tooltest::Audio filtered = audio;
  filtered.samples = tooltest::runUnit(audio, 4096, {{0, {{0, 1200.0f}, {1, 3.0f}}}});
  const Planar want = planar(filtered);
#endif

  ClapModule module;
  ClapPlugin plugin(module, c.channels == 1 ? kMonoId : kStereoId);
  ASSERT_TRUE(plugin.ok()) << module.error();
  EventList settings;
  settings.add(0, 0, cutoffPosition(1200.0));
  settings.add(0, 1, 3.0);
  if (c.setting == Setting::FlushBeforeActivate) {
    plugin.params()->flush(plugin.plugin(), settings.input(), &kNoOutput);
  }
  ASSERT_TRUE(plugin.activate(c.rate, 4096));
  if (c.setting == Setting::FlushWhileActive) {
    plugin.params()->flush(plugin.plugin(), settings.input(), &kNoOutput);
  }
  size_t run = 0;
  const Planar got = runPlugin(plugin, planar(audio), c.runs, c.inPlace,
                               [&](size_t start, uint32_t frames, EventList& events) {
                                 if (start == 0 && c.setting == Setting::EventsInTheFirstRun) {
                                   events.add(0, 0, cutoffPosition(1200.0));
                                   events.add(0, 1, 3.0);
                                 } else if (++run % 5 == 0) {
                                   events.add(frames / 3, 1, 3.0);
                                   events.add(frames / 2, 0, cutoffPosition(1200.0));
                                 }
                               });
  EXPECT_EQ(firstDifference(got, want), "");
  EXPECT_FLOAT_EQ(static_cast<float>(plugin.value(1)), 3.0f);
}

const IdentityCase kIdentityCases[] = {
    {"mono_48k_runs_of_1", 1, 48000, {1}, false, Setting::EventsInTheFirstRun},
    {"mono_48k_runs_of_7_in_place", 1, 48000, {7}, true, Setting::EventsInTheFirstRun},
    {"mono_44k1_runs_of_64", 1, 44100, {64}, false, Setting::FlushBeforeActivate},
    {"mono_96k_assorted_in_place", 1, 96000, {1000, 7, 4096, 1, 64}, true, Setting::EventsInTheFirstRun},
    {"mono_48k_runs_of_4096_flushed", 1, 48000, {4096}, false, Setting::FlushWhileActive},
    {"stereo_48k_runs_of_1", 2, 48000, {1}, true, Setting::EventsInTheFirstRun},
    {"stereo_44k1_runs_of_1000", 2, 44100, {1000}, false, Setting::EventsInTheFirstRun},
    {"stereo_96k_runs_of_4096", 2, 96000, {4096}, false, Setting::FlushBeforeActivate},
    {"stereo_48k_assorted_in_place", 2, 48000, {64, 4096, 7, 1000, 1, 333}, true, Setting::FlushWhileActive},
    {"stereo_44k1_runs_of_64_in_place", 2, 44100, {64}, true, Setting::EventsInTheFirstRun},
};
INSTANTIATE_TEST_SUITE_P(Runs, ClapMatchesTheReferenceHost, ::testing::ValuesIn(kIdentityCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Event timing ----

// With no glide running, a value event takes effect at its sample time: the
// samples before it are those of the steady plug-in, the one at it already
// differs. While a glide runs, an event waits for the next sub-block
// boundary: sent anywhere before that boundary it gives the same samples.
TEST(ClapEvents, TakeEffectAtTheirTimeOrTheNextSubBlock) {
  ClapModule module;
  const Planar input = planar(tooltest::makeNoise(48000, 1, 8192, 99));
  auto render = [&](std::vector<std::pair<size_t, double>> cutoffs) {
    ClapPlugin plugin(module, kMonoId);
    EXPECT_TRUE(plugin.ok()) << module.error();
    EXPECT_TRUE(plugin.activate(48000.0, 1024));
    cutoffs.insert(cutoffs.begin(), {0, 1200.0});
    return runPlugin(plugin, input, {1024}, false, [&](size_t start, uint32_t frames, EventList& events) {
      for (const auto& [at, hz] : cutoffs) {
        if (at >= start && at < start + frames) {
          events.add(static_cast<uint32_t>(at - start), 0, cutoffPosition(hz));
        }
      }
    });
  };
  const Planar steady = render({});
  const size_t move = 2048 + 100;
  const Planar moved = render({{move, 500.0}});
  EXPECT_EQ(firstDifference(moved, steady, 0, move), "");
  EXPECT_NE(bits(moved[0][move]), bits(steady[0][move])) << "the glide starts at the event's frame";

  // A second move during the glide, 5 frames into a sub-block, and the same
  // move sent at that sub-block's end: the same samples.
  constexpr size_t kSubBlock = 12;
  const size_t boundary = move + 20 * kSubBlock;
  const Planar early = render({{move, 500.0}, {boundary - kSubBlock + 5, 3000.0}});
  const Planar onTime = render({{move, 500.0}, {boundary, 3000.0}});
  EXPECT_EQ(firstDifference(early, onTime), "");
  EXPECT_EQ(firstDifference(early, moved, 0, boundary), "");
  EXPECT_NE(bits(early[0][boundary]), bits(moved[0][boundary]));
}

// Events a careless host sends are ignored: unknown ids, NaN values, other
// event spaces and types, a size too small for a value event, times beyond
// the run; out-of-order times count from where the run has got to.
TEST(ClapEvents, IgnoresWhatIsNoValue) {
  ClapModule module;
  ClapPlugin plugin(module, kStereoId);
  ClapPlugin reference(module, kStereoId);
  ASSERT_TRUE(plugin.ok() && reference.ok()) << module.error();
  ASSERT_TRUE(plugin.activate(48000.0, 512));
  ASSERT_TRUE(reference.activate(48000.0, 512));
  const Planar input = planar(tooltest::makeNoise(48000, 2, 4096, 5));
  auto settings = [](EventList& events) {
    events.add(0, 0, cutoffPosition(900.0));
    events.add(0, 1, 2.0);
  };
  const Planar want =
      runPlugin(reference, input, {512}, false, [&](size_t start, uint32_t, EventList& events) {
        if (start == 0) {
          settings(events);
        }
      });
  const Planar got =
      runPlugin(plugin, input, {512}, false, [&](size_t start, uint32_t frames, EventList& events) {
        if (start == 0) {
          settings(events);
        }
        events.add(3, 77, 0.5);
        events.add(5, 0, std::nan(""));
        events.add(7, 1, 9.0);
        events.back().header.space_id = 1;
        events.add(9, 1, 9.0);
        events.back().header.type = CLAP_EVENT_PARAM_MOD;
        events.add(11, 1, 9.0);
        events.back().header.size = sizeof(clap_event_header_t);
        events.add(frames + 100, 7, 1.0);
      });
  EXPECT_EQ(firstDifference(got, want), "");
  EXPECT_EQ(plugin.value(1), 2.0);
}

// ---- Glides: the stepped-cutoff measurement ----

// The recipe of zipper_recipe.h in runs of 1024 frames, the value event at
// the start of the first run at or after each toggle.
using zolv::test::zipper::energyAbove2kHz;
using zolv::test::zipper::makeSine;
using zolv::test::zipper::toggledCutoff;

std::vector<float> toggledThroughPlugin(int rate, bool toggle) {
  ClapModule module;
  ClapPlugin plugin(module, kMonoId);
  EXPECT_TRUE(plugin.ok()) << module.error();
  EXPECT_TRUE(plugin.activate(rate, 1024));
  double sent = -1.0;
  return runPlugin(plugin, {makeSine(rate)}, {1024}, true, [&](size_t start, uint32_t, EventList& events) {
    const double hz = toggle ? toggledCutoff(start, rate) : 400.0;
    if (hz != sent) {
      events.add(0, 0, cutoffPosition(hz));
      sent = hz;
    }
  })[0];
}

// The unit alone, each toggle handed over at once: what the glide removes.
std::vector<float> toggledThroughUnit(int rate) {
  std::string error;
  std::unique_ptr<zolv::host::Plugin> effect = zolv::host::Plugin::open(ZOLV_PLUGIN_PATH, &error);
  EXPECT_TRUE(effect) << error;
  zolv::host::Engine engine(rate);
  zolv::host::Unit unit(engine, *effect);
  EXPECT_EQ(unit.create(), RESULT_OK);
  std::vector<float> x = makeSine(rate);
  for (size_t start = 0; start < x.size(); start += 1024) {
    unit.setParameter(0, static_cast<float>(toggledCutoff(start, rate)));
    const unsigned count = static_cast<unsigned>(std::min<size_t>(1024, x.size() - start));
    unit.read(&x[start], &x[start], count, 1);
  }
  return x;
}

struct ZipperCase {
  const char* label;
  int rate;
};

void PrintTo(const ZipperCase& c, std::ostream* os) {
  *os << c.label;
}

class ClapGlide : public ::testing::TestWithParam<ZipperCase> {};

// At most -63.7 dB, 6 dB below a widely used filter plug-in's 20 ms
// smoothing in the same recipe (-57.7 dB when first measured; where that
// plug-in is installed, test_lv2_zipper measures it beside ours through
// ffmpeg). The unit stepped without a glide and a steady cutoff bound what
// the measurement can tell apart.
TEST_P(ClapGlide, SteppedCutoffStaysBelowTheZipperGoal) {
  const ZipperCase& c = GetParam();
  const double glided = energyAbove2kHz(toggledThroughPlugin(c.rate, true), c.rate);
  const double stepped = energyAbove2kHz(toggledThroughUnit(c.rate), c.rate);
  const double steady = energyAbove2kHz(toggledThroughPlugin(c.rate, false), c.rate);
  std::printf("energy above 2 kHz at %d Hz: glided %.1f dB, stepped unit %.1f dB, steady %.1f dB\n", c.rate,
              glided, stepped, steady);
  EXPECT_LE(glided, -63.7);
  EXPECT_GT(stepped, -45.0) << "the measurement sees the steps of an unsmoothed cutoff";
  EXPECT_LT(steady, -120.0) << "and nothing of a steady one";
}

const ZipperCase kZipperCases[] = {{"r48000", 48000}, {"r44100", 44100}};
INSTANTIATE_TEST_SUITE_P(Recipe, ClapGlide, ::testing::ValuesIn(kZipperCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Bypass ----

struct BypassCase {
  const char* label;
  int channels;
  int rate;
  bool inPlace;
};

void PrintTo(const BypassCase& c, std::ostream* os) {
  *os << c.label;
}

class ClapBypass : public ::testing::TestWithParam<BypassCase> {};

double largestStep(const std::vector<float>& x, size_t from, size_t to) {
  double step = 0.0;
  for (size_t f = from + 1; f < to; ++f) {
    step = std::max(step, std::fabs(double(x[f]) - x[f - 1]));
  }
  return step;
}

// Bypass on and off, each switch where the dry and the filtered signal are
// furthest apart. Around each switch the largest sample-to-sample step stays
// within that of the two signals themselves (a hard switch there would jump
// by far more); fully bypassed the input passes bit for bit, and once the
// fade back is over the samples are those of a plug-in never bypassed: the
// filter kept running.
TEST_P(ClapBypass, SwitchesWithoutAClick) {
  const BypassCase& c = GetParam();
  Planar input(c.channels, std::vector<float>(40000));
  for (int ch = 0; ch < c.channels; ++ch) {
    for (size_t f = 0; f < input[ch].size(); ++f) {
      const double t = double(f) / c.rate;
      input[ch][f] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 150 * t + 0.3 + ch) +
                                        0.25 * std::sin(2 * std::numbers::pi * 4000 * t + 0.7 * ch));
    }
  }
  ClapModule module;
  const char* id = c.channels == 1 ? kMonoId : kStereoId;
  auto render = [&](size_t on, size_t off) {
    ClapPlugin plugin(module, id);
    EXPECT_TRUE(plugin.ok()) << module.error();
    EXPECT_TRUE(plugin.activate(c.rate, 512));
    return runPlugin(plugin, input, {512}, c.inPlace, [&](size_t start, uint32_t frames, EventList& events) {
      if (start == 0) {
        events.add(0, 0, cutoffPosition(1000.0));
      }
      for (const auto& [at, value] : {std::pair{on, 1.0}, std::pair{off, 0.0}}) {
        if (at >= start && at < start + frames) {
          events.add(static_cast<uint32_t>(at - start), kBypassParamId, value);
        }
      }
    });
  };
  const Planar wet = render(SIZE_MAX, SIZE_MAX);
  auto furthestApart = [&](size_t from) {
    size_t best = from;
    for (size_t f = from; f < from + 500; ++f) {
      if (std::fabs(input[0][f] - wet[0][f]) > std::fabs(input[0][best] - wet[0][best])) {
        best = f;
      }
    }
    return best;
  };
  const size_t on = furthestApart(10000);
  const size_t off = furthestApart(30000);
  const Planar got = render(on, off);
  const size_t fade = static_cast<size_t>(std::lround(0.005 * c.rate));

  EXPECT_EQ(firstDifference(got, wet, 0, on), "");
  EXPECT_EQ(firstDifference(got, input, on + fade, off), "");
  EXPECT_EQ(firstDifference(got, wet, off + fade), "");
  for (int ch = 0; ch < c.channels; ++ch) {
    for (size_t at : {on, off}) {
      const size_t from = at - 200;
      const size_t to = at + fade + 200;
      const double own = std::max(largestStep(input[ch], from, to), largestStep(wet[ch], from, to));
      EXPECT_LE(largestStep(got[ch], from, to), 1.05 * own) << "channel " << ch << " switch at " << at;
      // The control: a hard switch at the same frame.
      std::vector<float> hard = at == on ? wet[ch] : input[ch];
      std::copy(at == on ? input[ch].begin() + at : wet[ch].begin() + at,
                at == on ? input[ch].end() : wet[ch].end(), hard.begin() + at);
      EXPECT_GT(largestStep(hard, from, to), 1.3 * own) << "a hard switch would show";
    }
  }
}

const BypassCase kBypassCases[] = {
    {"mono_48k", 1, 48000, false},
    {"mono_44k1_in_place", 1, 44100, true},
    {"stereo_48k_in_place", 2, 48000, true},
    {"stereo_96k", 2, 96000, false},
};
INSTANTIATE_TEST_SUITE_P(Layouts, ClapBypass, ::testing::ValuesIn(kBypassCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Reset and state ----

// Reset clears the filter and keeps the parameters: afterwards the samples
// are those of a freshly activated plug-in with the same values.
TEST(ClapLifeCycle, ResetClearsTheFilterAndKeepsTheValues) {
  ClapModule module;
  ClapPlugin used(module, kStereoId);
  ClapPlugin fresh(module, kStereoId);
  ASSERT_TRUE(used.ok() && fresh.ok()) << module.error();
  ASSERT_TRUE(used.activate(44100.0, 256));
  const Planar input = planar(tooltest::makeNoise(44100, 2, 4096, 3));
  auto settings = [](size_t start, uint32_t, EventList& events) {
    if (start == 0) {
      events.add(0, 0, cutoffPosition(2500.0));
      events.add(0, 1, 5.0);
    }
  };
  runPlugin(used, input, {256}, false, settings);
  used.plugin()->reset(used.plugin());
  EXPECT_NEAR(used.value(0), cutoffPosition(2500.0), 1e-9);
  ASSERT_TRUE(fresh.activate(44100.0, 256));
  const Planar want = runPlugin(fresh, input, {256}, false, settings);
  EXPECT_EQ(firstDifference(runPlugin(used, input, {256}, false, [](size_t, uint32_t, EventList&) {}), want),
            "");
}

struct Bytes {
  std::string data;
  size_t read = 0;
  size_t chunk = 7; // hand back a few bytes at a time, as streams may
};

const clap_ostream_t* writer(Bytes& bytes, clap_ostream_t& stream) {
  stream.ctx = &bytes;
  stream.write = [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
    auto* b = static_cast<Bytes*>(s->ctx);
    const size_t n = std::min<size_t>(size, b->chunk);
    b->data.append(static_cast<const char*>(buffer), n);
    return static_cast<int64_t>(n);
  };
  return &stream;
}

const clap_istream_t* reader(Bytes& bytes, clap_istream_t& stream) {
  stream.ctx = &bytes;
  stream.read = [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
    auto* b = static_cast<Bytes*>(s->ctx);
    const size_t n = std::min<uint64_t>({size, b->chunk, b->data.size() - b->read});
    std::memcpy(buffer, b->data.data() + b->read, n);
    b->read += n;
    return static_cast<int64_t>(n);
  };
  return &stream;
}

// ---- The host's log ----

// A host that offers "clap.log": the function the format declares, and what
// it was handed.
struct HostLogExtension {
  void (*log)(const clap_host_t* host, int32_t severity, const char* message);
};
std::vector<std::pair<int32_t, std::string>> gLogged;
const HostLogExtension kHostLog = {[](const clap_host_t*, int32_t severity, const char* message) {
  gLogged.emplace_back(severity, message != nullptr ? message : "(null)");
}};
const clap_host_t kLoggingHost = {CLAP_VERSION,
                                  nullptr,
                                  "zolv test host with a log",
                                  "zolv",
                                  "",
                                  "1.0",
                                  [](const clap_host_t*, const char* id) -> const void* {
                                    return id != nullptr && std::strcmp(id, "clap.log") == 0 ? &kHostLog
                                                                                              : nullptr;
                                  },
                                  [](const clap_host_t*) {},
                                  [](const clap_host_t*) {},
                                  [](const clap_host_t*) {}};

// Refusals reach the host's log where it offers one, as errors that say
// what was refused and why; the instance goes on as before.
TEST(ClapHostLog, RefusalsGoToTheHostsLog) {
  ClapModule module;
  ClapPlugin plugin(module, kStereoId, &kLoggingHost);
  ASSERT_TRUE(plugin.ok()) << module.error();
  gLogged.clear();
  EXPECT_FALSE(plugin.activate(20.0, 256)) << "no low-pass fits below 40 Hz";
  ASSERT_EQ(gLogged.size(), 1u);
  EXPECT_EQ(gLogged[0].first, 3) << "logged as an error";
  EXPECT_NE(gLogged[0].second.find(kStereoId), std::string::npos) << gLogged[0].second;
  EXPECT_NE(gLogged[0].second.find("20"), std::string::npos) << "names the rate: " << gLogged[0].second;

  Bytes garbage;
  garbage.data = "no state of ours";
  clap_istream_t in{};
  EXPECT_FALSE(plugin.state()->load(plugin.plugin(), reader(garbage, in)));
  ASSERT_EQ(gLogged.size(), 2u);
  EXPECT_EQ(gLogged[1].first, 3);
  EXPECT_NE(gLogged[1].second.find("state refused"), std::string::npos) << gLogged[1].second;

  EXPECT_TRUE(plugin.activate(48000.0, 256)) << "a refusal leaves the instance usable";
  EXPECT_EQ(gLogged.size(), 2u) << "nothing logged for what works";
}

TEST(ClapState, SavesAndLoadsTheValues) {
  ClapModule module;
  ClapPlugin saved(module, kMonoId);
  ClapPlugin loaded(module, kMonoId);
  ASSERT_TRUE(saved.ok() && loaded.ok()) << module.error();
  EventList settings;
  settings.add(0, 0, cutoffPosition(1234.5));
  settings.add(0, 1, 7.25);
  settings.add(0, kBypassParamId, 1.0);
  saved.params()->flush(saved.plugin(), settings.input(), &kNoOutput);
  Bytes bytes;
  clap_ostream_t out{};
  ASSERT_TRUE(saved.state()->save(saved.plugin(), writer(bytes, out)));
  EXPECT_EQ(bytes.data.rfind("ZOLVSTAT", 0), 0u) << bytes.data;
  clap_istream_t in{};
  ASSERT_TRUE(loaded.state()->load(loaded.plugin(), reader(bytes, in)));
  for (clap_id id : {clap_id{0}, clap_id{1}, kBypassParamId}) {
    EXPECT_EQ(loaded.value(id), saved.value(id)) << "id " << id;
  }
  EXPECT_EQ(loaded.text(0, loaded.value(0)), "1234.50 Hz");
}

// The value a position stands for, as the plug-in maps it.
double cutoffHz(double position) {
  return 10.0 * std::pow(2200.0, position);
}

// Saved, the state is the record every format but LV2 shares, byte for
// byte. Loaded, every hostile stream (cut anywhere, any bit flipped,
// garbage, a newer major version, a NaN, the earlier build's text cut short
// or missing a line) is refused leaving every value as it was; what a
// reader may take gives the values it names, whether the host's stream
// hands over seven bytes or one at a time.
TEST(ClapState, IsTheSharedRecordAndRefusesHostileStreams) {
  ClapModule module;
  ClapPlugin saved(module, kStereoId);
  ASSERT_TRUE(saved.ok()) << module.error();
  EventList settings;
  settings.add(0, 0, cutoffPosition(800.0));
  settings.add(0, 1, 3.0);
  settings.add(0, kBypassParamId, 1.0);
  saved.params()->flush(saved.plugin(), settings.input(), &kNoOutput);
  Bytes bytes;
  clap_ostream_t out{};
  ASSERT_TRUE(saved.state()->save(saved.plugin(), writer(bytes, out)));
  const zolv::test::Bytes record = zolv::test::savedRecord();
  EXPECT_EQ(bytes.data, std::string(record.begin(), record.end()));

  for (const zolv::test::StateCase& c : zolv::test::hostileStateCases()) {
    for (size_t chunk : {size_t{7}, size_t{1}}) {
      SCOPED_TRACE(c.label + (chunk == 1 ? ", a byte at a time" : ""));
      ClapPlugin plugin(module, kStereoId);
      ASSERT_TRUE(plugin.ok()) << module.error();
      // Away from the defaults first, so that a refusal is seen to keep
      // values that are not the defaults.
      EventList away;
      away.add(0, 0, cutoffPosition(123.0));
      plugin.params()->flush(plugin.plugin(), away.input(), &kNoOutput);
      const double before[] = {plugin.value(0), plugin.value(1), plugin.value(kBypassParamId)};
      Bytes stream{std::string(c.bytes.begin(), c.bytes.end()), 0, chunk};
      clap_istream_t in{};
      ASSERT_EQ(plugin.state()->load(plugin.plugin(), reader(stream, in)), c.accepted);
      if (c.accepted) {
        EXPECT_NEAR(cutoffHz(plugin.value(0)), c.cutoff, c.cutoff * 1e-6);
        EXPECT_EQ(plugin.value(1), c.resonance);
        EXPECT_EQ(plugin.value(kBypassParamId), c.bypass);
      } else {
        EXPECT_EQ(plugin.value(0), before[0]);
        EXPECT_EQ(plugin.value(1), before[1]);
        EXPECT_EQ(plugin.value(kBypassParamId), before[2]);
      }
    }
  }
}

// A later build that renames rows of the effect's table or adds one (the
// module copied beside such an effect) shows the same parameters under the
// same ids, reads a state saved by this build to the same values and saves
// it again byte for byte.
TEST(ClapState, ATableEditChangesNothingSaved) {
  ClapModule module;
  ClapPlugin source(module, kStereoId);
  ASSERT_TRUE(source.ok()) << module.error();
  EventList settings;
  settings.add(0, 0, cutoffPosition(800.0));
  settings.add(0, 1, 3.0);
  source.params()->flush(source.plugin(), settings.input(), &kNoOutput);
  Bytes saved;
  clap_ostream_t out{};
  ASSERT_TRUE(source.state()->save(source.plugin(), writer(saved, out)));
  const uint32_t count = source.params()->count(source.plugin());
  for (const char* edit : {"lowpass_renamed", "lowpass_added"}) {
    SCOPED_TRACE(edit);
    tooltest::ScratchDir dir;
    const std::string copy = dir.file(zolv::clap::kModuleFile);
    std::filesystem::copy_file(kModulePath, copy);
    std::filesystem::copy_file(std::string(ZOLV_FIXTURE_DIR "/") + edit + ZOLV_MODULE_SUFFIX, dir.file(ZOLV_EFFECT_FILE));
    ClapModule editedModule(copy);
    ClapPlugin edited(editedModule, kStereoId);
    ASSERT_TRUE(edited.ok()) << editedModule.error();
    ASSERT_EQ(edited.params()->count(edited.plugin()), count);
    for (uint32_t i = 0; i < count; ++i) {
      clap_param_info_t a{};
      clap_param_info_t b{};
      ASSERT_TRUE(source.params()->get_info(source.plugin(), i, &a));
      ASSERT_TRUE(edited.params()->get_info(edited.plugin(), i, &b));
      EXPECT_EQ(a.id, b.id);
      EXPECT_STREQ(a.name, b.name);
      EXPECT_EQ(a.default_value, b.default_value);
    }
    Bytes in{saved.data};
    clap_istream_t stream{};
    ASSERT_TRUE(edited.state()->load(edited.plugin(), reader(in, stream)));
    for (clap_id id : {clap_id{0}, clap_id{1}, kBypassParamId}) {
      EXPECT_EQ(edited.value(id), source.value(id)) << "id " << id;
    }
    Bytes again;
    clap_ostream_t out2{};
    ASSERT_TRUE(edited.state()->save(edited.plugin(), writer(again, out2)));
    EXPECT_EQ(again.data, saved.data);
  }
}

TEST(ClapState, LoadsWhileActiveAndGlidesThere) {
  ClapModule module;
  ClapPlugin plugin(module, kMonoId);
  ASSERT_TRUE(plugin.ok()) << module.error();
  ASSERT_TRUE(plugin.activate(48000.0, 512));
  Bytes bytes{"zolv-lowpass-state 1\ncutoff 300\nresonance 40\nfuture-knob 3\nbypass 0\n"};
  clap_istream_t in{};
  ASSERT_TRUE(plugin.state()->load(plugin.plugin(), reader(bytes, in)));
  EXPECT_NEAR(plugin.value(0), cutoffPosition(300.0), 1e-9);
  EXPECT_EQ(plugin.value(1), 10.0) << "clamped to the range";
  const Planar out = runPlugin(plugin, planar(tooltest::makeNoise(48000, 1, 4096, 1)), {512}, false,
                               [](size_t, uint32_t, EventList&) {});
  for (float x : out[0]) {
    ASSERT_TRUE(std::isfinite(x));
  }
}

// ---- The process call on the audio thread ----

// Both plug-ins processing with value events in every run of 64 frames (and
// some events no host should send), bypass toggled, now and then a buffer
// the plug-in cannot use and a reset: no heap call, no system call.
struct ProcessWork {
  ClapModule module;
  ClapPlugin mono{module, kMonoId};
  ClapPlugin stereo{module, kStereoId};
  const Planar input = planar(tooltest::makeNoise(48000, 2, 4096, 77));
  Planar buffers = input;
  EventList events;
  std::vector<float*> one{buffers[0].data()};
  std::vector<float*> two{buffers[0].data(), buffers[1].data()};
  std::vector<float*> broken{buffers[0].data(), nullptr};

  bool ok() {
    return mono.ok() && stereo.ok() && mono.activate(48000.0, 64) && stereo.activate(44100.0, 4096);
  }
  void run() {
    for (int i = 0; i < 2000; ++i) {
      // Fresh noise each run: filtered in place again and again at a high
      // resonance, the buffers would grow past the float range by chance,
      // and the check that the output stays finite would test luck.
      for (size_t c = 0; c < buffers.size(); ++c) {
        std::copy(input[c].begin(), input[c].end(), buffers[c].begin());
      }
      events.clear();
      events.add(0, 0, (i % 2) == 0 ? 0.3 : 0.9);
      events.add(static_cast<uint32_t>(i % 64), 1, 1.0 + i % 9);
      events.add(30, kBypassParamId, (i % 40) < 3 ? 1.0 : 0.0);
      events.add(40, 99, 1.0);
      events.add(50, 0, std::nan(""));
      mono.process(one, one, 64, events);
      const uint32_t frames = 1 + static_cast<uint32_t>(i * 37 % 4096);
      if (i % 101 == 0) {
        stereo.process(broken, broken, frames, events);
      } else {
        stereo.process(two, two, frames, events);
      }
      if (i % 500 == 0) {
        stereo.plugin()->reset(stereo.plugin());
      }
    }
  }
};

TEST(ClapRealTime, ProcessMakesNoHeapCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime owns malloc in this build";
#else
  ProcessWork work;
  ASSERT_TRUE(work.ok()) << work.module.error();
  const long before = zolv::test::heapCallCount();
  work.run();
  EXPECT_EQ(zolv::test::heapCallCount() - before, 0);
  zolv::test::heapCallsFromALibrary();
  EXPECT_EQ(zolv::test::heapCallCount() - before, 2) << "the counter counts";
  for (float x : work.buffers[0]) {
    ASSERT_TRUE(std::isfinite(x));
  }
#endif
}

TEST(ClapRealTime, ProcessMakesNoSystemCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime makes system calls of its own";
#elif !ZOLV_STRICT_SECCOMP
  GTEST_SKIP() << ZOLV_NO_STRICT_SECCOMP_REASON;
#else
  ProcessWork work;
  ASSERT_TRUE(work.ok()) << work.module.error();
  ZOLV_SKIP_WITHOUT_SECCOMP();
  EXPECT_TRUE(zolv::test::survivesStrictSeccomp([&] { work.run(); }));
  EXPECT_TRUE(zolv::test::strictSeccompKillsASystemCall());
#endif
}

// A buffer the plug-in cannot use is an error, not a crash; the outputs
// that exist are silenced.
TEST(ClapEvents, RefusesBuffersItCannotUse) {
  ClapModule module;
  ClapPlugin plugin(module, kStereoId);
  ASSERT_TRUE(plugin.ok()) << module.error();
  ASSERT_TRUE(plugin.activate(48000.0, 256));
  std::vector<float> left(256, 0.25f);
  std::vector<float> right(256, 0.25f);
  std::vector<float*> mono{left.data()};
  std::vector<float*> broken{left.data(), nullptr};
  std::vector<float*> two{left.data(), right.data()};
  EventList events;
  EXPECT_EQ(plugin.process(mono, mono, 256, events), CLAP_PROCESS_ERROR) << "one channel for a stereo port";
  EXPECT_EQ(plugin.process(broken, two, 256, events), CLAP_PROCESS_ERROR);
  EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float x) { return x == 0.0f; }));
  EXPECT_EQ(plugin.plugin()->process(plugin.plugin(), nullptr), CLAP_PROCESS_ERROR);
  EXPECT_EQ(plugin.process(two, two, 256, events), CLAP_PROCESS_CONTINUE);
}

// ---- A hostile host ----

// What a careless or hostile host asks of the factory: ids it does not
// offer, ids with trailing garbage, a null id or host, indices beyond its
// list; every answer is a refusal, never a crash.
TEST(ClapHostile, FactoryRefusesWhatItDoesNotOffer) {
  ClapModule module;
  ASSERT_NE(module.factory(), nullptr) << module.error();
  const clap_plugin_factory_t* f = module.factory();
  ASSERT_EQ(f->get_plugin_count(f), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, i);
    ASSERT_NE(d, nullptr);
    const clap_plugin_t* p = f->create_plugin(f, &kHost, d->id);
    ASSERT_NE(p, nullptr) << d->id;
    EXPECT_EQ(p->desc, d) << "an instance carries the descriptor it was made from";
    p->destroy(p);
  }
  EXPECT_EQ(f->get_plugin_descriptor(f, 2), nullptr);
  EXPECT_EQ(f->get_plugin_descriptor(f, UINT32_MAX), nullptr);
  for (const char* id : {"zolv.lowpass.monox", "zolv.lowpass.mono ", "zolv.lowpass", "", "ZOLV.LOWPASS.MONO"}) {
    EXPECT_EQ(f->create_plugin(f, &kHost, id), nullptr) << '"' << id << '"';
  }
  EXPECT_EQ(f->create_plugin(f, &kHost, nullptr), nullptr);
  EXPECT_EQ(f->create_plugin(f, nullptr, kMonoId), nullptr);
  EXPECT_EQ(module.entry()->get_factory("clap.plugin-factory.x"), nullptr);
  EXPECT_EQ(module.entry()->get_factory(nullptr), nullptr);
}

// Activation cycles at the usual and odd rates, each with another largest
// block, random block lengths up to it, crossed buffers (each channel's
// output in the other's input) and events of every kind, some that no host
// should send; process before activation and after deactivation is an
// error, and every activation starts as a fresh instance would.
TEST(ClapHostile, CyclesRatesBlocksAndBuffers) {
  ClapModule module;
  ClapPlugin plugin(module, kStereoId);
  ASSERT_TRUE(plugin.ok()) << module.error();
  std::vector<float> a(8192, 0.25f);
  std::vector<float> b(8192, -0.25f);
  std::vector<float*> two{a.data(), b.data()};
  EventList none;
  EXPECT_EQ(plugin.process(two, two, 64, none), CLAP_PROCESS_ERROR) << "not active";
  std::mt19937 rng(17);
  const double rates[] = {22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 384000.0,
                          40.0, 12345.678, 767999.5};
  for (double rate : rates) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    const uint32_t maxFrames = 1 + static_cast<uint32_t>(rng() % 4096);
    ASSERT_TRUE(plugin.activate(rate, maxFrames));
    // A fresh instance with the values the cycles left.
    ClapPlugin fresh(module, kStereoId);
    ASSERT_TRUE(fresh.ok());
    EventList values;
    for (clap_id id : {clap_id{0}, clap_id{1}, kBypassParamId}) {
      values.add(0, id, plugin.value(id));
    }
    fresh.params()->flush(fresh.plugin(), values.input(), &kNoOutput);
    ASSERT_TRUE(fresh.activate(rate, maxFrames));
    const Planar input = planar(tooltest::makeNoise(48000, 2, 6000, static_cast<uint32_t>(rate)));
    // Crossed: the right output into the left input's buffer and the left
    // output into the right's, the samples as with separate buffers.
    Planar crossed = input;
    Planar separate(2, std::vector<float>(input[0].size()));
    EventList events;
    for (size_t start = 0; start < input[0].size();) {
      const uint32_t frames =
          static_cast<uint32_t>(std::min<size_t>(1 + rng() % maxFrames, input[0].size() - start));
      events.clear();
      events.add(frames / 3, 0, cutoffPosition(200.0 + double(rng() % 8000)));
      events.add(frames / 2, 1, std::numeric_limits<double>::infinity());
      events.add(frames / 2, 1, std::nan(""));
      events.add(frames / 2, 4242, 1.0);
      events.add(frames + 100, 1, 2.0); // beyond the block
      events.add(0, 0, -std::numeric_limits<double>::infinity()); // out of order
      std::vector<float*> in{crossed[0].data() + start, crossed[1].data() + start};
      std::vector<float*> out{crossed[1].data() + start, crossed[0].data() + start};
      ASSERT_EQ(plugin.process(in, out, frames, events), CLAP_PROCESS_CONTINUE);
      std::vector<float> l(input[0].begin() + static_cast<long>(start),
                           input[0].begin() + static_cast<long>(start + frames));
      std::vector<float> r(input[1].begin() + static_cast<long>(start),
                           input[1].begin() + static_cast<long>(start + frames));
      std::vector<float*> fin{l.data(), r.data()};
      std::vector<float*> fout{separate[0].data() + start, separate[1].data() + start};
      ASSERT_EQ(fresh.process(fin, fout, frames, events), CLAP_PROCESS_CONTINUE);
      // Swap back what the crossed buffers hold, for the next block's input.
      for (uint32_t i = 0; i < frames; ++i) {
        ASSERT_EQ(bits(crossed[1][start + i]), bits(separate[0][start + i])) << "frame " << start + i;
        ASSERT_EQ(bits(crossed[0][start + i]), bits(separate[1][start + i])) << "frame " << start + i;
        ASSERT_TRUE(std::isfinite(separate[0][start + i]));
      }
      for (size_t f = start + frames; f < std::min(start + frames + maxFrames + 1, input[0].size()); ++f) {
        crossed[0][f] = input[0][f];
        crossed[1][f] = input[1][f];
      }
      start += frames;
    }
    EXPECT_EQ(plugin.process(two, two, 0, none), CLAP_PROCESS_CONTINUE) << "zero frames";
    plugin.deactivate();
    EXPECT_EQ(plugin.process(two, two, 64, none), CLAP_PROCESS_ERROR) << "deactivated";
  }
}

// A hundred instances of both layouts at once give the samples of one, and
// go in any order.
TEST(ClapHostile, AHundredInstances) {
  ClapModule module;
  std::vector<std::unique_ptr<ClapPlugin>> plugins;
  for (int i = 0; i < 100; ++i) {
    plugins.push_back(std::make_unique<ClapPlugin>(module, i % 2 == 0 ? kMonoId : kStereoId));
    ASSERT_TRUE(plugins.back()->ok() && plugins.back()->activate(44100.0, 512)) << i;
  }
  const Planar input = planar(tooltest::makeNoise(44100, 2, 512, 3));
  Planar first[2];
  for (int i = 0; i < 100; ++i) {
    const int channels = i % 2 == 0 ? 1 : 2;
    Planar work(input.begin(), input.begin() + channels);
    std::vector<float*> io;
    for (auto& c : work) {
      io.push_back(c.data());
    }
    ASSERT_EQ(plugins[static_cast<size_t>(i)]->process(io, io, 512, EventList{}), CLAP_PROCESS_CONTINUE);
    if (i < 2) {
      first[i] = work;
    } else {
      ASSERT_EQ(firstDifference(work, first[i % 2]), "") << "instance " << i;
    }
  }
  std::mt19937 rng(5);
  std::shuffle(plugins.begin(), plugins.end(), rng);
  plugins.clear();
}

// Activated on one thread, processed on another, its values set from a
// third: the thread sanitizer build sees no race.
TEST(ClapHostile, ProcessOnAnotherThreadThanActivate) {
  ClapModule module;
  ClapPlugin plugin(module, kStereoId);
  ASSERT_TRUE(plugin.ok() && plugin.activate(48000.0, 256)) << module.error();
  Planar buffers = planar(tooltest::makeNoise(48000, 2, 256, 9));
  std::atomic<bool> done{false};
  std::thread setter([&] {
    Bytes state{std::string(reinterpret_cast<const char*>(zolv::test::savedRecord().data()),
                            zolv::test::savedRecord().size())};
    for (int i = 0; i < 50 && !done.load(); ++i) {
      EventList events;
      events.add(0, 1, 1.0 + i % 9);
      plugin.params()->flush(plugin.plugin(), events.input(), &kNoOutput);
      state.read = 0;
      clap_istream_t in{};
      plugin.state()->load(plugin.plugin(), reader(state, in));
    }
  });
  const Planar input = buffers;
  std::thread audio([&] {
    std::vector<float*> io{buffers[0].data(), buffers[1].data()};
    EventList events;
    for (int i = 0; i < 400; ++i) {
      buffers = input; // each block the same noise, not the last block's output
      events.clear();
      events.add(static_cast<uint32_t>(i % 256), 0, (i % 2) == 0 ? 0.2 : 0.8);
      EXPECT_EQ(plugin.process(io, io, 256, events), CLAP_PROCESS_CONTINUE);
    }
    done.store(true);
  });
  audio.join();
  setter.join();
  for (float x : buffers[0]) {
    ASSERT_TRUE(std::isfinite(x));
  }
}

// Silent input after sound: once the output has gone below -200 dBFS the
// plug-in puts out exact zeros, marks them constant and lets the host put
// it to sleep; sound again wakes it at once.
TEST(ClapHostile, SleepsOnSilenceAndWakesOnSound) {
  ClapModule module;
  ClapPlugin plugin(module, kStereoId);
  ASSERT_TRUE(plugin.ok() && plugin.activate(48000.0, 512)) << module.error();
  Planar noise = planar(tooltest::makeNoise(48000, 2, 512, 4));
  std::vector<float*> io{noise[0].data(), noise[1].data()};
  ASSERT_EQ(plugin.process(io, io, 512, EventList{}), CLAP_PROCESS_CONTINUE);
  std::vector<float> l(512);
  std::vector<float> r(512);
  std::vector<float*> silent{l.data(), r.data()};
  int blocks = 0;
  clap_process_status status = CLAP_PROCESS_CONTINUE;
  for (; blocks < 1000 && status != CLAP_PROCESS_SLEEP; ++blocks) {
    std::fill(l.begin(), l.end(), 0.0f);
    std::fill(r.begin(), r.end(), 0.0f);
    status = plugin.process(silent, silent, 512, EventList{});
  }
  ASSERT_EQ(status, CLAP_PROCESS_SLEEP) << "never asleep";
  EXPECT_LT(blocks, 100) << "blocks of 512 frames before sleep";
  EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float x) { return bits(x) == 0; }));
  noise = planar(tooltest::makeNoise(48000, 2, 512, 5));
  io = {noise[0].data(), noise[1].data()};
  EXPECT_EQ(plugin.process(io, io, 512, EventList{}), CLAP_PROCESS_CONTINUE);
}

} // namespace
