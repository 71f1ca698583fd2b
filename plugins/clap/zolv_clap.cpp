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
#include "zolv_types.h"

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/plugin-factory.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace zolv::clap {
namespace {

using plugin::AdapterCore;
using plugin::EffectInfo;
using plugin::kMaxParameters;
using plugin::ParameterInfo;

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

std::string versionText(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u", (version >> 16) & 0xFFFF, (version >> 8) & 0xFF,
                version & 0xFF);
  return text;
}

// ---- Parameter values ----

// A frequency travels as its position on a logarithmic scale from 0 to 1,
// since CLAP hosts draw knobs and automation linearly in the value they are
// given; every other parameter travels as its own value.
double clapValue(const ParameterInfo& p, float value) {
  return p.logarithmic ? plugin::positionOf(p, value) : static_cast<double>(value);
}

// NaN for a value that is no number.
float effectValue(const ParameterInfo& p, double value) {
  if (std::isnan(value)) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  return p.logarithmic ? plugin::valueAt(p, value) : plugin::clampToRange(p, static_cast<float>(value));
}

void copyText(char* to, size_t size, const char* from) {
  if (to != nullptr && size > 0) {
    std::snprintf(to, size, "%s", from);
  }
}

// ---- Plug-in instance ----

class Instance {
public:
  Instance(const Layout& layout, const clap_plugin_descriptor_t* descriptor)
      : layout_(layout), effect_(loadedModule->effect) {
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
    for (size_t p = 0; p < effect_.parameters.size(); ++p) {
      values_[p].store(effect_.parameters[p].defaultValue, std::memory_order_relaxed);
    }
  }

  const clap_plugin_t* clap() const { return &clap_; }

private:
  static Instance* self(const clap_plugin_t* plugin) {
    return plugin != nullptr ? static_cast<Instance*>(plugin->plugin_data) : nullptr;
  }
  uint32_t tableCount() const { return static_cast<uint32_t>(effect_.parameters.size()); }

  // ---- Life cycle ----

  // Main thread.
  static bool init(const clap_plugin_t* plugin) { return self(plugin) != nullptr; }

  // Main thread, deactivated: the core goes (if the host skipped
  // deactivate), then the instance.
  static void destroy(const clap_plugin_t* plugin) { delete self(plugin); }

  // Main thread, not active: checks the rate, creates the unit and sizes
  // every buffer for the host's largest block. The unit starts with the
  // parameters the host has set so far, at once, as an engine sets them
  // before its first block.
  static bool activate(const clap_plugin_t* plugin, double rate, uint32_t, uint32_t maxFrames) {
    Instance* me = self(plugin);
    if (me == nullptr || me->core_) {
      return false;
    }
    std::string error;
    me->core_ = AdapterCore::create(loadedModule->effectPath, rate, me->layout_.channels, maxFrames, &error);
    if (!me->core_) {
      report("%s: %s", me->layout_.id, error.c_str());
      return false;
    }
    for (uint32_t p = 0; p < me->tableCount(); ++p) {
      me->core_->setParameter(static_cast<int>(p), me->values_[p].load(std::memory_order_relaxed));
    }
    me->core_->setBypassed(me->bypass_.load(std::memory_order_relaxed));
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

  // One value from the host, on the audio thread (or the main thread while
  // not active): stored for the host's reads and handed to the core, which
  // clamps it; a NaN is no value. The bypass is on from 1, as the host's
  // stepped value truncates.
  void setValue(clap_id id, double value) {
    if (std::isnan(value)) {
      return;
    }
    if (id == kBypassParamId) {
      const bool on = value >= 1.0;
      bypass_.store(on, std::memory_order_relaxed);
      if (core_) {
        core_->setBypassed(on);
      }
      return;
    }
    if (id >= tableCount()) {
      return;
    }
    const float v = effectValue(effect_.parameters[id], value);
    values_[id].store(v, std::memory_order_relaxed);
    if (core_) {
      core_->setParameter(static_cast<int>(id), v);
    }
  }

  // Parameter values are the only events the plug-in takes; modulation,
  // notes and events of other spaces are ignored, as is anything the host
  // sized too small.
  void applyEvent(const clap_event_header_t* event) {
    if (event == nullptr || event->space_id != CLAP_CORE_EVENT_SPACE_ID ||
        event->type != CLAP_EVENT_PARAM_VALUE || event->size < sizeof(clap_event_param_value_t)) {
      return;
    }
    const auto* change = reinterpret_cast<const clap_event_param_value_t*>(event);
    setValue(change->param_id, change->value);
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
  // and makes no system call. The run is cut at each value event's time
  // (events out of order count from where the run has got to); inputs and
  // outputs may share buffers.
  static clap_process_status process(const clap_plugin_t* plugin, const clap_process_t* p) {
    Instance* me = self(plugin);
    if (me == nullptr || !me->core_ || p == nullptr) {
      return CLAP_PROCESS_ERROR;
    }
    const uint32_t events = eventCount(p->in_events);
    if (!me->buffersUsable(p)) {
      // Keep the values in step with the host, and silence what can be.
      for (uint32_t i = 0; i < events; ++i) {
        me->applyEvent(p->in_events->get(p->in_events, i));
      }
      if (p->audio_outputs_count >= 1 && p->audio_outputs != nullptr &&
          p->audio_outputs[0].data32 != nullptr) {
        const clap_audio_buffer_t& out = p->audio_outputs[0];
        for (uint32_t c = 0; c < std::min<uint32_t>(out.channel_count, plugin::kMaxChannels); ++c) {
          if (out.data32[c] != nullptr) {
            std::fill_n(out.data32[c], p->frames_count, 0.0f);
          }
        }
      }
      return CLAP_PROCESS_ERROR;
    }
    const clap_audio_buffer_t& in = p->audio_inputs[0];
    clap_audio_buffer_t& out = p->audio_outputs[0];
    const uint32_t frames = p->frames_count;
    uint32_t done = 0;
    for (uint32_t i = 0; i < events; ++i) {
      const clap_event_header_t* event = p->in_events->get(p->in_events, i);
      if (event == nullptr) {
        continue;
      }
      const uint32_t at = std::min(event->time, frames);
      if (at > done) {
        me->run(in, out, done, at - done);
        done = at;
      }
      me->applyEvent(event);
    }
    me->run(in, out, done, frames - done);
    out.constant_mask = 0;
    return CLAP_PROCESS_CONTINUE;
  }

  void run(const clap_audio_buffer_t& in, clap_audio_buffer_t& out, uint32_t offset, uint32_t frames) {
    if (frames == 0) {
      return;
    }
    const float* inputs[plugin::kMaxChannels] = {};
    float* outputs[plugin::kMaxChannels] = {};
    for (int c = 0; c < layout_.channels; ++c) {
      inputs[c] = in.data32[c] + offset;
      outputs[c] = out.data32[c] + offset;
    }
    core_->process(inputs, outputs, frames);
  }

  // ---- Parameters ----

  // Main thread.
  static uint32_t paramCount(const clap_plugin_t* plugin) {
    const Instance* me = self(plugin);
    return me != nullptr ? me->tableCount() + 1 : 0;
  }

  static bool paramInfo(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info) {
    const Instance* me = self(plugin);
    if (me == nullptr || info == nullptr || index > me->tableCount()) {
      return false;
    }
    *info = clap_param_info_t{};
    if (index == me->tableCount()) {
      info->id = kBypassParamId;
      info->flags = CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_STEPPED;
      copyText(info->name, sizeof info->name, "Bypass");
      info->min_value = 0.0;
      info->max_value = 1.0;
      info->default_value = 0.0;
      return true;
    }
    const ParameterInfo& p = me->effect_.parameters[index];
    info->id = index;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    copyText(info->name, sizeof info->name, p.name.c_str());
    info->min_value = clapValue(p, p.min);
    info->max_value = clapValue(p, p.max);
    info->default_value = clapValue(p, p.defaultValue);
    return true;
  }

  static bool paramValue(const clap_plugin_t* plugin, clap_id id, double* value) {
    const Instance* me = self(plugin);
    if (me == nullptr || value == nullptr) {
      return false;
    }
    if (id == kBypassParamId) {
      *value = me->bypass_.load(std::memory_order_relaxed) ? 1.0 : 0.0;
      return true;
    }
    if (id >= me->tableCount()) {
      return false;
    }
    *value = clapValue(me->effect_.parameters[id], me->values_[id].load(std::memory_order_relaxed));
    return true;
  }

  static bool valueToText(const clap_plugin_t* plugin, clap_id id, double value, char* text, uint32_t size) {
    const Instance* me = self(plugin);
    if (me == nullptr || text == nullptr || size == 0 || std::isnan(value)) {
      return false;
    }
    if (id == kBypassParamId) {
      copyText(text, size, value >= 1.0 ? "On" : "Off");
      return true;
    }
    if (id >= me->tableCount()) {
      return false;
    }
    const ParameterInfo& p = me->effect_.parameters[id];
    return plugin::formatValue(p, effectValue(p, value), text, size);
  }

  static bool textToValue(const clap_plugin_t* plugin, clap_id id, const char* text, double* value) {
    const Instance* me = self(plugin);
    if (me == nullptr || text == nullptr || value == nullptr) {
      return false;
    }
    if (id == kBypassParamId) {
      std::string word = text;
      for (char& c : word) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (word == "on" || word == "1") {
        *value = 1.0;
        return true;
      }
      if (word == "off" || word == "0") {
        *value = 0.0;
        return true;
      }
      return false;
    }
    if (id >= me->tableCount()) {
      return false;
    }
    const ParameterInfo& p = me->effect_.parameters[id];
    float parsed = 0.0f;
    if (!plugin::parseValue(p, text, &parsed)) {
      return false;
    }
    *value = clapValue(p, parsed);
    return true;
  }

  // Audio thread while active, else main thread: value events without audio.
  static void flush(const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t*) {
    Instance* me = self(plugin);
    if (me == nullptr) {
      return;
    }
    const uint32_t events = eventCount(in);
    for (uint32_t i = 0; i < events; ++i) {
      me->applyEvent(in->get(in, i));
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

  // Main thread. The state is text, one "symbol value" line per parameter
  // after a header line: readable, and a value a later table lacks is
  // skipped rather than misread.
  static bool saveState(const clap_plugin_t* plugin, const clap_ostream_t* stream) {
    const Instance* me = self(plugin);
    if (me == nullptr || stream == nullptr || stream->write == nullptr) {
      return false;
    }
    try {
      std::string text = std::string(kStateHeader) + "\n";
      for (uint32_t p = 0; p < me->tableCount(); ++p) {
        char number[32];
        const float value = me->values_[p].load(std::memory_order_relaxed);
        const std::to_chars_result r = std::to_chars(number, number + sizeof number, value);
        text += me->effect_.parameters[p].symbol + " " + std::string(number, r.ptr) + "\n";
      }
      text += std::string("bypass ") + (me->bypass_.load(std::memory_order_relaxed) ? "1" : "0") + "\n";
      for (size_t written = 0; written < text.size();) {
        const int64_t n = stream->write(stream, text.data() + written, text.size() - written);
        if (n <= 0) {
          return false;
        }
        written += static_cast<size_t>(n);
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Main thread, possibly while active: the values glide there. All or
  // nothing: a state that does not parse changes nothing.
  static bool loadState(const clap_plugin_t* plugin, const clap_istream_t* stream) {
    Instance* me = self(plugin);
    if (me == nullptr || stream == nullptr || stream->read == nullptr) {
      return false;
    }
    // Far above what this plug-in writes; bounds a stream that never ends.
    constexpr size_t kMaxStateBytes = 64 * 1024;
    try {
      std::string text;
      char chunk[1024];
      for (;;) {
        const int64_t n = stream->read(stream, chunk, sizeof chunk);
        if (n < 0) {
          return false;
        }
        if (n == 0) {
          break;
        }
        text.append(chunk, static_cast<size_t>(std::min<int64_t>(n, sizeof chunk)));
        if (text.size() > kMaxStateBytes) {
          report("a saved state of over %zu bytes is not one of this plug-in's", kMaxStateBytes);
          return false;
        }
      }
      float values[kMaxParameters];
      bool bypass = me->bypass_.load(std::memory_order_relaxed);
      for (uint32_t p = 0; p < me->tableCount(); ++p) {
        values[p] = me->values_[p].load(std::memory_order_relaxed);
      }
      size_t at = text.find('\n');
      if (at == std::string::npos || text.compare(0, at, kStateHeader) != 0) {
        report("the saved state is not one of this plug-in's");
        return false;
      }
      while (++at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end;
        if (line.empty()) {
          continue;
        }
        const size_t space = line.find(' ');
        if (space == std::string::npos) {
          report("the saved state has a line without a value: \"%s\"", line.c_str());
          return false;
        }
        const std::string symbol = line.substr(0, space);
        float value = 0.0f;
        const char* first = line.data() + space + 1;
        const char* last = line.data() + line.size();
        const std::from_chars_result r = std::from_chars(first, last, value);
        if (r.ec != std::errc() || r.ptr != last || !std::isfinite(value)) {
          report("the saved state's value of %s is not a number", symbol.c_str());
          return false;
        }
        if (symbol == "bypass") {
          bypass = value >= 1.0f;
          continue;
        }
        for (uint32_t p = 0; p < me->tableCount(); ++p) {
          if (me->effect_.parameters[p].symbol == symbol) {
            values[p] = plugin::clampToRange(me->effect_.parameters[p], value);
          }
        }
      }
      for (uint32_t p = 0; p < me->tableCount(); ++p) {
        me->values_[p].store(values[p], std::memory_order_relaxed);
        if (me->core_) {
          me->core_->setParameter(static_cast<int>(p), values[p]);
        }
      }
      me->bypass_.store(bypass, std::memory_order_relaxed);
      if (me->core_) {
        me->core_->setBypassed(bypass);
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  static const clap_plugin_params_t kParams;
  static const clap_plugin_audio_ports_t kAudioPorts;
  static const clap_plugin_latency_t kLatency;
  static const clap_plugin_state_t kState;

  clap_plugin_t clap_{};
  const Layout& layout_;
  const EffectInfo& effect_;
  std::atomic<float> values_[kMaxParameters];
  std::atomic<bool> bypass_{false};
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
    module->version = versionText(module->effect.version);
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
