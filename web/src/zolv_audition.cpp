// The audition page's module: the low-pass unit linked in, hosted as the
// engine hosts it, and driven the way the plug-ins drive it, with the same
// glide of a control move and the same bypass crossfade. The page's audio
// worklet hands it planar blocks; the page itself asks it for the effect's
// parameters, the plug-ins' presets and the magnitude response of a design.
//
// The plug-ins' adapter core loads the effect as a shared library, which a
// browser cannot; its timing constants, the kind of glide of each parameter
// (the plug-ins' parameter model) and the presets come from the plug-ins'
// own sources, so the page glides and fades as they do.
#include "zolv_adapter_core.h"
#include "zolv_dsp_lowpass.h"
#include "zolv_lv2_ports.h"
#include "zolv_parameters.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#define ZOLV_AUDITION_EXPORT extern "C" __attribute__((used, visibility("default")))

namespace {

using zolv::plugin::kBypassFadeSeconds;
using zolv::plugin::kGlideSeconds;
using zolv::plugin::kSubBlockFrames;

// The largest block the page hands over at once: a worklet's render quantum
// is 128 frames.
constexpr uint32_t kMaxFrames = 1024;
constexpr int kMaxChannels = 2;
constexpr int kMaxParameters = 4;
// Below this the response is written as the floor, as zolv-host response
// writes a level of exactly zero.
constexpr double kFloorDb = -400.0;
// Rates at which the unit has a low-pass to design (10 Hz above 10 Hz below
// half the rate), up to the most a browser offers.
constexpr int kMinRate = 40;
constexpr int kMaxRate = 768000;

const ZOLV_DSP_DESCRIPTION_EX& descriptor() {
  static const ZOLV_DSP_DESCRIPTION_EX* d = ZOLVGetDSPDescriptionEx();
  return *d;
}

// How a parameter of the effect glides: as the plug-ins' model declares it
// for the row that drives it (by ratio for the cutoff, by difference for the
// resonance).
bool glidesByRatio(int effectIndex) {
  const zolv::plugin::ParameterModel& model = zolv::plugin::kLowpassModel;
  for (int r = 0; r < model.count; ++r) {
    if (model.rows[r].effectIndex == effectIndex) {
      return model.rows[r].glide == zolv::plugin::Glide::ratio;
    }
  }
  return false;
}

// The host's side of one unit: its records and the instance memory, filled in
// as the reference engine fills them.
struct HostedUnit {
  GlobalState global{};
  SystemState system{};
  alignas(16) unsigned char memory[(sizeof(ZOLV::DSPLowPass) + 15) / 16 * 16] = {};

  static ZOLV_RESULT forward(ZOLV::DSPI* unit, int index, float value) {
    return unit->description.setParam(&unit->state, index, value);
  }
  static constexpr ZOLV::DSPIOps kOps = {&HostedUnit::forward};

  ZOLV::DSPI* base() { return reinterpret_cast<ZOLV::DSPI*>(memory); }
  ZOLV_DSP_STATE* state() { return &base()->state; }

  bool create(int rate) {
    system.sampleRate = rate;
    ZOLV::DSPI* unit = base();
    unit->ops = &kOps;
    unit->systemState = &system;
    unit->globalState = &global;
    unit->state.channelMask = 0xFFFF;
    unit->description = descriptor();
    return unit->description.instanceSize <= sizeof memory && unit->description.create(state()) == RESULT_OK;
  }
  // A fresh unit with both parameters requested, as zolv-host sets them;
  // false for a rate the unit cannot run at.
  bool createWith(int rate, float cutoff, float resonance) {
    if (rate < kMinRate || rate > kMaxRate || !create(rate)) {
      return false;
    }
    setParameter(ZOLV::LOWPASS_PARAM_CUTOFF, cutoff);
    setParameter(ZOLV::LOWPASS_PARAM_RESONANCE, resonance);
    return true;
  }
  void setParameter(int index, float value) { base()->description.setParam(state(), index, value); }
  void read(float* in, float* out, unsigned int frames, int channels) {
    base()->description.read(state(), in, out, frames, channels, channels);
  }
  ZOLV::DSPLowPass& fields() { return *static_cast<ZOLV::DSPLowPass*>(base()); }
};

// One unit with the plug-ins' glide and bypass crossfade (see
// zolv::plugin::AdapterCore: the same steps, in the same order).
class Audition {
public:
  bool create(int rate, int channels) {
    if (rate < kMinRate || rate > kMaxRate || channels < 1 || channels > kMaxChannels) {
      return false;
    }
    channels_ = channels;
    parameterCount_ = std::min(descriptor().paramCount, kMaxParameters);
    if (!unit_.create(rate)) {
      return false;
    }
    std::memcpy(createdState_, unit_.memory, sizeof createdState_);
    for (int p = 0; p < parameterCount_; ++p) {
      const ZOLV_DSP_PARAMDESC& row = descriptor().paramTable[p];
      targets_[p] = row.defaultValue;
      handed_[p] = row.defaultValue;
      goal_[p] = row.defaultValue;
      logarithmic_[p] = glidesByRatio(p);
    }
    glideSubBlocks_ = std::max<uint32_t>(
        1, static_cast<uint32_t>(std::ceil(kGlideSeconds * rate / double(kSubBlockFrames))));
    fadeFrames_ = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(kBypassFadeSeconds * rate)));
    fadeGain_ = static_cast<float*>(std::malloc((fadeFrames_ + 1) * sizeof(float)));
    if (fadeGain_ == nullptr) {
      return false;
    }
    for (uint32_t i = 0; i <= fadeFrames_; ++i) {
      fadeGain_[i] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * i / fadeFrames_));
    }
    fadeGain_[0] = 0.0f;
    fadeGain_[fadeFrames_] = 1.0f;
    fadePosition_ = fadeFrames_;
    return true;
  }
  ~Audition() { std::free(fadeGain_); }

  void setParameter(int index, float value) {
    if (index < 0 || index >= parameterCount_ || std::isnan(value)) {
      return;
    }
    const ZOLV_DSP_PARAMDESC& row = descriptor().paramTable[index];
    targets_[index] = std::clamp(value, row.min, row.max);
  }
  void setBypassed(bool bypassed) { bypassed_ = bypassed; }
  bool gliding() const {
    return subBlockLeft_ > 0 ||
           std::any_of(stepsLeft_, stepsLeft_ + parameterCount_, [](uint32_t s) { return s > 0; });
  }
  float unitValue(int index) const { return index >= 0 && index < parameterCount_ ? handed_[index] : NAN; }
  float* input(int channel) { return in_[channel]; }
  float* output(int channel) { return out_[channel]; }

  void process(uint32_t frames) {
    frames = std::min(frames, kMaxFrames);
    if (fresh_) {
      takeTargetsAtOnce();
    }
    uint32_t done = 0;
    while (done < frames) {
      if (subBlockLeft_ == 0 && !startSubBlock()) {
        run(done, frames - done);
        return;
      }
      const uint32_t count = std::min(subBlockLeft_, frames - done);
      run(done, count);
      subBlockLeft_ -= count;
      done += count;
    }
  }

private:
  void handToUnit(int index, float value) {
    if (value != handed_[index]) {
      unit_.setParameter(index, value);
      handed_[index] = value;
    }
  }

  void takeTargetsAtOnce() {
    for (int p = 0; p < parameterCount_; ++p) {
      goal_[p] = targets_[p];
      stepsLeft_[p] = 0;
      handToUnit(p, targets_[p]);
    }
    fadePosition_ = bypassed_ ? 0 : fadeFrames_;
    fresh_ = false;
  }

  bool startSubBlock() {
    bool moving = false;
    for (int p = 0; p < parameterCount_; ++p) {
      const float target = targets_[p];
      if (target != goal_[p]) {
        goal_[p] = target;
        const double from = handed_[p];
        if (target == handed_[p]) {
          stepsLeft_[p] = 0;
        } else {
          stepsLeft_[p] = glideSubBlocks_;
          glideValue_[p] = from;
          glideStep_[p] = logarithmic_[p] ? std::pow(target / from, 1.0 / glideSubBlocks_)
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
        glideValue_[p] = logarithmic_[p] ? glideValue_[p] * glideStep_[p] : glideValue_[p] + glideStep_[p];
        handToUnit(p, static_cast<float>(glideValue_[p]));
      }
    }
    if (moving) {
      subBlockLeft_ = kSubBlockFrames;
    }
    return moving;
  }

  // The filtered block in buffer_, interleaved; the unit always runs, so that
  // leaving the bypass does not click.
  void readUnit(uint32_t offset, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i) {
      for (int c = 0; c < channels_; ++c) {
        buffer_[i * channels_ + c] = in_[c][offset + i];
      }
    }
    unit_.read(buffer_, buffer_, frames, channels_);
    // A run that ends on a non-finite sample restarts the filter as it was
    // after create, with the values it had, as the plug-ins do.
    bool finite = true;
    for (int c = 0; c < channels_; ++c) {
      finite = finite && std::isfinite(buffer_[(frames - 1) * channels_ + c]);
    }
    if (!finite) {
      std::memcpy(unit_.memory, createdState_, sizeof createdState_);
      for (int p = 0; p < parameterCount_; ++p) {
        unit_.setParameter(p, handed_[p]);
      }
    }
  }

  void run(uint32_t offset, uint32_t frames) {
    if (frames == 0) {
      return;
    }
    readUnit(offset, frames);
    const bool wet = !bypassed_;
    if (wet && fadePosition_ == fadeFrames_) {
      for (uint32_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels_; ++c) {
          out_[c][offset + i] = buffer_[i * channels_ + c];
        }
      }
      return;
    }
    if (!wet && fadePosition_ == 0) {
      for (int c = 0; c < channels_; ++c) {
        std::memcpy(out_[c] + offset, in_[c] + offset, frames * sizeof(float));
      }
      return;
    }
    for (uint32_t i = 0; i < frames; ++i) {
      if (wet && fadePosition_ < fadeFrames_) {
        ++fadePosition_;
      } else if (!wet && fadePosition_ > 0) {
        --fadePosition_;
      }
      const float g = fadeGain_[fadePosition_];
      for (int c = 0; c < channels_; ++c) {
        out_[c][offset + i] = (1.0f - g) * in_[c][offset + i] + g * buffer_[i * channels_ + c];
      }
    }
  }

  HostedUnit unit_;
  unsigned char createdState_[sizeof(HostedUnit::memory)];
  int channels_ = 1;
  int parameterCount_ = 0;
  uint32_t glideSubBlocks_ = 1;
  uint32_t fadeFrames_ = 1;
  float* fadeGain_ = nullptr;
  bool bypassed_ = false;
  bool fresh_ = true;
  uint32_t subBlockLeft_ = 0;
  float targets_[kMaxParameters] = {};
  float handed_[kMaxParameters] = {};
  float goal_[kMaxParameters] = {};
  bool logarithmic_[kMaxParameters] = {};
  double glideValue_[kMaxParameters] = {};
  double glideStep_[kMaxParameters] = {};
  uint32_t stepsLeft_[kMaxParameters] = {};
  uint32_t fadePosition_ = 0;
  float in_[kMaxChannels][kMaxFrames] = {};
  float out_[kMaxChannels][kMaxFrames] = {};
  float buffer_[kMaxChannels * kMaxFrames] = {};
};

} // namespace

// ---- The worklet's unit ----

ZOLV_AUDITION_EXPORT Audition* createAudition(int rate, int channels) {
  auto* audition = new (std::nothrow) Audition;
  if (audition != nullptr && !audition->create(rate, channels)) {
    delete audition;
    return nullptr;
  }
  return audition;
}
ZOLV_AUDITION_EXPORT void destroyAudition(Audition* audition) {
  delete audition;
}
ZOLV_AUDITION_EXPORT float* getInputBuffer(Audition* audition, int channel) {
  return audition->input(channel);
}
ZOLV_AUDITION_EXPORT float* getOutputBuffer(Audition* audition, int channel) {
  return audition->output(channel);
}
ZOLV_AUDITION_EXPORT void setAuditionParameter(Audition* audition, int index, float value) {
  audition->setParameter(index, value);
}
ZOLV_AUDITION_EXPORT void setAuditionBypassed(Audition* audition, int bypassed) {
  audition->setBypassed(bypassed != 0);
}
ZOLV_AUDITION_EXPORT void processAudition(Audition* audition, uint32_t frames) {
  audition->process(frames);
}
ZOLV_AUDITION_EXPORT int isGliding(Audition* audition) {
  return audition->gliding() ? 1 : 0;
}
ZOLV_AUDITION_EXPORT float getUnitValue(Audition* audition, int index) {
  return audition->unitValue(index);
}
ZOLV_AUDITION_EXPORT uint32_t getMaxFrames() {
  return kMaxFrames;
}
ZOLV_AUDITION_EXPORT double getGlideSeconds() {
  return kGlideSeconds;
}
ZOLV_AUDITION_EXPORT double getFadeSeconds() {
  return kBypassFadeSeconds;
}

// ---- The effect's description and the plug-ins' presets ----

ZOLV_AUDITION_EXPORT const char* getEffectName() {
  return descriptor().name;
}
ZOLV_AUDITION_EXPORT int getParameterCount() {
  return std::min(descriptor().paramCount, kMaxParameters);
}
ZOLV_AUDITION_EXPORT const char* getParameterName(int index) {
  return descriptor().paramTable[index].name;
}
ZOLV_AUDITION_EXPORT const char* getParameterLabel(int index) {
  return descriptor().paramTable[index].label;
}
ZOLV_AUDITION_EXPORT float getParameterMin(int index) {
  return descriptor().paramTable[index].min;
}
ZOLV_AUDITION_EXPORT float getParameterMax(int index) {
  return descriptor().paramTable[index].max;
}
ZOLV_AUDITION_EXPORT float getParameterDefault(int index) {
  return descriptor().paramTable[index].defaultValue;
}
ZOLV_AUDITION_EXPORT int getPresetCount() {
  return static_cast<int>(std::size(zolv::lv2::kPresets));
}
ZOLV_AUDITION_EXPORT const char* getPresetLabel(int preset) {
  return zolv::lv2::kPresets[preset].label;
}
ZOLV_AUDITION_EXPORT const char* getPresetComment(int preset) {
  return zolv::lv2::kPresets[preset].comment;
}
ZOLV_AUDITION_EXPORT float getPresetValue(int preset, int parameter) {
  return zolv::lv2::kPresets[preset].values[parameter];
}

// ---- The response of a design ----

// The magnitude in dB at each of n frequencies of a fresh unit designed for
// the cutoff and resonance at the rate: the unit's own gain and coefficients,
// evaluated in double precision. False for a rate the unit cannot run at.
ZOLV_AUDITION_EXPORT int computeDesignResponse(int rate, float cutoff, float resonance, const double* hz,
                                               int n, double* levelDb) {
  HostedUnit unit;
  if (!unit.createWith(rate, cutoff, resonance)) {
    return 0;
  }
  // An empty block takes the values over and designs, touching no sample.
  float none = 0.0f;
  unit.read(&none, &none, 0, 1);
  const ZOLV::DSPLowPass& f = unit.fields();
  for (int i = 0; i < n; ++i) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz[i] / rate);
    std::complex<double> h = f.gain;
    for (const auto& c : f.coef) {
      h *= (1.0 + double(c[2]) * z1 + double(c[3]) * z1 * z1) /
           (1.0 + double(c[0]) * z1 + double(c[1]) * z1 * z1);
    }
    const double magnitude = std::abs(h);
    levelDb[i] = magnitude > 0 ? std::max(kFloorDb, 20.0 * std::log10(magnitude)) : kFloorDb;
  }
  return 1;
}

// The same figures measured as zolv-host response measures them: the
// response of a fresh unit to a unit impulse, mono, in blocks of 1024 frames
// until a whole block stays below 1e-13 of the peak (at most 30 s), then a
// direct Fourier sum at each frequency with the phasor reset from an exact
// value every 4096 samples. The page's tests hold these to the tool's CSV.
constexpr unsigned int kImpulseBlock = 1024;
constexpr double kImpulseEnd = 1e-13;
constexpr double kImpulseMaxSeconds = 30.0;

ZOLV_AUDITION_EXPORT int measureResponse(int rate, float cutoff, float resonance, const double* hz, int n,
                                         double* levelDb) {
  HostedUnit unit;
  if (!unit.createWith(rate, cutoff, resonance)) {
    return 0;
  }
  const size_t maxLength = static_cast<size_t>(kImpulseMaxSeconds * rate);
  std::vector<float> response;
  float peak = 0;
  while (response.size() < maxLength) {
    const size_t start = response.size();
    response.resize(start + kImpulseBlock, 0.0f);
    if (start == 0) {
      response[0] = 1.0f;
    }
    unit.read(&response[start], &response[start], kImpulseBlock, 1);
    float blockPeak = 0;
    for (size_t i = start; i < response.size(); ++i) {
      blockPeak = std::max(blockPeak, std::fabs(response[i]));
    }
    peak = std::max(peak, blockPeak);
    if (start > 0 && blockPeak <= peak * kImpulseEnd) {
      break;
    }
  }
  for (int i = 0; i < n; ++i) {
    const double omega = 2 * std::numbers::pi * hz[i] / rate;
    const std::complex<double> step = std::polar(1.0, -omega);
    std::complex<double> sum = 0;
    std::complex<double> phasor = 1;
    for (size_t k = 0; k < response.size(); ++k) {
      if (k % 4096 == 0) {
        phasor = std::polar(1.0, -omega * static_cast<double>(k));
      }
      sum += static_cast<double>(response[k]) * phasor;
      phasor *= step;
    }
    const double magnitude = std::abs(sum);
    levelDb[i] = magnitude > 0 ? std::max(kFloorDb, 20 * std::log10(magnitude)) : kFloorDb;
  }
  return 1;
}

// ---- The built-in test signal ----

// zolv-host demo's signal, made the same way: 5 s of stereo at 48 kHz, white
// noise (a different stream per channel) plus one logarithmic sweep from
// 20 Hz to 20 kHz on both channels. The page's tests compare it with the
// tool's input.wav sample for sample, so the two cannot drift apart.
constexpr int kDemoRate = 48000;
constexpr int kDemoChannels = 2;
constexpr int kDemoSeconds = 5;
constexpr double kSweepStartHz = 20.0;
constexpr double kSweepEndHz = 20000.0;
constexpr unsigned int kDemoSeed = 20260101;

ZOLV_AUDITION_EXPORT int getDemoRate() {
  return kDemoRate;
}
ZOLV_AUDITION_EXPORT int getDemoFrames() {
  return kDemoRate * kDemoSeconds;
}
// Both channels, planar: left then right, getDemoFrames() samples each.
ZOLV_AUDITION_EXPORT void makeDemoSignal(float* left, float* right) {
  const size_t frames = static_cast<size_t>(kDemoRate) * kDemoSeconds;
  std::mt19937 random(kDemoSeed);
  std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
  const double duration = kDemoSeconds;
  const double growth = std::log(kSweepEndHz / kSweepStartHz);
  float* channels[kDemoChannels] = {left, right};
  for (size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / kDemoRate;
    const double phase =
        2 * std::numbers::pi * kSweepStartHz * duration / growth * (std::exp(t / duration * growth) - 1);
    const float sweep = static_cast<float>(0.45 * std::sin(phase));
    for (float* channel : channels) {
      channel[f] = sweep + noise(random);
    }
  }
}

// Scratch memory for the page's arguments and results.
ZOLV_AUDITION_EXPORT void* allocate(int bytes) {
  return bytes > 0 ? std::malloc(static_cast<size_t>(bytes)) : nullptr;
}
ZOLV_AUDITION_EXPORT void release(void* block) {
  std::free(block);
}
