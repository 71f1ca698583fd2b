#include "zolv_adapter_core.h"

#include "zolv_dsp_lowpass.h"

#include "zolv_host.h"
#include "zolv_simd.h"
#include "zolv_host_platform.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <new>
#include <numbers>

namespace zolv::plugin {

namespace {

using host::Engine;
using host::Plugin;
using host::Unit;

// ---- Interleaving ----

// Four frames at a time in the lanes of the SIMD layer (SSE2, NEON, or plain
// arrays where neither exists), the rest one by one.
inline void interleave(const float* left, const float* right, float* frames, uint32_t count) {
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

inline void deinterleave(const float* frames, float* left, float* right, uint32_t count) {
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

// The loaded modules, by path, while a core or a description holds them.
// The lock guards only the map: it is taken to find or add a module, never
// by a destructor.
struct Registry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<EffectModule>> modules;
};

// Destroyed with the adapter's module (at dlclose or exit); nothing a
// module or a core does on its way out touches it.
Registry& registry() {
  static Registry r;
  return r;
}

} // namespace

// ---- The effect's description ----

std::string versionText(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u", (version >> 16) & 0xFFFF, (version >> 8) & 0xFF,
                version & 0xFF);
  return text;
}

std::string effectPathBeside(const void* address) {
  // Through links to the file itself: the effect ships beside the module,
  // not beside a link to it.
  const std::string module = host::platform::modulePathOf(address);
  if (module.empty()) {
    return "";
  }
  const size_t slash = module.rfind('/');
  return (slash == std::string::npos ? std::string(".") : module.substr(0, slash)) + "/" + kEffectFile;
}

// ---- The loaded effect ----

std::shared_ptr<EffectModule> EffectModule::acquire(const std::string& path, const ParameterModel& model,
                                                    std::string* error) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  if (path.empty()) {
    why = "no effect library to load: the adapter's folder is unknown";
    return nullptr;
  }
  try {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    std::weak_ptr<EffectModule>& slot = r.modules[path];
    if (std::shared_ptr<EffectModule> shared = slot.lock()) {
      if (shared->info_.model != &model) {
        why = path + " is loaded already with other parameters";
        return nullptr;
      }
      return shared;
    }
    std::shared_ptr<EffectModule> module(new EffectModule);
    module->path_ = path;
    module->plugin_ = Plugin::open(path, &why);
    if (!module->plugin_) {
      return nullptr;
    }
    const ZOLV_DSP_DESCRIPTION_EX& d = *module->plugin_->descriptor();
    std::string misfit;
    if (!checkModel(model, d, &misfit)) {
      why = "cannot use " + path + ": " + misfit;
      return nullptr;
    }
    EffectInfo& info = module->info_;
    info.name = host::fieldText(d.name);
    info.version = d.version;
    info.model = &model;
    for (int i = 0; i < model.count; ++i) {
      if (model.rows[i].effectIndex >= 0) {
        info.parameters.push_back(model.rows[i]);
      } else {
        info.bypass = &model.rows[i];
      }
    }
    slot = module;
    return module;
  } catch (const std::exception& e) {
    why = std::string("cannot load the effect: ") + e.what();
  }
  return nullptr;
}

EffectModule::~EffectModule() {
  // Every unit is gone (each core holds the module); the engines go before
  // the library whose code their units ran.
  engines_.clear();
  plugin_.reset();
}

std::unique_ptr<Unit> EffectModule::createUnit(int sampleRate, std::string* error) {
  // The unit is made and, if its create fails, dropped outside the lock:
  // nothing a unit's destructor does may wait for another create.
  std::unique_ptr<Unit> unit;
  ZOLV_RESULT created = RESULT_OK;
  try {
    std::lock_guard<std::mutex> lock(createLock_);
    Engine* engine = nullptr;
    for (const auto& e : engines_) {
      if (e->sampleRate() == sampleRate) {
        engine = e.get();
      }
    }
    if (engine == nullptr) {
      engines_.push_back(std::make_unique<Engine>(sampleRate));
      engine = engines_.back().get();
    }
    unit = std::make_unique<Unit>(*engine, *plugin_);
    created = unit->create();
    if (created == RESULT_OK) {
      return unit;
    }
  } catch (const std::exception& e) {
    *error = std::string("cannot create the effect's unit: ") + e.what();
    return nullptr;
  } catch (...) {
    *error = "cannot create the effect's unit: unknown exception";
    return nullptr;
  }
  *error = "the effect's create failed with result " + std::to_string(created);
  return nullptr;
}

bool describeEffect(const std::string& effectPath, EffectInfo* info, std::string* error,
                    const ParameterModel& model) {
  std::shared_ptr<EffectModule> module = EffectModule::acquire(effectPath, model, error);
  if (!module) {
    return false;
  }
  *info = module->info();
  return true;
}

// ---- The core ----

std::unique_ptr<AdapterCore> AdapterCore::create(const std::string& effectPath, double sampleRate,
                                                 int channels, uint32_t maxFrames, std::string* error,
                                                 ParameterStore* store, const ParameterModel& model) {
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
  if (store != nullptr && &store->model() != &model) {
    why = "the parameter store belongs to another model";
    return nullptr;
  }
  std::shared_ptr<EffectModule> module = EffectModule::acquire(effectPath, model, &why);
  if (!module) {
    return nullptr;
  }
  const int rate = static_cast<int>(std::lround(sampleRate));
  std::unique_ptr<Unit> unit = module->createUnit(rate, &why);
  if (!unit) {
    return nullptr;
  }
  try {
    return std::unique_ptr<AdapterCore>(
        new AdapterCore(std::move(module), std::move(unit), store, channels, rate, maxFrames));
  } catch (const std::exception& e) {
    why = std::string("cannot create the adapter: ") + e.what();
  }
  return nullptr;
}

AdapterCore::AdapterCore(std::shared_ptr<EffectModule> module, std::unique_ptr<Unit> unit,
                         ParameterStore* store, int channels, int sampleRate, uint32_t maxFrames)
    : module_(std::move(module)), unit_(std::move(unit)), store_(store), channels_(channels),
      sampleRate_(sampleRate), glide_(sampleRate) {
  const ParameterModel& model = module_->info().model != nullptr ? *module_->info().model : kLowpassModel;
  if (store_ == nullptr) {
    ownStore_ = std::make_unique<ParameterStore>(model);
    store_ = ownStore_.get();
  }
  unitBase_ = unit_->base();
  rowCount_ = model.count;
  bypassRow_ = model.bypassIndex();
  for (int r = 0; r < rowCount_; ++r) {
    effectRows_[r] = model.rows[r].effectIndex;
    glideOf_[r] = model.rows[r].glide;
    // Create set every row of the effect's table to its default, which the
    // model's rows agree with.
    handed_[r] = model.rows[r].defaultValue;
    goal_[r] = handed_[r];
  }
  glideSubBlocks_ = std::max<uint32_t>(
      1,
      static_cast<uint32_t>(std::ceil(kGlideSeconds * sampleRate_ / static_cast<double>(kSubBlockFrames))));
  fadeFrames_ = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(kBypassFadeSeconds * sampleRate_)));
  silenceFrames_ = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(kSilenceSeconds * sampleRate_)));
  fadeGain_.resize(fadeFrames_ + 1);
  for (uint32_t i = 0; i <= fadeFrames_; ++i) {
    fadeGain_[i] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * i / fadeFrames_));
  }
  fadeGain_[0] = 0.0f;
  fadeGain_[fadeFrames_] = 1.0f;
  fadePosition_ = fadeFrames_;
  chunkFrames_ = maxFrames > 0 ? std::min(maxFrames, kMaxChunkFrames) : kFallbackChunkFrames;
  buffer_.resize(static_cast<size_t>(chunkFrames_) * static_cast<size_t>(channels_));
  // The filter's state right after create, so that reset, a recovery and a
  // wake from silence bring it back without the heap.
  const auto* memory = reinterpret_cast<const unsigned char*>(unit_->base());
  createdState_.assign(memory, memory + unit_->instanceSize());
  for (int r = 0; r < rowCount_; ++r) {
    if (effectRows_[r] == ZOLV::LOWPASS_PARAM_CUTOFF) {
      cutoffRow_ = r;
    } else if (effectRows_[r] == ZOLV::LOWPASS_PARAM_RESONANCE) {
      resonanceRow_ = r;
    }
  }
  const ZOLV_DSP_DESCRIPTION_EX& d = unit_->description();
  designsGlides_ = host::fieldText(d.name) == "ZOLV Lowpass" && d.paramCount == ZOLV::LOWPASS_PARAM_COUNT &&
                   unit_->instanceSize() == sizeof(ZOLV::DSPLowPass) && cutoffRow_ >= 0 && resonanceRow_ >= 0;
  if (designsGlides_) {
    designedRow_[cutoffRow_] = true;
    designedRow_[resonanceRow_] = true;
  }
}

// No lock: the unit's memory goes, then the core's hold on the module, which
// unloads the library if it was the last.
AdapterCore::~AdapterCore() = default;

namespace {

// The i-th of the model's rows that drive the effect, or -1.
int effectParameterRow(const ParameterModel& model, int index) {
  for (int r = 0, seen = 0; r < model.count; ++r) {
    if (model.rows[r].effectIndex >= 0 && seen++ == index) {
      return r;
    }
  }
  return -1;
}

} // namespace

void AdapterCore::setParameter(int index, float value) {
  store_->set(effectParameterRow(model(), index), value);
}

float AdapterCore::parameter(int index) const {
  return store_->get(effectParameterRow(model(), index));
}

void AdapterCore::setBypassed(bool bypassed) {
  store_->set(bypassRow_, bypassed ? 1.0f : 0.0f);
}

bool AdapterCore::gliding() const {
  return subBlockLeft_ > 0 ||
         std::any_of(stepsLeft_, stepsLeft_ + rowCount_, [](uint32_t steps) { return steps > 0; });
}

float AdapterCore::unitValue(int index) const {
  const int row = effectParameterRow(model(), index);
  return row >= 0 ? handed_[row] : std::numeric_limits<float>::quiet_NaN();
}

const void* AdapterCore::unitMemory() const {
  return unit_->base();
}

void AdapterCore::reset() {
  std::memcpy(unit_->base(), createdState_.data(), createdState_.size());
  glide_.reset();
  for (int r = 0; r < rowCount_; ++r) {
    handed_[r] = model().rows[r].defaultValue;
    goal_[r] = handed_[r];
    stepsLeft_[r] = 0;
  }
  subBlockLeft_ = 0;
  fresh_ = true;
  asleep_ = false;
  quietFrames_ = 0;
}

// ---- Changes ----

void AdapterCore::applyEvent(const ParameterEvent& event) {
  store_->set(model().indexOf(event.id), event.value);
}

void AdapterCore::handToUnit(int row, float value) {
  if (value != handed_[row]) {
    if (effectRows_[row] >= 0) {
      unit_->setParameter(effectRows_[row], value);
      ++stats_.parameterSets;
    }
    handed_[row] = value;
  }
}

// Before the first frame nothing has been heard: the unit takes the targets
// as a host's initial settings, exactly as an engine sets them before its
// first block.
void AdapterCore::takeTargetsAtOnce() {
  for (int r = 0; r < rowCount_; ++r) {
    const float target = store_->get(r);
    goal_[r] = target;
    stepsLeft_[r] = 0;
    handToUnit(r, target);
  }
  wet_ = !bypassed();
  fadePosition_ = wet_ ? fadeFrames_ : 0;
  fresh_ = false;
}

// A new target: a glide from the value the unit has, unless it has the
// target already.
void AdapterCore::startGlide(int r, float target) {
  goal_[r] = target;
  const double from = handed_[r];
  if (target == handed_[r]) {
    stepsLeft_[r] = 0;
    return;
  }
  stepsLeft_[r] = glideSubBlocks_;
  glideValue_[r] = from;
  // A ratio glide is declared only for a range above 0.
  glideStep_[r] = glideOf_[r] == Glide::ratio ? std::pow(target / from, 1.0 / glideSubBlocks_)
                                              : (target - from) / glideSubBlocks_;
  if (designsGlides_ && r == cutoffRow_) {
    glide_.startCutoff(handed_[r], target, glideSubBlocks_);
  } else if (designsGlides_ && r == resonanceRow_) {
    glide_.startResonance(handed_[r], target, glideSubBlocks_);
  }
}

// At a sub-block boundary: a new target starts a glide from the value the
// unit has, and every gliding parameter takes its next step; the last step
// is the target itself. The bypass turns its fade round. True when a
// control moved, which opens a sub-block. It runs every dozen frames while a
// control glides and once a run otherwise, so the rows' kinds are looked up
// in the core's own arrays rather than through the model.
bool AdapterCore::startSubBlock() {
  bool moving = false;
  bool intermediate = false; // a parameter took a step short of its target
  for (int r = 0; r < rowCount_; ++r) {
    const float target = store_->get(r);
    if (glideOf_[r] == Glide::crossfade) {
      wet_ = target < 0.5f;
      continue;
    }
    if (target != goal_[r]) {
      startGlide(r, target);
    }
    if (stepsLeft_[r] == 0) {
      continue;
    }
    moving = true;
    if (--stepsLeft_[r] == 0) {
      handToUnit(r, goal_[r]);
    } else {
      glideValue_[r] = glideOf_[r] == Glide::ratio ? glideValue_[r] * glideStep_[r] : glideValue_[r] + glideStep_[r];
      if (designedRow_[r]) {
        // The step's filter comes from the glide's own design below rather
        // than from a full design through set-parameter.
        handed_[r] = static_cast<float>(glideValue_[r]);
        intermediate = true;
      } else {
        handToUnit(r, static_cast<float>(glideValue_[r]));
      }
    }
  }
  if (intermediate) {
    auto& unit = *static_cast<ZOLV::DSPLowPass*>(unitBase_);
    if (glide_.step(unit, channels_, handed_[cutoffRow_], handed_[resonanceRow_])) {
      ++stats_.parameterSets;
    } else {
      // No cheap filter for this point: the unit designs it in full.
      unit_->setParameter(ZOLV::LOWPASS_PARAM_CUTOFF, handed_[cutoffRow_]);
      unit_->setParameter(ZOLV::LOWPASS_PARAM_RESONANCE, handed_[resonanceRow_]);
      GlideDesign::land(unit);
      stats_.parameterSets += 2;
    }
  } else if (moving && designsGlides_) {
    // Every glide is on its target: the unit's own design, exactly, even
    // where the target is the last intermediate value.
    GlideDesign::land(*static_cast<ZOLV::DSPLowPass*>(unitBase_));
  }
  if (moving) {
    subBlockLeft_ = kSubBlockFrames;
  }
  return moving;
}

// ---- Processing ----

RunResult AdapterCore::process(const float* const* in, float* const* out, uint32_t frames,
                               const ParameterEvent* events, uint32_t eventCount) {
  if (events == nullptr) {
    eventCount = 0;
  }
  bool complete = in != nullptr && out != nullptr;
  for (int c = 0; complete && c < channels_; ++c) {
    complete = in[c] != nullptr && out[c] != nullptr;
  }
  if (!complete || frames == 0) {
    // The values still follow the host.
    for (uint32_t e = 0; e < eventCount; ++e) {
      applyEvent(events[e]);
    }
    for (int c = 0; !complete && out != nullptr && c < channels_; ++c) {
      if (out[c] != nullptr) {
        std::fill_n(out[c], frames, 0.0f);
      }
    }
    return complete ? RunResult::sound : RunResult::refused;
  }
  uint32_t next = 0;
  if (fresh_) {
    // Events at the first frame are part of the initial settings.
    for (; next < eventCount && events[next].frame == 0; ++next) {
      applyEvent(events[next]);
    }
    takeTargetsAtOnce();
  }
  bool silent = true;
  uint32_t done = 0;
  while (done < frames) {
    if (subBlockLeft_ == 0) {
      for (; next < eventCount && events[next].frame <= done; ++next) {
        applyEvent(events[next]);
      }
      if (!startSubBlock()) {
        // Steady controls: on to the next event's frame, or the end, whole.
        const uint32_t end = next < eventCount ? std::min(events[next].frame, frames) : frames;
        const bool wasAsleep = asleep_;
        const uint32_t count = runSteady(in, out, done, end - done);
        silent = silent && wasAsleep && asleep_;
        done += count;
        continue;
      }
      if (asleep_) {
        // A control moves: the unit glides from a fresh start.
        restartUnit();
        asleep_ = false;
        quietFrames_ = 0;
      }
    }
    const uint32_t count = std::min(subBlockLeft_, frames - done);
    run(in, out, done, count);
    silent = false;
    subBlockLeft_ -= count;
    done += count;
  }
  // Events beyond the run take effect with the next.
  for (; next < eventCount; ++next) {
    applyEvent(events[next]);
  }
  return silent ? RunResult::silent : RunResult::sound;
}

// Steady controls: asleep, zeros until the input sounds again, from where
// the unit starts afresh; awake, the unit's run, watched for silence.
uint32_t AdapterCore::runSteady(const float* const* in, float* const* out, uint32_t offset, uint32_t frames) {
  if (asleep_) {
    return runAsleep(in, out, offset, frames);
  }
  // Counted before the run: an input in place is overwritten by it.
  uint32_t silentInput = 0;
  for (uint32_t i = frames; i-- > 0;) {
    bool zero = true;
    for (int c = 0; c < channels_; ++c) {
      zero = zero && in[c][offset + i] == 0.0f;
    }
    if (!zero) {
      break;
    }
    ++silentInput;
  }
  run(in, out, offset, frames);
  if (silentInput == 0) {
    quietFrames_ = 0; // the run ends on sound: no silence to watch
  } else {
    watchSilence(out, offset, frames, silentInput);
  }
  return frames;
}

// Asleep: zeros until the input sounds again.
[[gnu::noinline]] uint32_t AdapterCore::runAsleep(const float* const* in, float* const* out, uint32_t offset,
                                                  uint32_t frames) {
  uint32_t quiet = 0;
  for (; quiet < frames; ++quiet) {
    bool zero = true;
    for (int c = 0; c < channels_; ++c) {
      zero = zero && in[c][offset + quiet] == 0.0f;
    }
    if (!zero) {
      break;
    }
  }
  for (int c = 0; c < channels_; ++c) {
    std::fill_n(out[c] + offset, quiet, 0.0f);
  }
  stats_.silentFrames += quiet;
  if (quiet == frames) {
    return frames;
  }
  // Sound again: what a filter created now would give.
  restartUnit();
  asleep_ = false;
  quietFrames_ = 0;
  return quiet;
}

// Counts the frames at the end of the run whose input was silent (the last
// silentInput) and whose output is under the silence level; once they last
// silenceFrames_, the core sleeps.
void AdapterCore::watchSilence(const float* const* out, uint32_t offset, uint32_t frames, uint32_t silentInput) {
  uint32_t quiet = 0;
  for (uint32_t i = frames; i-- > frames - silentInput;) {
    bool still = true;
    for (int c = 0; c < channels_; ++c) {
      still = still && std::fabs(out[c][offset + i]) < kSilenceLevel;
    }
    if (!still) {
      break;
    }
    ++quiet;
  }
  quietFrames_ = quiet == frames ? std::min<uint32_t>(quietFrames_ + quiet, silenceFrames_) : quiet;
  if (quietFrames_ >= silenceFrames_ && wet_ == (fadePosition_ == fadeFrames_)) {
    asleep_ = true;
  }
}

// The unit as right after create, with the values it had.
void AdapterCore::restartUnit() {
  std::memcpy(unit_->base(), createdState_.data(), createdState_.size());
  glide_.reset();
  for (int r = 0; r < rowCount_; ++r) {
    if (effectRows_[r] >= 0) {
      unit_->setParameter(effectRows_[r], handed_[r]);
    }
  }
}

// The engine's read, made here from the unit's own descriptor copy: the
// same call, without going through the engine's wrapper at every sub-block.
inline void AdapterCore::readUnit(const float* in, float* out, uint32_t frames) {
  unitBase_->description.read(&unitBase_->state, const_cast<float*>(in), out, frames, channels_, channels_);
  ++stats_.unitReads;
  // The unit clears a channel's memory that went non-finite at the end of a
  // block, which leaves the other channels' memory and the design as they
  // were. A host expects more after such a run: once a run ends on a
  // non-finite sample, the whole unit goes back to its state after create
  // and takes the current values again, so the next run is what a fresh
  // filter gives. The outputs already written keep what the filter made of
  // the input. The layout has one or two channels: the first and the last
  // sample of the last frame are all of it.
  const float* last = out + static_cast<size_t>(frames - 1) * static_cast<size_t>(channels_);
  if (__builtin_expect(!(std::isfinite(last[0]) && std::isfinite(last[channels_ - 1])), 0)) {
    recover();
  }
}

[[gnu::noinline]] void AdapterCore::recover() {
  restartUnit();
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
inline void AdapterCore::run(const float* const* in, float* const* out, uint32_t offset, uint32_t frames) {
  if (wet_ && fadePosition_ == fadeFrames_) {
    runWet(in, out, offset, frames);
  } else {
    runFading(in, out, offset, frames);
  }
}

void AdapterCore::runFading(const float* const* in, float* const* out, uint32_t offset, uint32_t frames) {
  const bool wet = wet_;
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
