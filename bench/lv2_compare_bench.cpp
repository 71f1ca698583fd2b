// Side by side: the ZOLV Lowpass LV2 bundle, its CLAP module (through a small
// CLAP host of this program's own), its two VST3 modules (through a small
// VST3 host of its own, over DPF's travesty declarations of the VST3 ABI)
// and the low-pass filters of Debian's LV2 packages that a user would pick
// instead, all in one run, at 48 kHz, on noise, in blocks of 64, 256 and
// 1024 frames. Each plug-in runs three times: with the cutoff steady at
// 5000 Hz, with the cutoff moved at every run, and with it moved every 20 ms
// (at the first run at or after each 20 ms mark, as automation or a game's
// parameter updates arrive), alternating between 4000 and 6250 Hz, through
// the plug-in's own control (an LV2 control port, a CLAP parameter event, a
// VST3 parameter change at the run's first frame, its normalised value the
// module's own). Beside mono and stereo, 12 and 16 channels (7.1.4 beds,
// third-order ambisonics): our effect as one unit of that many channels
// through the reference host engine, as a game engine runs it, and the same
// number of channels as instances of each stereo (or mono) plug-in. Prints
// Google Benchmark's figures, then a table of nanoseconds per sample per
// channel with the ratio of each plug-in to ours in the same layout, and
// each plug-in's measured gain at 1 and 10 kHz to show it is set up as a
// 5 kHz low-pass.
//
// Then, once and outside the timed runs, each plug-in's stepped-cutoff
// ("zipper") figure through the same host: a 200 Hz sine at -6 dBFS on every
// channel, the cutoff toggled between 400 and 8000 Hz every 20 ms for 10 s in
// runs of 1024 frames (the new value set at the start of the first run at or
// after each toggle), and the energy above 2 kHz relative to the whole over
// seconds 1 to 9 of channel 0, under a Hann window, in dB; beside it the same
// with the cutoff steady at 400 Hz (what the measurement can tell apart) and
// the toggled figure relative to Calf Filter's. The zipper table is printed
// also when the filter selects no timing benchmark
// (--benchmark_filter=NONE), which gives it alone in seconds.
//
//   lv2_compare_bench [benchmark options]
//
// LV2_PATH (or the system's default folders) is searched for the other
// plug-ins; ours are always loaded from the build's bundle, CLAP and VST3
// folders.
#include "clap_test_host.h"
#include "vst3_test_host.h"
#include "zipper_recipe.h"
#include "zolv_clap_ids.h"
#include "zolv_host.h"
#include "zolv_lv2_ports.h"

#include <benchmark/benchmark.h>
#include <clap/entry.h>
#include <clap/ext/params.h>
#include <clap/plugin-factory.h>
#include <dlfcn.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>
#include <travesty/audio_processor.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>
#include <travesty/host.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kSampleRate = 48000.0;
constexpr float kCutoffHz = 5000.0f;
// The moving case's two cutoffs, a major third either side of the steady one.
constexpr float kMovingCutoffHz[2] = {4000.0f, 6250.0f};
constexpr uint32_t kBlocks[] = {64, 256, 1024};
constexpr uint32_t kMaxBlock = 1024;
constexpr size_t kNoiseFrames = 1 << 16; // a multiple of every block length
constexpr size_t kAtomCapacity = 1 << 16;

constexpr int kManyChannels[] = {12, 16};
constexpr int kMaxChannels = 16;
// The "every 20 ms" case moves the cutoff at the first run at or after each
// mark.
constexpr uint32_t kChangeFrames = static_cast<uint32_t>(kSampleRate / 50);

// Steady; moved at every run; moved every 20 ms.
enum class Cutoff { Steady, Moving, Every20ms };
constexpr Cutoff kCutoffCases[] = {Cutoff::Steady, Cutoff::Moving, Cutoff::Every20ms};

const char* caseName(Cutoff cutoff) {
  switch (cutoff) {
  case Cutoff::Steady:
    return "steady";
  case Cutoff::Moving:
    return "moving";
  default:
    return "20ms";
  }
}

// The plug-in the zipper figures are compared with.
constexpr char kCalfName[] = "Calf Filter, 24 dB/oct low-pass";

// ---- The contenders ----

struct Contender {
  const char* name;
  const char* monoUri;                                 // null: no mono plug-in
  const char* stereoUri;                               // null: no stereo plug-in
  const char* cutoffSymbol;                            // the control the moving case moves
  std::vector<std::pair<const char*, float>> controls; // by symbol; the rest keep their defaults
};

const std::vector<Contender> kContenders = {
    {"ZOLV Lowpass (this bundle)",
     zolv::lv2::kMonoUri,
     zolv::lv2::kStereoUri,
     "cutoff",
     {{"cutoff", kCutoffHz}, {"resonance", 1.0f}}},
    {kCalfName,
     nullptr,
     "http://calf.sourceforge.net/plugins/Filter",
     "freq",
     {{"freq", kCutoffHz}, {"mode", 1.0f}, {"res", 0.707f}, {"bypass", 0.0f}}},
    // Band 0 as a Butterworth low-pass (BWC, bilinear transform) of slope x2:
    // fourth order. The other 15 bands stay off.
    {"LSP Parametric EQ x16, band 0 4th-order Butterworth low-pass",
     "http://lsp-plug.in/plugins/lv2/para_equalizer_x16_mono",
     "http://lsp-plug.in/plugins/lv2/para_equalizer_x16_stereo",
     "f_0",
     {{"mode", 0.0f}, {"ft_0", 4.0f}, {"fm_0", 2.0f}, {"s_0", 1.0f}, {"f_0", kCutoffHz}, {"g_0", 1.0f}}},
    // Two stages of two poles each.
    {"swh Glame Lowpass, 4 poles",
     "http://plugin.org.uk/swh-plugins/lowpass_iir",
     nullptr,
     "cutoff",
     {{"cutoff", kCutoffHz}, {"stages", 2.0f}}},
    {"x42 fil4, low-pass only",
     "http://gareus.org/oss/lv2/fil4#mono",
     "http://gareus.org/oss/lv2/fil4#stereo",
     "LPfreq",
     {{"enable", 1.0f},
      {"HighPass", 0.0f},
      {"LowPass", 1.0f},
      {"LPfreq", kCutoffHz},
      {"LSsec", 0.0f},
      {"sec1", 0.0f},
      {"sec2", 0.0f},
      {"sec3", 0.0f},
      {"sec4", 0.0f},
      {"HSsec", 0.0f}}},
};

// What the benchmarks drive: one plug-in instance of either format, every
// port or buffer connected, its cutoff at kCutoffHz until setCutoff moves it
// (from the next run on).
class Player {
public:
  virtual ~Player() = default;
  virtual bool ok() const = 0;
  virtual size_t channels() const = 0;
  virtual void setCutoff(float hz) = 0;
  // One run over planar buffers: in[c] and out[c] hold at least `frames`.
  virtual void run(const std::vector<const float*>& in, const std::vector<float*>& out, uint32_t frames) = 0;
};

using MakePlayer = std::function<std::unique_ptr<Player>(uint32_t maxBlock)>;

// ---- Host side: URIDs, options, features ----

class UridMap {
public:
  LV2_URID map(const char* uri) {
    auto it = ids_.find(uri);
    if (it != ids_.end()) {
      return it->second;
    }
    uris_.emplace_back(uri);
    const LV2_URID id = static_cast<LV2_URID>(uris_.size());
    ids_.emplace(uri, id);
    return id;
  }
  const char* unmap(LV2_URID id) const {
    return id >= 1 && id <= uris_.size() ? uris_[id - 1].c_str() : nullptr;
  }

  LV2_URID_Map mapFeature{
      this, [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*>(h)->map(uri); }};
  LV2_URID_Unmap unmapFeature{
      this, [](LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<UridMap*>(h)->unmap(id); }};

private:
  std::map<std::string, LV2_URID> ids_;
  std::vector<std::string> uris_;
};

UridMap& urids() {
  static UridMap map;
  return map;
}

// What a real host offers: URID map and unmap, bounded block lengths and the
// options that give them.
class HostFeatures {
public:
  explicit HostFeatures(uint32_t maxBlock) : minBlock_(1), maxBlock_(static_cast<int32_t>(maxBlock)) {
    UridMap& u = urids();
    const LV2_URID atomInt = u.map(LV2_ATOM__Int);
    nominalBlock_ = maxBlock_;
    options_ = {
        {LV2_OPTIONS_INSTANCE, 0, u.map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), atomInt, &minBlock_},
        {LV2_OPTIONS_INSTANCE, 0, u.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), atomInt, &maxBlock_},
        {LV2_OPTIONS_INSTANCE, 0, u.map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), atomInt,
         &nominalBlock_},
        {LV2_OPTIONS_INSTANCE, 0, u.map(LV2_PARAMETERS__sampleRate), sizeof(float), u.map(LV2_ATOM__Float),
         &rate_},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    features_ = {{LV2_URID__map, &u.mapFeature},
                 {LV2_URID__unmap, &u.unmapFeature},
                 {LV2_OPTIONS__options, options_.data()},
                 {LV2_BUF_SIZE__boundedBlockLength, nullptr}};
    for (const LV2_Feature& f : features_) {
      list_.push_back(&f);
    }
    list_.push_back(nullptr);
  }
  HostFeatures(const HostFeatures&) = delete;
  HostFeatures& operator=(const HostFeatures&) = delete;
  const LV2_Feature* const* list() const { return list_.data(); }

private:
  int32_t minBlock_;
  int32_t maxBlock_;
  int32_t nominalBlock_;
  float rate_ = static_cast<float>(kSampleRate);
  std::vector<LV2_Options_Option> options_;
  std::vector<LV2_Feature> features_;
  std::vector<const LV2_Feature*> list_;
};

// ---- The world ----

struct World {
  LilvWorld* world = lilv_world_new();
  LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
  LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
  LilvNode* atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
  LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);

  World() {
    lilv_world_load_all(world);
    // Ours from the build, whatever copy LV2_PATH may hold.
    const std::string bundle = std::string("file://") + ZOLV_LV2_DIR + "/" + zolv::lv2::kBundleName + "/";
    LilvNode* uri = lilv_new_uri(world, bundle.c_str());
    lilv_world_load_bundle(world, uri);
    lilv_node_free(uri);
  }
  ~World() {
    lilv_node_free(audio);
    lilv_node_free(control);
    lilv_node_free(atom);
    lilv_node_free(input);
    lilv_world_free(world);
  }
  const LilvPlugin* plugin(const char* uriText) const {
    LilvNode* uri = lilv_new_uri(world, uriText);
    const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    lilv_node_free(uri);
    return p;
  }
};

World& world() {
  static World w;
  return w;
}

// ---- LV2: one plug-in instance with every port connected ----

class Lv2Player : public Player {
public:
  Lv2Player(const LilvPlugin* plugin, const Contender& contender, uint32_t maxBlock) : features_(maxBlock) {
    instance_ = lilv_plugin_instantiate(plugin, kSampleRate, features_.list());
    if (instance_ == nullptr) {
      return;
    }
    connectPorts(plugin);
    for (const auto& [symbol, value] : contender.controls) {
      controls_[portIndex(plugin, symbol)] = value;
    }
    cutoffPort_ = portIndex(plugin, contender.cutoffSymbol);
    lilv_instance_activate(instance_);
  }
  ~Lv2Player() override {
    if (instance_ != nullptr) {
      lilv_instance_deactivate(instance_);
      lilv_instance_free(instance_);
    }
  }
  Lv2Player(const Lv2Player&) = delete;
  Lv2Player& operator=(const Lv2Player&) = delete;

  bool ok() const override { return instance_ != nullptr; }
  size_t channels() const override { return inputPorts_.size(); }
  void setCutoff(float hz) override { controls_[cutoffPort_] = hz; }

  void run(const std::vector<const float*>& in, const std::vector<float*>& out, uint32_t frames) override {
    for (size_t c = 0; c < inputPorts_.size(); ++c) {
      lilv_instance_connect_port(instance_, inputPorts_[c], const_cast<float*>(in[c]));
    }
    for (size_t c = 0; c < outputPorts_.size(); ++c) {
      lilv_instance_connect_port(instance_, outputPorts_[c], out[c]);
    }
    UridMap& u = urids();
    for (uint32_t i : atomInputs_) {
      atoms_[i]->atom.size = sizeof(LV2_Atom_Sequence_Body);
      atoms_[i]->atom.type = u.map(LV2_ATOM__Sequence);
      atoms_[i]->body = {0, 0};
    }
    for (uint32_t i : atomOutputs_) {
      atoms_[i]->atom.size = kAtomCapacity - sizeof(LV2_Atom);
      atoms_[i]->atom.type = u.map(LV2_ATOM__Chunk);
    }
    lilv_instance_run(instance_, frames);
  }

private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };

  // Control ports at their defaults, atom ports with buffers of their own,
  // audio ports sorted into inputs and outputs (connected at every run).
  void connectPorts(const LilvPlugin* plugin) {
    World& w = world();
    const uint32_t ports = lilv_plugin_get_num_ports(plugin);
    std::vector<float> defaults(ports), mins(ports), maxs(ports);
    lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defaults.data());
    controls_.assign(ports, 0.0f);
    atoms_.resize(ports);
    for (uint32_t i = 0; i < ports; ++i) {
      const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
      const bool isInput = lilv_port_is_a(plugin, port, w.input);
      if (lilv_port_is_a(plugin, port, w.audio)) {
        (isInput ? inputPorts_ : outputPorts_).push_back(i);
      } else if (lilv_port_is_a(plugin, port, w.control)) {
        controls_[i] = std::isnan(defaults[i]) ? (std::isnan(mins[i]) ? 0.0f : mins[i]) : defaults[i];
        lilv_instance_connect_port(instance_, i, &controls_[i]);
      } else if (lilv_port_is_a(plugin, port, w.atom)) {
        atoms_[i].reset(static_cast<LV2_Atom_Sequence*>(std::aligned_alloc(64, kAtomCapacity)));
        (isInput ? atomInputs_ : atomOutputs_).push_back(i);
        lilv_instance_connect_port(instance_, i, atoms_[i].get());
      } else {
        // CV or unknown ports get a silent buffer of their own.
        cv_.emplace_back(kMaxBlock, 0.0f);
        lilv_instance_connect_port(instance_, i, cv_.back().data());
      }
    }
  }

  static uint32_t portIndex(const LilvPlugin* plugin, const char* symbol) {
    LilvNode* sym = lilv_new_string(world().world, symbol);
    const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin, sym);
    lilv_node_free(sym);
    if (port == nullptr) {
      std::fprintf(stderr, "lv2_compare_bench: %s has no control port %s\n",
                   lilv_node_as_uri(lilv_plugin_get_uri(plugin)), symbol);
      std::exit(1);
    }
    return lilv_port_get_index(plugin, port);
  }

  HostFeatures features_;
  LilvInstance* instance_ = nullptr;
  uint32_t cutoffPort_ = 0;
  std::vector<float> controls_;
  std::vector<std::unique_ptr<LV2_Atom_Sequence, FreeDeleter>> atoms_;
  std::vector<std::vector<float>> cv_;
  std::vector<uint32_t> inputPorts_, outputPorts_, atomInputs_, atomOutputs_;
};

// ---- CLAP: the build's module through a host of our own ----

// The module, loaded once and kept for the life of the program.
struct ClapModule {
  void* library = nullptr;
  const clap_plugin_entry_t* entry = nullptr;
  const clap_plugin_factory_t* factory = nullptr;

  ClapModule() {
    const std::string path = std::string(ZOLV_CLAP_DIR) + "/" + zolv::clap::kModuleFile;
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    entry =
        library != nullptr ? static_cast<const clap_plugin_entry_t*>(dlsym(library, "clap_entry")) : nullptr;
    if (entry == nullptr || !entry->init(path.c_str())) {
      std::fprintf(stderr, "lv2_compare_bench: cannot load %s\n", path.c_str());
      entry = nullptr;
      return;
    }
    factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
  }
  ~ClapModule() {
    if (entry != nullptr) {
      entry->deinit();
    }
  }
  ClapModule(const ClapModule&) = delete;
  ClapModule& operator=(const ClapModule&) = delete;
};

ClapModule& clapModule() {
  static ClapModule module;
  return module;
}

// A host that offers no extension and ignores every request.
const clap_host_t kClapHost = zolv::test::clap::silentHost("lv2_compare_bench", "ZOLV", "1");

class ClapPlayer : public Player {
public:
  ClapPlayer(const char* id, int channels, uint32_t maxBlock) : channels_(static_cast<uint32_t>(channels)) {
    const clap_plugin_factory_t* factory = clapModule().factory;
    plugin_ = factory != nullptr ? factory->create_plugin(factory, &kClapHost, id) : nullptr;
    if (plugin_ == nullptr || !plugin_->init(plugin_)) {
      return;
    }
    params_ = static_cast<const clap_plugin_params_t*>(plugin_->get_extension(plugin_, CLAP_EXT_PARAMS));
    active_ = params_ != nullptr && plugin_->activate(plugin_, kSampleRate, 1, maxBlock) &&
              plugin_->start_processing(plugin_);
    event_ = zolv::test::clap::paramValueEvent(0, 0, 0.0); // the effect's parameter 0, the cutoff
    for (float hz : {kCutoffHz, kMovingCutoffHz[0], kMovingCutoffHz[1]}) {
      double value = 0.0;
      if (valueOf(hz, &value)) {
        values_.emplace_back(hz, value);
      }
    }
    setCutoff(kCutoffHz);
  }
  ~ClapPlayer() override {
    if (plugin_ != nullptr) {
      if (active_) {
        plugin_->stop_processing(plugin_);
        plugin_->deactivate(plugin_);
      }
      plugin_->destroy(plugin_);
    }
  }
  ClapPlayer(const ClapPlayer&) = delete;
  ClapPlayer& operator=(const ClapPlayer&) = delete;

  bool ok() const override { return active_; }
  size_t channels() const override { return channels_; }

  // The value as the plug-in itself reads a typed-in number, so that the
  // host need not know the parameter's scale; sent with the next run. The
  // benchmark's few values are converted once beforehand, as a host keeps
  // its automation in the plug-in's values, so that the runs time the
  // plug-in and not the conversion.
  void setCutoff(float hz) override {
    const auto known = std::find_if(values_.begin(), values_.end(),
                                    [hz](const std::pair<float, double>& p) { return p.first == hz; });
    double value = 0.0;
    if (known != values_.end()) {
      value = known->second;
    } else if (!valueOf(hz, &value)) {
      return;
    }
    event_.value = value;
    pending_ = true;
  }

  void run(const std::vector<const float*>& in, const std::vector<float*>& out, uint32_t frames) override;

private:
  bool valueOf(float hz, double* value) const {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(hz));
    return params_ != nullptr && params_->text_to_value(plugin_, 0, text, value);
  }
  static uint32_t eventCount(const clap_input_events_t* list) {
    return static_cast<const ClapPlayer*>(list->ctx)->pending_ ? 1 : 0;
  }
  static const clap_event_header_t* event(const clap_input_events_t* list, uint32_t) {
    return &static_cast<const ClapPlayer*>(list->ctx)->event_.header;
  }

  const clap_plugin_t* plugin_ = nullptr;
  const clap_plugin_params_t* params_ = nullptr;
  uint32_t channels_;
  bool active_ = false;
  bool pending_ = false;
  std::vector<std::pair<float, double>> values_; // cutoffs in Hz and their values, converted once
  clap_event_param_value_t event_{};
  int64_t steadyTime_ = 0;
};

void ClapPlayer::run(const std::vector<const float*>& in, const std::vector<float*>& out, uint32_t frames) {
  float* inputs[2] = {};
  float* outputs[2] = {};
  for (size_t c = 0; c < channels_; ++c) {
    inputs[c] = const_cast<float*>(in[c]);
    outputs[c] = out[c];
  }
  const clap_input_events_t events{this, &ClapPlayer::eventCount, &ClapPlayer::event};
  const clap_output_events_t sink{
      nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return false; }};
  zolv::test::clap::processPlanar(plugin_, inputs, channels_, outputs, channels_, frames, &events, &sink,
                                  steadyTime_);
  pending_ = false;
}

// ---- VST3: a host of this program's own, over the travesty declarations ----

// The host's objects the plug-in calls back: each starts with a pointer to
// its table of functions, as the ABI lays out a COM object. They live as
// long as the player and are never counted, so ref and unref do nothing.
using zolv::test::vst3::queryNothing;
using zolv::test::vst3::staticRef;

// One parameter's changes within one process call: here one point at most.
struct Vst3Queue {
  const v3_param_value_queue_cpp* table;
  v3_param_id id = 0;
  int32_t offset = 0;
  double value = 0.0;
};

// The process call's list of changed parameters: none or the one queue.
struct Vst3Changes {
  const v3_param_changes_cpp* table;
  Vst3Queue* queue = nullptr; // null: nothing changed
};

const v3_param_value_queue_cpp kVst3QueueTable = [] {
  v3_param_value_queue_cpp t{};
  t.query_interface = queryNothing;
  t.ref = staticRef;
  t.unref = staticRef;
  t.queue.get_param_id = [](void* self) -> v3_param_id { return static_cast<Vst3Queue*>(self)->id; };
  t.queue.get_point_count = [](void*) -> int32_t { return 1; };
  t.queue.get_point = [](void* self, int32_t index, int32_t* offset, double* value) -> v3_result {
    if (index != 0 || offset == nullptr || value == nullptr) {
      return V3_INVALID_ARG;
    }
    *offset = static_cast<Vst3Queue*>(self)->offset;
    *value = static_cast<Vst3Queue*>(self)->value;
    return V3_OK;
  };
  // The input queue is the host's to fill.
  t.queue.add_point = [](void*, int32_t, double, int32_t*) -> v3_result { return V3_NOT_IMPLEMENTED; };
  return t;
}();

const v3_param_changes_cpp kVst3ChangesTable = [] {
  v3_param_changes_cpp t{};
  t.query_interface = queryNothing;
  t.ref = staticRef;
  t.unref = staticRef;
  t.changes.get_param_count = [](void* self) -> int32_t {
    return static_cast<Vst3Changes*>(self)->queue != nullptr ? 1 : 0;
  };
  t.changes.get_param_data = [](void* self, int32_t index) -> v3_param_value_queue** {
    Vst3Changes* changes = static_cast<Vst3Changes*>(self);
    return index == 0 && changes->queue != nullptr ? reinterpret_cast<v3_param_value_queue**>(changes->queue)
                                                   : nullptr;
  };
  // The output list takes nothing: the benchmark reads no parameter back.
  t.changes.add_param_data = [](void*, v3_param_id*, int32_t* index) -> v3_param_value_queue** {
    if (index != nullptr) {
      *index = -1;
    }
    return nullptr;
  };
  return t;
}();

// The host context given to initialize: an IHostApplication with a name
// that creates nothing.
struct Vst3HostApplication {
  const v3_host_application_cpp* table;
};

const v3_host_application_cpp kVst3HostTable = [] {
  v3_host_application_cpp t{};
  t.query_interface = [](void* self, const v3_tuid iid, void** out) -> v3_result {
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_host_application_iid)) {
      *out = self;
      return V3_OK;
    }
    *out = nullptr;
    return V3_NO_INTERFACE;
  };
  t.ref = staticRef;
  t.unref = staticRef;
  t.app.get_name = [](void*, v3_str_128 name) -> v3_result {
    constexpr char kName[] = "lv2_compare_bench";
    for (size_t i = 0; i < sizeof kName; ++i) {
      name[i] = static_cast<int16_t>(kName[i]);
    }
    return V3_OK;
  };
  t.app.create_instance = [](void*, v3_tuid, v3_tuid, void** out) -> v3_result {
    if (out != nullptr) {
      *out = nullptr;
    }
    return V3_NO_INTERFACE;
  };
  return t;
}();

Vst3HostApplication vst3HostApplication{&kVst3HostTable};

v3_funknown** vst3HostContext() {
  return reinterpret_cast<v3_funknown**>(&vst3HostApplication);
}

// One module: loaded, entered, its factory held, and the class of the
// given name found among its audio processors.
class Vst3Module {
public:
  Vst3Module(const char* bundle, const char* className) {
    const std::string path =
        std::string(ZOLV_VST3_DIR) + "/" + bundle + ".vst3/Contents/x86_64-linux/" + bundle + ".so";
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    using Entry = bool (*)(void*);
    using GetFactory = v3_plugin_factory** (*)();
    const auto entry =
        library_ != nullptr ? reinterpret_cast<Entry>(dlsym(library_, "ModuleEntry")) : nullptr;
    const auto get =
        library_ != nullptr ? reinterpret_cast<GetFactory>(dlsym(library_, "GetPluginFactory")) : nullptr;
    if (entry == nullptr || get == nullptr || !entry(library_)) {
      std::fprintf(stderr, "lv2_compare_bench: cannot load %s\n", path.c_str());
      return;
    }
    entered_ = true;
    factory_ = get();
    if (factory_ == nullptr) {
      std::fprintf(stderr, "lv2_compare_bench: %s gives no factory\n", path.c_str());
      return;
    }
    const int32_t classes = v3_cpp_obj(factory_)->num_classes(factory_);
    for (int32_t i = 0; i < classes; ++i) {
      v3_class_info info{};
      if (v3_cpp_obj(factory_)->get_class_info(factory_, i, &info) == V3_OK &&
          std::strncmp(info.category, "Audio Module Class", sizeof info.category) == 0 &&
          std::strncmp(info.name, className, sizeof info.name) == 0) {
        std::memcpy(classId_, info.class_id, sizeof classId_);
        found_ = true;
        return;
      }
    }
    std::fprintf(stderr, "lv2_compare_bench: %s has no audio module \"%s\"\n", path.c_str(), className);
  }
  ~Vst3Module() {
    if (factory_ != nullptr) {
      v3_cpp_obj_unref(factory_);
    }
    if (entered_) {
      if (const auto exit = reinterpret_cast<bool (*)()>(dlsym(library_, "ModuleExit"))) {
        exit();
      }
    }
    if (library_ != nullptr) {
      dlclose(library_);
    }
  }
  Vst3Module(const Vst3Module&) = delete;
  Vst3Module& operator=(const Vst3Module&) = delete;

  bool ok() const { return found_; }
  v3_plugin_factory** factory() const { return factory_; }
  const v3_tuid& classId() const { return classId_; }

private:
  void* library_ = nullptr;
  bool entered_ = false;
  v3_plugin_factory** factory_ = nullptr;
  v3_tuid classId_{};
  bool found_ = false;
};

Vst3Module& vst3Module(int channels) {
  static Vst3Module mono("zolv-lowpass-mono", "ZOLV Lowpass (mono)");
  static Vst3Module stereo("zolv-lowpass", "ZOLV Lowpass (stereo)");
  return channels == 1 ? mono : stereo;
}

class Vst3Player : public Player {
public:
  explicit Vst3Player(int channels) : channels_(channels) {
    const Vst3Module& module = vst3Module(channels);
    v3_plugin_factory** factory = module.factory();
    if (!module.ok() ||
        v3_cpp_obj(factory)->create_instance(factory, module.classId(), v3_component_iid,
                                             reinterpret_cast<void**>(&component_)) != V3_OK ||
        component_ == nullptr) {
      component_ = nullptr;
      return;
    }
    if (v3_cpp_obj_initialize(component_, vst3HostContext()) != V3_OK) {
      return;
    }
    componentReady_ = true;
    if (v3_cpp_obj_query_interface(component_, v3_audio_processor_iid, &processor_) != V3_OK) {
      processor_ = nullptr;
      return;
    }
    // The controller is the component itself, or a class of its own.
    if (v3_cpp_obj_query_interface(component_, v3_edit_controller_iid, &controller_) != V3_OK) {
      controller_ = nullptr;
      v3_tuid controllerId{};
      if (v3_cpp_obj(component_)->get_controller_class_id(component_, controllerId) != V3_OK ||
          v3_cpp_obj(factory)->create_instance(factory, controllerId, v3_edit_controller_iid,
                                               reinterpret_cast<void**>(&controller_)) != V3_OK ||
          controller_ == nullptr) {
        controller_ = nullptr;
        return;
      }
      if (v3_cpp_obj_initialize(controller_, vst3HostContext()) != V3_OK) {
        return;
      }
      controllerReady_ = true;
    }
    v3_param_info cutoff{};
    if (v3_cpp_obj(controller_)->get_parameter_count(controller_) < 1 ||
        v3_cpp_obj(controller_)->get_parameter_info(controller_, 0, &cutoff) != V3_OK) {
      return;
    }
    queue_.id = cutoff.param_id; // the effect's parameter 0, the cutoff

    v3_bus_info bus{};
    if (v3_cpp_obj(component_)->get_bus_info(component_, V3_AUDIO, V3_INPUT, 0, &bus) != V3_OK ||
        bus.channel_count != channels) {
      return;
    }
    v3_speaker_arrangement in = channels == 1 ? V3_SPEAKER_M : V3_SPEAKER_L | V3_SPEAKER_R;
    v3_speaker_arrangement out = in;
    if (v3_cpp_obj(processor_)->set_bus_arrangements(processor_, &in, 1, &out, 1) != V3_OK) {
      return;
    }
    v3_cpp_obj(component_)->activate_bus(component_, V3_AUDIO, V3_INPUT, 0, 1);
    v3_cpp_obj(component_)->activate_bus(component_, V3_AUDIO, V3_OUTPUT, 0, 1);
    v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, static_cast<int32_t>(kMaxBlock), kSampleRate};
    if (v3_cpp_obj(processor_)->setup_processing(processor_, &setup) != V3_OK) {
      return;
    }
    active_ = v3_cpp_obj(component_)->set_active(component_, 1) == V3_OK;
    processing_ = active_ && v3_cpp_obj(processor_)->set_processing(processor_, 1) == V3_OK;
    for (float hz : {kCutoffHz, kMovingCutoffHz[0], kMovingCutoffHz[1]}) {
      normalised_.emplace_back(hz, normalise(hz));
    }
    setCutoff(kCutoffHz);
  }
  ~Vst3Player() override {
    if (processing_) {
      v3_cpp_obj(processor_)->set_processing(processor_, 0);
    }
    if (active_) {
      v3_cpp_obj(component_)->set_active(component_, 0);
    }
    if (controller_ != nullptr) {
      if (controllerReady_) {
        v3_cpp_obj_terminate(controller_);
      }
      v3_cpp_obj_unref(controller_);
    }
    if (processor_ != nullptr) {
      v3_cpp_obj_unref(processor_);
    }
    if (component_ != nullptr) {
      if (componentReady_) {
        v3_cpp_obj_terminate(component_);
      }
      v3_cpp_obj_unref(component_);
    }
  }
  Vst3Player(const Vst3Player&) = delete;
  Vst3Player& operator=(const Vst3Player&) = delete;

  bool ok() const override { return processing_; }
  size_t channels() const override { return static_cast<size_t>(channels_); }

  // The plug-in's own normalised value for the frequency, whatever its
  // scale; sent with the next run as a point at its first frame. The
  // benchmark's few values are converted once beforehand, as a host keeps
  // its automation in normalised values, so that the runs time the plug-in.
  void setCutoff(float hz) override {
    if (!processing_) {
      return;
    }
    const auto known = std::find_if(normalised_.begin(), normalised_.end(),
                                    [hz](const std::pair<float, double>& p) { return p.first == hz; });
    queue_.value = known != normalised_.end() ? known->second : normalise(hz);
    inputChanges_.queue = &queue_;
  }

  void run(const std::vector<const float*>& in, const std::vector<float*>& out, uint32_t frames) override {
    float* inputs[2] = {};
    float* outputs[2] = {};
    for (size_t c = 0; c < static_cast<size_t>(channels_); ++c) {
      inputs[c] = const_cast<float*>(in[c]);
      outputs[c] = out[c];
    }
    zolv::test::vst3::processPlanar(processor_, inputs, outputs, channels_, frames,
                                    reinterpret_cast<v3_param_changes**>(&inputChanges_),
                                    reinterpret_cast<v3_param_changes**>(&outputChanges_));
    inputChanges_.queue = nullptr;
  }

private:
  double normalise(float hz) const {
    return v3_cpp_obj(controller_)->plain_parameter_to_normalised(controller_, queue_.id, hz);
  }

  int channels_;
  std::vector<std::pair<float, double>> normalised_; // (Hz, the plug-in's normalised value)
  v3_component** component_ = nullptr;
  v3_audio_processor** processor_ = nullptr;
  v3_edit_controller** controller_ = nullptr;
  bool componentReady_ = false;
  bool controllerReady_ = false;
  bool active_ = false;
  bool processing_ = false;
  Vst3Queue queue_{&kVst3QueueTable};
  Vst3Changes inputChanges_{&kVst3ChangesTable};
  Vst3Changes outputChanges_{&kVst3ChangesTable};
};

// ---- Many channels ----

// Several instances of one plug-in side by side, as a host runs a layout
// wider than the plug-in: each takes the next channels of every run.
class MultiPlayer : public Player {
public:
  MultiPlayer(const MakePlayer& make, int instances, uint32_t maxBlock) {
    for (int i = 0; i < instances; ++i) {
      players_.push_back(make(maxBlock));
    }
  }
  bool ok() const override {
    return std::all_of(players_.begin(), players_.end(), [](const auto& p) { return p->ok(); });
  }
  size_t channels() const override {
    size_t n = 0;
    for (const auto& p : players_) {
      n += p->channels();
    }
    return n;
  }
  void setCutoff(float hz) override {
    for (const auto& p : players_) {
      p->setCutoff(hz);
    }
  }
  void run(const std::vector<const float*>& in, const std::vector<float*>& out, uint32_t frames) override {
    size_t first = 0;
    for (const auto& p : players_) {
      const size_t n = p->channels();
      in_.assign(in.begin() + first, in.begin() + first + n);
      out_.assign(out.begin() + first, out.begin() + first + n);
      p->run(in_, out_, frames);
      first += n;
    }
  }

private:
  std::vector<std::unique_ptr<Player>> players_;
  std::vector<const float*> in_;
  std::vector<float*> out_;
};

// Our effect as a game engine runs it: one unit of `channels` channels
// through the reference host engine, its blocks interleaved. The host's
// planar buffers are interleaved before and taken apart after each run, so
// the figure includes what a planar host would add. A change is one
// set-parameter call (the engine's own smoothing, if any, is its business:
// the glide belongs to the plug-in formats).
class EnginePlayer : public Player {
public:
  EnginePlayer(int channels, uint32_t maxBlock) : channels_(static_cast<size_t>(channels)) {
    std::string error;
    plugin_ = zolv::host::Plugin::open(ZOLV_PLUGIN_PATH, &error);
    if (!plugin_) {
      std::fprintf(stderr, "lv2_compare_bench: %s\n", error.c_str());
      return;
    }
    unit_ = std::make_unique<zolv::host::Unit>(engine_, *plugin_);
    if (unit_->create() != RESULT_OK) {
      unit_.reset();
      return;
    }
    unit_->setParameter(0, kCutoffHz);
    unit_->setParameter(1, 1.0f);
    buffer_.resize(channels_ * maxBlock);
  }
  bool ok() const override { return unit_ != nullptr; }
  size_t channels() const override { return channels_; }
  void setCutoff(float hz) override { unit_->setParameter(0, hz); }
  void run(const std::vector<const float*>& in, const std::vector<float*>& out, uint32_t frames) override {
    float* frame = buffer_.data();
    for (uint32_t f = 0; f < frames; ++f, frame += channels_) {
      for (size_t c = 0; c < channels_; ++c) {
        frame[c] = in[c][f];
      }
    }
    unit_->read(buffer_.data(), buffer_.data(), frames, static_cast<int>(channels_));
    frame = buffer_.data();
    for (uint32_t f = 0; f < frames; ++f, frame += channels_) {
      for (size_t c = 0; c < channels_; ++c) {
        out[c][f] = frame[c];
      }
    }
  }

private:
  size_t channels_;
  zolv::host::Engine engine_{static_cast<int>(kSampleRate)};
  std::unique_ptr<zolv::host::Plugin> plugin_;
  std::unique_ptr<zolv::host::Unit> unit_;
  std::vector<float> buffer_;
};

// ---- Signals ----

const std::vector<std::vector<float>>& noise() {
  static const std::vector<std::vector<float>> planar = [] {
    std::mt19937 rng(5000);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<std::vector<float>> p(kMaxChannels, std::vector<float>(kNoiseFrames));
    for (auto& channel : p) {
      for (float& s : channel) {
        s = dist(rng);
      }
    }
    return p;
  }();
  return planar;
}

// Steady-state gain in dB for a sine of `hz`, channel 0, in blocks of 256.
double gainDb(const MakePlayer& make, double hz) {
  constexpr uint32_t kBlock = 256;
  constexpr uint32_t kFrames = 188 * kBlock; // about a second
  std::unique_ptr<Player> player = make(kBlock);
  if (!player->ok()) {
    return NAN;
  }
  const size_t channels = player->channels();
  std::vector<std::vector<float>> in(channels, std::vector<float>(kFrames));
  std::vector<std::vector<float>> out(channels, std::vector<float>(kFrames));
  for (uint32_t f = 0; f < kFrames; ++f) {
    const float s = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * f / kSampleRate));
    for (auto& channel : in) {
      channel[f] = s;
    }
  }
  for (uint32_t done = 0; done < kFrames; done += kBlock) {
    std::vector<const float*> ip;
    std::vector<float*> op;
    for (size_t c = 0; c < channels; ++c) {
      ip.push_back(in[c].data() + done);
      op.push_back(out[c].data() + done);
    }
    player->run(ip, op, kBlock);
  }
  double inSum = 0, outSum = 0;
  for (uint32_t f = kFrames / 2; f < kFrames; ++f) {
    inSum += static_cast<double>(in[0][f]) * in[0][f];
    outSum += static_cast<double>(out[0][f]) * out[0][f];
  }
  return 10.0 * std::log10(outSum / inSum);
}

// ---- Benchmarks ----

void runBenchmark(benchmark::State& state, const MakePlayer* make, Cutoff cutoff, uint32_t block) {
  std::unique_ptr<Player> player = (*make)(block);
  if (!player->ok()) {
    state.SkipWithError("cannot instantiate");
    return;
  }
  const size_t channels = player->channels();
  const auto& source = noise();
  std::vector<std::vector<float>> out(channels, std::vector<float>(block));
  std::vector<const float*> in(channels);
  std::vector<float*> outPtrs(channels);
  for (size_t c = 0; c < channels; ++c) {
    outPtrs[c] = out[c].data();
  }
  size_t offset = 0;
  uint64_t runs = 0;
  uint64_t changes = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    if (cutoff == Cutoff::Moving) {
      player->setCutoff(kMovingCutoffHz[runs & 1]);
    } else if (cutoff == Cutoff::Every20ms && frames / kChangeFrames >= changes) {
      player->setCutoff(kMovingCutoffHz[changes & 1]);
      changes = frames / kChangeFrames + 1;
    }
    frames += block;
    for (size_t c = 0; c < channels; ++c) {
      in[c] = source[c].data() + offset;
    }
    player->run(in, outPtrs, block);
    benchmark::DoNotOptimize(out[0][block - 1]);
    benchmark::ClobberMemory();
    offset = (offset + block) % kNoiseFrames;
    ++runs;
  }
  state.counters["samples_per_channel"] = benchmark::Counter(static_cast<double>(block * channels),
                                                             benchmark::Counter::kIsIterationInvariantRate);
}

// One row of the table: a plug-in in one format and channel layout.
struct Row {
  std::string name; // also the stem of its benchmarks' names
  const char* format;
  int channels;
  MakePlayer make;
  bool ours;
  std::string layout; // how the channels are run, for the table
};

std::string layoutName(int channels) {
  return channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " ch";
}

std::string benchmarkName(const Row& row, Cutoff cutoff, uint32_t block) {
  return row.name + " " + row.format + " " + row.layout +
         (cutoff == Cutoff::Steady ? "" : std::string(" ") + caseName(cutoff)) + "/" + std::to_string(block);
}

// The 12- and 16-channel layouts: ours as one unit of that many channels, then
// as many instances of our stereo LV2 plug-in, then each other plug-in's
// stereo form (or its mono one, for those without) as many times as the
// layout needs. Appended after the mono and stereo rows.
void addManyChannelRows(std::vector<Row>& rows) {
  const std::vector<Row> single(rows);
  for (int channels : kManyChannels) {
    rows.push_back({"ZOLV Lowpass (the effect, one unit)", "engine", channels,
                    [channels](uint32_t maxBlock) { return std::make_unique<EnginePlayer>(channels, maxBlock); },
                    true, layoutName(channels)});
    for (const Row& row : single) {
      if (row.format[0] != 'L') {
        continue; // CLAP and VST3 give the LV2 bundle's figures
      }
      const bool hasStereo = std::any_of(single.begin(), single.end(), [&](const Row& r) {
        return r.name == row.name && r.format[0] == 'L' && r.channels == 2;
      });
      if (row.channels != (hasStereo ? 2 : 1)) {
        continue;
      }
      const int instances = channels / row.channels;
      MakePlayer make = [inner = row.make, instances](uint32_t maxBlock) {
        return std::make_unique<MultiPlayer>(inner, instances, maxBlock);
      };
      rows.push_back({row.name, row.format, channels, std::move(make), row.ours,
                      std::to_string(channels) + " ch (" + std::to_string(instances) + " x " +
                          layoutName(row.channels) + ")"});
    }
  }
}

// Every installed plug-in in either layout, ours first, then the wide
// layouts; empty when ours are missing from the build.
std::vector<Row> findRows() {
  std::vector<Row> rows;
  for (const Contender& c : kContenders) {
    for (int channels : {1, 2}) {
      const char* uri = channels == 1 ? c.monoUri : c.stereoUri;
      const LilvPlugin* plugin = uri != nullptr ? world().plugin(uri) : nullptr;
      if (plugin == nullptr) {
        if (uri != nullptr) {
          std::fprintf(stderr, "lv2_compare_bench: %s is not installed; left out\n", uri);
        }
        continue;
      }
      MakePlayer make = [plugin, &c](uint32_t maxBlock) {
        return std::make_unique<Lv2Player>(plugin, c, maxBlock);
      };
      rows.push_back({c.name, "LV2", channels, std::move(make), &c == &kContenders[0], layoutName(channels)});
    }
    if (&c == &kContenders[0]) {
      for (int channels : {1, 2}) {
        const char* id = channels == 1 ? zolv::clap::kMonoId : zolv::clap::kStereoId;
        MakePlayer make = [id, channels](uint32_t maxBlock) {
          return std::make_unique<ClapPlayer>(id, channels, maxBlock);
        };
        rows.push_back(
            {"ZOLV Lowpass (this module)", "CLAP", channels, std::move(make), true, layoutName(channels)});
      }
      for (int channels : {1, 2}) {
        // The VST3 host announces its largest block, kMaxBlock, whatever
        // the runs' length.
        MakePlayer make = [channels](uint32_t) { return std::make_unique<Vst3Player>(channels); };
        rows.push_back(
            {"ZOLV Lowpass (this module)", "VST3", channels, std::move(make), true, layoutName(channels)});
      }
    }
  }
  addManyChannelRows(rows);
  const auto ourLv2 = [&](int channels) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const Row& r) { return r.ours && r.channels == channels && r.format[0] == 'L'; });
  };
  if (!ourLv2(1) || !ourLv2(2) || clapModule().factory == nullptr || !vst3Module(1).ok() ||
      !vst3Module(2).ok()) {
    std::fprintf(stderr, "lv2_compare_bench: the ZOLV bundle or module is missing from the build\n");
    rows.clear();
  }
  return rows;
}

void registerBenchmarks(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    for (Cutoff cutoff : kCutoffCases) {
      for (uint32_t block : kBlocks) {
        benchmark::RegisterBenchmark(benchmarkName(row, cutoff, block).c_str(), runBenchmark, &row.make,
                                     cutoff, block);
      }
    }
  }
}

// Collects the median of each benchmark while printing as usual.
class TableReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (median || single) {
        auto it = run.counters.find("samples_per_channel");
        if (it != run.counters.end() && it->second.value > 0) {
          nsPerSample[run.run_name.str()] = 1e9 / it->second.value;
        }
      }
    }
  }
  std::map<std::string, double> nsPerSample;
};

std::string cpuModel() {
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  if (f == nullptr) {
    return "unknown";
  }
  char line[512];
  std::string model = "unknown";
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "model name", 10) == 0) {
      const char* colon = std::strchr(line, ':');
      if (colon != nullptr) {
        model = colon + 2;
        model.erase(model.find_last_not_of("\r\n") + 1);
      }
      break;
    }
  }
  std::fclose(f);
  return model;
}

// ---- The table ----

class Table {
public:
  Table(const std::vector<Row>& rows, const std::map<std::string, double>& nsPerSample)
      : rows_(rows), ns_(nsPerSample) {}

  void print() const {
    std::printf("48 kHz, noise input; steady: cutoff 5000 Hz; moving: cutoff alternating between 4000 and "
                "6250 Hz at every run; 20ms: the same every 20 ms. ns per sample per channel (median); "
                "ratio = theirs / ours in the same layout (our LV2 bundle in mono and stereo, our unit "
                "through the engine in 12 and 16 channels); above 1.00x ours is faster\n\n");
    std::printf("| Plug-in | Format | Channels | Gain 1 kHz | Gain 10 kHz |");
    for (uint32_t block : kBlocks) {
      for (Cutoff cutoff : kCutoffCases) {
        std::printf(" %u %s | ratio |", block, caseName(cutoff));
      }
    }
    std::printf("\n|---|---|---|---|---|");
    for (size_t i = 0; i < std::size(kBlocks) * std::size(kCutoffCases); ++i) {
      std::printf("---|---|");
    }
    std::printf("\n");
    for (const Row& row : rows_) {
      printRow(row);
    }
    for (Cutoff cutoff : kCutoffCases) {
      for (int channels : {1, 2, 12, 16}) {
        printGoal(cutoff, channels);
      }
    }
    printBlockCosts();
    printMovingCosts();
  }

private:
  double figure(const Row& row, Cutoff cutoff, uint32_t block) const {
    auto it = ns_.find(benchmarkName(row, cutoff, block));
    return it == ns_.end() ? NAN : it->second;
  }
  // What the other rows of a layout are measured against: the first of ours.
  const Row* reference(int channels) const {
    auto it = std::find_if(rows_.begin(), rows_.end(),
                           [&](const Row& r) { return r.ours && r.channels == channels; });
    return it == rows_.end() ? nullptr : &*it;
  }

  void printRow(const Row& row) const {
    std::printf("| %s | %s | %s | %.1f dB | %.1f dB |", row.name.c_str(), row.format, row.layout.c_str(),
                gainDb(row.make, 1000.0), gainDb(row.make, 10000.0));
    const Row* ours = reference(row.channels);
    for (uint32_t block : kBlocks) {
      for (Cutoff cutoff : kCutoffCases) {
        const double theirs = figure(row, cutoff, block);
        std::printf(" %.2f | %.2fx |", theirs, ours != nullptr ? theirs / figure(*ours, cutoff, block) : NAN);
      }
    }
    std::printf("\n");
  }

  // A ratio in words: "2.10x faster" above 1, "1.79x slower" below.
  static std::string compared(double ratio) {
    char text[64];
    if (ratio >= 1.0) {
      std::snprintf(text, sizeof text, "ours %.2fx faster", ratio);
    } else {
      std::snprintf(text, sizeof text, "ours %.2fx slower", 1.0 / ratio);
    }
    return text;
  }

  // Against the fastest other plug-in, at 1024-frame blocks.
  void printGoal(Cutoff cutoff, int channels) const {
    const Row* fastest = nullptr;
    for (const Row& row : rows_) {
      if (!row.ours && row.channels == channels && !std::isnan(figure(row, cutoff, 1024)) &&
          (fastest == nullptr || figure(row, cutoff, 1024) < figure(*fastest, cutoff, 1024))) {
        fastest = &row;
      }
    }
    const Row* ours = reference(channels);
    if (fastest == nullptr || ours == nullptr) {
      return;
    }
    const double mine = figure(*ours, cutoff, 1024);
    const double theirs = figure(*fastest, cutoff, 1024);
    std::printf("\n%s %s at 1024 frames: ours %.2f ns, fastest other %s %.2f ns: ratio %.2f, %s",
                layoutName(channels).c_str(), caseName(cutoff), mine, fastest->name.c_str(), theirs,
                theirs / mine, compared(theirs / mine).c_str());
  }

  // The fixed cost of a run shows as 64-frame blocks costing more per sample.
  void printBlockCosts() const {
    for (const Row& row : rows_) {
      if (row.ours && row.channels <= 2) {
        std::printf("\n%s %s, steady: 64-frame blocks cost %.3fx per sample of 1024-frame blocks", row.format,
                    row.layout.c_str(), figure(row, Cutoff::Steady, 64) / figure(row, Cutoff::Steady, 1024));
      }
    }
    std::printf("\n");
  }

  // What a moving cutoff costs ours, per sample, against a steady one.
  void printMovingCosts() const {
    for (const Row& row : rows_) {
      if (!row.ours) {
        continue;
      }
      std::printf("\n%s %s, moving / steady per sample:", row.format, row.layout.c_str());
      for (uint32_t block : kBlocks) {
        std::printf(" %u: %.2fx (every 20 ms %.2fx)", block,
                    figure(row, Cutoff::Moving, block) / figure(row, Cutoff::Steady, block),
                    figure(row, Cutoff::Every20ms, block) / figure(row, Cutoff::Steady, block));
      }
    }
    std::printf("\n");
  }

  const std::vector<Row>& rows_;
  const std::map<std::string, double>& ns_;
};

// ---- The stepped-cutoff ("zipper") table ----

namespace zipper = zolv::test::zipper;

// The recipe through one player: the sine on every channel in runs of 1024
// frames, the cutoff set before the first run at or after each toggle, or at
// 400 Hz throughout; the figure of channel 0.
double zipperFigure(const MakePlayer& make, Cutoff cutoff) {
  const int rate = static_cast<int>(kSampleRate);
  std::unique_ptr<Player> player = make(zipper::kRunFrames);
  if (!player->ok()) {
    return NAN;
  }
  const size_t channels = player->channels();
  const std::vector<std::vector<float>> in(channels, zipper::makeSine(rate));
  const size_t frames = in[0].size();
  std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
  double sent = -1.0;
  for (size_t start = 0; start < frames; start += zipper::kRunFrames) {
    const double hz = cutoff == Cutoff::Moving ? zipper::toggledCutoff(start, rate) : zipper::kLowHz;
    if (hz != sent) {
      player->setCutoff(static_cast<float>(hz));
      sent = hz;
    }
    std::vector<const float*> ip;
    std::vector<float*> op;
    for (size_t c = 0; c < channels; ++c) {
      ip.push_back(in[c].data() + start);
      op.push_back(out[c].data() + start);
    }
    player->run(ip, op, static_cast<uint32_t>(std::min<size_t>(zipper::kRunFrames, frames - start)));
  }
  return zipper::energyAbove2kHz(out[0], rate);
}

void printZipperTable(const std::vector<Row>& rows) {
  std::vector<std::pair<double, double>> figures; // toggled, steady; one a row
  double calf = NAN;
  for (const Row& row : rows) {
    if (row.channels > 2) {
      continue; // channel 0 of a wide layout is the mono or stereo rows' figure
    }
    figures.emplace_back(zipperFigure(row.make, Cutoff::Moving), zipperFigure(row.make, Cutoff::Steady));
    if (row.name == kCalfName && std::isnan(calf)) {
      calf = figures.back().first;
    }
  }
  std::printf(
      "\nStepped cutoff (zipper), 48 kHz: 200 Hz sine at -6 dBFS, cutoff toggled between 400 and "
      "8000 Hz every 20 ms for 10 s, runs of 1024 frames, the new value at the start of the first run "
      "at or after each toggle; energy above 2 kHz relative to the whole, seconds 1 to 9, Hann window, "
      "channel 0. Steady: cutoff 400 Hz throughout. vs Calf: toggled minus Calf Filter's toggled "
      "(negative: cleaner)\n\n");
  std::printf("| Plug-in | Format | Channels | Toggled | Steady | vs Calf |\n|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < figures.size(); ++i) {
    const Row& row = rows[i];
    std::printf("| %s | %s | %s | %.1f dB | %.1f dB | ", row.name.c_str(), row.format, row.layout.c_str(),
                figures[i].first, figures[i].second);
    if (std::isnan(calf)) {
      std::printf("n/a |\n");
    } else {
      std::printf("%+.1f dB |\n", figures[i].first - calf);
    }
  }
}

void printMachine() {
  std::printf("\nMachine: %s, %ld cores\n", cpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
}

// --benchmark_list_tests only names the benchmarks: no table follows.
bool listsOnly(int argc, char** argv) {
  constexpr char kFlag[] = "--benchmark_list_tests";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == kFlag) {
      return true;
    }
    if (arg.rfind(std::string(kFlag) + "=", 0) == 0) {
      const std::string value = arg.substr(sizeof kFlag);
      return value != "false" && value != "0" && value != "no";
    }
  }
  return false;
}

} // namespace

int main(int argc, char** argv) {
  const bool listOnly = listsOnly(argc, argv);
  benchmark::Initialize(&argc, argv);
  const std::vector<Row> rows = findRows();
  if (rows.empty()) {
    return 1;
  }
  registerBenchmarks(rows);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (listOnly) {
    return 0;
  }
  printMachine();
  // No timing table when the filter selected no benchmark: all its cells
  // would be empty.
  if (!reporter.nsPerSample.empty()) {
    Table(rows, reporter.nsPerSample).print();
  }
  printZipperTable(rows);
  return 0;
}
