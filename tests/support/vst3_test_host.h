// The host side of the VST3 ABI that the VST3 test, the cross-target module
// renderer and the side-by-side benchmark share, over DPF's travesty
// declarations: the host's objects the plug-in calls back (each starts with
// a pointer to its table of functions, as the ABI lays out a COM object),
// the process call's parameter queues and change lists, and the module
// loaded and entered. Who includes it adds the travesty headers to its
// include path.
#pragma once

#include "zolv_host_platform.h"

#include <travesty/audio_processor.h>
#include <travesty/base.h>
#include <travesty/factory.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace zolv::test::vst3 {

// The host's objects live as long as the plug-in that holds them and are
// never counted, so ref and unref do nothing, and they answer no query.
inline v3_result V3_API queryNothing(void*, const v3_tuid, void** out) {
  *out = nullptr;
  return V3_NO_INTERFACE;
}
inline uint32_t V3_API staticRef(void*) {
  return 1;
}

// A parameter's changes within one process call: points of (offset,
// normalised value). The plug-in holds the object's address, whose first
// word points at the table of functions.
struct Queue {
  const v3_param_value_queue_cpp* table;
  v3_param_id id;
  std::vector<std::pair<int32_t, double>> points;
};

// A process call's list of changed parameters.
struct Changes {
  const v3_param_changes_cpp* table;
  std::deque<Queue> queues; // stable addresses
};

// The input queues and lists are the host's to fill: the plug-in's add
// calls are refused.
inline const v3_param_value_queue_cpp kQueueTable = [] {
  v3_param_value_queue_cpp t{};
  t.query_interface = queryNothing;
  t.ref = staticRef;
  t.unref = staticRef;
  t.queue.get_param_id = [](void* self) -> v3_param_id { return static_cast<Queue*>(self)->id; };
  t.queue.get_point_count = [](void* self) -> int32_t {
    return static_cast<int32_t>(static_cast<Queue*>(self)->points.size());
  };
  t.queue.get_point = [](void* self, int32_t index, int32_t* offset, double* value) -> v3_result {
    const auto& points = static_cast<Queue*>(self)->points;
    if (index < 0 || static_cast<size_t>(index) >= points.size()) {
      return V3_INVALID_ARG;
    }
    *offset = points[static_cast<size_t>(index)].first;
    *value = points[static_cast<size_t>(index)].second;
    return V3_OK;
  };
  t.queue.add_point = [](void*, int32_t, double, int32_t*) -> v3_result { return V3_NOT_IMPLEMENTED; };
  return t;
}();

inline const v3_param_changes_cpp kChangesTable = [] {
  v3_param_changes_cpp t{};
  t.query_interface = queryNothing;
  t.ref = staticRef;
  t.unref = staticRef;
  t.changes.get_param_count = [](void* self) -> int32_t {
    return static_cast<int32_t>(static_cast<Changes*>(self)->queues.size());
  };
  t.changes.get_param_data = [](void* self, int32_t index) -> v3_param_value_queue** {
    auto& queues = static_cast<Changes*>(self)->queues;
    if (index < 0 || static_cast<size_t>(index) >= queues.size()) {
      return nullptr;
    }
    return reinterpret_cast<v3_param_value_queue**>(&queues[static_cast<size_t>(index)]);
  };
  t.changes.add_param_data = [](void*, v3_param_id*, int32_t*) -> v3_param_value_queue** { return nullptr; };
  return t;
}();

// The entry points the platform's hosts call around the factory: ModuleEntry
// (with the module's handle) and ModuleExit on Linux, InitDll and ExitDll on
// Windows.
#if defined(_WIN32)
inline constexpr char kModuleEntryName[] = "InitDll";
inline constexpr char kModuleExitName[] = "ExitDll";
#else
inline constexpr char kModuleEntryName[] = "ModuleEntry";
inline constexpr char kModuleExitName[] = "ModuleExit";
#endif

// One process call over planar buffers, one main bus each way of the given
// channels, 32-bit samples in real time, with the lists of changed
// parameters in and out.
inline v3_result processPlanar(v3_audio_processor** processor, float* const* in, float* const* out,
                               int32_t channels, uint32_t frames, v3_param_changes** inputParams,
                               v3_param_changes** outputParams) {
  v3_audio_bus_buffers inBus{};
  inBus.num_channels = channels;
  inBus.channel_buffers_32 = const_cast<float**>(in);
  v3_audio_bus_buffers outBus{};
  outBus.num_channels = channels;
  outBus.channel_buffers_32 = const_cast<float**>(out);
  v3_process_data data{};
  data.process_mode = V3_REALTIME;
  data.symbolic_sample_size = V3_SAMPLE_32;
  data.nframes = static_cast<int32_t>(frames);
  data.num_input_buses = 1;
  data.num_output_buses = 1;
  data.inputs = &inBus;
  data.outputs = &outBus;
  data.input_params = inputParams;
  data.output_params = outputParams;
  return v3_cpp_obj(processor)->process(processor, &data);
}

#if defined(ZOLV_VST3_PLATFORM) && defined(ZOLV_VST3_SUFFIX)
// NAME.vst3/Contents/x86_64-linux/NAME.so in the folder of the bundles, or
// on Windows NAME.vst3/Contents/x86_64-win/NAME.vst3.
inline std::string modulePath(const std::string& dir, const std::string& bundle) {
  return dir + "/" + bundle + ".vst3/Contents/" ZOLV_VST3_PLATFORM "/" + bundle + ZOLV_VST3_SUFFIX;
}
#endif

// One module, loaded, entered and its factory held; exited and closed at
// the end. A module that cannot be used says why in error().
class Module {
public:
  explicit Module(const std::string& path) {
    handle_ = zolv::host::platform::loadModule(path, &error_);
    if (handle_ == nullptr) {
      return;
    }
    using GetFactory = v3_plugin_factory** (*)();
    void* entry = zolv::host::platform::findSymbol(handle_, kModuleEntryName);
    auto get = reinterpret_cast<GetFactory>(zolv::host::platform::findSymbol(handle_, "GetPluginFactory"));
#if defined(_WIN32)
    const bool entered = entry != nullptr && reinterpret_cast<bool (*)()>(entry)();
#else
    const bool entered = entry != nullptr && reinterpret_cast<bool (*)(void*)>(entry)(handle_);
#endif
    if (get == nullptr || !entered) {
      error_ = std::string("no ") + kModuleEntryName + " or GetPluginFactory, or " + kModuleEntryName + " failed";
      return;
    }
    factory_ = get();
    if (factory_ == nullptr) {
      error_ = "GetPluginFactory returned null";
    }
  }
  ~Module() {
    if (factory_ != nullptr) {
      v3_cpp_obj_unref(factory_);
    }
    if (handle_ != nullptr) {
      using ModuleExit = bool (*)();
      if (auto exit = reinterpret_cast<ModuleExit>(zolv::host::platform::findSymbol(handle_, kModuleExitName))) {
        exit();
      }
      zolv::host::platform::unloadModule(handle_);
    }
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool ok() const { return factory_ != nullptr; }
  const std::string& error() const { return error_; }
  v3_plugin_factory** factory() const { return factory_; }

private:
  void* handle_ = nullptr;
  v3_plugin_factory** factory_ = nullptr;
  std::string error_;
};

} // namespace zolv::test::vst3
