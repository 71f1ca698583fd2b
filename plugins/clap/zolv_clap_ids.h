// The CLAP face of the low-pass effect: file names, plug-in ids and the
// bypass parameter's id, shared by the plug-in and its tests.
#pragma once

#include <cstdint>

namespace zolv::clap {

inline constexpr char kModuleFile[] = "zolv-lowpass.clap";

inline constexpr char kMonoId[] = "zolv.lowpass.mono";
inline constexpr char kStereoId[] = "zolv.lowpass.stereo";

// The parameters' ids are the model's; the bypass's, for hosts and tests
// that name it without the model ("byps").
inline constexpr uint32_t kBypassParamId = 0x62797073;

} // namespace zolv::clap
