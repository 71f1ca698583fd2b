// The LV2 face of the low-pass effect: plug-in URIs, port indices and symbols,
// and the presets, shared by the adapter, the generator of the bundle's data
// files and the tests.
#pragma once

#include <cstdint>
#include <string>

namespace zolv::lv2 {

inline constexpr char kBundleName[] = "zolv-lowpass.lv2";
inline constexpr char kAdapterFile[] = ZOLV_LV2_ADAPTER_FILE;
inline constexpr char kEffectFile[] = ZOLV_EFFECT_FILE;
inline constexpr char kPluginTtlFile[] = "zolv-lowpass.ttl";

// Who makes the plug-ins and under which terms: the generator writes them
// into every data file that names them from here alone.
struct ProductFacts {
  const char* maker;
  const char* projectUri; // no homepage yet: the project is named by a URN
  const char* projectName;
  const char* licenseUri; // the terms of LICENSE at the project's root
};

inline constexpr ProductFacts kProduct = {"The ZOLV Lowpass authors", "urn:zolv:lv2:project", "ZOLV Lowpass",
                                          "http://opensource.org/licenses/isc"};

inline constexpr char kMonoUri[] = "urn:zolv:lv2:lowpass-mono";
inline constexpr char kStereoUri[] = "urn:zolv:lv2:lowpass-stereo";

// Control ports come first, in the order of the effect's parameter table, so
// that a control port's index is the parameter index it is handed to.
inline constexpr uint32_t kPortCutoff = 0;
inline constexpr uint32_t kPortResonance = 1;
inline constexpr uint32_t kControlPortCount = 2;
inline constexpr char kControlSymbols[kControlPortCount][16] = {"cutoff", "resonance"};

// Audio inputs follow the controls, one per channel, then the outputs.
constexpr uint32_t audioInputPort(int channels, int channel) {
  (void)channels;
  return kControlPortCount + static_cast<uint32_t>(channel);
}
constexpr uint32_t audioOutputPort(int channels, int channel) {
  return kControlPortCount + static_cast<uint32_t>(channels + channel);
}
// The host's bypass comes last: it was added after hosts had saved sessions
// by port index, so the ports before it keep theirs. It is optional to
// connect, as a port added to a released plug-in must be; unconnected, the
// plug-in filters.
constexpr uint32_t enabledPort(int channels) {
  return kControlPortCount + 2 * static_cast<uint32_t>(channels);
}
constexpr uint32_t portCount(int channels) {
  return enabledPort(channels) + 1;
}
inline constexpr char kEnabledSymbol[] = "enabled";

inline constexpr char kMonoInputSymbols[1][8] = {"in"};
inline constexpr char kMonoOutputSymbols[1][8] = {"out"};
inline constexpr char kStereoInputSymbols[2][8] = {"in_l", "in_r"};
inline constexpr char kStereoOutputSymbols[2][8] = {"out_l", "out_r"};

// ---- Presets ----

// Settings a user reaches for, one file each in the bundle, for both
// plug-ins. Values are in the order of the control ports; the generator
// refuses one outside its parameter's range.
struct Preset {
  const char* name;  // part of the preset's URI and file name
  const char* label; // what hosts show
  const char* comment;
  float values[kControlPortCount];
};

inline constexpr Preset kPresets[] = {
    {"gentle", "Gentle", "Takes the harsh top off and leaves the rest alone.", {8000.0f, 1.0f}},
    {"telephone",
     "Telephone",
     "The top of a telephone line's band, with a nasal edge below it.",
     {3400.0f, 1.5f}},
    {"resonant-sweep-start",
     "Resonant sweep start",
     "Low and ringing: the place to start sweeping the cutoff up from.",
     {150.0f, 4.0f}},
    {"muffled-behind-a-wall",
     "Muffled behind a wall",
     "Only the low end gets through, as from the room next door.",
     {350.0f, 1.0f}},
};

inline std::string presetUri(const char* pluginUri, const Preset& preset) {
  return std::string(pluginUri) + ":preset:" + preset.name;
}
inline constexpr char kPresetFilePrefix[] = "preset-";
inline std::string presetFile(const Preset& preset) {
  return std::string(kPresetFilePrefix) + preset.name + ".ttl";
}

} // namespace zolv::lv2
