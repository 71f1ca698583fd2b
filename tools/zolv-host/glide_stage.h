// Timed changes as a workstation makes them: through the plug-ins' own
// adapter core, which spreads each change over a short glide instead of
// stepping the filter at once (a step of the cutoff rings and can clip).
// The tool reaches the core only through this file, so that a change of the
// core's interface stays here.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zolv::plugin {
class AdapterCore;
}

namespace zolv::tool {

class GlideStage {
public:
  // A core for the effect at pluginPath at rate, for blocks of up to block
  // frames of `channels` interleaved channels; null, saying why in *why,
  // for a layout the plug-ins do not have (more than two channels).
  static std::unique_ptr<GlideStage> create(const std::string& pluginPath, int rate, int channels,
                                            unsigned int block, std::string* why);
  ~GlideStage();
  GlideStage(const GlideStage&) = delete;
  GlideStage& operator=(const GlideStage&) = delete;

  // A new value: before the first block the unit takes it at once, as a
  // host's initial setting; later it glides there from the next block on.
  void setParameter(int index, float value);
  // Filters `frames` interleaved frames in place.
  void process(float* frames, unsigned int count);
  // The glide's length, for messages.
  double glideSeconds() const;

private:
  GlideStage(std::unique_ptr<plugin::AdapterCore> core, int channels, unsigned int block);
  std::unique_ptr<plugin::AdapterCore> core_;
  int channels_;
  std::vector<float> planes_[2];
};

} // namespace zolv::tool
