/*
 * Prepares a unit and passes blocks of interleaved samples through it, turning every nonzero
 * result into a ToolError. createUnit() creates the unit before applying the settings, and
 * readBlock() then overwrites the caller's frames with the unit's output.
 */
#include "blocks.h"

#include <cstring>
#include <string>

namespace zolv::tool {

void applySettings(host::Unit& unit, const std::vector<ParameterSetting>& settings) {
  // Applied in the order given, so the later of two settings for one index is set last. A refusal
  // stops the loop with the earlier ones already in force.
  for (const ParameterSetting& setting : settings) {
    const ZOLV_RESULT result = unit.setParameter(setting.index, setting.value);
    if (result != 0) {
      throw ToolError("the unit refused " + setting.text + " (result " + std::to_string(result) + ")");
    }
  }
}

std::unique_ptr<host::Unit> createUnit(host::Engine& engine, const host::Plugin& plugin,
                                       const std::vector<ParameterSetting>& settings, uint16_t mask) {
  auto unit = std::make_unique<host::Unit>(engine, plugin, mask);
  const ZOLV_RESULT result = unit->create();
  if (result != 0) {
    throw ToolError("the unit's create failed (result " + std::to_string(result) + ")");
  }
  applySettings(*unit, settings);
  return unit;
}

void readBlock(host::Unit& unit, float* frames, unsigned int count, int channels,
               std::vector<float>& scratch) {
  if (channels <= kMaxUnitChannels) {
    const ZOLV_RESULT result = unit.read(frames, frames, count, channels);
    if (result != 0) {
      throw ToolError("the unit's read failed (result " + std::to_string(result) + ")");
    }
    return;
  }
  // The caller's scratch buffer is reused between blocks, which saves an allocation each time.
  // Frame f starts at f * channels in frames but at f * kFilteredChannels in scratch.
  scratch.resize(static_cast<size_t>(count) * kFilteredChannels);
  for (size_t f = 0; f < count; ++f) {
    std::memcpy(&scratch[f * kFilteredChannels], &frames[f * channels], kFilteredChannels * sizeof(float));
  }
  const ZOLV_RESULT result = unit.read(scratch.data(), scratch.data(), count, kFilteredChannels);
  if (result != 0) {
    throw ToolError("the unit's read failed (result " + std::to_string(result) + ")");
  }
  // Only the leading kFilteredChannels of each frame are copied back; the channels after them keep
  // their input samples.
  for (size_t f = 0; f < count; ++f) {
    std::memcpy(&frames[f * channels], &scratch[f * kFilteredChannels], kFilteredChannels * sizeof(float));
  }
}

} // namespace zolv::tool
