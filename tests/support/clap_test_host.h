// The host side of CLAP that the CLAP test, the cross-target module renderer
// and the side-by-side benchmark share: the module loaded and entered, a
// host that offers nothing, parameter value events for one process call,
// and one process call over planar buffers. Who includes it adds the CLAP
// headers to its include path.
#pragma once

#include "zolv_host_platform.h"

#include <clap/entry.h>
#include <clap/events.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <clap/plugin.h>
#include <clap/process.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zolv::test::clap {

// The module, loaded and initialised as a host does; deinitialised and
// closed at the end. A module that cannot be used leaves factory() null and
// says why in error().
class Module {
public:
  explicit Module(const std::string& path) {
    handle_ = zolv::host::platform::loadModule(path, &error_);
    if (handle_ == nullptr) {
      return;
    }
    entry_ = static_cast<const clap_plugin_entry_t*>(zolv::host::platform::findSymbol(handle_, "clap_entry"));
    if (entry_ == nullptr) {
      error_ = "no clap_entry in " + path;
      return;
    }
    if (!clap_version_is_compatible(entry_->clap_version) || !entry_->init(path.c_str())) {
      error_ = "clap_entry.init failed";
      entry_ = nullptr;
      return;
    }
    factory_ = static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (factory_ == nullptr) {
      error_ = "no plug-in factory";
    }
  }
  ~Module() {
    if (entry_ != nullptr) {
      entry_->deinit();
    }
    if (handle_ != nullptr) {
      zolv::host::platform::unloadModule(handle_);
    }
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const clap_plugin_factory_t* factory() const { return factory_; }
  const clap_plugin_entry_t* entry() const { return entry_; }
  const std::string& error() const { return error_; }

private:
  void* handle_ = nullptr;
  const clap_plugin_entry_t* entry_ = nullptr;
  const clap_plugin_factory_t* factory_ = nullptr;
  std::string error_;
};

// A host that offers no extension and ignores every request; only its
// name, vendor and version tell the hosts apart.
constexpr clap_host_t silentHost(const char* name, const char* vendor, const char* version) {
  return {CLAP_VERSION,
          nullptr,
          name,
          vendor,
          "",
          version,
          [](const clap_host_t*, const char*) -> const void* { return nullptr; },
          [](const clap_host_t*) {},
          [](const clap_host_t*) {},
          [](const clap_host_t*) {}};
}

// A parameter value event at a frame of the process call, for every note,
// port, channel and key.
inline clap_event_param_value_t paramValueEvent(uint32_t time, clap_id id, double value) {
  clap_event_param_value_t e{};
  e.header.size = sizeof e;
  e.header.time = time;
  e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
  e.header.type = CLAP_EVENT_PARAM_VALUE;
  e.param_id = id;
  e.note_id = -1;
  e.port_index = -1;
  e.channel = -1;
  e.key = -1;
  e.value = value;
  return e;
}

// Parameter value events for one process call, sorted by time as CLAP asks.
// Room is reserved up front, so filling it makes no heap call.
class EventList {
public:
  EventList() { events_.reserve(256); }
  void add(uint32_t time, clap_id id, double value) { events_.push_back(paramValueEvent(time, id, value)); }
  // An event as a careless host may send it.
  clap_event_param_value_t& back() { return events_.back(); }
  void clear() { events_.clear(); }
  bool empty() const { return events_.empty(); }
  const clap_input_events_t* input() const { return &input_; }

private:
  static uint32_t size(const clap_input_events_t* list) {
    return static_cast<uint32_t>(static_cast<const EventList*>(list->ctx)->events_.size());
  }
  static const clap_event_header_t* get(const clap_input_events_t* list, uint32_t index) {
    const auto& events = static_cast<const EventList*>(list->ctx)->events_;
    return index < events.size() ? &events[index].header : nullptr;
  }
  std::vector<clap_event_param_value_t> events_;
  clap_input_events_t input_{this, &EventList::size, &EventList::get};
};

// An output list that takes every event the plug-in sends and keeps none.
inline const clap_output_events_t kNoOutput = {
    nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};

// One process call over planar buffers, one audio port each way, at the
// steady time given, which then moves on by the call's frames.
inline clap_process_status processPlanar(const clap_plugin_t* plugin, float** in, uint32_t inChannels,
                                         float** out, uint32_t outChannels, uint32_t frames,
                                         const clap_input_events_t* events, const clap_output_events_t* outEvents,
                                         int64_t& steadyTime) {
  clap_audio_buffer_t input{};
  input.data32 = in;
  input.channel_count = inChannels;
  clap_audio_buffer_t output{};
  output.data32 = out;
  output.channel_count = outChannels;
  clap_process_t p{};
  p.steady_time = steadyTime;
  p.frames_count = frames;
  p.audio_inputs = &input;
  p.audio_outputs = &output;
  p.audio_inputs_count = 1;
  p.audio_outputs_count = 1;
  p.in_events = events;
  p.out_events = outEvents;
  steadyTime += frames;
  return plugin->process(plugin, &p);
}

} // namespace zolv::test::clap
