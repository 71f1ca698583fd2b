// Helpers shared by the zolv-host subcommands: failures as messages, plug-in
// loading with the callbacks a host needs, parameter settings by name or
// index, checked against the descriptor, and block-wise filtering.
#pragma once

#include "zolv_host.h"
#include "zolv_host_pool.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zolv::tool {

// A failure the user can act on; main prints what() after "zolv-host: " and
// exits with 1.
class ToolError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

using host::fieldText;

// Loads a plug-in and checks that it offers create, read, set-parameter and
// get-parameter; throws ToolError otherwise.
std::unique_ptr<host::Plugin> openPlugin(const std::string& path);

// The libzolv_lowpass.so beside the running executable.
std::string defaultPluginPath();
// The folder of the running executable.
std::string executableDir();

// ---- Parameter settings ----

// One parameter value as the user wrote it, resolved against a descriptor.
struct ParameterSetting {
  int index = 0;
  float value = 0.0f;
  std::string text; // "cutoff=1000", for messages and labels
};

// Finds a parameter by index ("0"), by its full name ("cutoff freq") or by
// the first word of its name ("cutoff"), ignoring case. Throws ToolError for
// an unknown or ambiguous name.
int findParameter(const ZOLV_DSP_DESCRIPTION_EX& descriptor, const std::string& name);

// Parses "NAME=VALUE[,NAME=VALUE...]", resolves each name and refuses values
// outside the descriptor's range: the library stores whatever it is given, so
// this is the only place a typo such as cutoff=50000 is caught.
std::vector<ParameterSetting> parseSettings(const ZOLV_DSP_DESCRIPTION_EX& descriptor,
                                            const std::string& text);

// Parses a number the way the user expects: the whole text, finite.
double parseNumber(const std::string& text, const std::string& what);

// ---- Filtering ----

// Parameter changes at a frame position, applied between blocks: a change at
// frame f takes effect with the first block that starts at or after f.
struct TimedSettings {
  int64_t frame = 0;
  std::vector<ParameterSetting> settings;
  std::string text; // as given, for messages
};

// Creates a unit on engine, applies settings and mask, and checks create's result.
std::unique_ptr<host::Unit> createUnit(host::Engine& engine, const host::Plugin& plugin,
                                       const std::vector<ParameterSetting>& settings, uint16_t mask);

// The engine's global pool: the default callbacks on the process heap, or a
// region of regionBytes when that is not 0. Throws ToolError when it cannot
// be made.
std::unique_ptr<host::GlobalPool> createGlobalPool(const host::Plugin& plugin, host::Engine& engine,
                                                   size_t regionBytes);

// Sets each parameter on the unit, checking the results.
void applySettings(host::Unit& unit, const std::vector<ParameterSetting>& settings);

// Runs the unit over interleaved frames in place. Blocks of more channels than
// a unit takes (32 and up) hand the unit only the first 16; the rest pass
// through, as they would inside the unit.
void readBlock(host::Unit& unit, float* frames, unsigned int count, int channels,
               std::vector<float>& scratch);

// Largest channel count handed to a unit as it is.
inline constexpr int MAX_UNIT_CHANNELS = 31;
// Channels a unit can filter.
inline constexpr int FILTERED_CHANNELS = 16;

} // namespace zolv::tool
