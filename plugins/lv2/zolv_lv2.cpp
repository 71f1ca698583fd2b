// The LV2 face of the adapter core: each plug-in instance is one core, which
// loads the effect library of the bundle through the reference host engine,
// creates one unit and turns the host's control moves into glides and its
// bypass into a crossfade. This file keeps what is LV2's own: the host's
// features, its log, the ports and their lifecycle.
#include "zolv_adapter_core.h"
#include "zolv_lv2_ports.h"
#include "zolv_types.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace zolv::lv2 {
namespace {

using plugin::AdapterCore;
using plugin::ParameterEvent;

// A run with a port left unconnected goes to the core in pieces of this
// many frames, with a buffer of silence for a missing input and one to write
// a missing output into.
constexpr uint32_t kScratchFrames = 1024;

// ---- Host features ----

// What instantiate uses of the host's features: the URID map, the options
// (for the maximum block length) and the log.
struct HostFeatures {
  const LV2_URID_Map* map = nullptr;
  const LV2_Options_Option* options = nullptr;
  const LV2_Log_Log* log = nullptr;

  explicit HostFeatures(const LV2_Feature* const* features) {
    for (const LV2_Feature* const* f = features; f != nullptr && *f != nullptr; ++f) {
      if ((*f)->URI == nullptr || (*f)->data == nullptr) {
        continue;
      }
      if (std::strcmp((*f)->URI, LV2_URID__map) == 0) {
        map = static_cast<const LV2_URID_Map*>((*f)->data);
      } else if (std::strcmp((*f)->URI, LV2_OPTIONS__options) == 0) {
        options = static_cast<const LV2_Options_Option*>((*f)->data);
      } else if (std::strcmp((*f)->URI, LV2_LOG__log) == 0) {
        log = static_cast<const LV2_Log_Log*>((*f)->data);
      }
    }
  }

  // The host's maximum block length, when it offers one; 0 otherwise.
  uint32_t maxBlockLength() const {
    if (map == nullptr || options == nullptr) {
      return 0;
    }
    const LV2_URID maxBlockLength = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    const LV2_URID atomInt = map->map(map->handle, LV2_ATOM__Int);
    for (const LV2_Options_Option* o = options; o->key != 0 || o->value != nullptr; ++o) {
      if (o->key == maxBlockLength && o->type == atomInt && o->size == sizeof(int32_t) &&
          o->value != nullptr) {
        int32_t frames;
        std::memcpy(&frames, o->value, sizeof frames);
        return frames > 0 ? static_cast<uint32_t>(frames) : 0;
      }
    }
    return 0;
  }

  // Says why instantiate refuses: through the host's log when it offers one
  // (with the URID map its message types need), else on standard error.
  // Never on the audio thread.
  ZOLV_PRINTF_LIKE(2, 3) void error(const char* format, ...) const {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (log != nullptr && log->printf != nullptr && map != nullptr) {
      log->printf(log->handle, map->map(map->handle, LV2_LOG__Error), "%s: %s\n", kBundleName, text);
    } else {
      std::fprintf(stderr, "%s: %s\n", kBundleName, text);
    }
  }
};

// ---- Plug-in instance ----

template <int Channels>
class Instance {
public:
  static_assert(Channels == 1 || Channels == 2);

  // LV2 instantiate: called on a non-real-time thread. The core checks the
  // host's rate, loads the effect from the bundle, creates the unit and
  // sizes its buffers for the host's maximum block length; instantiate
  // returns null, saying why, when any of it fails. No exception leaves it.
  static LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundlePath,
                                const LV2_Feature* const* features) noexcept {
    const HostFeatures host(features);
    try {
      if (bundlePath == nullptr) {
        host.error("the host named no bundle folder to load %s from", kEffectFile);
        return nullptr;
      }
      std::string path = bundlePath;
      if (path.empty() || path.back() != '/') {
        path += '/';
      }
      path += kEffectFile;
      std::string error;
      std::unique_ptr<AdapterCore> core =
          AdapterCore::create(path, rate, Channels, host.maxBlockLength(), &error);
      if (!core) {
        host.error("%s", error.c_str());
        return nullptr;
      }
      // Control port p is parameter p: the effect must have exactly the
      // parameters the ports stand for.
      if (core->info().parameters.size() != kControlPortCount) {
        host.error("cannot use %s: it has %zu parameters, the plug-in's control ports are %u", path.c_str(),
                   core->info().parameters.size(), static_cast<unsigned>(kControlPortCount));
        return nullptr;
      }
      return new Instance(std::move(core));
    } catch (const std::exception& e) {
      host.error("cannot instantiate: %s", e.what());
    } catch (...) {
      host.error("cannot instantiate: unknown exception");
    }
    return nullptr;
  }

  // LV2 cleanup: called on a non-real-time thread; the core releases the
  // unit, then the bundle's library.
  static void cleanup(LV2_Handle handle) noexcept { delete static_cast<Instance*>(handle); }

  // LV2 connect_port: the host may call it at any time, also between runs on
  // the audio thread; stores the pointer and nothing else. An index beyond
  // the plug-in's ports is ignored.
  static void connectPort(LV2_Handle handle, uint32_t port, void* data) noexcept {
    auto* self = static_cast<Instance*>(handle);
    if (self == nullptr) {
      return;
    }
    if (port < kControlPortCount) {
      self->controls_[port] = static_cast<const float*>(data);
    } else if (port < audioOutputPort(Channels, 0)) {
      self->inputs_[port - audioInputPort(Channels, 0)] = static_cast<const float*>(data);
    } else if (port < enabledPort(Channels)) {
      self->outputs_[port - audioOutputPort(Channels, 0)] = static_cast<float*>(data);
    } else if (port == enabledPort(Channels)) {
      self->enabled_ = static_cast<const float*>(data);
    }
  }

  // LV2 activate: called on a non-real-time thread, never during run. A
  // host activates before the first run and again after deactivating, and
  // expects the filter to start from silence each time; the controls and the
  // bypass are kept and apply at once.
  static void activate(LV2_Handle handle) noexcept {
    if (handle != nullptr) {
      static_cast<Instance*>(handle)->core_->reset();
    }
  }

  // LV2 run: called on the audio thread. Since the plug-in is hard-RT
  // capable, run allocates nothing, takes no lock and makes no system call.
  // Input and output buffers may be the same.
  static void run(LV2_Handle handle, uint32_t frames) noexcept {
    if (handle != nullptr) {
      static_cast<Instance*>(handle)->process(frames);
    }
  }

private:
  explicit Instance(std::unique_ptr<AdapterCore> core)
      : core_(std::move(core)), silence_(std::make_unique<float[]>(kScratchFrames)),
        discard_(std::make_unique<float[]>(kScratchFrames)) {
    std::fill_n(forwarded_, kControlPortCount, std::numeric_limits<float>::quiet_NaN());
  }

  void process(uint32_t frames) noexcept {
    ParameterEvent events[kControlPortCount + 1];
    const uint32_t count = controlEvents(events);
    bool complete = true;
    for (int c = 0; c < Channels; ++c) {
      complete = complete && inputs_[c] != nullptr && outputs_[c] != nullptr;
    }
    if (complete) {
      core_->process(inputs_, outputs_, frames, events, count);
    } else {
      processIncomplete(frames, events, count);
    }
  }

  // The ports the host has moved since the last run, as events at the run's
  // first frame; the core clamps them to the parameters' ranges (as LV2
  // hosts expect) and ignores a NaN. Control port p is the model's p-th
  // effect parameter. The host's bypass is on at 0 and below; a NaN
  // changes nothing.
  uint32_t controlEvents(ParameterEvent* events) noexcept {
    uint32_t count = 0;
    for (uint32_t p = 0; p < kControlPortCount; ++p) {
      if (controls_[p] == nullptr) {
        continue;
      }
      const float value = *controls_[p];
      if (value != forwarded_[p]) {
        events[count++] = ParameterEvent{0, core_->info().parameters[p].id, value};
        forwarded_[p] = value;
      }
    }
    if (enabled_ != nullptr && !std::isnan(*enabled_) && core_->info().bypass != nullptr) {
      const bool bypassed = !(*enabled_ > 0.0f);
      if (bypassed != core_->bypassed()) {
        events[count++] = ParameterEvent{0, core_->info().bypass->id, bypassed ? 1.0f : 0.0f};
      }
    }
    return count;
  }

  // A host must connect every audio port before run; one that has not gets
  // no harm: a channel with both ports is filtered as usual, an output whose
  // input is missing gets silence, a missing output is skipped. Not the path
  // a working host takes, so it stays plain.
  void processIncomplete(uint32_t frames, const ParameterEvent* events, uint32_t eventCount) noexcept {
    if (frames == 0) {
      core_->process(nullptr, nullptr, 0, events, eventCount);
    }
    for (uint32_t done = 0; done < frames;) {
      const uint32_t count = std::min(kScratchFrames, frames - done);
      const float* in[Channels];
      float* out[Channels];
      for (int c = 0; c < Channels; ++c) {
        in[c] = inputs_[c] != nullptr ? inputs_[c] + done : silence_.get();
        out[c] = outputs_[c] != nullptr ? outputs_[c] + done : discard_.get();
      }
      core_->process(in, out, count, done == 0 ? events : nullptr, done == 0 ? eventCount : 0);
      for (int c = 0; c < Channels; ++c) {
        if (inputs_[c] == nullptr && outputs_[c] != nullptr) {
          std::fill_n(out[c], count, 0.0f);
        }
      }
      done += count;
    }
  }

  std::unique_ptr<AdapterCore> core_;
  const float* controls_[kControlPortCount] = {};
  const float* enabled_ = nullptr;
  const float* inputs_[Channels] = {};
  float* outputs_[Channels] = {};
  // What the ports held when last handed to the core; NaN, equal to nothing,
  // until the first run.
  float forwarded_[kControlPortCount];
  std::unique_ptr<float[]> silence_; // zero-filled and never written
  std::unique_ptr<float[]> discard_;
};

const void* noExtensionData(const char*) noexcept {
  return nullptr;
}

const LV2_Descriptor kMonoDescriptor = {
    kMonoUri, &Instance<1>::instantiate, &Instance<1>::connectPort, &Instance<1>::activate, &Instance<1>::run,
    nullptr,  &Instance<1>::cleanup,     &noExtensionData};

const LV2_Descriptor kStereoDescriptor = {kStereoUri,
                                          &Instance<2>::instantiate,
                                          &Instance<2>::connectPort,
                                          &Instance<2>::activate,
                                          &Instance<2>::run,
                                          nullptr,
                                          &Instance<2>::cleanup,
                                          &noExtensionData};

} // namespace
} // namespace zolv::lv2

// The adapter's one export: the host enumerates the plug-ins by index.
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  switch (index) {
  case 0:
    return &zolv::lv2::kMonoDescriptor;
  case 1:
    return &zolv::lv2::kStereoDescriptor;
  default:
    return nullptr;
  }
}
