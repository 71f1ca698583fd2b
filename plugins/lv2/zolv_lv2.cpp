// The LV2 adapter: plays the reference host engine inside an LV2 host. Each
// plug-in instance loads the effect library of its bundle through the engine,
// creates one unit in memory of its own and drives it through the unit's
// callbacks, exactly as the engine does.
#include "zolv_host.h"
#include "zolv_lv2_ports.h"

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
#include <emmintrin.h>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace zolv::lv2 {
namespace {

using host::Engine;
using host::Plugin;
using host::Unit;

// Without a maximum block length from the host, runs are cut into chunks of
// this many frames; a larger maximum is capped here so that a host's
// outlandish figure cannot make instantiate fail.
constexpr uint32_t FALLBACK_CHUNK_FRAMES = 4096;
constexpr uint32_t MAX_CHUNK_FRAMES = 65536;

// The lowest cutoff, 10 Hz, must stay 10 Hz below half the rate, where the
// unit's design keeps it: a lower rate has no low-pass to design (at 20 Hz
// or less the unit would put out silence). The unit takes the rate as an int.
constexpr double MIN_SAMPLE_RATE = 2 * (10.0 + 10.0);
constexpr double MAX_SAMPLE_RATE = std::numeric_limits<int>::max();

// ---- Engines ----

// Instantiations take turns: the entry point rewrites the effect's static
// descriptor in place, and create stores its engine's global record
// library-wide.
std::mutex& instantiateMutex() {
  static std::mutex mutex;
  return mutex;
}

// One engine per sample rate, kept until the adapter is unloaded, so that the
// global record create last stored stays valid for every instance. Called
// with the instantiate lock held.
Engine& engineFor(int sampleRate) {
  static std::vector<std::unique_ptr<Engine>> engines;
  for (const auto& engine : engines) {
    if (engine->sampleRate() == sampleRate) {
      return *engine;
    }
  }
  engines.push_back(std::make_unique<Engine>(sampleRate));
  return *engines.back();
}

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
  __attribute__((format(printf, 2, 3))) void error(const char* format, ...) const {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (log != nullptr && log->printf != nullptr && map != nullptr) {
      log->printf(log->handle, map->map(map->handle, LV2_LOG__Error), "%s: %s\n", BUNDLE_NAME, text);
    } else {
      std::fprintf(stderr, "%s: %s\n", BUNDLE_NAME, text);
    }
  }
};

// The effect's descriptor is the bundle's, not ours: instantiate refuses one
// it cannot drive (the callbacks it calls, a parameter row for each control
// port with a range to clamp to, room for the unit base) instead of
// crashing in it. Returns what is wrong, or null.
const char* descriptorProblem(const ZOLV_DSP_DESCRIPTION_EX* d) {
  if (d == nullptr) {
    return "its entry point returned no descriptor";
  }
  if (d->create == nullptr || d->read == nullptr || d->setParam == nullptr) {
    return "its descriptor lacks a create, read or set-parameter callback";
  }
  if (d->instanceSize < sizeof(ZOLV::DSPI)) {
    return "its instance size is smaller than the unit base";
  }
  if (d->paramCount != static_cast<int>(CONTROL_PORT_COUNT) || d->paramTable == nullptr) {
    return "its parameter table does not match the plug-in's control ports";
  }
  for (uint32_t p = 0; p < CONTROL_PORT_COUNT; ++p) {
    const ZOLV_DSP_PARAMDESC& row = d->paramTable[p];
    if (!(std::isfinite(row.min) && std::isfinite(row.max) && row.min <= row.max)) {
      return "a parameter's range is not a range";
    }
  }
  return nullptr;
}

// ---- Interleaving ----

void interleave(const float* left, const float* right, float* frames, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 l = _mm_loadu_ps(left + i);
    const __m128 r = _mm_loadu_ps(right + i);
    _mm_storeu_ps(frames + 2 * i, _mm_unpacklo_ps(l, r));
    _mm_storeu_ps(frames + 2 * i + 4, _mm_unpackhi_ps(l, r));
  }
  for (; i < count; ++i) {
    frames[2 * i] = left[i];
    frames[2 * i + 1] = right[i];
  }
}

void deinterleave(const float* frames, float* left, float* right, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 a = _mm_loadu_ps(frames + 2 * i);
    const __m128 b = _mm_loadu_ps(frames + 2 * i + 4);
    _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  for (; i < count; ++i) {
    left[i] = frames[2 * i];
    right[i] = frames[2 * i + 1];
  }
}

// ---- Plug-in instance ----

template <int Channels>
class Instance {
public:
  static_assert(Channels == 1 || Channels == 2);

  // LV2 instantiate: called on a non-real-time thread. Checks the host's
  // rate, loads the effect from the bundle, creates the unit and sizes the
  // interleave buffer; returns null, saying why, when any of it fails. No
  // exception leaves it.
  static LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundlePath,
                                const LV2_Feature* const* features) noexcept {
    const HostFeatures host(features);
    try {
      // Written so that a NaN fails too.
      if (!(rate >= MIN_SAMPLE_RATE && rate <= MAX_SAMPLE_RATE)) {
        host.error("cannot run at a sample rate of %g Hz: the rate must be from %.0f to %.0f Hz", rate,
                   MIN_SAMPLE_RATE, MAX_SAMPLE_RATE);
        return nullptr;
      }
      if (bundlePath == nullptr) {
        host.error("the host named no bundle folder to load %s from", EFFECT_FILE);
        return nullptr;
      }
      std::lock_guard<std::mutex> lock(instantiateMutex());
      std::string path = bundlePath;
      if (path.empty() || path.back() != '/') {
        path += '/';
      }
      path += EFFECT_FILE;
      std::string error;
      std::unique_ptr<Plugin> plugin = Plugin::open(path, &error);
      if (!plugin) {
        host.error("%s", error.c_str());
        return nullptr;
      }
      if (const char* problem = descriptorProblem(plugin->descriptor())) {
        host.error("cannot use %s: %s", path.c_str(), problem);
        return nullptr;
      }
      auto self = std::unique_ptr<Instance>(
          new Instance(std::move(plugin), static_cast<int>(std::lround(rate)), host.maxBlockLength()));
      const ZOLV_RESULT created = self->unit_->create();
      if (created != RESULT_OK) {
        host.error("the effect's create failed with result %d", static_cast<int>(created));
        return nullptr;
      }
      return self.release();
    } catch (const std::exception& e) {
      host.error("cannot instantiate: %s", e.what());
    } catch (...) {
      host.error("cannot instantiate: unknown exception");
    }
    return nullptr;
  }

  // LV2 cleanup: called on a non-real-time thread; the unit's memory goes,
  // then the bundle's library is closed.
  static void cleanup(LV2_Handle handle) noexcept {
    try {
      std::lock_guard<std::mutex> lock(instantiateMutex());
      delete static_cast<Instance*>(handle);
    } catch (...) {
      // Only taking the lock can throw: the instance is left rather than
      // freed without it.
    }
  }

  // LV2 connect_port: the host may call it at any time, also between runs on
  // the audio thread; stores the pointer and nothing else. An index beyond
  // the plug-in's ports is ignored.
  static void connectPort(LV2_Handle handle, uint32_t port, void* data) noexcept {
    auto* self = static_cast<Instance*>(handle);
    if (self == nullptr) {
      return;
    }
    if (port < CONTROL_PORT_COUNT) {
      self->controls_[port] = static_cast<const float*>(data);
    } else if (port < audioOutputPort(Channels, 0)) {
      self->inputs_[port - audioInputPort(Channels, 0)] = static_cast<const float*>(data);
    } else if (port < portCount(Channels)) {
      self->outputs_[port - audioOutputPort(Channels, 0)] = static_cast<float*>(data);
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
  Instance(std::unique_ptr<Plugin> plugin, int sampleRate, uint32_t maxBlockLength)
      : plugin_(std::move(plugin)), unit_(std::make_unique<Unit>(engineFor(sampleRate), *plugin_)) {
    // Create sets every parameter to its row's default; the ports only need
    // handing over when they differ from that.
    const ZOLV_DSP_PARAMDESC* table = unit_->description().paramTable;
    for (uint32_t p = 0; p < CONTROL_PORT_COUNT; ++p) {
      min_[p] = table[p].min;
      max_[p] = table[p].max;
      handed_[p] = table[p].defaultValue;
    }
    if constexpr (Channels > 1) {
      chunkFrames_ = maxBlockLength > 0 ? std::min(maxBlockLength, MAX_CHUNK_FRAMES) : FALLBACK_CHUNK_FRAMES;
      interleaved_ = std::make_unique<float[]>(static_cast<size_t>(chunkFrames_) * Channels);
    }
  }

  void process(uint32_t frames) noexcept {
    handControls();
    bool complete = true;
    for (int c = 0; c < Channels; ++c) {
      complete = complete && inputs_[c] != nullptr && outputs_[c] != nullptr;
    }
    if (!complete) {
      processIncomplete(frames);
      return;
    }

    if constexpr (Channels == 1) {
      // A mono block is already interleaved: the unit filters the host's
      // buffers directly, in place when they are the same.
      unit_->read(inputs_[0], outputs_[0], frames, 1);
    } else {
      // Each chunk is read in whole before any of it is written back, so the
      // host's inputs and outputs may share buffers.
      for (uint32_t done = 0; done < frames;) {
        const uint32_t count = std::min(chunkFrames_, frames - done);
        float* buffer = interleaved_.get();
        interleave(inputs_[0] + done, inputs_[1] + done, buffer, count);
        unit_->read(buffer, buffer, count, Channels);
        deinterleave(buffer, outputs_[0] + done, outputs_[1] + done, count);
        done += count;
      }
    }
  }

  // A control port's value goes to the unit when it differs from the one last
  // handed over. LV2 hosts expect a value beyond the port's range to be
  // clamped to it, which the unit does not do; a NaN is no value, and the
  // unit goes on with the last one. Values within the range pass unchanged.
  void handControls() noexcept {
    for (uint32_t p = 0; p < CONTROL_PORT_COUNT; ++p) {
      if (controls_[p] == nullptr) {
        continue;
      }
      const float value = *controls_[p];
      if (std::isnan(value)) {
        continue;
      }
      const float clamped = std::clamp(value, min_[p], max_[p]);
      if (clamped != handed_[p]) {
        unit_->setParameter(static_cast<int>(p), clamped);
        handed_[p] = clamped;
      }
    }
  }

  // A host must connect every audio port before run; one that has not gets
  // no harm: a channel with both ports is filtered as usual, an output whose
  // input is missing gets silence, a missing output is skipped. Not the path
  // a working host takes, so it stays plain.
  void processIncomplete(uint32_t frames) noexcept {
    if constexpr (Channels == 1) {
      if (outputs_[0] != nullptr) {
        std::fill_n(outputs_[0], frames, 0.0f);
      }
    } else {
      bool anyChannel = false;
      for (int c = 0; c < Channels; ++c) {
        anyChannel = anyChannel || (inputs_[c] != nullptr && outputs_[c] != nullptr);
      }
      for (uint32_t done = 0; done < frames;) {
        const uint32_t count = std::min(chunkFrames_, frames - done);
        float* buffer = interleaved_.get();
        for (uint32_t i = 0; i < count; ++i) {
          for (int c = 0; c < Channels; ++c) {
            buffer[i * Channels + c] = inputs_[c] != nullptr ? inputs_[c][done + i] : 0.0f;
          }
        }
        if (anyChannel) {
          unit_->read(buffer, buffer, count, Channels);
        }
        for (int c = 0; c < Channels; ++c) {
          if (outputs_[c] == nullptr) {
            continue;
          }
          for (uint32_t i = 0; i < count; ++i) {
            outputs_[c][done + i] = inputs_[c] != nullptr ? buffer[i * Channels + c] : 0.0f;
          }
        }
        done += count;
      }
    }
  }

  std::unique_ptr<Plugin> plugin_; // declared first: the unit's memory goes before the library
  std::unique_ptr<Unit> unit_;
  const float* controls_[CONTROL_PORT_COUNT] = {};
  const float* inputs_[Channels] = {};
  float* outputs_[Channels] = {};
  float min_[CONTROL_PORT_COUNT] = {};
  float max_[CONTROL_PORT_COUNT] = {};
  float handed_[CONTROL_PORT_COUNT] = {};
  uint32_t chunkFrames_ = 0;
  std::unique_ptr<float[]> interleaved_;
};

const void* noExtensionData(const char*) noexcept {
  return nullptr;
}

const LV2_Descriptor MONO_DESCRIPTOR = {
    MONO_URI, &Instance<1>::instantiate, &Instance<1>::connectPort, nullptr, &Instance<1>::run,
    nullptr,  &Instance<1>::cleanup,     &noExtensionData};

const LV2_Descriptor STEREO_DESCRIPTOR = {
    STEREO_URI, &Instance<2>::instantiate, &Instance<2>::connectPort, nullptr, &Instance<2>::run,
    nullptr,    &Instance<2>::cleanup,     &noExtensionData};

} // namespace
} // namespace zolv::lv2

// The adapter's one export: the host enumerates the plug-ins by index.
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  switch (index) {
  case 0:
    return &zolv::lv2::MONO_DESCRIPTOR;
  case 1:
    return &zolv::lv2::STEREO_DESCRIPTOR;
  default:
    return nullptr;
  }
}
