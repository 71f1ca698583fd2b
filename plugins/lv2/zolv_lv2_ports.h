// The LV2 face of the low-pass effect: plug-in URIs, port indices and symbols,
// shared by the adapter, the generator of the bundle's data files and the tests.
#pragma once

#include <cstdint>

namespace zolv::lv2 {

inline constexpr char BUNDLE_NAME[] = "zolv-lowpass.lv2";
inline constexpr char ADAPTER_FILE[] = "zolv_lowpass_lv2.so";
inline constexpr char EFFECT_FILE[] = "libzolv_lowpass.so";
inline constexpr char PLUGIN_TTL_FILE[] = "zolv-lowpass.ttl";

inline constexpr char MONO_URI[] = "urn:zolv:lv2:lowpass-mono";
inline constexpr char STEREO_URI[] = "urn:zolv:lv2:lowpass-stereo";

// Control ports come first, in the order of the effect's parameter table, so
// that a control port's index is the parameter index it is handed to.
inline constexpr uint32_t PORT_CUTOFF = 0;
inline constexpr uint32_t PORT_RESONANCE = 1;
inline constexpr uint32_t CONTROL_PORT_COUNT = 2;
inline constexpr char CONTROL_SYMBOLS[CONTROL_PORT_COUNT][16] = {"cutoff", "resonance"};

// Audio inputs follow the controls, one per channel, then the outputs.
constexpr uint32_t audioInputPort(int channels, int channel) {
  (void)channels;
  return CONTROL_PORT_COUNT + static_cast<uint32_t>(channel);
}
constexpr uint32_t audioOutputPort(int channels, int channel) {
  return CONTROL_PORT_COUNT + static_cast<uint32_t>(channels + channel);
}
constexpr uint32_t portCount(int channels) {
  return CONTROL_PORT_COUNT + 2 * static_cast<uint32_t>(channels);
}

inline constexpr char MONO_INPUT_SYMBOLS[1][8] = {"in"};
inline constexpr char MONO_OUTPUT_SYMBOLS[1][8] = {"out"};
inline constexpr char STEREO_INPUT_SYMBOLS[2][8] = {"in_l", "in_r"};
inline constexpr char STEREO_OUTPUT_SYMBOLS[2][8] = {"out_l", "out_r"};

} // namespace zolv::lv2
