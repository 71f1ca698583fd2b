// The VST3 face: a DPF plug-in over the adapter core every format shares.
// DPF turns this class into the VST3 module (factory, component, controller,
// parameter info); the class only maps DPF's calls onto the core. The
// parameters, name and version come from the effect library shipped beside
// the module, read when the module or an instance is created, so the VST3
// parameter list cannot drift from the effect's table.
//
// Parameter changes: DPF hands the host's parameter queue over around each
// process call, a point at offset 0 before the block and the last point of a
// later offset after it (the points between are dropped), so a change inside
// a block takes effect from the next process call on. The core glides from
// there, in sub-blocks of 12 frames; a change while a glide runs turns it at
// the next sub-block boundary.
#include "DistrhoPlugin.hpp"

#include "zolv_adapter_core.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zolv::vst3 {
namespace {

using DISTRHO::Parameter;
using DISTRHO::Plugin;

constexpr uint32_t kChannels = DISTRHO_PLUGIN_NUM_INPUTS;
static_assert(DISTRHO_PLUGIN_NUM_INPUTS == DISTRHO_PLUGIN_NUM_OUTPUTS);

constexpr const char* kBundleName = kChannels == 1 ? "zolv-lowpass-mono.vst3" : "zolv-lowpass.vst3";

// Any object of this module: its address names the module, beside which the
// effect library lies.
const char kModuleAnchor = 0;

// The effect as the module found it. Read once per instance, before DPF's
// Plugin base asks for the parameter count; DPF creates one instance for the
// factory's information and one per plug-in the host opens, all on the
// host's main thread, never on the audio thread.
struct EffectDescription {
  EffectDescription() {
    effectPath = plugin::effectPathBeside(&kModuleAnchor);
    std::string error;
    described = plugin::describeEffect(effectPath, &info, &error);
    if (!described) {
      std::fprintf(stderr, "%s: cannot use the effect %s: %s; the plug-in puts out silence\n", kBundleName,
                   effectPath.c_str(), error.c_str());
      info.parameters.clear();
      name = DISTRHO_PLUGIN_NAME;
      return;
    }
    name = info.name + (kChannels == 1 ? " (mono)" : " (stereo)");
  }

  std::string effectPath;
  plugin::EffectInfo info;
  std::string name;
  bool described = false;
};

// VST3 hosts show units as written; the effect's table spells Hz in lower
// case, as its own host does.
const char* displayUnit(const std::string& unit) {
  return unit == "hz" ? "Hz" : unit.c_str();
}

class LowpassPlugin final : private EffectDescription, public Plugin {
public:
  LowpassPlugin()
      : EffectDescription(), Plugin(static_cast<uint32_t>(info.parameters.size()) + 1, 0, 0),
        effectCount_(static_cast<uint32_t>(info.parameters.size())),
        targets_(std::make_unique<std::atomic<float>[]>(effectCount_)), handed_(effectCount_) {
    for (uint32_t i = 0; i < effectCount_; ++i) {
      targets_[i].store(info.parameters[i].defaultValue, std::memory_order_relaxed);
    }
    // A provisional unit at DPF's rate for a new instance, which may be the
    // last rate any host set up: the host's own comes with setupProcessing.
    if (!isDummyInstance()) {
      createCore(getSampleRate(), false);
    }
  }

protected:
  // ---- Information (main thread) ----

  const char* getName() const override { return name.c_str(); }
  const char* getLabel() const override {
    return kChannels == 1 ? "ZOLV_Lowpass_Mono" : "ZOLV_Lowpass_Stereo";
  }
  const char* getDescription() const override { return "Resonant fourth-order low-pass filter"; }
  const char* getMaker() const override { return "ZOLV"; }
  const char* getLicense() const override { return "ISC"; }
  // The effect's version word has DPF's layout: major, minor and micro in
  // bits 16, 8 and 0.
  uint32_t getVersion() const override { return info.version; }
  int64_t getUniqueId() const override { return d_cconst('Z', 'L', 'p', kChannels == 1 ? 'm' : 's'); }

  void initAudioPort(bool input, uint32_t index, DISTRHO::AudioPort& port) override {
    port.groupId = kChannels == 1 ? DISTRHO::kPortGroupMono : DISTRHO::kPortGroupStereo;
    if (kChannels == 1) {
      port.name = input ? "Input" : "Output";
      port.symbol = input ? "in" : "out";
    } else if (input) {
      port.name = index == 0 ? "Left input" : "Right input";
      port.symbol = index == 0 ? "in_l" : "in_r";
    } else {
      port.name = index == 0 ? "Left output" : "Right output";
      port.symbol = index == 0 ? "out_l" : "out_r";
    }
  }

  // One parameter per row of the effect's table, in its order, then the
  // bypass: the VST3 parameter ids of the effect's parameters are their
  // indices in the table.
  void initParameter(uint32_t index, Parameter& parameter) override {
    if (index >= effectCount_) {
      parameter.initDesignation(DISTRHO::kParameterDesignationBypass);
      return;
    }
    const plugin::ParameterInfo& row = info.parameters[index];
    parameter.hints = DISTRHO::kParameterIsAutomatable;
    if (row.logarithmic) {
      parameter.hints |= DISTRHO::kParameterIsLogarithmic;
    }
    parameter.name = row.name.c_str();
    parameter.symbol = row.symbol.c_str();
    parameter.unit = displayUnit(row.unit);
    parameter.ranges.min = row.min;
    parameter.ranges.max = row.max;
    parameter.ranges.def = row.defaultValue;
  }

  // ---- Parameters: any thread ----
  //
  // DPF calls these from the audio thread (the host's parameter queue) and
  // from the main thread (state restore, the host's controller), so a value
  // only goes into an atomic target here; run() hands changed targets to the
  // core at the start of its block, on the audio thread.

  float getParameterValue(uint32_t index) const override {
    if (index < effectCount_) {
      return targets_[index].load(std::memory_order_relaxed);
    }
    return bypass_.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
  }

  void setParameterValue(uint32_t index, float value) override {
    if (index > effectCount_ || std::isnan(value)) {
      return;
    }
    if (index == effectCount_) {
      bypass_.store(value > 0.5f, std::memory_order_relaxed);
      return;
    }
    // A restored state is text the host kept: it may hold anything.
    targets_[index].store(plugin::clampToRange(info.parameters[index], value), std::memory_order_relaxed);
  }

  // ---- Processing ----

  // The host's new rate, between deactivate and activate (main thread): a
  // new unit designed for it. A rate the unit cannot design for (below 40 Hz)
  // cannot be refused through DPF, so the plug-in says so here, once, and
  // puts out silence until the rate changes.
  void sampleRateChanged(double rate) override { createCore(rate, true); }

  // The host's setActive(true) (main thread), or DPF on the audio thread
  // when a host processes without it: real-time safe. A fresh start, as
  // after a locate: the filter's memory cleared, the current values taken
  // at once.
  void activate() override {
    if (core_ != nullptr) {
      handOver();
      core_->reset();
    }
  }

  // Audio thread: no allocation, lock or system call.
  void run(const float** inputs, float** outputs, uint32_t frames) override {
    if (core_ == nullptr) {
      for (uint32_t c = 0; c < kChannels; ++c) {
        std::memset(outputs[c], 0, sizeof(float) * frames);
      }
      return;
    }
    handOver();
    core_->process(inputs, outputs, frames);
  }

private:
  // Hands the targets that changed since the last block to the core; one
  // relaxed load per parameter and block.
  void handOver() {
    for (uint32_t i = 0; i < effectCount_; ++i) {
      const float target = targets_[i].load(std::memory_order_relaxed);
      if (target != handed_[i]) {
        handed_[i] = target;
        core_->setParameter(static_cast<int>(i), target);
      }
    }
    const bool bypassed = bypass_.load(std::memory_order_relaxed);
    if (bypassed != handedBypass_) {
      handedBypass_ = bypassed;
      core_->setBypassed(bypassed);
    }
  }

  // Not real-time: only from the constructor and sampleRateChanged, while
  // the host is not processing. sayWhy: report a refused rate.
  void createCore(double rate, bool sayWhy) {
    core_.reset();
    if (!described) {
      return;
    }
    std::string error;
    core_ = plugin::AdapterCore::create(effectPath, rate, static_cast<int>(kChannels), 0, &error);
    if (core_ == nullptr) {
      if (sayWhy) {
        std::fprintf(stderr, "%s: %s; the plug-in puts out silence\n", kBundleName, error.c_str());
      }
      return;
    }
    // Values handed over before the first frame are taken at once: the new
    // unit starts at the current values, without a glide from the defaults.
    for (uint32_t i = 0; i < effectCount_; ++i) {
      handed_[i] = targets_[i].load(std::memory_order_relaxed);
      core_->setParameter(static_cast<int>(i), handed_[i]);
    }
    handedBypass_ = bypass_.load(std::memory_order_relaxed);
    core_->setBypassed(handedBypass_);
  }

  const uint32_t effectCount_;
  std::unique_ptr<std::atomic<float>[]> targets_;
  std::atomic<bool> bypass_{false};
  // Audio thread only, apart from createCore while the host is not processing.
  std::vector<float> handed_;
  bool handedBypass_ = false;
  std::unique_ptr<plugin::AdapterCore> core_;
};

} // namespace
} // namespace zolv::vst3

START_NAMESPACE_DISTRHO

Plugin* createPlugin() {
  return new zolv::vst3::LowpassPlugin();
}

END_NAMESPACE_DISTRHO
