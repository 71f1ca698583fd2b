// The VST3 plug-ins' saved state: a small binary record the host keeps in its
// session and hands back, all fields little-endian:
//
//   offset 0   4 bytes  "ZLPV"
//   offset 4   uint32   record version (kStateVersion)
//   offset 8   uint32   parameter count N, that of the effect's table
//   offset 12  N float  the parameters' values, in the table's order, in
//                       their own units (Hz, not a normalized position)
//   then       uint32   bypass: 0 or 1
//
// Plain values rather than normalized ones, so that a record stays right if
// a later build maps a parameter onto another scale.
#pragma once

#include "zolv_adapter_core.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zolv::vst3 {

inline constexpr unsigned char kStateMagic[4] = {'Z', 'L', 'P', 'V'};
inline constexpr uint32_t kStateVersion = 1;
inline constexpr size_t kStateValuesOffset = 12;
inline constexpr size_t kStateMaxBytes = kStateValuesOffset + 4 * plugin::kMaxParameters + 4;

inline constexpr size_t stateBytes(size_t parameterCount) {
  return kStateValuesOffset + 4 * parameterCount + 4;
}

// Writes the record for values[0..parameters.size()) into out; its length,
// or 0 when size is too small.
size_t encodeState(const std::vector<plugin::ParameterInfo>& parameters, const float* values, bool bypass,
                   unsigned char* out, size_t size);

// Reads a record of `size` bytes, as untrusted: false, saying why in *why
// and leaving values and *bypass alone, unless it is exactly one record of
// this version for this table, with finite values. Values come back clamped
// to their ranges.
bool decodeState(const std::vector<plugin::ParameterInfo>& parameters, const unsigned char* bytes,
                 size_t size, float* values, bool* bypass, std::string* why);

} // namespace zolv::vst3
