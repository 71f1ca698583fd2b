/*
 * Runs interleaved audio through an adapter core that works on one plane per channel. create
 * refuses unsupported layouts and builds the core. process then splits a block into planes_, lets
 * the core filter it there and interleaves the result back. Parameter changes go straight to the
 * core.
 */
#include "glide_stage.h"

#include "zolv_adapter_core.h"

namespace zolv::tool {

std::unique_ptr<GlideStage> GlideStage::create(const std::string& pluginPath, int rate, int channels,
                                               unsigned int block, std::string* why) {
  if (channels < 1 || channels > plugin::kMaxChannels) {
    *why = "the plug-ins' glides are made for mono and stereo, and this file has " + std::to_string(channels) +
           " channels";
    return nullptr;
  }
  std::unique_ptr<plugin::AdapterCore> core = plugin::AdapterCore::create(pluginPath, rate, channels, block, why);
  if (!core) {
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<GlideStage>(new GlideStage(std::move(core), channels, block));
}

GlideStage::GlideStage(std::unique_ptr<plugin::AdapterCore> core, int channels, unsigned int block)
    : core_(std::move(core)), channels_(channels) {
  for (int c = 0; c < channels_; ++c) {
    // Sized once here: process must not get more frames than block.
    planes_[c].resize(block);
  }
}

// Defined here, where AdapterCore is complete; the header only declares it.
GlideStage::~GlideStage() = default;

void GlideStage::setParameter(int index, float value) {
  core_->setParameter(index, value);
}

double GlideStage::glideSeconds() const {
  return static_cast<double>(core_->glideFrames()) / core_->sampleRate();
}

void GlideStage::process(float* frames, unsigned int count) {
  const size_t channels = static_cast<size_t>(channels_);
  float* planes[2] = {planes_[0].data(), channels_ > 1 ? planes_[1].data() : nullptr};
  for (size_t f = 0; f < count; ++f) {
    for (size_t c = 0; c < channels; ++c) {
      planes[c][f] = frames[f * channels + c];
    }
  }
  // The same planes serve as input and output.
  core_->process(planes, planes, count);
  for (size_t f = 0; f < count; ++f) {
    for (size_t c = 0; c < channels; ++c) {
      frames[f * channels + c] = planes[c][f];
    }
  }
}

} // namespace zolv::tool
