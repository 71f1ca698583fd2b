// Side by side: the ZOLV Lowpass LV2 bundle and the low-pass filters of
// Debian's LV2 packages that a user would pick instead, all hosted through
// lilv in one run, at 5000 Hz cutoff, 48 kHz, on noise, in blocks of 64, 256
// and 1024 frames. Prints Google Benchmark's figures, then a table of
// nanoseconds per sample per channel with the ratio of each plug-in to ours,
// and each plug-in's measured gain at 1 and 10 kHz to show it is set up as a
// 5 kHz low-pass.
//
//   lv2_compare_bench [benchmark options]
//
// LV2_PATH (or the system's default folders) is searched for the other
// plug-ins; ours is always loaded from the build's bundle.
#include "zolv_lv2_ports.h"

#include <benchmark/benchmark.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr uint32_t kBlocks[] = {64, 256, 1024};
constexpr uint32_t kMaxBlock = 1024;
constexpr size_t kNoiseFrames = 1 << 16; // a multiple of every block length
constexpr size_t kAtomCapacity = 1 << 16;

// ---- The contenders ----

struct Contender {
  const char* name;
  const char* monoUri;                                 // null: no mono plug-in
  const char* stereoUri;                               // null: no stereo plug-in
  std::vector<std::pair<const char*, float>> controls; // by symbol; the rest keep their defaults
};

const std::vector<Contender> kContenders = {
    {"ZOLV Lowpass (this bundle)",
     zolv::lv2::kMonoUri,
     zolv::lv2::kStereoUri,
     {{"cutoff", kCutoffHz}, {"resonance", 1.0f}}},
    {"Calf Filter, 24 dB/oct low-pass",
     nullptr,
     "http://calf.sourceforge.net/plugins/Filter",
     {{"freq", kCutoffHz}, {"mode", 1.0f}, {"res", 0.707f}, {"bypass", 0.0f}}},
    // Band 0 as a Butterworth low-pass (BWC, bilinear transform) of slope x2:
    // fourth order. The other 15 bands stay off.
    {"LSP Parametric EQ x16, band 0 4th-order Butterworth low-pass",
     "http://lsp-plug.in/plugins/lv2/para_equalizer_x16_mono",
     "http://lsp-plug.in/plugins/lv2/para_equalizer_x16_stereo",
     {{"mode", 0.0f}, {"ft_0", 4.0f}, {"fm_0", 2.0f}, {"s_0", 1.0f}, {"f_0", kCutoffHz}, {"g_0", 1.0f}}},
    // Two stages of two poles each.
    {"swh Glame Lowpass, 4 poles",
     "http://plugin.org.uk/swh-plugins/lowpass_iir",
     nullptr,
     {{"cutoff", kCutoffHz}, {"stages", 2.0f}}},
    {"x42 fil4, low-pass only",
     "http://gareus.org/oss/lv2/fil4#mono",
     "http://gareus.org/oss/lv2/fil4#stereo",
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

// ---- One plug-in instance with every port connected ----

class Instance {
public:
  Instance(const LilvPlugin* plugin, const Contender& contender, uint32_t maxBlock)
      : features_(maxBlock), plugin_(plugin) {
    World& w = world();
    instance_ = lilv_plugin_instantiate(plugin, kSampleRate, features_.list());
    if (instance_ == nullptr) {
      return;
    }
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
    for (const auto& [symbol, value] : contender.controls) {
      LilvNode* sym = lilv_new_string(w.world, symbol);
      const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin, sym);
      lilv_node_free(sym);
      if (port == nullptr) {
        std::fprintf(stderr, "lv2_compare_bench: %s has no control port %s\n",
                     lilv_node_as_uri(lilv_plugin_get_uri(plugin)), symbol);
        std::exit(1);
      }
      controls_[lilv_port_get_index(plugin, port)] = value;
    }
    lilv_instance_activate(instance_);
  }
  ~Instance() {
    if (instance_ != nullptr) {
      lilv_instance_deactivate(instance_);
      lilv_instance_free(instance_);
    }
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool ok() const { return instance_ != nullptr; }
  size_t channels() const { return inputPorts_.size(); }

  // One run over planar buffers: in[c] and out[c] hold at least `frames`.
  void run(const std::vector<const float*>& in, const std::vector<float*>& out, uint32_t frames) {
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
  HostFeatures features_;
  const LilvPlugin* plugin_;
  LilvInstance* instance_ = nullptr;
  std::vector<float> controls_;
  std::vector<std::unique_ptr<LV2_Atom_Sequence, FreeDeleter>> atoms_;
  std::vector<std::vector<float>> cv_;
  std::vector<uint32_t> inputPorts_, outputPorts_, atomInputs_, atomOutputs_;
};

// ---- Signals ----

const std::vector<std::vector<float>>& noise() {
  static const std::vector<std::vector<float>> planar = [] {
    std::mt19937 rng(5000);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<std::vector<float>> p(2, std::vector<float>(kNoiseFrames));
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
double gainDb(const LilvPlugin* plugin, const Contender& contender, double hz) {
  Instance instance(plugin, contender, 256);
  if (!instance.ok()) {
    return NAN;
  }
  const size_t channels = instance.channels();
  constexpr uint32_t kBlock = 256;
  constexpr uint32_t kFrames = 188 * kBlock; // about a second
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
    instance.run(ip, op, kBlock);
  }
  double inSum = 0, outSum = 0;
  for (uint32_t f = kFrames / 2; f < kFrames; ++f) {
    inSum += static_cast<double>(in[0][f]) * in[0][f];
    outSum += static_cast<double>(out[0][f]) * out[0][f];
  }
  return 10.0 * std::log10(outSum / inSum);
}

// ---- Benchmarks ----

void runBenchmark(benchmark::State& state, const LilvPlugin* plugin, const Contender* contender,
                  uint32_t block) {
  Instance instance(plugin, *contender, block);
  if (!instance.ok()) {
    state.SkipWithError("cannot instantiate");
    return;
  }
  const size_t channels = instance.channels();
  const auto& source = noise();
  std::vector<std::vector<float>> out(channels, std::vector<float>(block));
  std::vector<const float*> in(channels);
  std::vector<float*> outPtrs(channels);
  for (size_t c = 0; c < channels; ++c) {
    outPtrs[c] = out[c].data();
  }
  size_t offset = 0;
  for (auto _ : state) {
    for (size_t c = 0; c < channels; ++c) {
      in[c] = source[c].data() + offset;
    }
    instance.run(in, outPtrs, block);
    benchmark::DoNotOptimize(out[0][block - 1]);
    benchmark::ClobberMemory();
    offset = (offset + block) % kNoiseFrames;
  }
  state.counters["samples_per_channel"] = benchmark::Counter(static_cast<double>(block * channels),
                                                             benchmark::Counter::kIsIterationInvariantRate);
}

struct Entry {
  const Contender* contender;
  int channels;
  uint32_t block;
  std::string name; // the benchmark's name
};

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

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World& w = world();

  std::vector<Entry> entries;
  std::map<std::pair<const Contender*, int>, const LilvPlugin*> found;
  for (const Contender& c : kContenders) {
    for (int channels : {1, 2}) {
      const char* uri = channels == 1 ? c.monoUri : c.stereoUri;
      if (uri == nullptr) {
        continue;
      }
      const LilvPlugin* plugin = w.plugin(uri);
      if (plugin == nullptr) {
        std::fprintf(stderr, "lv2_compare_bench: %s is not installed; left out\n", uri);
        continue;
      }
      found[{&c, channels}] = plugin;
      for (uint32_t block : kBlocks) {
        std::string name =
            std::string(c.name) + (channels == 1 ? " mono" : " stereo") + "/" + std::to_string(block);
        benchmark::RegisterBenchmark(name.c_str(), runBenchmark, plugin, &c, block);
        entries.push_back({&c, channels, block, name});
      }
    }
  }
  if (found.count({&kContenders[0], 1}) == 0 || found.count({&kContenders[0], 2}) == 0) {
    std::fprintf(stderr, "lv2_compare_bench: the ZOLV bundle is missing from %s\n", ZOLV_LV2_DIR);
    return 1;
  }

  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto figure = [&](const Contender* c, int channels, uint32_t block) -> double {
    for (const Entry& e : entries) {
      if (e.contender == c && e.channels == channels && e.block == block) {
        auto it = reporter.nsPerSample.find(e.name);
        return it == reporter.nsPerSample.end() ? NAN : it->second;
      }
    }
    return NAN;
  };

  std::printf("\nMachine: %s, %ld cores\n", cpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "48 kHz, cutoff 5000 Hz, noise input; ns per sample per channel (median); ratio = theirs / ours\n\n");
  std::printf("| Plug-in | Channels | Gain 1 kHz | Gain 10 kHz |");
  for (uint32_t block : kBlocks) {
    std::printf(" %u frames | ratio |", block);
  }
  std::printf("\n|---|---|---|---|");
  for (size_t i = 0; i < std::size(kBlocks); ++i) {
    std::printf("---|---|");
  }
  std::printf("\n");
  for (const Contender& c : kContenders) {
    for (int channels : {1, 2}) {
      auto it = found.find({&c, channels});
      if (it == found.end()) {
        continue;
      }
      std::printf("| %s | %s | %.1f dB | %.1f dB |", c.name, channels == 1 ? "mono" : "stereo",
                  gainDb(it->second, c, 1000.0), gainDb(it->second, c, 10000.0));
      for (uint32_t block : kBlocks) {
        const double theirs = figure(&c, channels, block);
        const double ours = figure(&kContenders[0], channels, block);
        std::printf(" %.2f | %.2fx |", theirs, theirs / ours);
      }
      std::printf("\n");
    }
  }

  // The goal at 1024-frame blocks: against the fastest other plug-in.
  for (int channels : {1, 2}) {
    double fastest = INFINITY;
    const char* fastestName = "none";
    for (size_t i = 1; i < kContenders.size(); ++i) {
      const double ns = figure(&kContenders[i], channels, 1024);
      if (ns < fastest) {
        fastest = ns;
        fastestName = kContenders[i].name;
      }
    }
    const double ours = figure(&kContenders[0], channels, 1024);
    std::printf("\n%s at 1024 frames: ours %.2f ns, fastest other %s %.2f ns: %.2fx faster",
                channels == 1 ? "Mono" : "Stereo", ours, fastestName, fastest, fastest / ours);
  }
  std::printf("\n");
  return 0;
}
