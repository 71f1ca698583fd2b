// The CLAP face of the low-pass effect: file names, plug-in ids and the
// bypass parameter's id, shared by the plug-in and its tests.
#pragma once

#include <cstdint>

namespace zolv::clap {

inline constexpr char kModuleFile[] = "zolv-lowpass.clap";

inline constexpr char kMonoId[] = "zolv.lowpass.mono";
inline constexpr char kStereoId[] = "zolv.lowpass.stereo";

// The effect's parameters keep their table index as their id; the bypass
// has an id of its own, far from them, so that a longer table never moves
// it ("byps").
inline constexpr uint32_t kBypassParamId = 0x62797073;

// The first line of a saved state; a later format gets another version.
inline constexpr char kStateHeader[] = "zolv-lowpass-state 1";

} // namespace zolv::clap
