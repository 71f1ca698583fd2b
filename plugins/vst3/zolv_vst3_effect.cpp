// The VST3 effect: one object that a host sees as its component, its audio
// processor and its edit controller, each through an interface table of its
// own (the travesty declarations of the VST3 ABI), all over one adapter core.
// A single object needs no messages between a processor and a controller:
// the controller's values are the atomics the processor hands to the core.
//
// Parameter points: every point of the host's queues is applied at its
// sample offset. The run is cut there and the value handed to the core
// before the rest of the run, so a change inside a block starts its glide at
// its own frame; while a glide runs, the core turns toward the new value at
// its next 12-frame sub-block boundary.
//
// Threads: the controller's methods, setup, activation and state run on the
// host's main thread; process runs on its audio thread. Values cross between
// them through relaxed atomics; the core itself is made and dropped only
// while the host is not processing (setupProcessing is refused while
// active).
#include "zolv_vst3_effect.h"

#include "zolv_vst3_layout.h"
#include "zolv_state.h"
#include "zolv_types.h"

#include <travesty/audio_processor.h>
#include <travesty/bstream.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

namespace zolv::vst3 {
namespace {

using plugin::AdapterCore;
using plugin::kMaxParameters;
using plugin::ParameterEvent;
using plugin::ParameterModel;
using plugin::ParameterRow;
using plugin::ParameterStore;
using plugin::RunResult;

// Refusals and problems go to standard error, which hosts keep in their
// logs; never on the audio thread.
ZOLV_PRINTF_LIKE(1, 2) void report(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "%s: %s\n", kModuleFile, text);
}

// A host's UTF-16 text as ASCII, at most size - 1 characters; false for
// anything longer or not ASCII.
bool readText(const int16_t* from, char* to, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (from[i] == 0) {
      to[i] = '\0';
      return true;
    }
    if (from[i] < 0 || from[i] >= 0x80 || i + 1 == size) {
      return false;
    }
    to[i] = static_cast<char>(from[i]);
  }
  return false;
}

// How long the filter rings after its input stops, at the most resonant
// setting (resonance 10, cutoff 10 Hz): its impulse response falls 120 dB
// below its peak after 6.2 s at 48 kHz. Hosts ask for the tail once, when
// they activate the plug-in, and are not told when a control moves, so the
// tail is that of the worst setting: a host that stops processing on silence
// then never cuts the ringing of a resonant sweep short.
constexpr double kTailSeconds = 6.5;
// The tail is a 32-bit frame count, and its largest value means an endless
// one: at the rates far above any interface's that setup still takes, the
// tail is the longest finite count instead of a wrapped one.
constexpr uint32_t kLongestTail = UINT32_MAX - 1;

class Effect {
public:
  explicit Effect(const ModuleInfo& module)
      : effectPath_(module.effectPath), model_(*module.effect.model), store_(model_) {}

  ~Effect() { setHandler(nullptr); }

  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;

  // The interface iid of this object, or null; adds a reference when found.
  void* face(const v3_tuid iid) {
    void* found = nullptr;
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_base_iid) ||
        v3_tuid_match(iid, v3_component_iid)) {
      found = &componentFace_;
    } else if (v3_tuid_match(iid, v3_audio_processor_iid)) {
      found = &processorFace_;
    } else if (v3_tuid_match(iid, v3_edit_controller_iid)) {
      found = &controllerFace_;
    }
    if (found != nullptr) {
      refs_.fetch_add(1, std::memory_order_relaxed);
    }
    return found;
  }

  uint32_t release() {
    const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      delete this;
    }
    return left;
  }

private:
  // What the host holds: the address of a Face, whose first word points at
  // the interface's table of functions.
  struct Face {
    const void* table;
    Effect* owner;
  };

  static Effect* self(void* face) { return static_cast<Face*>(face)->owner; }

  bool knownId(v3_param_id id) const { return model_.indexOf(id) >= 0; }
  // The row of a known id.
  const ParameterRow& row(v3_param_id id) const { return *model_.find(id); }

  // ---- FUnknown (any thread) ----

  static v3_result V3_API queryInterface(void* face, const v3_tuid iid, void** object) {
    if (object == nullptr) {
      return V3_INVALID_ARG;
    }
    *object = iid != nullptr ? self(face)->face(iid) : nullptr;
    return *object != nullptr ? V3_OK : V3_NO_INTERFACE;
  }
  static uint32_t V3_API addRef(void* face) {
    return self(face)->refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  static uint32_t V3_API unref(void* face) { return self(face)->release(); }

  // ---- IPluginBase (main thread) ----

  // The host context is not needed: the plug-in asks its host for nothing.
  // A host that initializes the component and then the controller of a
  // single component reaches the same object twice, which is harmless.
  static v3_result V3_API initialize(void*, v3_funknown**) { return V3_OK; }
  static v3_result V3_API terminate(void* face) {
    Effect* me = self(face);
    me->active_ = false;
    me->core_.reset();
    me->setHandler(nullptr);
    return V3_OK;
  }

  // ---- IComponent (main thread) ----

  // A single component: the host finds the controller on this object.
  static v3_result V3_API controllerClassId(void*, v3_tuid classId) {
    if (classId != nullptr) {
      std::memset(classId, 0, sizeof(v3_tuid));
    }
    return V3_NOT_IMPLEMENTED;
  }
  static v3_result V3_API setIoMode(void*, int32_t) { return V3_NOT_IMPLEMENTED; }

  static bool mainAudioBus(int32_t media, int32_t direction, int32_t index) {
    return media == V3_AUDIO && (direction == V3_INPUT || direction == V3_OUTPUT) && index == 0;
  }

  static int32_t V3_API busCount(void*, int32_t media, int32_t direction) {
    return mainAudioBus(media, direction, 0) ? 1 : 0;
  }
  static v3_result V3_API busInfo(void*, int32_t media, int32_t direction, int32_t index, v3_bus_info* info) {
    if (info == nullptr || !mainAudioBus(media, direction, index)) {
      return V3_INVALID_ARG;
    }
    *info = v3_bus_info{};
    info->media_type = V3_AUDIO;
    info->direction = direction;
    info->channel_count = kChannels;
    copyText(info->bus_name, 128, direction == V3_INPUT ? "Audio Input" : "Audio Output");
    info->bus_type = V3_MAIN;
    info->flags = V3_DEFAULT_ACTIVE;
    return V3_OK;
  }
  static v3_result V3_API routingInfo(void*, v3_routing_info*, v3_routing_info*) {
    return V3_NOT_IMPLEMENTED;
  }
  // The filter runs whatever the host enables: a disabled input is silence.
  static v3_result V3_API activateBus(void*, int32_t media, int32_t direction, int32_t index, v3_bool) {
    return mainAudioBus(media, direction, index) ? V3_OK : V3_INVALID_ARG;
  }

  // On: the filter's memory cleared, the current values taken at once (a
  // fresh start, as after a locate). Without a successful setupProcessing
  // there is no unit to start, and the plug-in stays inactive.
  static v3_result V3_API setActive(void* face, v3_bool state) {
    Effect* me = self(face);
    if (!state) {
      me->active_ = false;
      return V3_OK;
    }
    if (!me->core_) {
      report("activated without a successful setupProcessing: the plug-in stays inactive");
      return V3_FALSE;
    }
    me->core_->reset();
    me->active_ = true;
    return V3_OK;
  }

  static v3_result V3_API setState(void* face, v3_bstream** stream) { return self(face)->loadState(stream); }
  static v3_result V3_API getState(void* face, v3_bstream** stream) { return self(face)->saveState(stream); }

  // ---- IAudioProcessor ----

  // Main thread. Only the module's own layout: the core of a stereo module
  // filters two channels.
  static v3_result V3_API setBusArrangements(void*, v3_speaker_arrangement* inputs, int32_t inputCount,
                                             v3_speaker_arrangement* outputs, int32_t outputCount) {
    const bool own = inputs != nullptr && outputs != nullptr && inputCount == 1 && outputCount == 1 &&
                     inputs[0] == kSpeakers && outputs[0] == kSpeakers;
    return own ? V3_OK : V3_FALSE;
  }
  static v3_result V3_API busArrangement(void*, int32_t direction, int32_t index,
                                         v3_speaker_arrangement* speakers) {
    if (speakers == nullptr || !mainAudioBus(V3_AUDIO, direction, index)) {
      return V3_INVALID_ARG;
    }
    *speakers = kSpeakers;
    return V3_OK;
  }
  // The effect filters 32-bit floats.
  static v3_result V3_API canProcessSampleSize(void*, int32_t size) {
    return size == V3_SAMPLE_32 ? V3_OK : V3_FALSE;
  }
  static uint32_t V3_API latencySamples(void*) { return 0; }
  static uint32_t V3_API tailSamples(void* face) {
    const double rate = self(face)->rate_;
    if (!(rate > 0)) {
      return 0;
    }
    const double frames = std::ceil(kTailSeconds * rate);
    return frames < kLongestTail ? static_cast<uint32_t>(frames) : kLongestTail;
  }

  static v3_result V3_API setupProcessing(void* face, v3_process_setup* setup) {
    return self(face)->setUp(setup);
  }

  // Audio thread, around processing; nothing to start or stop.
  static v3_result V3_API setProcessing(void* face, v3_bool state) {
    return !state || self(face)->core_ ? V3_OK : V3_FALSE;
  }

  static v3_result V3_API process(void* face, v3_process_data* data) { return self(face)->run(data); }

  // ---- IEditController (main thread) ----

  // The controller's values are the component's: its state is all there is.
  static v3_result V3_API setComponentState(void* face, v3_bstream** stream) {
    return self(face)->loadState(stream);
  }
  static v3_result V3_API setControllerState(void*, v3_bstream**) { return V3_OK; }
  static v3_result V3_API getControllerState(void*, v3_bstream**) { return V3_OK; }

  static int32_t V3_API parameterCount(void* face) { return self(face)->model_.count; }

  static v3_result V3_API parameterInfo(void* face, int32_t index, v3_param_info* info) {
    const Effect* me = self(face);
    if (info == nullptr || index < 0 || index >= me->model_.count) {
      return V3_INVALID_ARG;
    }
    const ParameterRow& p = me->model_.rows[index];
    *info = v3_param_info{};
    info->param_id = p.id;
    info->unit_id = 0; // the root unit
    copyText(info->title, 128, p.name);
    copyText(info->short_title, 128, p.name);
    copyText(info->units, 128, p.unit);
    info->default_normalised_value = plugin::positionOf(p, p.defaultValue);
    if (p.glide == plugin::Glide::crossfade) {
      info->step_count = 1;
      info->flags = V3_PARAM_CAN_AUTOMATE | V3_PARAM_IS_BYPASS;
    } else {
      info->step_count = 0;
      info->flags = V3_PARAM_CAN_AUTOMATE;
    }
    return V3_OK;
  }

  // The value without its unit: hosts show the units field beside it.
  static v3_result V3_API stringForValue(void* face, v3_param_id id, double normalized, v3_str_128 text) {
    const Effect* me = self(face);
    if (text == nullptr || !me->knownId(id) || std::isnan(normalized)) {
      return V3_INVALID_ARG;
    }
    char ascii[64];
    if (!plugin::formatValue(me->row(id), plugin::valueAt(me->row(id), normalized), ascii, sizeof ascii,
                             false)) {
      return V3_FALSE;
    }
    copyText(text, 128, ascii);
    return V3_OK;
  }

  static v3_result V3_API valueForString(void* face, v3_param_id id, int16_t* text, double* normalized) {
    const Effect* me = self(face);
    char ascii[128];
    if (text == nullptr || normalized == nullptr || !me->knownId(id)) {
      return V3_INVALID_ARG;
    }
    if (!readText(text, ascii, sizeof ascii)) {
      return V3_FALSE;
    }
    float value = 0.0f;
    if (!plugin::parseValue(me->row(id), ascii, &value)) {
      return V3_FALSE;
    }
    *normalized = plugin::positionOf(me->row(id), value);
    return V3_OK;
  }

  // The normalized value is the position on the row's declared scale: for
  // the cutoff a logarithmic one (0.5 is the geometric middle of its range),
  // since hosts draw knobs and automation lanes linearly in it; the
  // resonance is linear, the bypass off below 0.5. A NaN stays a NaN; an
  // unknown id gives 0.
  static double V3_API normalizedToPlain(void* face, v3_param_id id, double normalized) {
    const Effect* me = self(face);
    if (!me->knownId(id)) {
      return 0.0;
    }
    return me->plain(me->row(id), normalized);
  }
  static double V3_API plainToNormalized(void* face, v3_param_id id, double plain) {
    const Effect* me = self(face);
    if (!me->knownId(id)) {
      return 0.0;
    }
    if (std::isnan(plain)) {
      return plain;
    }
    const ParameterRow& p = me->row(id);
    if (p.glide == plugin::Glide::crossfade) {
      return plain >= 0.5 ? 1.0 : 0.0;
    }
    const double clamped = std::clamp(plain, static_cast<double>(p.min), static_cast<double>(p.max));
    return plugin::positionOf(p, static_cast<float>(clamped));
  }

  static double V3_API normalized(void* face, v3_param_id id) {
    const Effect* me = self(face);
    const int index = me->model_.indexOf(id);
    if (index < 0) {
      return 0.0;
    }
    return plugin::positionOf(me->model_.rows[index], me->store_.get(index));
  }

  // The host's value for the controller (a knob moved, a session restored):
  // into the store, which the core reads at its next run.
  static v3_result V3_API setNormalized(void* face, v3_param_id id, double normalized) {
    Effect* me = self(face);
    const int index = me->model_.indexOf(id);
    if (index < 0 || std::isnan(normalized)) {
      return V3_INVALID_ARG;
    }
    me->store_.set(index, me->plain(me->model_.rows[index], normalized));
    return V3_OK;
  }

  // A normalized value in the row's own unit; the bypass 0 or 1.
  float plain(const ParameterRow& p, double normalized) const {
    if (p.glide == plugin::Glide::crossfade) {
      return normalized >= 0.5 ? 1.0f : 0.0f;
    }
    return plugin::valueAt(p, normalized);
  }

  // The plug-in has no editor of its own and never edits a value itself, so
  // the handler is only kept for the host's sake.
  static v3_result V3_API setComponentHandler(void* face, v3_component_handler** handler) {
    self(face)->setHandler(handler);
    return V3_OK;
  }
  static v3_plugin_view** V3_API createView(void*, const char*) { return nullptr; }

  // ---- Set-up (main thread, not active) ----

  v3_result setUp(const v3_process_setup* setup) {
    if (setup == nullptr) {
      report("setupProcessing without a setup");
      return V3_INVALID_ARG;
    }
    if (active_) {
      report("setupProcessing while active: a host deactivates the plug-in first");
      return V3_FALSE;
    }
    // A refused setup leaves no unit behind: the host must not run the
    // plug-in at the rate of an earlier one.
    core_.reset();
    rate_ = 0;
    if (setup->symbolic_sample_size != V3_SAMPLE_32) {
      report("cannot process %s samples: the effect filters 32-bit floats",
             setup->symbolic_sample_size == V3_SAMPLE_64 ? "64-bit" : "unknown");
      return V3_FALSE;
    }
    if (setup->max_block_size <= 0) {
      report("cannot process blocks of at most %d frames", setup->max_block_size);
      return V3_FALSE;
    }
    // Values set before the first frame are taken at once: the new unit
    // starts at the store's values, without a glide from the defaults.
    std::string error;
    core_ = AdapterCore::create(effectPath_, setup->sample_rate, kChannels,
                                static_cast<uint32_t>(setup->max_block_size), &error, &store_, model_);
    if (!core_) {
      report("%s", error.c_str());
      return V3_FALSE;
    }
    rate_ = setup->sample_rate;
    return V3_OK;
  }

  void setHandler(v3_component_handler** handler) {
    if (handler != nullptr) {
      v3_cpp_obj_ref(handler);
    }
    if (handler_ != nullptr) {
      v3_cpp_obj_unref(handler_);
    }
    handler_ = handler;
  }

  // ---- Processing (audio thread: no allocation, lock or system call) ----

  // One parameter queue of a process call, read point by point.
  struct Cursor {
    v3_param_value_queue** queue;
    v3_param_id id;
    int32_t count;
    int32_t next;
    int32_t offset;
    double value;
  };
  // Far more queues than the plug-in has parameters; a host that sends
  // more (for ids the plug-in does not have, or several for one id) has the
  // rest ignored.
  static constexpr int kMaxQueues = 4 * kMaxParameters;

  // Loads the cursor's next point; false when there is none.
  static bool loadPoint(Cursor& c) {
    while (c.next < c.count) {
      int32_t offset = 0;
      double value = 0.0;
      const v3_result r = v3_cpp_obj(c.queue)->get_point(c.queue, c.next, &offset, &value);
      ++c.next;
      if (r == V3_OK) {
        c.offset = offset;
        c.value = value;
        return true;
      }
    }
    return false;
  }

  int collectQueues(v3_param_changes** changes, Cursor* cursors) const {
    if (changes == nullptr || *changes == nullptr) {
      return 0;
    }
    const int32_t queues = v3_cpp_obj(changes)->get_param_count(changes);
    int n = 0;
    for (int32_t i = 0; i < queues && n < kMaxQueues; ++i) {
      v3_param_value_queue** queue = v3_cpp_obj(changes)->get_param_data(changes, i);
      if (queue == nullptr || *queue == nullptr) {
        continue;
      }
      Cursor& c = cursors[n];
      c = Cursor{
          queue, v3_cpp_obj(queue)->get_param_id(queue), v3_cpp_obj(queue)->get_point_count(queue), 0, 0,
          0.0};
      if (knownId(c.id) && loadPoint(c)) {
        ++n;
      }
    }
    return n;
  }

  // The loaded point with the earliest offset (the first queue's on a tie),
  // or null when every queue is read.
  static Cursor* earliest(Cursor* cursors, int n) {
    Cursor* first = nullptr;
    for (int i = 0; i < n; ++i) {
      if (cursors[i].next >= 0 && (first == nullptr || cursors[i].offset < first->offset)) {
        first = &cursors[i];
      }
    }
    return first;
  }

  // Points the core takes per call; more in one process call are handed
  // over in parts, each run cut at the last point of its part.
  static constexpr uint32_t kEventsPerRun = 256;

  // The host's points in frame order as the core's events, in the
  // parameters' own units, with the frames from `frames` on through the
  // core: in at most kEventsPerRun points per call. A point before the
  // frame reached (out of order) counts there.
  RunResult runEvents(Cursor* cursors, int queues, const float* const* in, float* const* out,
                      uint32_t frames) {
    ParameterEvent list[kEventsPerRun];
    uint32_t listed = 0;
    uint32_t done = 0;
    bool silent = true;
    auto handOver = [&](uint32_t end) {
      const float* inputs[kChannels] = {};
      float* outputs[kChannels] = {};
      for (int c = 0; in != nullptr && c < kChannels; ++c) {
        inputs[c] = in[c] + done;
        outputs[c] = out[c] + done;
      }
      for (uint32_t e = 0; e < listed; ++e) {
        list[e].frame = list[e].frame > done ? list[e].frame - done : 0;
      }
      const RunResult result =
          core_->process(in != nullptr ? inputs : nullptr, in != nullptr ? outputs : nullptr, end - done, list, listed);
      silent = silent && result == RunResult::silent;
      done = end;
      listed = 0;
    };
    uint32_t reached = 0;
    for (Cursor* c = earliest(cursors, queues); c != nullptr; c = earliest(cursors, queues)) {
      if (!std::isnan(c->value)) {
        if (listed == kEventsPerRun) {
          handOver(std::min(reached, frames));
        }
        reached = std::max<uint32_t>(reached, c->offset > 0 ? static_cast<uint32_t>(c->offset) : 0);
        list[listed++] = ParameterEvent{reached, c->id, plain(row(c->id), c->value)};
      }
      if (!loadPoint(*c)) {
        c->next = -1;
      }
    }
    handOver(frames);
    return silent && frames > 0 ? RunResult::silent : RunResult::sound;
  }

  // The 32-bit channel pointers of a bus that carries at least the layout's
  // channels, or null.
  static float** usableChannels(const v3_audio_bus_buffers* buses, int32_t busCount) {
    if (buses == nullptr || busCount < 1 || buses[0].num_channels < kChannels ||
        buses[0].channel_buffers_32 == nullptr) {
      return nullptr;
    }
    for (int c = 0; c < kChannels; ++c) {
      if (buses[0].channel_buffers_32[c] == nullptr) {
        return nullptr;
      }
    }
    return buses[0].channel_buffers_32;
  }

  // Zeroes every output channel the host gave, whatever its sample size.
  static void silenceOutputs(const v3_process_data* data, uint32_t frames) {
    if (data->outputs == nullptr) {
      return;
    }
    for (int32_t b = 0; b < data->num_output_buses; ++b) {
      v3_audio_bus_buffers& bus = data->outputs[b];
      void* const* channels = data->symbolic_sample_size == V3_SAMPLE_64
                                  ? reinterpret_cast<void* const*>(bus.channel_buffers_64)
                                  : reinterpret_cast<void* const*>(bus.channel_buffers_32);
      const size_t bytes = data->symbolic_sample_size == V3_SAMPLE_64 ? sizeof(double) : sizeof(float);
      for (int32_t c = 0; channels != nullptr && c < bus.num_channels; ++c) {
        if (channels[c] != nullptr) {
          std::memset(channels[c], 0, bytes * frames);
        }
      }
    }
  }

  v3_result run(v3_process_data* data) {
    if (data == nullptr) {
      return V3_INVALID_ARG;
    }
    const uint32_t frames = data->nframes > 0 ? static_cast<uint32_t>(data->nframes) : 0;
    if (!core_) {
      silenceOutputs(data, frames);
      return V3_NOT_INITIALIZED;
    }
    Cursor cursors[kMaxQueues];
    const int queues = collectQueues(data->input_params, cursors);

    float** out = usableChannels(data->outputs, data->num_output_buses);
    const bool audio = frames > 0 && data->symbolic_sample_size == V3_SAMPLE_32 && out != nullptr;
    if (!audio) {
      // A parameter flush (no frames or no outputs), or buffers the plug-in
      // cannot fill: the values still follow the host.
      runEvents(cursors, queues, nullptr, nullptr, 0);
      if (frames == 0 || (data->num_output_buses < 1 && data->symbolic_sample_size == V3_SAMPLE_32)) {
        return data->nframes < 0 ? V3_INVALID_ARG : V3_OK;
      }
      silenceOutputs(data, frames);
      return V3_INVALID_ARG;
    }

    float** in = usableChannels(data->inputs, data->num_input_buses);
    if (in == nullptr) {
      // No input (a disabled bus, a careless host): the filter runs on
      // silence, so that its ringing carries on as it would.
      silenceOutputs(data, frames);
      in = out;
    }
    const RunResult result = runEvents(cursors, queues, in, out, frames);
    // Channels beyond the layout's get silence.
    v3_audio_bus_buffers& bus = data->outputs[0];
    for (int32_t c = kChannels; c < bus.num_channels; ++c) {
      if (bus.channel_buffers_32[c] != nullptr) {
        std::memset(bus.channel_buffers_32[c], 0, sizeof(float) * frames);
      }
    }
    // Once input and output have been silent a while, every output sample
    // is an exact zero, and the host is told so.
    const uint64_t every = bus.num_channels >= 64 ? ~uint64_t{0} : (uint64_t{1} << bus.num_channels) - 1;
    bus.channel_silence_bitset = result == RunResult::silent ? every : 0;
    return V3_OK;
  }

  // ---- State (main thread) ----

  // The state format the CLAP plug-ins share.
  v3_result saveState(v3_bstream** stream) const {
    if (stream == nullptr || *stream == nullptr) {
      return V3_INVALID_ARG;
    }
    unsigned char bytes[plugin::kStateMaxBytes];
    const size_t size = plugin::encodeState(store_, bytes, sizeof bytes);
    for (size_t written = 0; written < size;) {
      int32_t n = 0;
      const v3_result r =
          v3_cpp_obj(stream)->write(stream, bytes + written, static_cast<int32_t>(size - written), &n);
      if (r != V3_OK || n <= 0) {
        report("the host's stream took %zu of the state's %zu bytes", written, size);
        return V3_FALSE;
      }
      written += std::min(static_cast<size_t>(n), size - written);
    }
    return size > 0 ? V3_OK : V3_FALSE;
  }

  // All or nothing: a record that does not read whole changes no value.
  // Values restored while the plug-in runs glide there.
  v3_result loadState(v3_bstream** stream) {
    if (stream == nullptr || *stream == nullptr) {
      return V3_INVALID_ARG;
    }
    std::string why;
    const bool loaded = plugin::readState(
        [stream](void* to, size_t size) -> int64_t {
          int32_t n = 0;
          const v3_result r = v3_cpp_obj(stream)->read(stream, to, static_cast<int32_t>(std::min<size_t>(size, INT32_MAX)), &n);
          if (r != V3_OK) {
            return n > 0 ? n : 0;
          }
          return n > 0 ? n : 0;
        },
        store_, &why);
    if (!loaded) {
      report("state refused: %s", why.c_str());
      return V3_FALSE;
    }
    return V3_OK;
  }

  // ---- The tables ----

  static constexpr v3_funknown kUnknown = {&Effect::queryInterface, &Effect::addRef, &Effect::unref};
  static constexpr v3_plugin_base kBase = {&Effect::initialize, &Effect::terminate};

  static const v3_component_cpp kComponent;
  static const v3_audio_processor_cpp kProcessor;
  static const v3_edit_controller_cpp kController;

  Face componentFace_{&kComponent, this};
  Face processorFace_{&kProcessor, this};
  Face controllerFace_{&kController, this};
  std::atomic<uint32_t> refs_{1};

  const std::string effectPath_;
  const ParameterModel& model_;
  // Every value, shared by the main and the audio thread.
  ParameterStore store_;

  // Main thread.
  bool active_ = false;
  v3_component_handler** handler_ = nullptr;
  double rate_ = 0;

  // Made and dropped by the main thread while the host is not processing;
  // used by the audio thread.
  std::unique_ptr<AdapterCore> core_;
};

const v3_component_cpp Effect::kComponent = [] {
  v3_component_cpp t{};
  static_cast<v3_funknown&>(t) = kUnknown;
  t.base = kBase;
  t.comp.get_controller_class_id = &Effect::controllerClassId;
  t.comp.set_io_mode = &Effect::setIoMode;
  t.comp.get_bus_count = &Effect::busCount;
  t.comp.get_bus_info = &Effect::busInfo;
  t.comp.get_routing_info = &Effect::routingInfo;
  t.comp.activate_bus = &Effect::activateBus;
  t.comp.set_active = &Effect::setActive;
  t.comp.set_state = &Effect::setState;
  t.comp.get_state = &Effect::getState;
  return t;
}();

const v3_audio_processor_cpp Effect::kProcessor = [] {
  v3_audio_processor_cpp t{};
  static_cast<v3_funknown&>(t) = kUnknown;
  t.proc.set_bus_arrangements = &Effect::setBusArrangements;
  t.proc.get_bus_arrangement = &Effect::busArrangement;
  t.proc.can_process_sample_size = &Effect::canProcessSampleSize;
  t.proc.get_latency_samples = &Effect::latencySamples;
  t.proc.setup_processing = &Effect::setupProcessing;
  t.proc.set_processing = &Effect::setProcessing;
  t.proc.process = &Effect::process;
  t.proc.get_tail_samples = &Effect::tailSamples;
  return t;
}();

const v3_edit_controller_cpp Effect::kController = [] {
  v3_edit_controller_cpp t{};
  static_cast<v3_funknown&>(t) = kUnknown;
  t.base = kBase;
  t.ctrl.set_component_state = &Effect::setComponentState;
  t.ctrl.set_state = &Effect::setControllerState;
  t.ctrl.get_state = &Effect::getControllerState;
  t.ctrl.get_parameter_count = &Effect::parameterCount;
  t.ctrl.get_parameter_info = &Effect::parameterInfo;
  t.ctrl.get_parameter_string_for_value = &Effect::stringForValue;
  t.ctrl.get_parameter_value_for_string = &Effect::valueForString;
  t.ctrl.normalised_parameter_to_plain = &Effect::normalizedToPlain;
  t.ctrl.plain_parameter_to_normalised = &Effect::plainToNormalized;
  t.ctrl.get_parameter_normalised = &Effect::normalized;
  t.ctrl.set_parameter_normalised = &Effect::setNormalized;
  t.ctrl.set_component_handler = &Effect::setComponentHandler;
  t.ctrl.create_view = &Effect::createView;
  return t;
}();

} // namespace

v3_result createEffect(const ModuleInfo& module, const v3_tuid iid, void** instance) {
  if (instance == nullptr) {
    return V3_INVALID_ARG;
  }
  *instance = nullptr;
  Effect* effect = nullptr;
  try {
    effect = new Effect(module);
  } catch (const std::exception& e) {
    report("cannot create the plug-in: %s", e.what());
    return V3_NOMEM;
  }
  *instance = effect->face(iid);
  // The reference the object was made with goes: the one face() took stays,
  // or none, and the object with it.
  effect->release();
  return *instance != nullptr ? V3_OK : V3_NO_INTERFACE;
}

} // namespace zolv::vst3
