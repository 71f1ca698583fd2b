// The CLAP plug-ins: a mono and a stereo low-pass in one module, each a thin
// face over the adapter core, which drives the effect library shipped beside
// this module through the reference host engine. Written against the CLAP
// headers alone (a plain C interface).
//
// Parameter values reach the core from the host's events; a value event is
// applied at its sample time when no control is gliding, and at the next
// sub-block boundary (at most kSubBlockFrames - 1 frames later) while one is.
#include "zolv_adapter_core.h"
#include "zolv_clap_ids.h"
#include "zolv_state.h"
#include "zolv_types.h"

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/plugin-factory.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>

namespace zolv::clap {
namespace {

using plugin::AdapterCore;
using plugin::EffectInfo;
using plugin::ParameterEvent;
using plugin::ParameterModel;
using plugin::ParameterRow;
using plugin::ParameterStore;
using plugin::RunResult;

static_assert(kBypassParamId == plugin::kBypassId);

// ---- The module ----

struct Layout {
  const char* id;
  const char* title;
  int channels;
  const char* portType;
  const char* feature;
};

constexpr Layout kLayouts[] = {
    {kMonoId, "mono", 1, CLAP_PORT_MONO, CLAP_PLUGIN_FEATURE_MONO},
    {kStereoId, "stereo", 2, CLAP_PORT_STEREO, CLAP_PLUGIN_FEATURE_STEREO},
};
constexpr uint32_t kLayoutCount = sizeof kLayouts / sizeof kLayouts[0];

// Refusals go to standard error: the CLAP headers this module is built with
// offer the host no log. Never on the audio thread.
ZOLV_PRINTF_LIKE(1, 2) void report(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "%s: %s\n", kModuleFile, text);
}

// What init read from the effect library, and the descriptors made from it:
// names, version and parameters all come from the effect's own descriptor.
struct Module {
  std::string effectPath;
  EffectInfo effect;
  std::string names[kLayoutCount];
  std::string version;
  const char* features[kLayoutCount][4] = {};
  clap_plugin_descriptor_t descriptors[kLayoutCount] = {};
};

// Set by the entry's init and cleared by its deinit, both on the main
// thread; everything else only reads it in between.
Module* loadedModule = nullptr;
int loadedModuleUsers = 0;

// ---- Parameter values ----

// A row on a logarithmic scale travels as its position from 0 to 1, since
// CLAP hosts draw knobs and automation linearly in the value they are given;
// every other row travels as its own value.
double clapValue(const ParameterRow& row, float value) {
  return row.scale == plugin::Scale::logarithmic ? plugin::positionOf(row, value) : static_cast<double>(value);
}

// NaN for a value that is no number. The bypass is on from 1, as a host's
// stepped value truncates.
float plainValue(const ParameterRow& row, double value) {
  if (std::isnan(value)) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  if (row.glide == plugin::Glide::crossfade) {
    return value >= 1.0 ? 1.0f : 0.0f;
  }
  return row.scale == plugin::Scale::logarithmic ? plugin::valueAt(row, value)
                                                 : plugin::clampToRange(row, static_cast<float>(value));
}

void copyText(char* to, size_t size, const char* from) {
  if (to != nullptr && size > 0) {
    std::snprintf(to, size, "%s", from);
  }
}

// Value events the core takes per call; a host's longer list is handed over
// in parts, each run cut at the last event of its part.
constexpr uint32_t kEventsPerRun = 256;

// ---- Plug-in instance ----

class Instance {
public:
  Instance(const Layout& layout, const clap_plugin_descriptor_t* descriptor)
      : layout_(layout), model_(*loadedModule->effect.model), store_(model_) {
    clap_.desc = descriptor;
    clap_.plugin_data = this;
    clap_.init = &Instance::init;
    clap_.destroy = &Instance::destroy;
    clap_.activate = &Instance::activate;
    clap_.deactivate = &Instance::deactivate;
    clap_.start_processing = &Instance::startProcessing;
    clap_.stop_processing = &Instance::stopProcessing;
    clap_.reset = &Instance::reset;
    clap_.process = &Instance::process;
    clap_.get_extension = &Instance::extension;
    clap_.on_main_thread = &Instance::onMainThread;
  }

  const clap_plugin_t* clap() const { return &clap_; }

private:
  static Instance* self(const clap_plugin_t* plugin) {
    return plugin != nullptr ? static_cast<Instance*>(plugin->plugin_data) : nullptr;
  }

  // ---- Life cycle ----

  // Main thread.
  static bool init(const clap_plugin_t* plugin) { return self(plugin) != nullptr; }

  // Main thread, deactivated: the core goes (if the host skipped
  // deactivate), then the instance.
  static void destroy(const clap_plugin_t* plugin) { delete self(plugin); }

  // Main thread, not active: checks the rate, creates the unit and sizes
  // every buffer for the host's largest block. The unit starts with the
  // values the host has set so far, at once, as an engine sets them before
  // its first block.
  static bool activate(const clap_plugin_t* plugin, double rate, uint32_t, uint32_t maxFrames) {
    Instance* me = self(plugin);
    if (me == nullptr || me->core_) {
      return false;
    }
    std::string error;
    me->core_ = AdapterCore::create(loadedModule->effectPath, rate, me->layout_.channels, maxFrames, &error,
                                    &me->store_, me->model_);
    if (!me->core_) {
      report("%s: %s", me->layout_.id, error.c_str());
      return false;
    }
    return true;
  }

  // Main thread, active.
  static void deactivate(const clap_plugin_t* plugin) {
    if (Instance* me = self(plugin)) {
      me->core_.reset();
    }
  }

  // Audio thread: nothing to start or stop.
  static bool startProcessing(const clap_plugin_t* plugin) { return self(plugin) != nullptr; }
  static void stopProcessing(const clap_plugin_t*) {}

  // Audio thread, active: the filter's memory is cleared without the heap;
  // the parameters stay.
  static void reset(const clap_plugin_t* plugin) {
    Instance* me = self(plugin);
    if (me != nullptr && me->core_) {
      me->core_->reset();
    }
  }

  static void onMainThread(const clap_plugin_t*) {}

  // Any thread.
  static const void* extension(const clap_plugin_t*, const char* id) {
    if (id == nullptr) {
      return nullptr;
    }
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) {
      return &kParams;
    }
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) {
      return &kAudioPorts;
    }
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) {
      return &kLatency;
    }
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) {
      return &kState;
    }
    return nullptr;
  }

  // ---- Processing ----

  // A host's value event as the core's, in the parameter's own unit; false
  // for anything else: modulation, notes, other spaces, an unknown id, an
  // event the host sized too small.
  bool translate(const clap_event_header_t* event, ParameterEvent* into) const {
    if (event == nullptr || event->space_id != CLAP_CORE_EVENT_SPACE_ID ||
        event->type != CLAP_EVENT_PARAM_VALUE || event->size < sizeof(clap_event_param_value_t)) {
      return false;
    }
    const auto* change = reinterpret_cast<const clap_event_param_value_t*>(event);
    const ParameterRow* row = model_.find(change->param_id);
    if (row == nullptr) {
      return false;
    }
    *into = ParameterEvent{event->time, change->param_id, plainValue(*row, change->value)};
    return true;
  }

  static uint32_t eventCount(const clap_input_events_t* events) {
    return events != nullptr && events->size != nullptr && events->get != nullptr ? events->size(events) : 0;
  }

  bool buffersUsable(const clap_process_t* p) const {
    const uint32_t channels = static_cast<uint32_t>(layout_.channels);
    if (p->audio_inputs_count < 1 || p->audio_outputs_count < 1 || p->audio_inputs == nullptr ||
        p->audio_outputs == nullptr) {
      return false;
    }
    const clap_audio_buffer_t& in = p->audio_inputs[0];
    const clap_audio_buffer_t& out = p->audio_outputs[0];
    if (in.channel_count != channels || out.channel_count != channels || in.data32 == nullptr ||
        out.data32 == nullptr) {
      return false;
    }
    for (uint32_t c = 0; c < channels; ++c) {
      if (in.data32[c] == nullptr || out.data32[c] == nullptr) {
        return false;
      }
    }
    return true;
  }

  // Audio thread, active and processing: allocates nothing, takes no lock
  // and makes no system call. The host's events go to the core as one list;
  // the core decides where each takes effect. Inputs and outputs may share
  // buffers. Once input and output have been silent a while, the outputs
  // are exact zeros and the host may let the plug-in sleep until sound or an
  // event comes.
  static clap_process_status process(const clap_plugin_t* plugin, const clap_process_t* p) {
    Instance* me = self(plugin);
    if (me == nullptr || !me->core_ || p == nullptr) {
      return CLAP_PROCESS_ERROR;
    }
    const uint32_t events = eventCount(p->in_events);
    const uint32_t frames = p->frames_count;
    const bool usable = me->buffersUsable(p);
    const float* inputs[plugin::kMaxChannels] = {};
    float* outputs[plugin::kMaxChannels] = {};
    for (int c = 0; usable && c < me->layout_.channels; ++c) {
      inputs[c] = p->audio_inputs[0].data32[c];
      outputs[c] = p->audio_outputs[0].data32[c];
    }
    ParameterEvent list[kEventsPerRun];
    uint32_t listed = 0;
    uint32_t done = 0; // frames handed to the core
    bool silent = true;
    auto handOver = [&](uint32_t end) {
      for (ParameterEvent& e : std::span(list, listed)) {
        e.frame = e.frame > done ? e.frame - done : 0;
      }
      const float* in[plugin::kMaxChannels] = {};
      float* out[plugin::kMaxChannels] = {};
      for (int c = 0; usable && c < me->layout_.channels; ++c) {
        in[c] = inputs[c] + done;
        out[c] = outputs[c] + done;
      }
      const RunResult result = me->core_->process(usable ? in : nullptr, usable ? out : nullptr, end - done,
                                                  list, listed);
      silent = silent && result == RunResult::silent;
      done = end;
      listed = 0;
    };
    for (uint32_t i = 0; i < events; ++i) {
      ParameterEvent event{};
      if (!me->translate(p->in_events->get(p->in_events, i), &event)) {
        continue;
      }
      if (listed == kEventsPerRun) {
        handOver(std::clamp(list[listed - 1].frame, done, frames));
      }
      list[listed++] = event;
    }
    handOver(frames);
    if (!usable) {
      // The values kept in step with the host; silence what can be.
      if (p->audio_outputs_count >= 1 && p->audio_outputs != nullptr &&
          p->audio_outputs[0].data32 != nullptr) {
        const clap_audio_buffer_t& out = p->audio_outputs[0];
        for (uint32_t c = 0; c < std::min<uint32_t>(out.channel_count, plugin::kMaxChannels); ++c) {
          if (out.data32[c] != nullptr) {
            std::fill_n(out.data32[c], frames, 0.0f);
          }
        }
      }
      return CLAP_PROCESS_ERROR;
    }
    if (silent && frames > 0) {
      p->audio_outputs[0].constant_mask = (uint64_t{1} << me->layout_.channels) - 1;
      return CLAP_PROCESS_SLEEP;
    }
    p->audio_outputs[0].constant_mask = 0;
    return CLAP_PROCESS_CONTINUE;
  }

  // ---- Parameters ----

  // Main thread.
  static uint32_t paramCount(const clap_plugin_t* plugin) {
    const Instance* me = self(plugin);
    return me != nullptr ? static_cast<uint32_t>(me->model_.count) : 0;
  }

  static bool paramInfo(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info) {
    const Instance* me = self(plugin);
    if (me == nullptr || info == nullptr || index >= static_cast<uint32_t>(me->model_.count)) {
      return false;
    }
    const ParameterRow& row = me->model_.rows[index];
    *info = clap_param_info_t{};
    info->id = row.id;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    if (row.glide == plugin::Glide::crossfade) {
      info->flags |= CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_STEPPED;
    }
    copyText(info->name, sizeof info->name, row.name);
    info->min_value = clapValue(row, row.min);
    info->max_value = clapValue(row, row.max);
    info->default_value = clapValue(row, row.defaultValue);
    return true;
  }

  static bool paramValue(const clap_plugin_t* plugin, clap_id id, double* value) {
    const Instance* me = self(plugin);
    const int index = me != nullptr ? me->model_.indexOf(id) : -1;
    if (index < 0 || value == nullptr) {
      return false;
    }
    *value = clapValue(me->model_.rows[index], me->store_.get(index));
    return true;
  }

  static bool valueToText(const clap_plugin_t* plugin, clap_id id, double value, char* text, uint32_t size) {
    const Instance* me = self(plugin);
    const ParameterRow* row = me != nullptr ? me->model_.find(id) : nullptr;
    if (row == nullptr || text == nullptr || size == 0 || std::isnan(value)) {
      return false;
    }
    // CLAP has no units field: the unit goes into the text.
    return plugin::formatValue(*row, plainValue(*row, value), text, size);
  }

  static bool textToValue(const clap_plugin_t* plugin, clap_id id, const char* text, double* value) {
    const Instance* me = self(plugin);
    const ParameterRow* row = me != nullptr ? me->model_.find(id) : nullptr;
    if (row == nullptr || text == nullptr || value == nullptr) {
      return false;
    }
    float parsed = 0.0f;
    if (!plugin::parseValue(*row, text, &parsed)) {
      return false;
    }
    *value = clapValue(*row, parsed);
    return true;
  }

  // Audio thread while active, else main thread: value events without
  // audio, into the store, which the core reads at its next run.
  static void flush(const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t*) {
    Instance* me = self(plugin);
    if (me == nullptr) {
      return;
    }
    const uint32_t events = eventCount(in);
    for (uint32_t i = 0; i < events; ++i) {
      ParameterEvent event{};
      if (me->translate(in->get(in, i), &event)) {
        me->store_.set(me->model_.indexOf(event.id), event.value);
      }
    }
  }

  // ---- Audio ports and latency ----

  // Main thread: one main port each way, paired for in-place processing.
  static uint32_t portCount(const clap_plugin_t* plugin, bool) { return self(plugin) != nullptr ? 1 : 0; }

  static bool portInfo(const clap_plugin_t* plugin, uint32_t index, bool isInput,
                       clap_audio_port_info_t* info) {
    const Instance* me = self(plugin);
    if (me == nullptr || info == nullptr || index != 0) {
      return false;
    }
    *info = clap_audio_port_info_t{};
    info->id = 0;
    copyText(info->name, sizeof info->name, isInput ? "Input" : "Output");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = static_cast<uint32_t>(me->layout_.channels);
    info->port_type = me->layout_.portType;
    info->in_place_pair = 0;
    return true;
  }

  // Main thread: the filter has no look-ahead.
  static uint32_t latency(const clap_plugin_t*) { return 0; }

  // ---- State ----

  // Main thread: the state format every format but LV2 shares.
  static bool saveState(const clap_plugin_t* plugin, const clap_ostream_t* stream) {
    const Instance* me = self(plugin);
    if (me == nullptr || stream == nullptr || stream->write == nullptr) {
      return false;
    }
    unsigned char bytes[plugin::kStateMaxBytes];
    const size_t size = plugin::encodeState(me->store_, bytes, sizeof bytes);
    for (size_t written = 0; written < size;) {
      const int64_t n = stream->write(stream, bytes + written, size - written);
      if (n <= 0) {
        report("the host's stream took %zu of the state's %zu bytes", written, size);
        return false;
      }
      written += static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(size - written)));
    }
    return size > 0;
  }

  // Main thread, possibly while active: the values glide there. All or
  // nothing: a state that does not read whole changes nothing.
  static bool loadState(const clap_plugin_t* plugin, const clap_istream_t* stream) {
    Instance* me = self(plugin);
    if (me == nullptr || stream == nullptr || stream->read == nullptr) {
      return false;
    }
    std::string why;
    const bool loaded = plugin::readState(
        [stream](void* to, size_t size) { return stream->read(stream, to, size); }, me->store_, &why);
    if (!loaded) {
      report("state refused: %s", why.c_str());
    }
    return loaded;
  }

  static const clap_plugin_params_t kParams;
  static const clap_plugin_audio_ports_t kAudioPorts;
  static const clap_plugin_latency_t kLatency;
  static const clap_plugin_state_t kState;

  clap_plugin_t clap_{};
  const Layout& layout_;
  const ParameterModel& model_;
  ParameterStore store_; // every value, before, while and after active
  std::unique_ptr<AdapterCore> core_; // while active
};

const clap_plugin_params_t Instance::kParams = {&Instance::paramCount,  &Instance::paramInfo,
                                                &Instance::paramValue,  &Instance::valueToText,
                                                &Instance::textToValue, &Instance::flush};
const clap_plugin_audio_ports_t Instance::kAudioPorts = {&Instance::portCount, &Instance::portInfo};
const clap_plugin_latency_t Instance::kLatency = {&Instance::latency};
const clap_plugin_state_t Instance::kState = {&Instance::saveState, &Instance::loadState};

// ---- Factory ----

// Any thread.
uint32_t pluginCount(const clap_plugin_factory_t*) {
  return loadedModule != nullptr ? kLayoutCount : 0;
}

const clap_plugin_descriptor_t* pluginDescriptor(const clap_plugin_factory_t*, uint32_t index) {
  return loadedModule != nullptr && index < kLayoutCount ? &loadedModule->descriptors[index] : nullptr;
}

const clap_plugin_t* createPlugin(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
  if (loadedModule == nullptr || host == nullptr || id == nullptr ||
      !clap_version_is_compatible(host->clap_version)) {
    return nullptr;
  }
  for (uint32_t i = 0; i < kLayoutCount; ++i) {
    if (std::strcmp(id, kLayouts[i].id) == 0) {
      Instance* instance = new (std::nothrow) Instance(kLayouts[i], &loadedModule->descriptors[i]);
      return instance != nullptr ? instance->clap() : nullptr;
    }
  }
  return nullptr;
}

const clap_plugin_factory_t kFactory = {&pluginCount, &pluginDescriptor, &createPlugin};

// ---- Entry ----

// Main thread, first: reads the effect's descriptor from the library beside
// this module and fills in the plug-in descriptors.
bool entryInit(const char*) {
  if (loadedModule != nullptr) {
    ++loadedModuleUsers;
    return true;
  }
  try {
    auto module = std::make_unique<Module>();
    module->effectPath = plugin::effectPathBeside(reinterpret_cast<const void*>(&entryInit));
    std::string error;
    if (!plugin::describeEffect(module->effectPath, &module->effect, &error)) {
      report("%s", error.c_str());
      return false;
    }
    module->version = plugin::versionText(module->effect.version);
    for (uint32_t i = 0; i < kLayoutCount; ++i) {
      const Layout& layout = kLayouts[i];
      module->names[i] = module->effect.name + " (" + layout.title + ")";
      module->features[i][0] = CLAP_PLUGIN_FEATURE_AUDIO_EFFECT;
      module->features[i][1] = CLAP_PLUGIN_FEATURE_FILTER;
      module->features[i][2] = layout.feature;
      module->features[i][3] = nullptr;
      clap_plugin_descriptor_t& d = module->descriptors[i];
      d.clap_version = CLAP_VERSION;
      d.id = layout.id;
      d.name = module->names[i].c_str();
      d.vendor = "ZOLV";
      d.url = "";
      d.manual_url = "";
      d.support_url = "";
      d.version = module->version.c_str();
      d.description = "Resonant fourth-order low-pass filter";
      d.features = module->features[i];
    }
    loadedModule = module.release();
    loadedModuleUsers = 1;
    return true;
  } catch (const std::exception& e) {
    report("cannot start: %s", e.what());
  }
  return false;
}

// Main thread, last.
void entryDeinit() {
  if (loadedModule != nullptr && --loadedModuleUsers == 0) {
    delete loadedModule;
    loadedModule = nullptr;
  }
}

// Any thread.
const void* entryFactory(const char* id) {
  return id != nullptr && std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr;
}

} // namespace
} // namespace zolv::clap

// The module's one export.
extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION, &zolv::clap::entryInit, &zolv::clap::entryDeinit, &zolv::clap::entryFactory};
