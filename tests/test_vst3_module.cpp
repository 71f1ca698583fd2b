// The VST3 modules through the VST3 interface alone, as a host drives them: a
// small host of the test's own, over DPF's C declarations of the VST3 ABI,
// loads each bundle's module, reads its factory, buses and parameters, and
// processes audio with parameter changes in the process call's queues, and
// saves and restores its state. The samples are compared with one unit of
// the effect driven block by block through the reference host engine, and
// the parameter list with the effect's own table.
#include "elf_exports.h"
#include "heap_call_counter.h"
#include "realtime_guard.h"
#include "zolv_adapter_core.h"
#include "zolv_host.h"
#include "audio_util.h"
#include "state_record.h"
#include "vst3_test_host.h"
#include "zolv_host_platform.h"
#include "zolv_parameters.h"

#include <travesty/audio_processor.h>
#include <travesty/bstream.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>
#include <travesty/message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <unistd.h> // dup, dup2: mingw-w64 has them too
#include <vector>

namespace {

using zolv::host::Engine;
using zolv::host::fieldText;
using zolv::host::Plugin;
using zolv::host::Unit;

constexpr int kRate = 48000;
constexpr uint32_t kBlock = 256;

struct Layout {
  const char* bundle;
  int channels;
  const char* suffix; // of the plug-in's name
  v3_speaker_arrangement speakers;
  const char* subCategories;
  // The class ID the modules have had since their first release, which
  // hosts' sessions and caches name them by.
  v3_tuid classId;
};

void PrintTo(const Layout& layout, std::ostream* os) {
  *os << layout.bundle << ".vst3";
}

const Layout kLayouts[] = {
    {"zolv-lowpass-mono",
     1,
     " (mono)",
     V3_SPEAKER_M,
     "Fx|Filter|Mono",
     {0x20, 0x46, 0x50, 0x44, 0x73, 0x61, 0x6c, 0x63, 0x6d, 0x70, 0x4c, 0x5a, 0, 0, 0, 0}},
    {"zolv-lowpass",
     2,
     " (stereo)",
     V3_SPEAKER_L | V3_SPEAKER_R,
     "Fx|Filter|Stereo",
     {0x20, 0x46, 0x50, 0x44, 0x73, 0x61, 0x6c, 0x63, 0x73, 0x70, 0x4c, 0x5a, 0, 0, 0, 0}},
};

using zolv::test::vst3::kModuleEntryName;
using zolv::test::vst3::kModuleExitName;
using zolv::test::vst3::queryNothing;
using zolv::test::vst3::staticRef;

std::string modulePath(const Layout& layout) {
  return zolv::test::vst3::modulePath(ZOLV_VST3_DIR, layout.bundle);
}

std::string ascii(const int16_t* text, size_t size) {
  std::string out;
  for (size_t i = 0; i < size && text[i] != 0; ++i) {
    out += text[i] < 128 ? static_cast<char>(text[i]) : '?';
  }
  return out;
}

std::vector<int16_t> utf16(const std::string& text) {
  std::vector<int16_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// What the code writes to standard error while `work` runs.
std::string stderrOf(const std::function<void()>& work) {
  std::fflush(stderr);
  // A file of a scratch folder of its own: tmpfile's names collide between
  // programs running side by side under wine.
  tooltest::ScratchDir scratch;
  FILE* file = std::fopen(scratch.file("stderr").c_str(), "w+b");
  if (file == nullptr) {
    work();
    return "(no temporary file)";
  }
  const int saved = dup(2);
  dup2(fileno(file), 2);
  work();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::rewind(file);
  std::string text;
  char chunk[512];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    text.append(chunk, n);
  }
  std::fclose(file);
  return text;
}

// ---- The host's side of the ABI: parameter queues ----

using zolv::test::vst3::Changes;
using zolv::test::vst3::kChangesTable;
using zolv::test::vst3::kQueueTable;
using zolv::test::vst3::Queue;

// ---- The host's side of the ABI: a memory stream for states ----

struct StreamTable : v3_funknown {
  v3_bstream stream;
};

// Bytes the plug-in writes, or reads; reads hand out at most `chunk` bytes
// at a time, as a host's file stream may.
struct MemoryStream {
  const StreamTable* table;
  std::vector<unsigned char> bytes;
  size_t at = 0;
  int32_t chunk = INT32_MAX;

  v3_bstream** object() { return reinterpret_cast<v3_bstream**>(this); }
};

v3_result V3_API streamRead(void* self, void* buffer, int32_t size, int32_t* done) {
  auto* s = static_cast<MemoryStream*>(self);
  const size_t n = std::min(
      {static_cast<size_t>(std::max(size, 0)), s->bytes.size() - s->at, static_cast<size_t>(s->chunk)});
  if (n > 0) {
    std::memcpy(buffer, s->bytes.data() + s->at, n);
  }
  s->at += n;
  if (done != nullptr) {
    *done = static_cast<int32_t>(n);
  }
  return V3_OK;
}
v3_result V3_API streamWrite(void* self, void* buffer, int32_t size, int32_t* done) {
  auto* s = static_cast<MemoryStream*>(self);
  const auto* from = static_cast<const unsigned char*>(buffer);
  s->bytes.insert(s->bytes.end(), from, from + std::max(size, 0));
  if (done != nullptr) {
    *done = size;
  }
  return V3_OK;
}
v3_result V3_API streamSeek(void*, int64_t, int32_t, int64_t*) {
  return V3_NOT_IMPLEMENTED;
}
v3_result V3_API streamTell(void* self, int64_t* pos) {
  *pos = static_cast<int64_t>(static_cast<MemoryStream*>(self)->at);
  return V3_OK;
}

const StreamTable kStreamTable = [] {
  StreamTable t{};
  t.query_interface = queryNothing;
  t.ref = staticRef;
  t.unref = staticRef;
  t.stream.read = streamRead;
  t.stream.write = streamWrite;
  t.stream.seek = streamSeek;
  t.stream.tell = streamTell;
  return t;
}();

// ---- One module, one plug-in instance ----

using Vst3Module = zolv::test::vst3::Module;

class Instance {
public:
  Instance(const Vst3Module& module, int channels) : channels_(channels) {
    v3_class_info info{};
    if (v3_cpp_obj(module.factory())->get_class_info(module.factory(), 0, &info) != V3_OK) {
      return;
    }
    if (v3_cpp_obj(module.factory())
                ->create_instance(module.factory(), info.class_id, v3_component_iid,
                                  reinterpret_cast<void**>(&component_)) != V3_OK ||
        component_ == nullptr) {
      component_ = nullptr;
      return;
    }
    if (v3_cpp_obj_initialize(component_, nullptr) != V3_OK) {
      return;
    }
    initialized_ = true;
    v3_cpp_obj_query_interface(component_, v3_audio_processor_iid, &processor_);
    v3_cpp_obj_query_interface(component_, v3_edit_controller_iid, &controller_);
  }
  ~Instance() {
    if (processing_) {
      v3_cpp_obj(processor_)->set_processing(processor_, false);
    }
    if (active_) {
      v3_cpp_obj(component_)->set_active(component_, false);
    }
    if (controller_ != nullptr) {
      v3_cpp_obj_unref(controller_);
    }
    if (processor_ != nullptr) {
      v3_cpp_obj_unref(processor_);
    }
    if (component_ != nullptr) {
      if (initialized_) {
        v3_cpp_obj_terminate(component_);
      }
      v3_cpp_obj_unref(component_);
    }
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool ok() const { return initialized_ && processor_ != nullptr && controller_ != nullptr; }
  v3_component** component() const { return component_; }
  v3_audio_processor** processor() const { return processor_; }
  v3_edit_controller** controller() const { return controller_; }

  v3_result setup(double rate, int32_t sampleSize = V3_SAMPLE_32,
                  int32_t maxBlock = static_cast<int32_t>(kBlock)) {
    v3_process_setup setup{V3_REALTIME, sampleSize, maxBlock, rate};
    return v3_cpp_obj(processor_)->setup_processing(processor_, &setup);
  }
  v3_result activate(bool on) {
    const v3_result r = v3_cpp_obj(component_)->set_active(component_, on);
    active_ = on && r == V3_OK;
    return r;
  }

  // The usual start: the layout, the buses, the rate, active, processing.
  bool start(double rate, v3_speaker_arrangement speakers, int32_t maxBlock = static_cast<int32_t>(kBlock)) {
    v3_speaker_arrangement in = speakers;
    v3_speaker_arrangement out = speakers;
    if (v3_cpp_obj(processor_)->set_bus_arrangements(processor_, &in, 1, &out, 1) != V3_OK) {
      return false;
    }
    v3_cpp_obj(component_)->activate_bus(component_, V3_AUDIO, V3_INPUT, 0, true);
    v3_cpp_obj(component_)->activate_bus(component_, V3_AUDIO, V3_OUTPUT, 0, true);
    if (setup(rate, V3_SAMPLE_32, maxBlock) != V3_OK || activate(true) != V3_OK) {
      return false;
    }
    processing_ = v3_cpp_obj(processor_)->set_processing(processor_, true) == V3_OK;
    return processing_;
  }

  // Processing off and deactivated, as a host does before a new setup.
  void stop() {
    if (processing_) {
      v3_cpp_obj(processor_)->set_processing(processor_, false);
      processing_ = false;
    }
    if (active_) {
      activate(false);
    }
  }

  double normalised(v3_param_id id, double plain) const {
    return v3_cpp_obj(controller_)->plain_parameter_to_normalised(controller_, id, plain);
  }
  // The plain value the plug-in takes for a normalised one.
  float plain(v3_param_id id, double normalised) const {
    return static_cast<float>(
        v3_cpp_obj(controller_)->normalised_parameter_to_plain(controller_, id, normalised));
  }
  double current(v3_param_id id) const {
    return v3_cpp_obj(controller_)->get_parameter_normalised(controller_, id);
  }

  v3_result saveState(MemoryStream& stream) const {
    return v3_cpp_obj(component_)->get_state(component_, stream.object());
  }
  v3_result loadState(MemoryStream& stream) const {
    return v3_cpp_obj(component_)->set_state(component_, stream.object());
  }

  // One process call over planar buffers (in may be out), with the changes
  // given as (parameter, offset, normalised value); a parameter's queue
  // comes where its first change does.
  struct Change {
    v3_param_id id;
    int32_t offset;
    double value;
  };
  v3_result process(float* const* in, float* const* out, uint32_t frames,
                    const std::vector<Change>& changes = {}) {
    prepare(changes);
    return processPrepared(in, out, frames);
  }

  void prepare(const std::vector<Change>& changes) {
    inputChanges_.queues.clear();
    for (const Change& c : changes) {
      auto queue = std::find_if(inputChanges_.queues.begin(), inputChanges_.queues.end(),
                                [&](const Queue& q) { return q.id == c.id; });
      if (queue == inputChanges_.queues.end()) {
        inputChanges_.queues.push_back(Queue{&kQueueTable, c.id, {}});
        queue = inputChanges_.queues.end() - 1;
      }
      queue->points.emplace_back(c.offset, c.value);
    }
  }

  // The same without touching the heap: the changes set up beforehand.
  v3_result processPrepared(float* const* in, float* const* out, uint32_t frames) {
    return zolv::test::vst3::processPlanar(processor_, in, out, channels_, frames,
                                           reinterpret_cast<v3_param_changes**>(&inputChanges_),
                                           reinterpret_cast<v3_param_changes**>(&outputChanges_));
  }

  // A process call as given, with the prepared changes.
  v3_result processData(v3_process_data& data) {
    data.process_mode = V3_REALTIME;
    data.input_params = reinterpret_cast<v3_param_changes**>(&inputChanges_);
    data.output_params = reinterpret_cast<v3_param_changes**>(&outputChanges_);
    return v3_cpp_obj(processor_)->process(processor_, &data);
  }

  Changes& inputChanges() { return inputChanges_; }

private:
  int channels_;
  v3_component** component_ = nullptr;
  v3_audio_processor** processor_ = nullptr;
  v3_edit_controller** controller_ = nullptr;
  bool initialized_ = false;
  bool active_ = false;
  bool processing_ = false;
  Changes inputChanges_{&kChangesTable, {}};
  Changes outputChanges_{&kChangesTable, {}};
};

// ---- Signals and the reference ----

// Planar channels of white noise, seeded.
std::vector<std::vector<float>> noise(int channels, size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(frames));
  for (auto& channel : out) {
    for (float& x : channel) {
      x = dist(rng);
    }
  }
  return out;
}

// One unit of the effect, driven as the engine drives it.
class Reference {
public:
  Reference(int channels, int rate) : engine_(rate), channels_(channels) {
    std::string error;
    plugin_ = Plugin::open(ZOLV_PLUGIN_PATH, &error);
    if (plugin_ == nullptr) {
      error_ = error;
      return;
    }
    unit_ = std::make_unique<Unit>(engine_, *plugin_);
    if (unit_->create() != 0) {
      error_ = "create failed";
      unit_.reset();
    }
  }
  bool ok() const { return unit_ != nullptr; }
  const std::string& error() const { return error_; }
  void set(int index, float value) { unit_->setParameter(index, value); }
  // Filters frames [from, from + count) of the planar input into out.
  void read(const std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out, size_t from,
            size_t count) {
    std::vector<float> frames(count * static_cast<size_t>(channels_));
    for (size_t i = 0; i < count; ++i) {
      for (int c = 0; c < channels_; ++c) {
        frames[i * static_cast<size_t>(channels_) + static_cast<size_t>(c)] =
            in[static_cast<size_t>(c)][from + i];
      }
    }
    unit_->read(frames.data(), frames.data(), static_cast<unsigned>(count), channels_);
    for (size_t i = 0; i < count; ++i) {
      for (int c = 0; c < channels_; ++c) {
        out[static_cast<size_t>(c)][from + i] =
            frames[i * static_cast<size_t>(channels_) + static_cast<size_t>(c)];
      }
    }
  }

private:
  Engine engine_;
  int channels_;
  std::unique_ptr<Plugin> plugin_;
  std::unique_ptr<Unit> unit_;
  std::string error_;
};

// The largest |a - b| over frames [from, to) of every channel.
double maxDifference(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b,
                     size_t from, size_t to) {
  double worst = 0;
  for (size_t c = 0; c < a.size(); ++c) {
    for (size_t i = from; i < to; ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>(a[c][i]) - b[c][i]));
    }
  }
  return worst;
}

// The reference's samples for the whole input, read in blocks of kBlock,
// with the parameters set once before the first.
std::vector<std::vector<float>> referenceSamples(int channels, int rate,
                                                 const std::vector<std::pair<int, float>>& settings,
                                                 const std::vector<std::vector<float>>& input) {
  Reference reference(channels, rate);
  EXPECT_TRUE(reference.ok()) << reference.error();
  std::vector<std::vector<float>> want = input;
  if (!reference.ok()) {
    return want;
  }
  for (const auto& [index, value] : settings) {
    reference.set(index, value);
  }
  for (size_t at = 0; at < input[0].size(); at += kBlock) {
    reference.read(input, want, at, std::min<size_t>(kBlock, input[0].size() - at));
  }
  return want;
}

// Runs the instance over the whole planar signal in blocks of kBlock, with
// `changes` for each block index, in place when inPlace.
std::vector<std::vector<float>> runBlocks(Instance& instance, const std::vector<std::vector<float>>& input,
                                          const std::vector<std::vector<Instance::Change>>& changes,
                                          bool inPlace) {
  std::vector<std::vector<float>> out = input;
  std::vector<std::vector<float>> in = input;
  const size_t frames = input[0].size();
  for (size_t at = 0, block = 0; at < frames; at += kBlock, ++block) {
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(kBlock, frames - at));
    float* inPtr[2];
    float* outPtr[2];
    for (size_t c = 0; c < input.size(); ++c) {
      inPtr[c] = (inPlace ? out[c].data() : in[c].data()) + at;
      outPtr[c] = out[c].data() + at;
    }
    const std::vector<Instance::Change> none;
    instance.process(inPtr, outPtr, count, block < changes.size() ? changes[block] : none);
  }
  return out;
}

// A parameter point at a frame of the whole signal.
struct Point {
  size_t frame;
  v3_param_id id;
  double value;
};

// Runs the signal in blocks of kBlock with the points in their blocks'
// queues at their offsets or, when split, with each block cut at the points
// and every point at the start of its piece.
std::vector<std::vector<float>> runWithPoints(Instance& instance,
                                              const std::vector<std::vector<float>>& input,
                                              const std::vector<Point>& points, bool split) {
  std::vector<std::vector<float>> out = input;
  const size_t frames = input[0].size();
  auto runPiece = [&](size_t from, size_t to, const std::vector<Instance::Change>& changes) {
    float* ptr[2];
    for (size_t c = 0; c < out.size(); ++c) {
      ptr[c] = out[c].data() + from;
    }
    instance.process(ptr, ptr, static_cast<uint32_t>(to - from), changes);
  };
  for (size_t at = 0; at < frames; at += kBlock) {
    const size_t end = std::min(frames, at + kBlock);
    if (!split) {
      std::vector<Instance::Change> changes;
      for (const Point& p : points) {
        if (p.frame >= at && p.frame < end) {
          changes.push_back({p.id, static_cast<int32_t>(p.frame - at), p.value});
        }
      }
      runPiece(at, end, changes);
      continue;
    }
    std::set<size_t> cuts = {at, end};
    for (const Point& p : points) {
      if (p.frame > at && p.frame < end) {
        cuts.insert(p.frame);
      }
    }
    for (auto cut = cuts.begin(); std::next(cut) != cuts.end(); ++cut) {
      std::vector<Instance::Change> changes;
      for (const Point& p : points) {
        if (p.frame == *cut) {
          changes.push_back({p.id, 0, p.value});
        }
      }
      runPiece(*cut, *std::next(cut), changes);
    }
  }
  return out;
}

class Vst3Modules : public ::testing::TestWithParam<Layout> {
protected:
  void SetUp() override {
    module_ = std::make_unique<Vst3Module>(modulePath(GetParam()));
    ASSERT_TRUE(module_->ok()) << modulePath(GetParam()) << ": " << module_->error();
    std::string error;
    effect_ = Plugin::open(ZOLV_PLUGIN_PATH, &error);
    ASSERT_NE(effect_, nullptr) << error;
  }

  const ZOLV_DSP_DESCRIPTION_EX& descriptor() const { return *effect_->descriptor(); }
  int effectParameters() const { return descriptor().paramCount; }
  v3_param_id bypassId() const { return zolv::plugin::kBypassId; }
  int channels() const { return GetParam().channels; }

  std::unique_ptr<Vst3Module> module_;
  std::unique_ptr<Plugin> effect_;
};

// ---- What the module tells a host ----

TEST_P(Vst3Modules, FactoryNamesTheEffectWithItsVersionUnderItsFirstClassId) {
  v3_plugin_factory** factory = module_->factory();
  ASSERT_EQ(v3_cpp_obj(factory)->num_classes(factory), 1);
  v3_factory_info factoryInfo{};
  ASSERT_EQ(v3_cpp_obj(factory)->get_factory_info(factory, &factoryInfo), V3_OK);
  EXPECT_STREQ(factoryInfo.vendor, "ZOLV");

  v3_plugin_factory_2** factory2 = nullptr;
  ASSERT_EQ(v3_cpp_obj_query_interface(factory, v3_plugin_factory_2_iid, &factory2), V3_OK);
  v3_class_info_2 info{};
  ASSERT_EQ(v3_cpp_obj(factory2)->get_class_info_2(factory2, 0, &info), V3_OK);
  EXPECT_NE(v3_cpp_obj(factory2)->get_class_info_2(factory2, 1, &info), V3_OK);
  ASSERT_EQ(v3_cpp_obj(factory2)->get_class_info_2(factory2, 0, &info), V3_OK);
  v3_cpp_obj_unref(factory2);

  const std::string name = fieldText(descriptor().name) + GetParam().suffix;
  EXPECT_EQ(std::string(info.name), name);
  EXPECT_TRUE(v3_tuid_match(info.class_id, GetParam().classId)) << "hosts' sessions name the plug-in by it";
  EXPECT_STREQ(info.category, "Audio Module Class");
  EXPECT_STREQ(info.sub_categories, GetParam().subCategories);
  const uint32_t v = descriptor().version;
  char version[32];
  std::snprintf(version, sizeof version, "%u.%u.%u", (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
  EXPECT_STREQ(info.version, version);
  EXPECT_STREQ(info.vendor, "ZOLV");
  EXPECT_NE(std::string(info.sdk_version).find("VST 3"), std::string::npos) << info.sdk_version;

  v3_plugin_factory_3** factory3 = nullptr;
  ASSERT_EQ(v3_cpp_obj_query_interface(factory, v3_plugin_factory_3_iid, &factory3), V3_OK);
  v3_class_info_3 info3{};
  ASSERT_EQ(v3_cpp_obj(factory3)->get_class_info_utf16(factory3, 0, &info3), V3_OK);
  v3_cpp_obj_unref(factory3);
  EXPECT_EQ(ascii(info3.name, 64), name);
  EXPECT_EQ(ascii(info3.version, 64), version);
  EXPECT_TRUE(v3_tuid_match(info3.class_id, GetParam().classId));

  // Only its own class is made.
  void* object = nullptr;
  v3_tuid other = {};
  EXPECT_NE(v3_cpp_obj(factory)->create_instance(factory, other, v3_component_iid, &object), V3_OK);
  EXPECT_EQ(object, nullptr);
}

TEST_P(Vst3Modules, ModuleExportsOnlyTheEntryPoints) {
  std::set<std::string> names;
  std::string error;
  ASSERT_TRUE(zolv::test::readExportedSymbols(modulePath(GetParam()), &names, &error)) << error;
  EXPECT_EQ(names, (std::set<std::string>{"GetPluginFactory", kModuleEntryName, kModuleExitName}));
}

// One object is the component, the processor and the controller; it
// answers those interfaces and FUnknown (always as the component), and no
// other.
TEST_P(Vst3Modules, OneObjectAnswersItsThreeInterfacesAndNoOther) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok());
  v3_component** comp = instance.component();
  v3_funknown** unknown = nullptr;
  ASSERT_EQ(v3_cpp_obj_query_interface(instance.controller(), v3_funknown_iid, &unknown), V3_OK);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(comp));
  v3_cpp_obj_unref(unknown);
  v3_component** again = nullptr;
  ASSERT_EQ(v3_cpp_obj_query_interface(instance.processor(), v3_component_iid, &again), V3_OK);
  EXPECT_EQ(again, comp);
  v3_cpp_obj_unref(again);
  for (const auto& [label, iid] :
       {std::pair<const char*, const uint8_t*>{"IConnectionPoint", v3_connection_point_iid},
        {"IPluginFactory", v3_plugin_factory_iid},
        {"IProcessContextRequirements", v3_process_context_requirements_iid}}) {
    void* object = &again;
    EXPECT_EQ(v3_cpp_obj_query_interface(comp, iid, reinterpret_cast<void***>(&object)), V3_NO_INTERFACE)
        << label;
    EXPECT_EQ(object, nullptr) << label;
  }
  // References count up and down from the instance's three.
  EXPECT_EQ(v3_cpp_obj_ref(comp), 4u);
  EXPECT_EQ(v3_cpp_obj_unref(comp), 3u);
}

TEST_P(Vst3Modules, ParametersComeFromTheEffectsTableWithABypass) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok());
  v3_edit_controller** ctrl = instance.controller();
  const int count = effectParameters();
  ASSERT_EQ(v3_cpp_obj(ctrl)->get_parameter_count(ctrl), count + 1);

  for (int i = 0; i < count; ++i) {
    const ZOLV_DSP_PARAMDESC& row = descriptor().paramTable[i];
    SCOPED_TRACE(fieldText(row.name));
    v3_param_info info{};
    ASSERT_EQ(v3_cpp_obj(ctrl)->get_parameter_info(ctrl, i, &info), V3_OK);
    EXPECT_EQ(info.param_id, static_cast<v3_param_id>(i));
    EXPECT_EQ(ascii(info.title, 128), fieldText(row.name));
    const std::string label = fieldText(row.label);
    EXPECT_EQ(ascii(info.units, 128), label == "hz" ? "Hz" : label);
    EXPECT_TRUE(info.flags & V3_PARAM_CAN_AUTOMATE);
    EXPECT_FALSE(info.flags & (V3_PARAM_IS_BYPASS | V3_PARAM_READ_ONLY));
    EXPECT_EQ(info.step_count, 0) << "a continuous control";
    EXPECT_EQ(instance.plain(info.param_id, 0.0), row.min);
    EXPECT_EQ(instance.plain(info.param_id, 1.0), row.max);
    EXPECT_EQ(instance.plain(info.param_id, info.default_normalised_value), row.defaultValue);
    EXPECT_EQ(instance.current(info.param_id), info.default_normalised_value);
  }

  v3_param_info bypass{};
  ASSERT_EQ(v3_cpp_obj(ctrl)->get_parameter_info(ctrl, count, &bypass), V3_OK);
  EXPECT_EQ(bypass.param_id, bypassId());
  EXPECT_TRUE(bypass.flags & V3_PARAM_IS_BYPASS);
  EXPECT_TRUE(bypass.flags & V3_PARAM_CAN_AUTOMATE);
  EXPECT_EQ(bypass.step_count, 1);
  EXPECT_EQ(bypass.default_normalised_value, 0.0);
  v3_param_info none{};
  EXPECT_NE(v3_cpp_obj(ctrl)->get_parameter_info(ctrl, count + 1, &none), V3_OK);
  EXPECT_NE(v3_cpp_obj(ctrl)->get_parameter_info(ctrl, -1, &none), V3_OK);
}

// Hosts draw knobs and automation lanes linearly in the normalized value:
// for the cutoff it is the position on a logarithmic scale, so that the
// middle of the travel is the geometric middle of 10 Hz to 22 kHz, not
// 11 kHz; the resonance is linear.
TEST_P(Vst3Modules, TheCutoffIsNormalizedOnALogarithmicScale) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok());
  const ZOLV_DSP_PARAMDESC& cutoff = descriptor().paramTable[0];
  const ZOLV_DSP_PARAMDESC& resonance = descriptor().paramTable[1];
  const double middle = std::sqrt(static_cast<double>(cutoff.min) * cutoff.max);
  struct Case {
    const char* label;
    v3_param_id id;
    double normalised;
    double plain;
  } cases[] = {
      {"cutoff at the middle of the travel", 0, 0.5, middle},
      {"cutoff a quarter up", 0, 0.25, cutoff.min * std::pow(cutoff.max / cutoff.min, 0.25)},
      {"cutoff at 1 kHz", 0, std::log(1000.0 / cutoff.min) / std::log(cutoff.max / cutoff.min), 1000.0},
      {"resonance at the middle", 1, 0.5, (resonance.min + resonance.max) / 2.0},
      {"bypass off", bypassId(), 0.0, 0.0},
      {"bypass on", bypassId(), 1.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NEAR(instance.plain(c.id, c.normalised), c.plain, c.plain * 1e-6);
    EXPECT_NEAR(instance.normalised(c.id, c.plain), c.normalised, 1e-6);
  }
  EXPECT_NEAR(middle, 469.04, 0.01);

  // Plain to normalized and back gives the same float.
  for (const auto& [id, plain] : std::vector<std::pair<v3_param_id, float>>{{0, 10.0f},
                                                                            {0, 21.7f},
                                                                            {0, 469.0f},
                                                                            {0, 1000.0f},
                                                                            {0, 5000.0f},
                                                                            {0, 22000.0f},
                                                                            {1, 1.0f},
                                                                            {1, 2.5f},
                                                                            {1, 9.99f}}) {
    EXPECT_EQ(instance.plain(id, instance.normalised(id, plain)), plain) << "parameter " << id;
  }
  // Beyond the range: the ends.
  EXPECT_EQ(instance.normalised(0, 5.0), 0.0);
  EXPECT_EQ(instance.normalised(0, 1e9), 1.0);
  EXPECT_EQ(instance.plain(0, -3.0), cutoff.min);
  EXPECT_EQ(instance.plain(0, 7.0), cutoff.max);
}

TEST_P(Vst3Modules, ValuesTurnIntoTextAndBack) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok());
  v3_edit_controller** ctrl = instance.controller();
  auto show = [&](v3_param_id id, double normalised) {
    v3_str_128 text{};
    EXPECT_EQ(v3_cpp_obj(ctrl)->get_parameter_string_for_value(ctrl, id, normalised, text), V3_OK);
    return ascii(text, 128);
  };
  // The unit is in the units field, which hosts show beside the value.
  EXPECT_EQ(show(0, instance.normalised(0, 1000.0)), "1000.00");
  EXPECT_EQ(show(0, instance.normalised(0, 22000.0)), "22000.00");
  EXPECT_EQ(show(1, instance.normalised(1, 2.5)), "2.50");
  EXPECT_EQ(show(bypassId(), 1.0), "On");
  EXPECT_EQ(show(bypassId(), 0.0), "Off");

  struct Case {
    const char* text;
    v3_param_id id;
    double plain; // NaN: refused
  } cases[] = {
      {"800", 0, 800.0},   {"800 Hz", 0, 800.0}, {"1.2 kHz", 0, 1200.0},  {"5000.00 Hz", 0, 5000.0},
      {"1e9", 0, 22000.0}, {"2,5", 1, 2.5},      {"On", bypassId(), 1.0}, {"off", bypassId(), 0.0},
      {"abc", 0, NAN},     {"", 1, NAN},         {"nan", 0, NAN},         {"maybe", bypassId(), NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int16_t> text = utf16(c.text);
    double normalised = -1.0;
    const v3_result r =
        v3_cpp_obj(ctrl)->get_parameter_value_for_string(ctrl, c.id, text.data(), &normalised);
    if (std::isnan(c.plain)) {
      EXPECT_NE(r, V3_OK);
      continue;
    }
    ASSERT_EQ(r, V3_OK);
    EXPECT_EQ(instance.plain(c.id, normalised), static_cast<float>(c.plain));
  }
  // Each shown text reads back as its value.
  for (float hz : {10.0f, 123.45f, 469.0f, 8000.0f}) {
    std::vector<int16_t> text = utf16(show(0, instance.normalised(0, hz)));
    double normalised = -1.0;
    ASSERT_EQ(v3_cpp_obj(ctrl)->get_parameter_value_for_string(ctrl, 0, text.data(), &normalised), V3_OK);
    EXPECT_EQ(instance.plain(0, normalised), hz);
  }
}

TEST_P(Vst3Modules, OneMainBusOfTheLayoutAndNoLatency) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok());
  v3_component** comp = instance.component();
  for (int32_t direction : {V3_INPUT, V3_OUTPUT}) {
    ASSERT_EQ(v3_cpp_obj(comp)->get_bus_count(comp, V3_AUDIO, direction), 1);
    v3_bus_info bus{};
    ASSERT_EQ(v3_cpp_obj(comp)->get_bus_info(comp, V3_AUDIO, direction, 0, &bus), V3_OK);
    EXPECT_EQ(bus.channel_count, channels());
    EXPECT_EQ(bus.bus_type, V3_MAIN);
    EXPECT_TRUE(bus.flags & V3_DEFAULT_ACTIVE);
    EXPECT_NE(v3_cpp_obj(comp)->get_bus_info(comp, V3_AUDIO, direction, 1, &bus), V3_OK);
    v3_speaker_arrangement speakers = 0;
    ASSERT_EQ(
        v3_cpp_obj(instance.processor())->get_bus_arrangement(instance.processor(), direction, 0, &speakers),
        V3_OK);
    EXPECT_EQ(speakers, GetParam().speakers);
    EXPECT_EQ(v3_cpp_obj(comp)->get_bus_count(comp, V3_EVENT, direction), 0);
  }
  EXPECT_EQ(v3_cpp_obj(instance.processor())->can_process_sample_size(instance.processor(), V3_SAMPLE_32),
            V3_OK);
  EXPECT_NE(v3_cpp_obj(instance.processor())->can_process_sample_size(instance.processor(), V3_SAMPLE_64),
            V3_OK);
  EXPECT_EQ(v3_cpp_obj(instance.processor())->get_latency_samples(instance.processor()), 0u);
}

// The module's own layout only: a stereo module's core filters two
// channels, a mono module's one.
TEST_P(Vst3Modules, BusArrangementsOtherThanTheLayoutAreRefused) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok());
  v3_audio_processor** proc = instance.processor();
  const v3_speaker_arrangement own = GetParam().speakers;
  const v3_speaker_arrangement stereo = V3_SPEAKER_L | V3_SPEAKER_R;
  const v3_speaker_arrangement other = own == stereo ? v3_speaker_arrangement{V3_SPEAKER_M} : stereo;
  struct Case {
    const char* label;
    std::vector<v3_speaker_arrangement> in, out;
    bool accepted;
  } cases[] = {
      {"the layout", {own}, {own}, true},
      {"the other layout", {other}, {other}, false},
      {"the other layout in", {other}, {own}, false},
      {"one channel as left (Ardour's mono)", {V3_SPEAKER_L}, {V3_SPEAKER_L}, false},
      {"5.1", {0x3f}, {0x3f}, false},
      {"two input buses", {own, own}, {own}, false},
      {"no output bus", {own}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<v3_speaker_arrangement> in = c.in, out = c.out;
    const v3_result r = v3_cpp_obj(proc)->set_bus_arrangements(
        proc, in.empty() ? nullptr : in.data(), static_cast<int32_t>(in.size()),
        out.empty() ? nullptr : out.data(), static_cast<int32_t>(out.size()));
    EXPECT_EQ(r == V3_OK, c.accepted);
    v3_speaker_arrangement speakers = 0;
    ASSERT_EQ(v3_cpp_obj(proc)->get_bus_arrangement(proc, V3_OUTPUT, 0, &speakers), V3_OK);
    EXPECT_EQ(speakers, own) << "a refusal leaves the layout";
  }
}

// ---- Set-up ----

// The host's setup is checked before a unit is made: a rate no low-pass of
// the cutoff range fits, a rate that is no number or too large for the
// unit, 64-bit samples and a block length that is no length are refused,
// saying why; activating after a refusal is refused too, and processing
// then puts out silence.
TEST_P(Vst3Modules, SetupRefusesWhatTheUnitCannotRun) {
  struct Case {
    const char* label;
    double rate;
    int32_t sampleSize;
    int32_t maxBlock;
    const char* why; // in the message
  } cases[] = {
      {"20 Hz", 20.0, V3_SAMPLE_32, 256, "sample rate"},
      {"just under the lowest rate", zolv::plugin::kMinSampleRate - 0.5, V3_SAMPLE_32, 256, "sample rate"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), V3_SAMPLE_32, 256, "sample rate"},
      {"infinite", std::numeric_limits<double>::infinity(), V3_SAMPLE_32, 256, "sample rate"},
      {"above INT_MAX", 3.0e9, V3_SAMPLE_32, 256, "sample rate"},
      {"negative", -48000.0, V3_SAMPLE_32, 256, "sample rate"},
      {"64-bit samples", kRate, V3_SAMPLE_64, 256, "64-bit"},
      {"a block of 0 frames", kRate, V3_SAMPLE_32, 0, "block"},
      {"a negative block", kRate, V3_SAMPLE_32, -1, "block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (bool afterGoodSetup : {false, true}) {
      SCOPED_TRACE(afterGoodSetup ? "after a good setup" : "first setup");
      Instance instance(*module_, channels());
      ASSERT_TRUE(instance.ok());
      if (afterGoodSetup) {
        ASSERT_EQ(instance.setup(kRate), V3_OK);
        ASSERT_EQ(instance.activate(true), V3_OK);
        ASSERT_EQ(instance.activate(false), V3_OK);
      }
      v3_result setup = V3_OK;
      const std::string said = stderrOf([&] { setup = instance.setup(c.rate, c.sampleSize, c.maxBlock); });
      EXPECT_NE(setup, V3_OK);
      EXPECT_NE(said.find(std::string(GetParam().bundle) + ".vst3"), std::string::npos) << said;
      EXPECT_NE(said.find(c.why), std::string::npos) << said;
      v3_result active = V3_OK;
      stderrOf([&] { active = instance.activate(true); });
      EXPECT_NE(active, V3_OK) << "no unit to start";
      auto buffers = noise(channels(), kBlock, 9);
      float* ptr[2] = {buffers[0].data(), buffers[static_cast<size_t>(channels() - 1)].data()};
      EXPECT_NE(instance.process(ptr, ptr, kBlock, {{0, 0, 0.3}}), V3_OK);
      for (const auto& channel : buffers) {
        EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float x) { return x == 0.0f; }));
      }
    }
  }
  {
    SCOPED_TRACE("activated with no setup at all");
    Instance instance(*module_, channels());
    ASSERT_TRUE(instance.ok());
    v3_result active = V3_OK;
    const std::string said = stderrOf([&] { active = instance.activate(true); });
    EXPECT_NE(active, V3_OK);
    EXPECT_NE(said.find("setupProcessing"), std::string::npos) << said;
    EXPECT_EQ(v3_cpp_obj(instance.processor())->set_processing(instance.processor(), false), V3_OK);
    auto buffers = noise(channels(), kBlock, 9);
    float* ptr[2] = {buffers[0].data(), buffers[static_cast<size_t>(channels() - 1)].data()};
    EXPECT_NE(instance.process(ptr, ptr, kBlock), V3_OK);
    EXPECT_TRUE(std::all_of(buffers[0].begin(), buffers[0].end(), [](float x) { return x == 0.0f; }));
  }
  // and the lowest rate the unit designs for runs
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok());
  ASSERT_TRUE(instance.start(zolv::plugin::kMinSampleRate, GetParam().speakers));
  const auto input = noise(channels(), 4 * kBlock, 9);
  const auto got = runBlocks(instance, input, {}, false);
  EXPECT_GT(maxDifference(got,
                          std::vector<std::vector<float>>(channels(), std::vector<float>(input[0].size())), 0,
                          input[0].size()),
            0.0);
}

// ---- Processing ----

TEST_P(Vst3Modules, SettingsAtTheFirstFrameGiveTheUnitsSamples) {
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "separate buffers");
    Instance instance(*module_, channels());
    ASSERT_TRUE(instance.ok());
    ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
    const double cutoff = instance.normalised(0, 700.0);
    const double resonance = instance.normalised(1, 3.0);
    const auto input = noise(channels(), kRate / 2, 7);
    const auto got = runBlocks(instance, input, {{{0, 0, cutoff}, {1, 0, resonance}}}, inPlace);
    const auto want = referenceSamples(
        channels(), kRate, {{0, instance.plain(0, cutoff)}, {1, instance.plain(1, resonance)}}, input);
    EXPECT_EQ(maxDifference(got, want, 0, input[0].size()), 0.0);
  }
}

// A change inside a block takes effect at its offset and glides from there;
// the unit jumps. Before the change the samples are the unit's; once the
// glide and the filter's memory of it are over they are again, up to the
// rounding noise by which two float runs of the recursion from different
// memories stay apart (up to 3e-6 here at 300 Hz, where the recursion
// amplifies it most; a 16-bit step is 3e-5).
TEST_P(Vst3Modules, AChangeInsideABlockTakesEffectAtItsOffsetAndGlides) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok());
  ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
  const size_t changeBlock = 40;
  const int32_t changeOffset = 100;
  const double from = instance.normalised(0, 2000.0);
  const double to = instance.normalised(0, 300.0);
  std::vector<std::vector<Instance::Change>> changes(changeBlock + 1);
  changes[0] = {{0, 0, from}};
  changes[changeBlock] = {{0, changeOffset, to}};
  const auto input = noise(channels(), kRate, 11);
  const auto got = runBlocks(instance, input, changes, false);

  Reference reference(channels(), kRate);
  ASSERT_TRUE(reference.ok()) << reference.error();
  reference.set(0, instance.plain(0, from));
  std::vector<std::vector<float>> want = input;
  const size_t frames = input[0].size();
  const size_t change = changeBlock * kBlock + changeOffset;
  reference.read(input, want, 0, change);
  reference.set(0, instance.plain(0, to));
  reference.read(input, want, change, frames - change);
  const size_t next = (changeBlock + 1) * kBlock;
  EXPECT_EQ(maxDifference(got, want, 0, change), 0.0) << "nothing changes before the point's frame";
  EXPECT_GT(maxDifference(got, want, change, next), 1e-3) << "the glide has started within the block";
  const size_t settled = change + static_cast<size_t>(zolv::plugin::kGlideSeconds * kRate) + kRate / 20;
  EXPECT_LT(maxDifference(got, want, settled, frames), 1e-5);
}

// Every point of the queues takes effect at its offset, in offset order
// across queues: the samples are those of the block cut at the points, each
// given at the start of its piece.
TEST_P(Vst3Modules, PointsInsideABlockEqualTheBlockSplitAtThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const v3_param_id bypass = bypassId();
  struct Case {
    const char* label;
    std::vector<Point> points; // after a cutoff of 0.6 at frame 0
  } cases[] = {
      {"one cutoff point", {{10 * kBlock + 100, 0, 0.3}}},
      {"at a block's first and last frames", {{4 * kBlock, 0, 0.3}, {6 * kBlock - 1, 0, 0.8}}},
      {"a second point during the glide, off the 12-frame grid", {{2048 + 7, 0, 0.3}, {2048 + 307, 0, 0.9}}},
      {"several points in one queue", {{1100, 0, 0.2}, {1150, 0, 0.5}, {1200, 1, 0.7}, {1230, 0, 0.4}}},
      {"queues out of offset order", {{11 * kBlock + 184, 0, 0.35}, {11 * kBlock + 84, 1, 0.6}}},
      {"bypass on and off at offsets", {{1000, bypass, 1.0}, {3000, bypass, 0.0}}},
      {"a NaN point changes nothing", {{1500, 0, nan}, {1600, 1, 0.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Point> points = {{0, 0, 0.6}};
    points.insert(points.end(), c.points.begin(), c.points.end());
    const auto input = noise(channels(), 16 * kBlock, 21);
    std::vector<std::vector<float>> results[2];
    for (bool split : {false, true}) {
      Instance instance(*module_, channels());
      ASSERT_TRUE(instance.ok());
      ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
      results[split] = runWithPoints(instance, input, points, split);
    }
    EXPECT_EQ(maxDifference(results[0], results[1], 0, input[0].size()), 0.0);
  }
}

TEST_P(Vst3Modules, BypassFadesToTheInputAndBackWithTheFilterKeptRunning) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok());
  ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
  const size_t on = 20, off = 60;
  std::vector<std::vector<Instance::Change>> changes(off + 1);
  changes[0] = {{0, 0, instance.normalised(0, 1500.0)}};
  changes[on] = {{bypassId(), 0, 1.0}};
  changes[off] = {{bypassId(), 0, 0.0}};
  const auto input = noise(channels(), kRate / 2, 3);
  const auto got = runBlocks(instance, input, changes, true);
  const auto want =
      referenceSamples(channels(), kRate, {{0, instance.plain(0, instance.normalised(0, 1500.0))}}, input);
  const size_t fade = static_cast<size_t>(zolv::plugin::kBypassFadeSeconds * kRate) + 1;
  EXPECT_EQ(maxDifference(got, want, 0, on * kBlock), 0.0);
  EXPECT_EQ(maxDifference(got, input, on * kBlock + fade, off * kBlock), 0.0) << "bypassed: the input";
  EXPECT_EQ(maxDifference(got, want, off * kBlock + fade, input[0].size()), 0.0)
      << "back: the filter ran on through the bypass";
}

// A host's values are not trusted: a NaN changes nothing, values beyond the
// normalised range stop at the parameter's ends.
TEST_P(Vst3Modules, OutOfRangeAndNaNValuesFromTheHost) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok());
  ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto input = noise(channels(), kRate / 4, 5);
  const auto got = runBlocks(instance, input, {{{0, 0, nan}, {1, 0, 7.5}}}, false);
  const auto want = referenceSamples(channels(), kRate, {{1, descriptor().paramTable[1].max}}, input);
  EXPECT_EQ(maxDifference(got, want, 0, input[0].size()), 0.0)
      << "the cutoff stays at its default, the resonance at its maximum";
  EXPECT_EQ(v3_cpp_obj(instance.controller())->set_parameter_normalised(instance.controller(), 0, nan),
            V3_INVALID_ARG);
}

// A process call without frames (a host's parameter flush) takes the values
// and touches no buffer; before the first frame they are the unit's at once.
// Values set through the controller reach the audio the same way.
TEST_P(Vst3Modules, AFlushWithoutFramesAndTheControllerSetTheValues) {
  for (bool throughController : {false, true}) {
    SCOPED_TRACE(throughController ? "set_param_normalised" : "a flush");
    Instance instance(*module_, channels());
    ASSERT_TRUE(instance.ok());
    ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
    const double cutoff = instance.normalised(0, 600.0);
    const double resonance = instance.normalised(1, 4.0);
    if (throughController) {
      v3_edit_controller** ctrl = instance.controller();
      ASSERT_EQ(v3_cpp_obj(ctrl)->set_parameter_normalised(ctrl, 0, cutoff), V3_OK);
      ASSERT_EQ(v3_cpp_obj(ctrl)->set_parameter_normalised(ctrl, 1, resonance), V3_OK);
    } else {
      instance.prepare({{0, 0, cutoff}, {1, 0, resonance}});
      v3_process_data data{};
      data.symbolic_sample_size = V3_SAMPLE_32;
      ASSERT_EQ(instance.processData(data), V3_OK);
      EXPECT_EQ(instance.current(0), cutoff) << "the controller shows what plays";
      EXPECT_EQ(instance.current(1), resonance);
    }
    const auto input = noise(channels(), kRate / 4, 15);
    const auto got = runBlocks(instance, input, {}, false);
    const auto want = referenceSamples(
        channels(), kRate, {{0, instance.plain(0, cutoff)}, {1, instance.plain(1, resonance)}}, input);
    EXPECT_EQ(maxDifference(got, want, 0, input[0].size()), 0.0);
  }
}

// Buffers a careless host may give: longer runs than it set up, no input,
// too few or too many channels, null pointers, 64-bit samples, no data.
TEST_P(Vst3Modules, CarelessBuffersAreFilledOrSilenced) {
  const int n = channels();
  Instance instance(*module_, n);
  ASSERT_TRUE(instance.ok());
  ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
  constexpr uint32_t kLong = 5 * kBlock + 17;
  auto ones = [](size_t count) {
    return std::vector<std::vector<float>>(3, std::vector<float>(count, 1.0f));
  };
  auto allZero = [](const std::vector<float>& channel, size_t count) {
    return std::all_of(channel.begin(), channel.begin() + static_cast<long>(count),
                       [](float x) { return x == 0.0f; });
  };

  {
    SCOPED_TRACE("more frames than set up");
    const auto input = noise(n, kLong, 17);
    auto out = input;
    float* ptr[2] = {out[0].data(), out[static_cast<size_t>(n - 1)].data()};
    EXPECT_EQ(instance.processPrepared(ptr, ptr, kLong), V3_OK);
    EXPECT_EQ(maxDifference(out, referenceSamples(n, kRate, {}, input), 0, kLong), 0.0);
  }
  {
    SCOPED_TRACE("no input and an extra output channel");
    // A fresh filter, to compare with the unit's own output for silence.
    Instance fresh(*module_, n);
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(fresh.start(kRate, GetParam().speakers));
    auto out = ones(kBlock);
    float* ptr[3] = {out[0].data(), out[1].data(), out[2].data()};
    v3_audio_bus_buffers outBus{};
    outBus.num_channels = n + 1;
    outBus.channel_buffers_32 = ptr;
    v3_process_data data{};
    data.symbolic_sample_size = V3_SAMPLE_32;
    data.nframes = kBlock;
    data.num_output_buses = 1;
    data.outputs = &outBus;
    EXPECT_EQ(fresh.processData(data), V3_OK) << "no input: the filter runs on silence";
    const std::vector<std::vector<float>> silence(static_cast<size_t>(n), std::vector<float>(kBlock));
    out.resize(static_cast<size_t>(n) + 1);
    const std::vector<float> extra = out.back();
    out.pop_back();
    EXPECT_EQ(maxDifference(out, referenceSamples(n, kRate, {}, silence), 0, kBlock), 0.0);
    EXPECT_TRUE(allZero(extra, kBlock)) << "the extra channel";
  }
  {
    SCOPED_TRACE("too few output channels, or a null one");
    for (int channelsGiven : {n - 1, n}) {
      auto out = ones(kBlock);
      float* ptr[2] = {out[0].data(), n == 2 && channelsGiven == n ? nullptr : out[1].data()};
      v3_audio_bus_buffers bus{};
      bus.num_channels = channelsGiven;
      bus.channel_buffers_32 = ptr;
      v3_audio_bus_buffers inBus = bus;
      v3_process_data data{};
      data.symbolic_sample_size = V3_SAMPLE_32;
      data.nframes = kBlock;
      data.num_input_buses = 1;
      data.num_output_buses = 1;
      data.inputs = &inBus;
      data.outputs = &bus;
      if (channelsGiven == n && n == 1) {
        ptr[0] = nullptr;
      }
      EXPECT_NE(instance.processData(data), V3_OK);
      for (int c = 0; c < channelsGiven; ++c) {
        if (ptr[c] != nullptr) {
          EXPECT_TRUE(allZero(out[static_cast<size_t>(c)], kBlock)) << "channel " << c;
        }
      }
    }
  }
  {
    SCOPED_TRACE("64-bit samples");
    std::vector<std::vector<double>> out(2, std::vector<double>(kBlock, 1.0));
    double* ptr[2] = {out[0].data(), out[1].data()};
    v3_audio_bus_buffers bus{};
    bus.num_channels = n;
    bus.channel_buffers_64 = ptr;
    v3_audio_bus_buffers inBus = bus;
    v3_process_data data{};
    data.symbolic_sample_size = V3_SAMPLE_64;
    data.nframes = kBlock;
    data.num_input_buses = 1;
    data.num_output_buses = 1;
    data.inputs = &inBus;
    data.outputs = &bus;
    EXPECT_NE(instance.processData(data), V3_OK);
    for (int c = 0; c < n; ++c) {
      EXPECT_TRUE(std::all_of(out[static_cast<size_t>(c)].begin(), out[static_cast<size_t>(c)].end(),
                              [](double x) { return x == 0.0; }));
    }
  }
  {
    SCOPED_TRACE("no data, negative frames");
    EXPECT_EQ(v3_cpp_obj(instance.processor())->process(instance.processor(), nullptr), V3_INVALID_ARG);
    v3_process_data data{};
    data.symbolic_sample_size = V3_SAMPLE_32;
    data.nframes = -5;
    EXPECT_NE(instance.processData(data), V3_OK);
  }
}

// A resonant low-pass rings on after its input stops; hosts that stop
// processing on silence are told for how long, at the most resonant
// setting, and not for much longer.
TEST_P(Vst3Modules, TheTailCoversTheRingingOfTheMostResonantSetting) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok());
  ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
  const uint32_t tail = v3_cpp_obj(instance.processor())->get_tail_samples(instance.processor());
  ASSERT_GT(tail, 0u);
  const size_t frames = (tail / kBlock + 2) * kBlock;
  std::vector<std::vector<float>> impulse(static_cast<size_t>(channels()), std::vector<float>(frames));
  for (auto& channel : impulse) {
    channel[0] = 1.0f;
  }
  const auto out = runBlocks(instance, impulse, {{{0, 0, 0.0}, {1, 0, 1.0}}}, true);
  double peak = 0;
  size_t last = 0; // the last frame above -120 dB of the peak
  for (size_t i = 0; i < frames; ++i) {
    peak = std::max(peak, std::fabs(static_cast<double>(out[0][i])));
  }
  for (size_t i = 0; i < frames; ++i) {
    if (std::fabs(out[0][i]) > peak * 1e-6) {
      last = i;
    }
  }
  EXPECT_LT(last, tail) << "the ringing outlasts the tail";
  EXPECT_GT(2 * last, tail) << "the tail is far longer than the ringing";
}

// No interface runs above 768 kHz: setup refuses a rate beyond it, and at
// 768 kHz the tail is the worst setting's ringing in frames.
TEST_P(Vst3Modules, RefusesRatesAbove768kHzAndGivesTheirTail) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok());
  std::string said = stderrOf([&] { EXPECT_FALSE(instance.start(768001.0, GetParam().speakers)); });
  EXPECT_NE(said.find("768000"), std::string::npos) << said;
  said = stderrOf([&] { EXPECT_FALSE(instance.start(2.0e9, GetParam().speakers)); });
  ASSERT_TRUE(instance.start(768000.0, GetParam().speakers));
  EXPECT_EQ(v3_cpp_obj(instance.processor())->get_tail_samples(instance.processor()), 6.5 * 768000);
}

// The state is the record every format but LV2 shares: saved, it is that
// record byte for byte; loaded, every hostile stream (cut anywhere, any bit
// flipped, garbage, a newer major version, a NaN, the earlier build's
// records cut short) is refused leaving every value as it was, and what a
// reader may take (unknown keys, missing keys, a newer minor version, the
// earlier builds' whole records) gives the values it names, read five
// bytes or one byte at a time, through the component or the controller.
TEST_P(Vst3Modules, StateIsTheSharedRecordAndRefusesHostileStreams) {
  Instance source(*module_, channels());
  ASSERT_TRUE(source.ok());
  v3_edit_controller** ctrl = source.controller();
  ASSERT_EQ(v3_cpp_obj(ctrl)->set_parameter_normalised(ctrl, 0, source.normalised(0, 800.0)), V3_OK);
  ASSERT_EQ(v3_cpp_obj(ctrl)->set_parameter_normalised(ctrl, 1, source.normalised(1, 3.0)), V3_OK);
  ASSERT_EQ(v3_cpp_obj(ctrl)->set_parameter_normalised(ctrl, bypassId(), 1.0), V3_OK);
  MemoryStream saved{&kStreamTable, {}};
  ASSERT_EQ(source.saveState(saved), V3_OK);
  ASSERT_EQ(saved.bytes, zolv::test::savedRecord());

  int refused = 0;
  for (const zolv::test::StateCase& c : zolv::test::hostileStateCases()) {
    for (int way = 0; way < 3; ++way) {
      const bool toController = way == 1;
      SCOPED_TRACE(c.label + (toController ? ", to the controller" : way == 2 ? ", a byte at a time" : ""));
      Instance restored(*module_, channels());
      ASSERT_TRUE(restored.ok());
      // Away from the defaults first, so that a refusal is seen to keep
      // values that are not the defaults.
      v3_edit_controller** rc = restored.controller();
      ASSERT_EQ(v3_cpp_obj(rc)->set_parameter_normalised(rc, 0, restored.normalised(0, 123.0)), V3_OK);
      const double before[3] = {restored.current(0), restored.current(1), restored.current(bypassId())};
      MemoryStream stream{&kStreamTable, c.bytes, 0, way == 2 ? 1 : 5};
      v3_result r = V3_OK;
      const std::string said = stderrOf([&] {
        r = toController ? v3_cpp_obj(rc)->set_component_state(rc, stream.object()) : restored.loadState(stream);
      });
      ASSERT_EQ(r == V3_OK, c.accepted) << said;
      if (c.accepted) {
        EXPECT_EQ(restored.plain(0, restored.current(0)), c.cutoff);
        EXPECT_EQ(restored.plain(1, restored.current(1)), c.resonance);
        EXPECT_EQ(restored.current(bypassId()), c.bypass);
      } else {
        ++refused;
        EXPECT_EQ(restored.current(0), before[0]);
        EXPECT_EQ(restored.current(1), before[1]);
        EXPECT_EQ(restored.current(bypassId()), before[2]);
        EXPECT_NE(said.find("state refused"), std::string::npos) << said;
      }
    }
  }
  EXPECT_GT(refused, 0);

  // A restored instance plays as the one saved.
  ASSERT_TRUE(source.start(kRate, GetParam().speakers));
  Instance restored(*module_, channels());
  ASSERT_TRUE(restored.ok());
  MemoryStream stream{&kStreamTable, saved.bytes};
  ASSERT_EQ(restored.loadState(stream), V3_OK);
  ASSERT_TRUE(restored.start(kRate, GetParam().speakers));
  std::vector<std::vector<Instance::Change>> unbypass(5);
  unbypass[4] = {{bypassId(), 0, 0.0}};
  const auto input = noise(channels(), kRate / 4, 19);
  const auto a = runBlocks(source, input, unbypass, false);
  const auto b = runBlocks(restored, input, unbypass, false);
  EXPECT_EQ(maxDifference(a, input, 0, 4 * kBlock), 0.0) << "bypassed";
  EXPECT_EQ(maxDifference(a, b, 0, input[0].size()), 0.0);
  EXPECT_GT(maxDifference(a, input, 4 * kBlock, input[0].size()), 0.0);
}

// A later build that renames rows of the effect's table or adds one (the
// module copied beside such an effect) shows the same parameters under the
// same ids, reads a state saved by this build to the same values and saves
// it again byte for byte.
TEST_P(Vst3Modules, ATableEditChangesNothingSaved) {
  Instance source(*module_, channels());
  ASSERT_TRUE(source.ok());
  v3_edit_controller** ctrl = source.controller();
  ASSERT_EQ(v3_cpp_obj(ctrl)->set_parameter_normalised(ctrl, 0, source.normalised(0, 800.0)), V3_OK);
  ASSERT_EQ(v3_cpp_obj(ctrl)->set_parameter_normalised(ctrl, 1, source.normalised(1, 3.0)), V3_OK);
  MemoryStream saved{&kStreamTable, {}};
  ASSERT_EQ(source.saveState(saved), V3_OK);
  const int32_t count = v3_cpp_obj(ctrl)->get_parameter_count(ctrl);
  for (const char* edit : {"lowpass_renamed", "lowpass_added"}) {
    SCOPED_TRACE(edit);
    tooltest::ScratchDir dir;
    const std::string copy = dir.file(std::string(GetParam().bundle) + ZOLV_VST3_SUFFIX);
    std::filesystem::copy_file(modulePath(GetParam()), copy);
    std::filesystem::copy_file(std::string(ZOLV_FIXTURE_DIR "/") + edit + ZOLV_MODULE_SUFFIX, dir.file(ZOLV_EFFECT_FILE));
    Vst3Module edited(copy);
    ASSERT_TRUE(edited.ok()) << edited.error();
    Instance instance(edited, channels());
    ASSERT_TRUE(instance.ok());
    v3_edit_controller** c = instance.controller();
    ASSERT_EQ(v3_cpp_obj(c)->get_parameter_count(c), count);
    for (int32_t i = 0; i < count; ++i) {
      v3_param_info a{};
      v3_param_info b{};
      ASSERT_EQ(v3_cpp_obj(ctrl)->get_parameter_info(ctrl, i, &a), V3_OK);
      ASSERT_EQ(v3_cpp_obj(c)->get_parameter_info(c, i, &b), V3_OK);
      EXPECT_EQ(a.param_id, b.param_id);
      EXPECT_EQ(ascii(a.title, 128), ascii(b.title, 128));
      EXPECT_EQ(ascii(a.units, 128), ascii(b.units, 128));
      EXPECT_EQ(a.default_normalised_value, b.default_normalised_value);
    }
    MemoryStream in{&kStreamTable, saved.bytes};
    ASSERT_EQ(instance.loadState(in), V3_OK);
    for (v3_param_id id : {v3_param_id{0}, v3_param_id{1}, bypassId()}) {
      EXPECT_EQ(instance.current(id), source.current(id)) << "parameter " << id;
    }
    MemoryStream again{&kStreamTable, {}};
    ASSERT_EQ(instance.saveState(again), V3_OK);
    EXPECT_EQ(again.bytes, saved.bytes);
  }
}

// ---- A hostile host ----

// Set-up cycles at the usual and odd rates, each with another largest
// block and random block lengths up to it, the stereo module with crossed
// buffers (each channel's output in the other's input), points of every
// kind, some that no host should send: the samples are those of a fresh
// instance with the same values and separate buffers. Processing before
// any setup is refused with silence.
TEST_P(Vst3Modules, CyclesRatesBlocksAndBuffers) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok());
  {
    std::vector<float> a(64, 0.5f);
    std::vector<float> b(64, 0.5f);
    float* io[2] = {a.data(), b.data()};
    const std::string said = stderrOf([&] { EXPECT_NE(instance.process(io, io, 64), V3_OK); });
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](float x) { return x == 0.0f; }));
  }
  std::mt19937 rng(23);
  const double rates[] = {22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0, 384000.0, 40.0, 12345.678};
  for (double rate : rates) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    const int32_t maxBlock = 1 + static_cast<int32_t>(rng() % 4096);
    ASSERT_TRUE(instance.start(rate, GetParam().speakers, maxBlock));
    Instance fresh(*module_, channels());
    ASSERT_TRUE(fresh.ok());
    v3_edit_controller** fc = fresh.controller();
    for (v3_param_id id : {v3_param_id{0}, v3_param_id{1}, bypassId()}) {
      ASSERT_EQ(v3_cpp_obj(fc)->set_parameter_normalised(fc, id, instance.current(id)), V3_OK);
    }
    ASSERT_TRUE(fresh.start(rate, GetParam().speakers, maxBlock));
    const auto input = noise(channels(), 5000, static_cast<unsigned>(rate));
    auto crossed = input;
    auto separate = input;
    for (size_t start = 0; start < input[0].size();) {
      const uint32_t frames =
          static_cast<uint32_t>(std::min<size_t>(1 + rng() % static_cast<uint32_t>(maxBlock), input[0].size() - start));
      const int32_t f = static_cast<int32_t>(frames);
      const std::vector<Instance::Change> changes = {
          {0, f / 3, rng() % 1000 / 1000.0}, {1, f / 2, std::numeric_limits<double>::infinity()},
          {1, f / 2 + 1, std::nan("")},       {4242, 0, 0.5},
          {0, f + 100, 0.25},                 {1, -5, 0.5}};
      float* in[2];
      float* out[2];
      float* sin[2];
      for (int c = 0; c < channels(); ++c) {
        in[c] = crossed[static_cast<size_t>(c)].data() + start;
        out[c] = crossed[static_cast<size_t>(channels() - 1 - c)].data() + start;
        sin[c] = separate[static_cast<size_t>(c)].data() + start;
      }
      std::vector<std::vector<float>> copy(static_cast<size_t>(channels()));
      float* cin[2];
      for (int c = 0; c < channels(); ++c) {
        copy[static_cast<size_t>(c)].assign(sin[c], sin[c] + frames);
        cin[c] = copy[static_cast<size_t>(c)].data();
      }
      ASSERT_EQ(instance.process(in, out, frames, changes), V3_OK);
      ASSERT_EQ(fresh.process(cin, sin, frames, changes), V3_OK);
      for (int c = 0; c < channels(); ++c) {
        for (uint32_t i = 0; i < frames; ++i) {
          ASSERT_EQ(out[c][i], sin[c][i]) << "channel " << c << ", frame " << start + i;
          ASSERT_TRUE(std::isfinite(sin[c][i]));
        }
      }
      start += frames;
    }
    instance.stop();
  }
}

// A hundred instances at once give the samples of one, and go in any order.
TEST_P(Vst3Modules, AHundredInstances) {
  std::vector<std::unique_ptr<Instance>> instances;
  const auto input = noise(channels(), kBlock, 31);
  std::vector<std::vector<float>> first;
  for (int i = 0; i < 100; ++i) {
    instances.push_back(std::make_unique<Instance>(*module_, channels()));
    ASSERT_TRUE(instances.back()->ok() && instances.back()->start(kRate, GetParam().speakers)) << i;
    auto work = input;
    float* io[2] = {work[0].data(), work[static_cast<size_t>(channels() - 1)].data()};
    ASSERT_EQ(instances.back()->process(io, io, kBlock), V3_OK);
    if (i == 0) {
      first = work;
    } else {
      ASSERT_EQ(maxDifference(work, first, 0, kBlock), 0.0) << "instance " << i;
    }
  }
  std::mt19937 rng(2);
  std::shuffle(instances.begin(), instances.end(), rng);
  instances.clear();
}

// Set up and activated on one thread, processed on another, its controller
// moved from a third: the thread sanitizer build sees no race.
TEST_P(Vst3Modules, ProcessOnAnotherThreadThanSetup) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok() && instance.start(kRate, GetParam().speakers));
  auto buffers = noise(channels(), kBlock, 12);
  std::atomic<bool> done{false};
  std::thread controller([&] {
    v3_edit_controller** ctrl = instance.controller();
    for (int i = 0; i < 200 && !done.load(); ++i) {
      v3_cpp_obj(ctrl)->set_parameter_normalised(ctrl, 1, (i % 10) / 10.0);
    }
  });
  const auto input = buffers;
  std::thread audio([&] {
    float* io[2] = {buffers[0].data(), buffers[static_cast<size_t>(channels() - 1)].data()};
    for (int i = 0; i < 300; ++i) {
      buffers = input; // each block the same noise, not the last block's output
      EXPECT_EQ(instance.process(io, io, kBlock, {{0, i % 256, (i % 2) * 0.5 + 0.2}}), V3_OK);
    }
    done.store(true);
  });
  audio.join();
  controller.join();
  for (float x : buffers[0]) {
    ASSERT_TRUE(std::isfinite(x));
  }
}

// Silent input after sound: once the output has gone below -200 dBFS the
// outputs are exact zeros and flagged silent, until sound comes again.
TEST_P(Vst3Modules, FlagsSilenceOnceTheOutputIsZero) {
  Instance instance(*module_, channels());
  ASSERT_TRUE(instance.ok() && instance.start(kRate, GetParam().speakers));
  auto run = [&](std::vector<std::vector<float>>& buffers) {
    v3_audio_bus_buffers inBus{};
    inBus.num_channels = channels();
    float* io[2] = {buffers[0].data(), buffers[static_cast<size_t>(channels() - 1)].data()};
    inBus.channel_buffers_32 = io;
    v3_audio_bus_buffers outBus = inBus;
    v3_process_data data{};
    data.symbolic_sample_size = V3_SAMPLE_32;
    data.nframes = static_cast<int32_t>(kBlock);
    data.num_input_buses = 1;
    data.num_output_buses = 1;
    data.inputs = &inBus;
    data.outputs = &outBus;
    instance.prepare({});
    EXPECT_EQ(instance.processData(data), V3_OK);
    return outBus.channel_silence_bitset;
  };
  auto sound = noise(channels(), kBlock, 40);
  EXPECT_EQ(run(sound), 0u);
  int blocks = 0;
  uint64_t flags = 0;
  std::vector<std::vector<float>> silent;
  for (; blocks < 2000 && flags == 0; ++blocks) {
    silent.assign(static_cast<size_t>(channels()), std::vector<float>(kBlock, 0.0f));
    flags = run(silent);
  }
  EXPECT_EQ(flags, (uint64_t{1} << channels()) - 1) << "never flagged silent";
  EXPECT_LT(blocks, 200) << "blocks of 256 frames before the silence";
  EXPECT_TRUE(std::all_of(silent[0].begin(), silent[0].end(), [](float x) { return x == 0.0f && !std::signbit(x); }));
  sound = noise(channels(), kBlock, 41);
  EXPECT_EQ(run(sound), 0u);
}

// The process call runs on the host's real-time thread: with parameter
// changes and the bypass moving, it makes no heap call and no system call.
TEST_P(Vst3Modules, ProcessMakesNoHeapOrSystemCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime owns the heap and makes system calls of its own";
#else
  const int n = channels();
  Instance instance(*module_, n);
  ASSERT_TRUE(instance.ok());
  ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
  auto buffers = noise(n, 4 * kBlock, 13);
  float* ptr[2] = {buffers[0].data(), buffers[static_cast<size_t>(n - 1)].data()};
  // The queues, filled before anything is counted; the values move on
  // each call through the queue's storage, which is not reallocated.
  instance.prepare({{0, 0, 0.2}, {1, 17, 0.1}, {bypassId(), 0, 0.0}, {0, 100, 0.5}});
  auto& queues = instance.inputChanges().queues;
  auto work = [&] {
    for (int i = 0; i < 400; ++i) {
      queues[0].points[0].second = (i % 10) / 10.0;
      queues[0].points[1].second = (i % 3) / 3.0;
      queues[1].points[0].second = (i % 7) / 7.0;
      queues[2].points[0].second = (i / 50) % 2;
      // Runs beyond the set-up maximum too, with points past their end.
      instance.processPrepared(ptr, ptr, static_cast<uint32_t>(1 + (i * 37) % (4 * kBlock)));
    }
  };
  const long before = zolv::test::heapCallCount();
  work();
  EXPECT_EQ(zolv::test::heapCallCount(), before);
#if ZOLV_STRICT_SECCOMP
  ZOLV_SKIP_WITHOUT_SECCOMP();
  EXPECT_TRUE(zolv::test::survivesStrictSeccomp(work));
  EXPECT_TRUE(zolv::test::strictSeccompKillsASystemCall());
#else
  std::printf("system calls not checked: %s\n", ZOLV_NO_STRICT_SECCOMP_REASON);
#endif
#endif
}

INSTANTIATE_TEST_SUITE_P(Layouts, Vst3Modules, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return std::string(info.param.channels == 1 ? "Mono" : "Stereo");
                         });

} // namespace
