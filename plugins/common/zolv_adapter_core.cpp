#include "zolv_adapter_core.h"

#include "zolv_host.h"
#include "zolv_simd.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>

namespace zolv::plugin {

namespace {

using host::Engine;
using host::Plugin;
using host::Unit;

// ---- Engines ----

// Loads and creates take turns: the entry point rewrites the effect's static
// descriptor in place, and create stores its engine's global record
// library-wide.
std::mutex& instantiateMutex() {
  static std::mutex mutex;
  return mutex;
}

// One engine per sample rate, kept until the module is unloaded, so that the
// global record create last stored stays valid for every unit. Called with
// the instantiate lock held.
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

// Opens the effect with the lock held. The engine's own check of the
// descriptor covers the callbacks, the instance size and every row; the core
// keeps its per-parameter state inline, so it bounds the count.
std::unique_ptr<Plugin> openEffect(const std::string& path, std::string* error) {
  if (path.empty()) {
    *error = "no effect library to load: the adapter's folder is unknown";
    return nullptr;
  }
  std::unique_ptr<Plugin> plugin = Plugin::open(path, error);
  if (!plugin) {
    return nullptr;
  }
  if (plugin->descriptor()->paramCount > kMaxParameters) {
    *error = "cannot use " + path + ": it has " + std::to_string(plugin->descriptor()->paramCount) +
             " parameters, more than the " + std::to_string(kMaxParameters) + " an adapter shows";
    return nullptr;
  }
  return plugin;
}

std::string lowerCase(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

EffectInfo readInfo(const ZOLV_DSP_DESCRIPTION_EX& d) {
  EffectInfo info;
  info.name = host::fieldText(d.name);
  info.version = d.version;
  for (int i = 0; i < d.paramCount; ++i) {
    const ZOLV_DSP_PARAMDESC& row = d.paramTable[i];
    ParameterInfo p;
    p.index = i;
    p.name = host::fieldText(row.name);
    p.symbol = lowerCase(p.name.substr(0, p.name.find(' ')));
    p.unit = host::fieldText(row.label);
    p.min = row.min;
    p.max = row.max;
    p.defaultValue = row.defaultValue;
    // A frequency is heard on a logarithmic scale; it also needs a positive
    // range for one.
    p.logarithmic = lowerCase(p.unit) == "hz" && row.min > 0.0f;
    info.parameters.push_back(std::move(p));
  }
  return info;
}

// ---- Interleaving ----

void interleave(const float* left, const float* right, float* frames, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const ZOLV::simd::Float4 l = ZOLV::simd::load4(left + i);
    const ZOLV::simd::Float4 r = ZOLV::simd::load4(right + i);
    ZOLV::simd::store4(frames + 2 * i, ZOLV::simd::zipLow(l, r));
    ZOLV::simd::store4(frames + 2 * i + 4, ZOLV::simd::zipHigh(l, r));
  }
  for (; i < count; ++i) {
    frames[2 * i] = left[i];
    frames[2 * i + 1] = right[i];
  }
}

void deinterleave(const float* frames, float* left, float* right, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const ZOLV::simd::Float4 a = ZOLV::simd::load4(frames + 2 * i);
    const ZOLV::simd::Float4 b = ZOLV::simd::load4(frames + 2 * i + 4);
    ZOLV::simd::store4(left + i, ZOLV::simd::unzipEven(a, b));
    ZOLV::simd::store4(right + i, ZOLV::simd::unzipOdd(a, b));
  }
  for (; i < count; ++i) {
    left[i] = frames[2 * i];
    right[i] = frames[2 * i + 1];
  }
}

} // namespace

// ---- The effect's description ----

std::string effectPathBeside(const void* address) {
  Dl_info where{};
  if (dladdr(address, &where) == 0 || where.dli_fname == nullptr) {
    return "";
  }
  // Through links to the file itself: the effect ships beside the module,
  // not beside a link to it.
  char resolved[PATH_MAX];
  const std::string module = realpath(where.dli_fname, resolved) != nullptr ? resolved : where.dli_fname;
  const size_t slash = module.rfind('/');
  return (slash == std::string::npos ? std::string(".") : module.substr(0, slash)) + "/" + kEffectFile;
}

bool describeEffect(const std::string& effectPath, EffectInfo* info, std::string* error) {
  try {
    std::lock_guard<std::mutex> lock(instantiateMutex());
    std::unique_ptr<Plugin> plugin = openEffect(effectPath, error);
    if (!plugin) {
      return false;
    }
    *info = readInfo(*plugin->descriptor());
    return true;
  } catch (const std::exception& e) {
    *error = std::string("cannot read the effect: ") + e.what();
  }
  return false;
}

// ---- Values and their texts ----

float clampToRange(const ParameterInfo& parameter, float value) {
  if (std::isnan(value)) {
    return value;
  }
  return std::clamp(value, parameter.min, parameter.max);
}

double positionOf(const ParameterInfo& parameter, float value) {
  const double v = clampToRange(parameter, value);
  if (std::isnan(v) || !(parameter.max > parameter.min)) {
    return std::isnan(v) ? v : 0.0;
  }
  if (parameter.logarithmic) {
    return std::log(v / parameter.min) / std::log(static_cast<double>(parameter.max) / parameter.min);
  }
  return (v - parameter.min) / (static_cast<double>(parameter.max) - parameter.min);
}

float valueAt(const ParameterInfo& parameter, double position) {
  if (std::isnan(position)) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  const double p = std::clamp(position, 0.0, 1.0);
  double v;
  if (parameter.logarithmic) {
    v = parameter.min * std::exp(p * std::log(static_cast<double>(parameter.max) / parameter.min));
  } else {
    v = parameter.min + p * (static_cast<double>(parameter.max) - parameter.min);
  }
  return clampToRange(parameter, static_cast<float>(v));
}

bool formatValue(const ParameterInfo& parameter, float value, char* text, size_t size) {
  if (text == nullptr || size == 0) {
    return false;
  }
  char buffer[64];
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + 40, static_cast<double>(value), std::chars_format::fixed, 2);
  char* end = r.ec == std::errc() ? r.ptr : buffer;
  if (!parameter.unit.empty()) {
    const std::string unit = lowerCase(parameter.unit) == "hz" ? "Hz" : parameter.unit;
    const size_t room = sizeof buffer - static_cast<size_t>(end - buffer) - 1;
    const size_t length = std::min(room - 1, unit.size());
    *end++ = ' ';
    std::memcpy(end, unit.data(), length);
    end += length;
  }
  const size_t length = std::min(static_cast<size_t>(end - buffer), size - 1);
  std::memcpy(text, buffer, length);
  text[length] = '\0';
  return true;
}

bool parseValue(const ParameterInfo& parameter, const char* text, float* value) {
  if (text == nullptr || value == nullptr) {
    return false;
  }
  char buffer[64];
  size_t length = 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') {
    ++p;
  }
  if (*p == '+') {
    ++p;
  }
  for (; *p != '\0' && length + 1 < sizeof buffer; ++p) {
    buffer[length++] = *p == ',' ? '.' : *p;
  }
  if (*p != '\0') {
    return false;
  }
  buffer[length] = '\0';
  double number = 0.0;
  const std::from_chars_result r = std::from_chars(buffer, buffer + length, number);
  if (r.ec != std::errc() || !std::isfinite(number)) {
    return false;
  }
  const char* rest = r.ptr;
  while (*rest == ' ' || *rest == '\t') {
    ++rest;
  }
  std::string suffix = lowerCase(rest);
  while (!suffix.empty() && (suffix.back() == ' ' || suffix.back() == '\t')) {
    suffix.pop_back();
  }
  const std::string unit = lowerCase(parameter.unit);
  if (!suffix.empty() && suffix != unit) {
    if (unit == "hz" && (suffix == "khz" || suffix == "k")) {
      number *= 1000.0;
    } else {
      return false;
    }
  }
  const float single = static_cast<float>(number);
  if (!std::isfinite(single)) {
    *value = number > 0 ? parameter.max : parameter.min;
    return true;
  }
  *value = clampToRange(parameter, single);
  return true;
}

// ---- The core ----

std::unique_ptr<AdapterCore> AdapterCore::create(const std::string& effectPath, double sampleRate,
                                                 int channels, uint32_t maxFrames, std::string* error) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  if (channels < 1 || channels > kMaxChannels) {
    why = "cannot filter " + std::to_string(channels) + " channels: an adapter takes 1 or 2";
    return nullptr;
  }
  // Written so that a NaN fails too.
  if (!(sampleRate >= kMinSampleRate && sampleRate <= kMaxSampleRate)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "cannot run at a sample rate of %g Hz: the rate must be from %.0f to %.0f Hz", sampleRate,
                  kMinSampleRate, kMaxSampleRate);
    why = text;
    return nullptr;
  }
  try {
    std::lock_guard<std::mutex> lock(instantiateMutex());
    std::unique_ptr<Plugin> plugin = openEffect(effectPath, &why);
    if (!plugin) {
      return nullptr;
    }
    Engine& engine = engineFor(static_cast<int>(std::lround(sampleRate)));
    std::unique_ptr<AdapterCore> core(new AdapterCore(std::move(plugin), engine, channels, maxFrames));
    const ZOLV_RESULT created = core->unit_->create();
    if (created != RESULT_OK) {
      why = "the effect's create failed with result " + std::to_string(created);
      return nullptr;
    }
    // The filter's state right after create, so that reset and a recovery
    // can bring it back without the heap.
    const auto* memory = reinterpret_cast<const unsigned char*>(core->unit_->base());
    core->createdState_.assign(memory, memory + core->unit_->instanceSize());
    return core;
  } catch (const std::exception& e) {
    why = std::string("cannot create the effect's unit: ") + e.what();
  } catch (...) {
    why = "cannot create the effect's unit: unknown exception";
  }
  return nullptr;
}

AdapterCore::AdapterCore(std::unique_ptr<Plugin> plugin, Engine& engine, int channels, uint32_t maxFrames)
    : plugin_(std::move(plugin)), unit_(std::make_unique<Unit>(engine, *plugin_)), channels_(channels),
      sampleRate_(engine.sampleRate()) {
  info_ = readInfo(unit_->description());
  parameterCount_ = static_cast<int>(info_.parameters.size());
  // Create sets every parameter to its row's default.
  for (int p = 0; p < parameterCount_; ++p) {
    const float value = info_.parameters[p].defaultValue;
    targets_[p].store(value, std::memory_order_relaxed);
    handed_[p] = value;
    goal_[p] = value;
  }
  glideSubBlocks_ = std::max<uint32_t>(
      1,
      static_cast<uint32_t>(std::ceil(kGlideSeconds * sampleRate_ / static_cast<double>(kSubBlockFrames))));
  fadeFrames_ = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(kBypassFadeSeconds * sampleRate_)));
  fadeGain_.resize(fadeFrames_ + 1);
  for (uint32_t i = 0; i <= fadeFrames_; ++i) {
    fadeGain_[i] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * i / fadeFrames_));
  }
  fadeGain_[0] = 0.0f;
  fadeGain_[fadeFrames_] = 1.0f;
  fadePosition_ = fadeFrames_;
  chunkFrames_ = maxFrames > 0 ? std::min(maxFrames, kMaxChunkFrames) : kFallbackChunkFrames;
  buffer_.resize(static_cast<size_t>(chunkFrames_) * static_cast<size_t>(channels_));
}

AdapterCore::~AdapterCore() {
  try {
    std::lock_guard<std::mutex> lock(instantiateMutex());
    unit_.reset();
    plugin_.reset();
  } catch (...) {
    // Only taking the lock can throw: the members then go without it.
  }
}

void AdapterCore::setParameter(int index, float value) {
  if (index < 0 || index >= parameterCount_ || std::isnan(value)) {
    return;
  }
  targets_[index].store(clampToRange(info_.parameters[index], value), std::memory_order_relaxed);
}

float AdapterCore::parameter(int index) const {
  if (index < 0 || index >= parameterCount_) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  return targets_[index].load(std::memory_order_relaxed);
}

void AdapterCore::setBypassed(bool bypassed) {
  bypassed_.store(bypassed, std::memory_order_relaxed);
}

bool AdapterCore::gliding() const {
  return subBlockLeft_ > 0 ||
         std::any_of(stepsLeft_, stepsLeft_ + parameterCount_, [](uint32_t steps) { return steps > 0; });
}

float AdapterCore::unitValue(int index) const {
  return index >= 0 && index < parameterCount_ ? handed_[index] : std::numeric_limits<float>::quiet_NaN();
}

void AdapterCore::reset() {
  std::memcpy(unit_->base(), createdState_.data(), createdState_.size());
  for (int p = 0; p < parameterCount_; ++p) {
    handed_[p] = info_.parameters[p].defaultValue;
    goal_[p] = handed_[p];
    stepsLeft_[p] = 0;
  }
  subBlockLeft_ = 0;
  fresh_ = true;
}

// ---- Glides ----

void AdapterCore::handToUnit(int index, float value) {
  if (value != handed_[index]) {
    unit_->setParameter(index, value);
    handed_[index] = value;
    ++stats_.parameterSets;
  }
}

// Before the first frame nothing has been heard: the unit takes the targets
// as a host's initial settings, exactly as an engine sets them before its
// first block.
void AdapterCore::takeTargetsAtOnce() {
  for (int p = 0; p < parameterCount_; ++p) {
    const float target = targets_[p].load(std::memory_order_relaxed);
    goal_[p] = target;
    stepsLeft_[p] = 0;
    handToUnit(p, target);
  }
  fadePosition_ = bypassed() ? 0 : fadeFrames_;
  fresh_ = false;
}

// At a sub-block boundary: a new target starts a glide from the value the
// unit has, and every gliding parameter takes its next step; the last step
// is the target itself. True when anything moved, which opens a sub-block.
bool AdapterCore::startSubBlock() {
  bool moving = false;
  for (int p = 0; p < parameterCount_; ++p) {
    const float target = targets_[p].load(std::memory_order_relaxed);
    if (target != goal_[p]) {
      goal_[p] = target;
      const double from = handed_[p];
      if (target == handed_[p]) {
        stepsLeft_[p] = 0;
      } else {
        stepsLeft_[p] = glideSubBlocks_;
        glideValue_[p] = from;
        // Ranges of logarithmic parameters are positive, so both ends are.
        glideStep_[p] = info_.parameters[p].logarithmic ? std::pow(target / from, 1.0 / glideSubBlocks_)
                                                        : (target - from) / glideSubBlocks_;
      }
    }
    if (stepsLeft_[p] == 0) {
      continue;
    }
    moving = true;
    if (--stepsLeft_[p] == 0) {
      handToUnit(p, goal_[p]);
    } else {
      glideValue_[p] =
          info_.parameters[p].logarithmic ? glideValue_[p] * glideStep_[p] : glideValue_[p] + glideStep_[p];
      handToUnit(p, static_cast<float>(glideValue_[p]));
    }
  }
  if (moving) {
    subBlockLeft_ = kSubBlockFrames;
  }
  return moving;
}

// ---- Processing ----

void AdapterCore::process(const float* const* in, float* const* out, uint32_t frames) {
  if (frames == 0) {
    return;
  }
  bool complete = in != nullptr && out != nullptr;
  for (int c = 0; complete && c < channels_; ++c) {
    complete = in[c] != nullptr && out[c] != nullptr;
  }
  if (!complete) {
    for (int c = 0; out != nullptr && c < channels_; ++c) {
      if (out[c] != nullptr) {
        std::fill_n(out[c], frames, 0.0f);
      }
    }
    return;
  }
  if (fresh_) {
    takeTargetsAtOnce();
  }
  uint32_t done = 0;
  while (done < frames) {
    if (subBlockLeft_ == 0 && !startSubBlock()) {
      // Steady controls: the rest of the run goes to the unit whole.
      run(in, out, done, frames - done);
      return;
    }
    const uint32_t count = std::min(subBlockLeft_, frames - done);
    run(in, out, done, count);
    subBlockLeft_ -= count;
    done += count;
  }
}

void AdapterCore::readUnit(const float* in, float* out, uint32_t frames) {
  unit_->read(in, out, frames, channels_);
  ++stats_.unitReads;
  recoverIfBroken(out + static_cast<size_t>(frames - 1) * static_cast<size_t>(channels_));
}

// The unit clears a channel's memory that went non-finite at the end of a
// block, which leaves the other channels' memory and the design as they were.
// A host expects more after such a run: once a run ends on a non-finite
// sample, the whole unit goes back to its state after create and takes the
// current values again, so the next run is what a fresh filter gives. The
// outputs already written keep what the filter made of the input.
void AdapterCore::recoverIfBroken(const float* lastFrame) {
  bool finite = true;
  for (int c = 0; c < channels_; ++c) {
    finite = finite && std::isfinite(lastFrame[c]);
  }
  if (finite) {
    return;
  }
  std::memcpy(unit_->base(), createdState_.data(), createdState_.size());
  for (int p = 0; p < parameterCount_; ++p) {
    unit_->setParameter(p, handed_[p]);
  }
  ++stats_.recoveries;
}

// The filtered signal straight into the host's outputs.
void AdapterCore::runWet(const float* const* in, float* const* out, uint32_t offset, uint32_t frames) {
  if (channels_ == 1) {
    // A mono run is already interleaved: the unit filters the host's
    // buffers directly, in place when they are the same.
    readUnit(in[0] + offset, out[0] + offset, frames);
    return;
  }
  // Each chunk is read in whole before any of it is written back, so the
  // host's inputs and outputs may share buffers.
  for (uint32_t done = 0; done < frames;) {
    const uint32_t count = std::min(chunkFrames_, frames - done);
    float* buffer = buffer_.data();
    interleave(in[0] + offset + done, in[1] + offset + done, buffer, count);
    readUnit(buffer, buffer, count);
    deinterleave(buffer, out[0] + offset + done, out[1] + offset + done, count);
    done += count;
  }
}

// The filter always runs; while bypassed or fading, its output goes to the
// buffer and is mixed with the dry input there.
void AdapterCore::run(const float* const* in, float* const* out, uint32_t offset, uint32_t frames) {
  const bool wet = !bypassed();
  const size_t channels = static_cast<size_t>(channels_);
  for (uint32_t done = 0; done < frames;) {
    const uint32_t at = offset + done;
    if (wet && fadePosition_ == fadeFrames_) {
      runWet(in, out, at, frames - done);
      return;
    }
    const uint32_t count = std::min(chunkFrames_, frames - done);
    float* buffer = buffer_.data();
    if (channels_ == 1) {
      readUnit(in[0] + at, buffer, count);
    } else {
      interleave(in[0] + at, in[1] + at, buffer, count);
      readUnit(buffer, buffer, count);
    }
    if (!wet && fadePosition_ == 0) {
      // All dry: the input passes unchanged.
      for (size_t c = 0; c < channels; ++c) {
        if (out[c] != in[c]) {
          std::memmove(out[c] + at, in[c] + at, count * sizeof(float));
        }
      }
    } else {
      // An equal-gain fade, one step per frame. Every input sample of a frame
      // is read before its outputs are written.
      for (uint32_t i = 0; i < count; ++i) {
        if (wet && fadePosition_ < fadeFrames_) {
          ++fadePosition_;
        } else if (!wet && fadePosition_ > 0) {
          --fadePosition_;
        }
        const float g = fadeGain_[fadePosition_];
        float mixed[kMaxChannels];
        for (size_t c = 0; c < channels; ++c) {
          mixed[c] = (1.0f - g) * in[c][at + i] + g * buffer[i * channels + c];
        }
        for (size_t c = 0; c < channels; ++c) {
          out[c][at + i] = mixed[c];
        }
      }
    }
    done += count;
  }
}

} // namespace zolv::plugin
