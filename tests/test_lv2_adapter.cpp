// The LV2 adapter driven directly, as an LV2 host would: loaded from the
// built bundle, instantiated with and without the options feature, run in
// blocks of many lengths, with separate and shared buffers. Its output is
// checked against a unit driven by the reference host on the same input.
#include "zolv_host.h"
#include "zolv_lv2_ports.h"

#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace zolv::lv2;
using zolv::host::Engine;
using zolv::host::Plugin;
using zolv::host::Unit;

const std::string BUNDLE_DIR = std::string(ZOLV_LV2_DIR) + "/" + BUNDLE_NAME + "/";

// Offsets of 1e-20 aside, the adapter runs the same arithmetic as the engine.
constexpr float TOLERANCE = 1e-6f;

// ---- A minimal LV2 host ----

class UridMap {
public:
  UridMap() : map_{this, &UridMap::mapUri} {}
  LV2_URID_Map* feature() { return &map_; }

private:
  static LV2_URID mapUri(LV2_URID_Map_Handle handle, const char* uri) {
    auto* self = static_cast<UridMap*>(handle);
    auto it = std::find(self->uris_.begin(), self->uris_.end(), uri);
    if (it == self->uris_.end()) {
      self->uris_.emplace_back(uri);
      return static_cast<LV2_URID>(self->uris_.size());
    }
    return static_cast<LV2_URID>(it - self->uris_.begin() + 1);
  }
  LV2_URID_Map map_;
  std::vector<std::string> uris_;
};

// The features a host hands to instantiate; maxBlockLength 0 offers none.
class HostFeatures {
public:
  explicit HostFeatures(int32_t maxBlockLength) : maxBlockLength_(maxBlockLength) {
    if (maxBlockLength_ > 0) {
      LV2_URID_Map* map = urids_.feature();
      options_[0] = {LV2_OPTIONS_INSTANCE,
                     0,
                     map->map(map->handle, LV2_BUF_SIZE__maxBlockLength),
                     sizeof maxBlockLength_,
                     map->map(map->handle, LV2_ATOM__Int),
                     &maxBlockLength_};
      options_[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
      mapFeature_ = {LV2_URID__map, map};
      optionsFeature_ = {LV2_OPTIONS__options, options_};
      list_ = {&mapFeature_, &optionsFeature_, nullptr};
    } else {
      list_ = {nullptr};
    }
  }
  const LV2_Feature* const* list() const { return list_.data(); }

private:
  int32_t maxBlockLength_;
  UridMap urids_;
  LV2_Options_Option options_[2] = {};
  LV2_Feature mapFeature_{};
  LV2_Feature optionsFeature_{};
  std::vector<const LV2_Feature*> list_;
};

class AdapterLibrary {
public:
  AdapterLibrary() {
    const std::string path = BUNDLE_DIR + ADAPTER_FILE;
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      error_ = dlerror();
      return;
    }
    entry_ = reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle_, "lv2_descriptor"));
  }
  ~AdapterLibrary() {
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
  }
  AdapterLibrary(const AdapterLibrary&) = delete;
  AdapterLibrary& operator=(const AdapterLibrary&) = delete;

  const LV2_Descriptor* descriptor(uint32_t index) const { return entry_ ? entry_(index) : nullptr; }
  const LV2_Descriptor* byChannels(int channels) const { return descriptor(channels == 1 ? 0 : 1); }
  const std::string& error() const { return error_; }

private:
  void* handle_ = nullptr;
  LV2_Descriptor_Function entry_ = nullptr;
  std::string error_;
};

// One plug-in instance; the host's port buffers are per channel.
class Lv2Instance {
public:
  Lv2Instance(const LV2_Descriptor* d, double rate, const HostFeatures& features, int channels)
      : d_(d), channels_(channels) {
    handle_ = d_->instantiate(d_, rate, BUNDLE_DIR.c_str(), features.list());
    if (handle_ != nullptr) {
      d_->connect_port(handle_, PORT_CUTOFF, &controls_[0]);
      d_->connect_port(handle_, PORT_RESONANCE, &controls_[1]);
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
  float controls_[CONTROL_PORT_COUNT] = {5000.0f, 1.0f};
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

// The first sample beyond the tolerance, as "channel c frame f: got x, want y".
std::string firstDifference(const std::vector<std::vector<float>>& got,
                            const std::vector<std::vector<float>>& want, size_t from = 0) {
  for (size_t c = 0; c < want.size(); ++c) {
    for (size_t f = from; f < want[c].size(); ++f) {
      if (!(std::fabs(got[c][f] - want[c][f]) <= TOLERANCE)) {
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

  constexpr size_t FRAMES = 10007;
  constexpr float CUTOFF = 1200.0f;
  constexpr float RESONANCE = 3.0f;
  const auto input = noise(c.channels, FRAMES, 20261222);
  const auto want = reference(input, c.rate, {{0, 0, CUTOFF}, {0, 1, RESONANCE}});

  HostFeatures features(c.maxBlockLength);
  Lv2Instance instance(library.byChannels(c.channels), c.rate, features, c.channels);
  ASSERT_TRUE(instance.ok());
  instance.setControl(PORT_CUTOFF, CUTOFF);
  instance.setControl(PORT_RESONANCE, RESONANCE);

  auto in = input;
  std::vector<std::vector<float>> out(c.channels, std::vector<float>(FRAMES, -99.0f));
  size_t done = 0;
  for (size_t i = 0; done < FRAMES; ++i) {
    const uint32_t frames =
        static_cast<uint32_t>(std::min<size_t>(c.blocks[i % c.blocks.size()], FRAMES - done));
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

// A control changed between two runs is handed to the unit at the start of
// the next run, so that run and no earlier one is filtered with it.
TEST_P(Lv2AdapterControlChange, TakesEffectInTheNextRun) {
  const ChangeCase& c = GetParam();
  AdapterLibrary library;
  ASSERT_NE(library.byChannels(c.channels), nullptr) << library.error();

  constexpr uint32_t FIRST = 777;
  constexpr uint32_t SECOND = 1500;
  constexpr int RATE = 48000;
  const auto input = noise(c.channels, FIRST + SECOND, 7);
  const auto want = reference(input, RATE, {{FIRST, static_cast<int>(c.port), c.value}});
  const auto unchanged = reference(input, RATE, {});
  // The change must show in the second run, or the test proves nothing.
  ASSERT_NE(firstDifference(unchanged, want, FIRST), "");

  HostFeatures features(256);
  Lv2Instance instance(library.byChannels(c.channels), RATE, features, c.channels);
  ASSERT_TRUE(instance.ok());
  auto in = input;
  std::vector<std::vector<float>> out(c.channels, std::vector<float>(FIRST + SECOND));
  instance.run(in, out, 0, FIRST, false);
  instance.setControl(c.port, c.value);
  instance.run(in, out, FIRST, SECOND, false);
  EXPECT_EQ(firstDifference(out, want), "");
}

INSTANTIATE_TEST_SUITE_P(Controls, Lv2AdapterControlChange,
                         ::testing::Values(ChangeCase{"mono_cutoff", 1, PORT_CUTOFF, 500.0f},
                                           ChangeCase{"stereo_cutoff", 2, PORT_CUTOFF, 500.0f},
                                           ChangeCase{"mono_resonance", 1, PORT_RESONANCE, 8.0f},
                                           ChangeCase{"stereo_resonance", 2, PORT_RESONANCE, 8.0f}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                           return std::string(info.param.label);
                         });

// ---- Descriptors, exports, failures ----

TEST(Lv2Adapter, OffersMonoAndStereoPlugins) {
  AdapterLibrary library;
  const LV2_Descriptor* mono = library.descriptor(0);
  const LV2_Descriptor* stereo = library.descriptor(1);
  ASSERT_NE(mono, nullptr) << library.error();
  ASSERT_NE(stereo, nullptr);
  EXPECT_STREQ(mono->URI, MONO_URI);
  EXPECT_STREQ(stereo->URI, STEREO_URI);
  EXPECT_EQ(library.descriptor(2), nullptr);
  EXPECT_EQ(library.descriptor(UINT32_MAX), nullptr);
}

// Defined symbols of the dynamic symbol table with global or weak binding.
template <class Ehdr, class Shdr, class Sym>
std::set<std::string> exportedSymbols(const std::vector<char>& file) {
  std::set<std::string> names;
  Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Shdr section;
    std::memcpy(&section, file.data() + header.e_shoff + i * header.e_shentsize, sizeof section);
    if (section.sh_type != SHT_DYNSYM) {
      continue;
    }
    Shdr strings;
    std::memcpy(&strings, file.data() + header.e_shoff + section.sh_link * header.e_shentsize,
                sizeof strings);
    for (size_t offset = 0; offset + sizeof(Sym) <= section.sh_size; offset += sizeof(Sym)) {
      Sym symbol;
      std::memcpy(&symbol, file.data() + section.sh_offset + offset, sizeof symbol);
      const unsigned binding = symbol.st_info >> 4;
      if (symbol.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK)) {
        names.insert(file.data() + strings.sh_offset + symbol.st_name);
      }
    }
  }
  return names;
}

TEST(Lv2Adapter, ExportsOnlyTheDescriptorFunction) {
  std::ifstream stream(BUNDLE_DIR + ADAPTER_FILE, std::ios::binary);
  ASSERT_TRUE(stream) << BUNDLE_DIR + ADAPTER_FILE;
  const std::vector<char> file((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), size_t{EI_NIDENT});
  ASSERT_EQ(std::memcmp(file.data(), ELFMAG, SELFMAG), 0);
  const std::set<std::string> names = file[EI_CLASS] == ELFCLASS64
                                          ? exportedSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file)
                                          : exportedSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file);
  EXPECT_EQ(names, std::set<std::string>{"lv2_descriptor"});
}

// instantiate reports what it cannot do by returning null: the effect library
// is looked for in the bundle the host names, and nowhere else.
TEST(Lv2Adapter, InstantiateFailsWithoutTheEffectOrARate) {
  AdapterLibrary library;
  const LV2_Descriptor* stereo = library.descriptor(1);
  ASSERT_NE(stereo, nullptr) << library.error();
  HostFeatures none(0);
  char emptyBundle[] = "/tmp/zolv-lv2-empty-XXXXXX";
  ASSERT_NE(mkdtemp(emptyBundle), nullptr);
  EXPECT_EQ(stereo->instantiate(stereo, 48000, emptyBundle, none.list()), nullptr);
  rmdir(emptyBundle);
  EXPECT_EQ(stereo->instantiate(stereo, 0, BUNDLE_DIR.c_str(), none.list()), nullptr);
  LV2_Handle handle = stereo->instantiate(stereo, 48000, BUNDLE_DIR.c_str(), none.list());
  EXPECT_NE(handle, nullptr);
  if (handle != nullptr) {
    stereo->cleanup(handle);
  }
}

} // namespace
