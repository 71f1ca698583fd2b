/*
 * Turns the user's text into a loaded, configured effect and runs audio blocks through it. A
 * plugin opened here has been checked for the callbacks and parameter table that the later steps
 * use. Settings are parsed against its descriptor, which gives names, indices and ranges, and are
 * applied once a unit has been created. Failures surface as ToolError, with messages that quote
 * the offending text or the result code.
 */
#include "support.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace zolv::tool {

namespace {

std::string lowerCase(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 can be in a plain char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Strips spaces and tabs only; blank text gives an empty string.
std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string formatNumber(double value) {
  char text[32];
  // %g keeps six significant digits and drops trailing zeros: 0.50 shows as 0.5, 1000000 as 1e+06.
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string parameterNames(const ZOLV_DSP_DESCRIPTION_EX& descriptor) {
  std::string names;
  for (int i = 0; i < descriptor.paramCount; ++i) {
    names +=
        (i == 0 ? "" : ", ") + std::to_string(i) + " \"" + fieldText(descriptor.paramTable[i].name) + "\"";
  }
  return names.empty() ? "none" : names;
}

} // namespace

std::unique_ptr<host::Plugin> openPlugin(const std::string& path) {
  std::string error;
  std::unique_ptr<host::Plugin> plugin = host::Plugin::open(path, &error);
  if (!plugin) {
    throw ToolError(error);
  }
  const ZOLV_DSP_DESCRIPTION_EX* d = plugin->descriptor();
  // A missing table is accepted only when the effect declares no parameters, so loops up to
  // paramCount never index a null table.
  if (d == nullptr || d->create == nullptr || d->read == nullptr || d->setParam == nullptr ||
      d->getParam == nullptr || (d->paramCount > 0 && d->paramTable == nullptr)) {
    throw ToolError(path +
                    ": the effect lacks a callback a host needs (create, read, set- or get-parameter)");
  }
  return plugin;
}

std::string executableDir() {
  char path[PATH_MAX];
  // readlink writes no terminating null, so the string below is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return ".";
  }
  std::string exe(path, static_cast<size_t>(length));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string defaultPluginPath() {
  return executableDir() + "/libzolv_lowpass.so";
}

// ---- Parameter settings ----

int findParameter(const ZOLV_DSP_DESCRIPTION_EX& descriptor, const std::string& name) {
  const std::string wanted = lowerCase(trim(name));
  if (!wanted.empty() &&
      std::all_of(wanted.begin(), wanted.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // Seven or more digits skip strtol and become LONG_MAX, which fails the range check below, so
    // the cast to int cannot overflow. Leading zeros count too: 0000001 is refused.
    const long index = wanted.size() <= 6 ? std::strtol(wanted.c_str(), nullptr, 10) : LONG_MAX;
    if (index >= descriptor.paramCount) {
      throw ToolError("no parameter " + wanted + ": the effect's parameters are " +
                      parameterNames(descriptor));
    }
    return static_cast<int>(index);
  }
  int found = -1;
  for (int i = 0; i < descriptor.paramCount; ++i) {
    const std::string full = lowerCase(fieldText(descriptor.paramTable[i].name));
    const std::string firstWord = full.substr(0, full.find(' '));
    if (wanted == full) {
      return i;
    }
    // A first-word match is only remembered, since a later row may share the word. With rows
    // "Cutoff frequency" and "Resonance", "cutoff" gives 0.
    if (wanted == firstWord) {
      if (found >= 0) {
        throw ToolError("parameter name \"" + name + "\" is ambiguous: the effect's parameters are " +
                        parameterNames(descriptor));
      }
      found = i;
    }
  }
  if (found < 0) {
    throw ToolError("unknown parameter \"" + name + "\": the effect's parameters are " +
                    parameterNames(descriptor));
  }
  return found;
}

double parseNumber(const std::string& text, const std::string& what) {
  const std::string trimmed = trim(text);
  // strtod sets errno only on failure, so a stale ERANGE would otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  // The end pointer catches trailing text, as in 12abc, and ERANGE catches 1e999. The finite check
  // refuses inf and nan, which strtod accepts; a nan would also pass the caller's range test,
  // where both comparisons are false.
  if (trimmed.empty() || end != trimmed.c_str() + trimmed.size() || errno == ERANGE ||
      !std::isfinite(value)) {
    throw ToolError("\"" + text + "\" is not a number (" + what + ")");
  }
  return value;
}

std::vector<ParameterSetting> parseSettings(const ZOLV_DSP_DESCRIPTION_EX& descriptor,
                                            const std::string& text) {
  std::vector<ParameterSetting> settings;
  size_t start = 0;
  // The <= gives an empty last item its turn: in "a=1," the next start is 4, equal to the size, so
  // the trailing comma is refused. Empty text is refused the same way.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      comma = text.size();
    }
    const std::string item = trim(text.substr(start, comma - start));
    const size_t equals = item.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw ToolError("\"" + item + "\" is not a parameter setting: write NAME=VALUE, such as cutoff=1000");
    }
    ParameterSetting setting;
    setting.index = findParameter(descriptor, item.substr(0, equals));
    setting.text = item;
    const ZOLV_DSP_PARAMDESC& row = descriptor.paramTable[setting.index];
    const double value = parseNumber(item.substr(equals + 1), "value of " + fieldText(row.name));
    // Both ends of the range are allowed.
    if (value < row.min || value > row.max) {
      const std::string label = fieldText(row.label);
      throw ToolError(item + " is out of range: \"" + fieldText(row.name) + "\" takes " +
                      formatNumber(row.min) + " to " + formatNumber(row.max) +
                      (label.empty() ? "" : " " + label));
    }
    setting.value = static_cast<float>(value);
    settings.push_back(setting);
    start = comma + 1;
  }
  return settings;
}

// ---- Filtering ----

void applySettings(host::Unit& unit, const std::vector<ParameterSetting>& settings) {
  // Applied in the order written, so a parameter given twice ends with its last value. A refusal
  // stops here and leaves the earlier settings in place.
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
  // Settings go in only after create has succeeded; if either step throws, the unique_ptr destroys
  // the unit.
  const ZOLV_RESULT result = unit->create();
  if (result != 0) {
    throw ToolError("the unit's create failed (result " + std::to_string(result) + ")");
  }
  applySettings(*unit, settings);
  return unit;
}

// Filters count interleaved frames in place. With more channels than a unit takes, only the first
// FILTERED_CHANNELS of each frame go through the unit and the rest stay untouched. The caller owns
// scratch, so its storage can be reused from block to block.
void readBlock(host::Unit& unit, float* frames, unsigned int count, int channels,
               std::vector<float>& scratch) {
  if (channels <= MAX_UNIT_CHANNELS) {
    const ZOLV_RESULT result = unit.read(frames, frames, count, channels);
    if (result != 0) {
      throw ToolError("the unit's read failed (result " + std::to_string(result) + ")");
    }
    return;
  }
  scratch.resize(static_cast<size_t>(count) * FILTERED_CHANNELS);
  for (size_t f = 0; f < count; ++f) {
    // Packs the filtered channels tightly: with 10 channels, frame 3 is read from frames[30] and
    // lands at 3 * FILTERED_CHANNELS.
    std::memcpy(&scratch[f * FILTERED_CHANNELS], &frames[f * channels], FILTERED_CHANNELS * sizeof(float));
  }
  const ZOLV_RESULT result = unit.read(scratch.data(), scratch.data(), count, FILTERED_CHANNELS);
  if (result != 0) {
    throw ToolError("the unit's read failed (result " + std::to_string(result) + ")");
  }
  // Reached only after a successful read, so a failed one leaves frames as it was on this path.
  for (size_t f = 0; f < count; ++f) {
    std::memcpy(&frames[f * channels], &scratch[f * FILTERED_CHANNELS], FILTERED_CHANNELS * sizeof(float));
  }
}

std::unique_ptr<host::GlobalPool> createGlobalPool(const host::Plugin& plugin, host::Engine& engine,
                                                   size_t regionBytes) {
  std::string error;
  auto pool = host::GlobalPool::create(
      plugin, engine, regionBytes != 0 ? host::GlobalPool::Mode::Region : host::GlobalPool::Mode::Callbacks,
      regionBytes, &error);
  if (!pool) {
    throw ToolError("--pool-region " + std::to_string(regionBytes) + ": " + error);
  }
  return pool;
}

} // namespace zolv::tool
