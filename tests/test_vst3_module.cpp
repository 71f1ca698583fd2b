// The VST3 modules through the VST3 interface alone, as a host drives them: a
// small host of the test's own, over DPF's C declarations of the VST3 ABI,
// loads each bundle's module, reads its factory, buses and parameters, and
// processes audio with parameter changes in the process call's queues. The
// samples are compared with one unit of the effect driven block by block
// through the reference host engine, and the parameter list with the
// effect's own table.
#include "heap_call_counter.h"
#include "realtime_guard.h"
#include "zolv_adapter_core.h"
#include "zolv_host.h"

#include <travesty/audio_processor.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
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
};

void PrintTo(const Layout& layout, std::ostream* os) {
  *os << layout.bundle << ".vst3";
}

const Layout kLayouts[] = {
    {"zolv-lowpass-mono", 1, " (mono)", V3_SPEAKER_M},
    {"zolv-lowpass", 2, " (stereo)", V3_SPEAKER_L | V3_SPEAKER_R},
};

std::string modulePath(const Layout& layout) {
  return std::string(ZOLV_VST3_DIR) + "/" + layout.bundle + ".vst3/Contents/" ZOLV_VST3_ARCH "-linux/" +
         layout.bundle + ".so";
}

std::string ascii(const int16_t* text, size_t size) {
  std::string out;
  for (size_t i = 0; i < size && text[i] != 0; ++i) {
    out += text[i] < 128 ? static_cast<char>(text[i]) : '?';
  }
  return out;
}

// ---- The host's side of the ABI: parameter queues ----

// A parameter's changes within one process call. The plug-in holds the
// object's address, whose first word points at the table of functions.
struct Queue {
  const v3_param_value_queue_cpp* table;
  v3_param_id id;
  std::vector<std::pair<int32_t, double>> points;
};

struct Changes {
  const v3_param_changes_cpp* table;
  std::deque<Queue> queues; // stable addresses
};

v3_result V3_API queryNothing(void*, const v3_tuid, void** out) {
  *out = nullptr;
  return V3_NO_INTERFACE;
}
uint32_t V3_API staticRef(void*) {
  return 1;
}

v3_param_id V3_API queueId(void* self) {
  return static_cast<Queue*>(self)->id;
}
int32_t V3_API queuePointCount(void* self) {
  return static_cast<int32_t>(static_cast<Queue*>(self)->points.size());
}
v3_result V3_API queuePoint(void* self, int32_t index, int32_t* offset, double* value) {
  const auto& points = static_cast<Queue*>(self)->points;
  if (index < 0 || static_cast<size_t>(index) >= points.size()) {
    return V3_INVALID_ARG;
  }
  *offset = points[static_cast<size_t>(index)].first;
  *value = points[static_cast<size_t>(index)].second;
  return V3_OK;
}
v3_result V3_API queueAddPoint(void*, int32_t, double, int32_t*) {
  return V3_NOT_IMPLEMENTED;
}

int32_t V3_API changesCount(void* self) {
  return static_cast<int32_t>(static_cast<Changes*>(self)->queues.size());
}
v3_param_value_queue** V3_API changesData(void* self, int32_t index) {
  auto& queues = static_cast<Changes*>(self)->queues;
  if (index < 0 || static_cast<size_t>(index) >= queues.size()) {
    return nullptr;
  }
  return reinterpret_cast<v3_param_value_queue**>(&queues[static_cast<size_t>(index)]);
}
v3_param_value_queue** V3_API changesAdd(void*, v3_param_id*, int32_t*) {
  return nullptr;
}

const v3_param_value_queue_cpp kQueueTable = [] {
  v3_param_value_queue_cpp t{};
  t.query_interface = queryNothing;
  t.ref = staticRef;
  t.unref = staticRef;
  t.queue.get_param_id = queueId;
  t.queue.get_point_count = queuePointCount;
  t.queue.get_point = queuePoint;
  t.queue.add_point = queueAddPoint;
  return t;
}();

const v3_param_changes_cpp kChangesTable = [] {
  v3_param_changes_cpp t{};
  t.query_interface = queryNothing;
  t.ref = staticRef;
  t.unref = staticRef;
  t.changes.get_param_count = changesCount;
  t.changes.get_param_data = changesData;
  t.changes.add_param_data = changesAdd;
  return t;
}();

// ---- One module, one plug-in instance ----

using GetFactory = v3_plugin_factory** (*)();
using ModuleEntry = bool (*)(void*);
using ModuleExit = bool (*)();

class Vst3Module {
public:
  explicit Vst3Module(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      error_ = dlerror();
      return;
    }
    auto entry = reinterpret_cast<ModuleEntry>(dlsym(handle_, "ModuleEntry"));
    auto get = reinterpret_cast<GetFactory>(dlsym(handle_, "GetPluginFactory"));
    if (entry == nullptr || get == nullptr || !entry(handle_)) {
      error_ = "no ModuleEntry or GetPluginFactory, or ModuleEntry failed";
      return;
    }
    factory_ = get();
    if (factory_ == nullptr) {
      error_ = "GetPluginFactory returned null";
    }
  }
  ~Vst3Module() {
    if (factory_ != nullptr) {
      v3_cpp_obj_unref(factory_);
    }
    if (handle_ != nullptr) {
      if (auto exit = reinterpret_cast<ModuleExit>(dlsym(handle_, "ModuleExit"))) {
        exit();
      }
      dlclose(handle_);
    }
  }
  Vst3Module(const Vst3Module&) = delete;
  Vst3Module& operator=(const Vst3Module&) = delete;

  bool ok() const { return factory_ != nullptr; }
  const std::string& error() const { return error_; }
  v3_plugin_factory** factory() const { return factory_; }
  void* symbol(const char* name) const { return dlsym(handle_, name); }

private:
  void* handle_ = nullptr;
  v3_plugin_factory** factory_ = nullptr;
  std::string error_;
};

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

  // The usual start: the layout, the buses, the rate, active, processing.
  bool start(double rate, v3_speaker_arrangement speakers, int32_t maxBlock = static_cast<int32_t>(kBlock)) {
    v3_speaker_arrangement in = speakers;
    v3_speaker_arrangement out = speakers;
    if (v3_cpp_obj(processor_)->set_bus_arrangements(processor_, &in, 1, &out, 1) != V3_OK) {
      return false;
    }
    v3_cpp_obj(component_)->activate_bus(component_, V3_AUDIO, V3_INPUT, 0, true);
    v3_cpp_obj(component_)->activate_bus(component_, V3_AUDIO, V3_OUTPUT, 0, true);
    v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, maxBlock, rate};
    if (v3_cpp_obj(processor_)->setup_processing(processor_, &setup) != V3_OK) {
      return false;
    }
    active_ = v3_cpp_obj(component_)->set_active(component_, true) == V3_OK;
    processing_ = v3_cpp_obj(processor_)->set_processing(processor_, true) == V3_OK;
    return active_ && processing_;
  }

  double normalised(v3_param_id id, double plain) const {
    return v3_cpp_obj(controller_)->plain_parameter_to_normalised(controller_, id, plain);
  }
  // The plain value the plug-in takes for a normalised one.
  float plain(v3_param_id id, double normalised) const {
    return static_cast<float>(
        v3_cpp_obj(controller_)->normalised_parameter_to_plain(controller_, id, normalised));
  }

  // One process call over planar buffers (in may be out), with the changes
  // given as (parameter, offset, normalised value).
  struct Change {
    v3_param_id id;
    int32_t offset;
    double value;
  };
  v3_result process(float* const* in, float* const* out, uint32_t frames,
                    const std::vector<Change>& changes = {}) {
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
    return processPrepared(in, out, frames);
  }

  // The same without touching the heap: the changes set up beforehand.
  v3_result processPrepared(float* const* in, float* const* out, uint32_t frames) {
    v3_audio_bus_buffers inBus{};
    inBus.num_channels = channels_;
    inBus.channel_buffers_32 = const_cast<float**>(in);
    v3_audio_bus_buffers outBus{};
    outBus.num_channels = channels_;
    outBus.channel_buffers_32 = const_cast<float**>(out);
    v3_process_data data{};
    data.process_mode = V3_REALTIME;
    data.symbolic_sample_size = V3_SAMPLE_32;
    data.nframes = static_cast<int32_t>(frames);
    data.num_input_buses = 1;
    data.num_output_buses = 1;
    data.inputs = &inBus;
    data.outputs = &outBus;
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

  std::unique_ptr<Vst3Module> module_;
  std::unique_ptr<Plugin> effect_;
};

// ---- What the module tells a host ----

TEST_P(Vst3Modules, FactoryNamesTheEffectWithItsVersion) {
  v3_plugin_factory** factory = module_->factory();
  ASSERT_EQ(v3_cpp_obj(factory)->num_classes(factory), 1);
  v3_plugin_factory_2** factory2 = nullptr;
  ASSERT_EQ(v3_cpp_obj_query_interface(factory, v3_plugin_factory_2_iid, &factory2), V3_OK);
  v3_class_info_2 info{};
  ASSERT_EQ(v3_cpp_obj(factory2)->get_class_info_2(factory2, 0, &info), V3_OK);
  v3_cpp_obj_unref(factory2);

  EXPECT_EQ(std::string(info.name), fieldText(descriptor().name) + GetParam().suffix);
  EXPECT_STREQ(info.category, "Audio Module Class");
  EXPECT_NE(std::string(info.sub_categories).find("Fx"), std::string::npos) << info.sub_categories;
  const uint32_t v = descriptor().version;
  char version[32];
  std::snprintf(version, sizeof version, "%u.%u.%u", (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
  EXPECT_STREQ(info.version, version);
  EXPECT_STREQ(info.vendor, "ZOLV");
}

TEST_P(Vst3Modules, ParametersComeFromTheEffectsTableWithABypass) {
  Instance instance(*module_, GetParam().channels);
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
    EXPECT_FLOAT_EQ(instance.plain(info.param_id, info.default_normalised_value), row.defaultValue);
    EXPECT_FLOAT_EQ(static_cast<float>(v3_cpp_obj(ctrl)->get_parameter_normalised(ctrl, info.param_id)),
                    static_cast<float>(info.default_normalised_value));
  }

  v3_param_info bypass{};
  ASSERT_EQ(v3_cpp_obj(ctrl)->get_parameter_info(ctrl, count, &bypass), V3_OK);
  EXPECT_TRUE(bypass.flags & V3_PARAM_IS_BYPASS);
  EXPECT_EQ(bypass.step_count, 1);
  EXPECT_EQ(bypass.default_normalised_value, 0.0);
}

TEST_P(Vst3Modules, OneMainBusOfTheLayoutAndNoLatency) {
  Instance instance(*module_, GetParam().channels);
  ASSERT_TRUE(instance.ok());
  v3_component** comp = instance.component();
  for (int32_t direction : {V3_INPUT, V3_OUTPUT}) {
    ASSERT_EQ(v3_cpp_obj(comp)->get_bus_count(comp, V3_AUDIO, direction), 1);
    v3_bus_info bus{};
    ASSERT_EQ(v3_cpp_obj(comp)->get_bus_info(comp, V3_AUDIO, direction, 0, &bus), V3_OK);
    EXPECT_EQ(bus.channel_count, GetParam().channels);
    EXPECT_EQ(bus.bus_type, V3_MAIN);
    v3_speaker_arrangement speakers = 0;
    ASSERT_EQ(
        v3_cpp_obj(instance.processor())->get_bus_arrangement(instance.processor(), direction, 0, &speakers),
        V3_OK);
    EXPECT_EQ(speakers, GetParam().speakers);
  }
  EXPECT_EQ(v3_cpp_obj(comp)->get_bus_count(comp, V3_EVENT, V3_INPUT), 0);
  EXPECT_EQ(v3_cpp_obj(instance.processor())->get_latency_samples(instance.processor()), 0u);
  EXPECT_EQ(v3_cpp_obj(instance.processor())->get_tail_samples(instance.processor()), 0u);
}

// ---- Processing ----

TEST_P(Vst3Modules, SettingsAtTheFirstFrameGiveTheUnitsSamples) {
  const int channels = GetParam().channels;
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "separate buffers");
    Instance instance(*module_, channels);
    ASSERT_TRUE(instance.ok());
    ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
    const double cutoff = instance.normalised(0, 700.0);
    const double resonance = instance.normalised(1, 3.0);
    const auto input = noise(channels, kRate / 2, 7);
    const auto got = runBlocks(instance, input, {{{0, 0, cutoff}, {1, 0, resonance}}}, inPlace);

    Reference reference(channels, kRate);
    ASSERT_TRUE(reference.ok()) << reference.error();
    reference.set(0, instance.plain(0, cutoff));
    reference.set(1, instance.plain(1, resonance));
    std::vector<std::vector<float>> want = input;
    for (size_t at = 0; at < input[0].size(); at += kBlock) {
      reference.read(input, want, at, std::min<size_t>(kBlock, input[0].size() - at));
    }
    EXPECT_EQ(maxDifference(got, want, 0, input[0].size()), 0.0);
  }
}

// A change inside a block takes effect with the next process call and
// glides from there; the unit jumps. Before the change the samples are the
// unit's; once the glide and the filter's memory of it are over they are
// again, up to the rounding noise by which two float runs of the recursion
// from different memories stay apart (up to 3e-6 here at 300 Hz, where the
// recursion amplifies it most; a 16-bit step is 3e-5).
TEST_P(Vst3Modules, AChangeInsideABlockTakesEffectWithTheNextBlockAndGlides) {
  const int channels = GetParam().channels;
  Instance instance(*module_, channels);
  ASSERT_TRUE(instance.ok());
  ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
  const size_t changeBlock = 40;
  const int32_t changeOffset = 100;
  const double from = instance.normalised(0, 2000.0);
  const double to = instance.normalised(0, 300.0);
  std::vector<std::vector<Instance::Change>> changes(changeBlock + 1);
  changes[0] = {{0, 0, from}};
  changes[changeBlock] = {{0, changeOffset, to}};
  const auto input = noise(channels, kRate, 11);
  const auto got = runBlocks(instance, input, changes, false);

  Reference reference(channels, kRate);
  ASSERT_TRUE(reference.ok()) << reference.error();
  reference.set(0, instance.plain(0, from));
  std::vector<std::vector<float>> want = input;
  const size_t frames = input[0].size();
  for (size_t at = 0, block = 0; at < frames; at += kBlock, ++block) {
    if (block == changeBlock + 1) {
      reference.set(0, instance.plain(0, to));
    }
    reference.read(input, want, at, std::min<size_t>(kBlock, frames - at));
  }
  const size_t next = (changeBlock + 1) * kBlock;
  EXPECT_EQ(maxDifference(got, want, 0, next), 0.0) << "nothing changes before the next block";
  EXPECT_GT(maxDifference(got, want, next, next + kBlock), 1e-3) << "the glide has started";
  const size_t settled = next + static_cast<size_t>(zolv::plugin::kGlideSeconds * kRate) + kRate / 20;
  EXPECT_LT(maxDifference(got, want, settled, frames), 1e-5);
}

TEST_P(Vst3Modules, BypassFadesToTheInputAndBackWithTheFilterKeptRunning) {
  const int channels = GetParam().channels;
  Instance instance(*module_, channels);
  ASSERT_TRUE(instance.ok());
  ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
  const v3_param_id bypass = static_cast<v3_param_id>(effectParameters());
  const size_t on = 20, off = 60;
  std::vector<std::vector<Instance::Change>> changes(off + 1);
  changes[0] = {{0, 0, instance.normalised(0, 1500.0)}};
  changes[on] = {{bypass, 0, 1.0}};
  changes[off] = {{bypass, 0, 0.0}};
  const auto input = noise(channels, kRate / 2, 3);
  const auto got = runBlocks(instance, input, changes, true);

  Reference reference(channels, kRate);
  ASSERT_TRUE(reference.ok()) << reference.error();
  reference.set(0, instance.plain(0, instance.normalised(0, 1500.0)));
  std::vector<std::vector<float>> want = input;
  for (size_t at = 0; at < input[0].size(); at += kBlock) {
    reference.read(input, want, at, std::min<size_t>(kBlock, input[0].size() - at));
  }
  const size_t fade = static_cast<size_t>(zolv::plugin::kBypassFadeSeconds * kRate) + 1;
  EXPECT_EQ(maxDifference(got, want, 0, on * kBlock), 0.0);
  EXPECT_EQ(maxDifference(got, input, on * kBlock + fade, off * kBlock), 0.0) << "bypassed: the input";
  EXPECT_EQ(maxDifference(got, want, off * kBlock + fade, input[0].size()), 0.0)
      << "back: the filter ran on through the bypass";
}

// A host's values are not trusted: a NaN changes nothing, values beyond the
// normalised range stop at the parameter's ends.
TEST_P(Vst3Modules, OutOfRangeAndNaNValuesFromTheHost) {
  const int channels = GetParam().channels;
  Instance instance(*module_, channels);
  ASSERT_TRUE(instance.ok());
  ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto input = noise(channels, kRate / 4, 5);
  const auto got = runBlocks(instance, input, {{{0, 0, nan}, {1, 0, 7.5}}}, false);

  Reference reference(channels, kRate);
  ASSERT_TRUE(reference.ok()) << reference.error();
  reference.set(1, descriptor().paramTable[1].max);
  std::vector<std::vector<float>> want = input;
  for (size_t at = 0; at < input[0].size(); at += kBlock) {
    reference.read(input, want, at, std::min<size_t>(kBlock, input[0].size() - at));
  }
  EXPECT_EQ(maxDifference(got, want, 0, input[0].size()), 0.0)
      << "the cutoff stays at its default, the resonance at its maximum";
}

TEST_P(Vst3Modules, ARateTooLowForTheUnitGivesSilence) {
  const int channels = GetParam().channels;
  for (double rate : {30.0, 39.0}) {
    SCOPED_TRACE(rate);
    Instance instance(*module_, channels);
    ASSERT_TRUE(instance.ok());
    ASSERT_TRUE(instance.start(rate, GetParam().speakers));
    const auto input = noise(channels, 4 * kBlock, 9);
    const auto got = runBlocks(instance, input, {}, false);
    for (const auto& channel : got) {
      EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float x) { return x == 0.0f; }));
    }
  }
  // and the lowest rate the unit designs for runs
  Instance instance(*module_, channels);
  ASSERT_TRUE(instance.ok());
  ASSERT_TRUE(instance.start(zolv::plugin::kMinSampleRate, GetParam().speakers));
  const auto input = noise(channels, 4 * kBlock, 9);
  const auto got = runBlocks(instance, input, {}, false);
  EXPECT_GT(maxDifference(got, std::vector<std::vector<float>>(channels, std::vector<float>(input[0].size())),
                          0, input[0].size()),
            0.0);
}

// The process call runs on the host's real-time thread: with parameter
// changes and the bypass moving, it makes no heap call and no system call.
TEST_P(Vst3Modules, ProcessMakesNoHeapOrSystemCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime owns the heap and makes system calls of its own";
#else
  const int channels = GetParam().channels;
  Instance instance(*module_, channels);
  ASSERT_TRUE(instance.ok());
  ASSERT_TRUE(instance.start(kRate, GetParam().speakers));
  auto buffers = noise(channels, kBlock, 13);
  float* ptr[2] = {buffers[0].data(), buffers[channels - 1].data()};
  const v3_param_id bypass = static_cast<v3_param_id>(effectParameters());
  // The queues, filled before anything is counted; the values move on
  // each call through the queue's storage, which is not reallocated.
  instance.process(ptr, ptr, kBlock, {{0, 0, 0.2}, {1, 17, 0.1}, {bypass, 0, 0.0}});
  auto& queues = instance.inputChanges().queues;
  auto work = [&] {
    for (int i = 0; i < 400; ++i) {
      queues[0].points[0].second = (i % 10) / 10.0;
      queues[1].points[0].second = (i % 7) / 7.0;
      queues[2].points[0].second = (i / 50) % 2;
      instance.processPrepared(ptr, ptr, static_cast<uint32_t>(1 + (i * 37) % kBlock));
    }
  };
  const long before = zolv::test::heapCallCount();
  work();
  EXPECT_EQ(zolv::test::heapCallCount(), before);
  EXPECT_TRUE(zolv::test::survivesStrictSeccomp(work));
  EXPECT_TRUE(zolv::test::strictSeccompKillsASystemCall());
#endif
}

INSTANTIATE_TEST_SUITE_P(Layouts, Vst3Modules, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return std::string(info.param.channels == 1 ? "Mono" : "Stereo");
                         });

} // namespace
