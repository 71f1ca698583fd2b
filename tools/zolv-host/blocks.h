// Creating units and running blocks of frames through them, as a host does.
#pragma once

#include "options.h"
#include "tool_error.h"
#include "zolv_host.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::tool {

// Largest channel count handed to a unit as it is.
inline constexpr int kMaxUnitChannels = 31;
// Channels a unit can filter.
inline constexpr int kFilteredChannels = 16;

// Creates a unit on engine, applies settings and mask, and checks create's result.
std::unique_ptr<host::Unit> createUnit(host::Engine& engine, const host::Plugin& plugin,
                                       const std::vector<ParameterSetting>& settings, uint16_t mask);

// Sets each parameter on the unit, checking the results.
void applySettings(host::Unit& unit, const std::vector<ParameterSetting>& settings);

// Runs the unit over interleaved frames in place. Blocks of more channels than
// a unit takes (32 and up) hand the unit only the first 16; the rest pass
// through, as they would inside the unit.
void readBlock(host::Unit& unit, float* frames, unsigned int count, int channels,
               std::vector<float>& scratch);

} // namespace zolv::tool
