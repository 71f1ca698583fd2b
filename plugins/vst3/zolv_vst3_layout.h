// What sets the two VST3 modules apart: one source is built once per channel
// layout, with ZOLV_VST3_CHANNELS set to 1 or 2 by the build.
#pragma once

#include <travesty/audio_processor.h>
#include <travesty/base.h>

#include <cstdint>

#ifndef ZOLV_VST3_CHANNELS
#error "ZOLV_VST3_CHANNELS (1 or 2) comes from plugins/vst3/CMakeLists.txt"
#endif

namespace zolv::vst3 {

#if ZOLV_VST3_CHANNELS == 1
inline constexpr int kChannels = 1;
inline constexpr char kModuleFile[] = "zolv-lowpass-mono.vst3";
inline constexpr char kNameSuffix[] = " (mono)";
inline constexpr char kSubCategories[] = "Fx|Filter|Mono";
inline constexpr v3_speaker_arrangement kSpeakers = V3_SPEAKER_M;
// The class ID the first releases of this module were built with (through a
// framework that made it from the plug-in's four-character code): hosts'
// saved sessions and plug-in caches name the plug-in by it.
inline constexpr v3_tuid kClassId = {0x20, 0x46, 0x50, 0x44, 0x73, 0x61, 0x6c, 0x63,
                                     0x6d, 0x70, 0x4c, 0x5a, 0x00, 0x00, 0x00, 0x00};
#elif ZOLV_VST3_CHANNELS == 2
inline constexpr int kChannels = 2;
inline constexpr char kModuleFile[] = "zolv-lowpass.vst3";
inline constexpr char kNameSuffix[] = " (stereo)";
inline constexpr char kSubCategories[] = "Fx|Filter|Stereo";
inline constexpr v3_speaker_arrangement kSpeakers = V3_SPEAKER_L | V3_SPEAKER_R;
inline constexpr v3_tuid kClassId = {0x20, 0x46, 0x50, 0x44, 0x73, 0x61, 0x6c, 0x63,
                                     0x73, 0x70, 0x4c, 0x5a, 0x00, 0x00, 0x00, 0x00};
#else
#error "ZOLV_VST3_CHANNELS must be 1 or 2"
#endif

inline constexpr char kVendor[] = "ZOLV";
inline constexpr char kCategory[] = "Audio Module Class";
// The interface version the travesty declarations follow.
inline constexpr char kSdkVersion[] = "VST 3.7.4";

} // namespace zolv::vst3
