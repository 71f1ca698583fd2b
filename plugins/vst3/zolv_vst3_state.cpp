/*
 * Packs parameter values and the bypass flag into a byte record and unpacks them again. Both
 * directions move 32-bit words through putWord and getWord, with floats carried as their raw bit
 * patterns. Decoding checks magic, version, count and length in that order before it reads any
 * value, and gathers the values in a local array until the whole record has passed.
 */
#include "zolv_vst3_state.h"

#include <cmath>
#include <cstring>

namespace zolv::vst3 {
namespace {

// Shifts put the low byte first whatever the CPU's own order: 0x01020304 is stored as 04 03 02 01.
void putWord(unsigned char* at, uint32_t word) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<unsigned char>(word >> (8 * i));
  }
}

uint32_t getWord(const unsigned char* at) {
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) {
    // Widened before the shift, because a byte of 0x80 or more moved up 24 bits would not fit a
    // signed int.
    word |= static_cast<uint32_t>(at[i]) << (8 * i);
  }
  return word;
}

std::string number(size_t n) {
  return std::to_string(n);
}

} // namespace

size_t encodeState(const std::vector<plugin::ParameterInfo>& parameters, const float* values, bool bypass,
                   unsigned char* out, size_t size) {
  const size_t count = parameters.size();
  const size_t bytes = stateBytes(count);
  // Tested before the first write, so a refused call leaves out untouched; two parameters need 12
  // + 8 + 4 = 24 bytes.
  if (out == nullptr || size < bytes || count > plugin::kMaxParameters) {
    return 0;
  }
  std::memcpy(out, kStateMagic, sizeof kStateMagic);
  putWord(out + 4, kStateVersion);
  putWord(out + 8, static_cast<uint32_t>(count));
  for (size_t p = 0; p < count; ++p) {
    uint32_t word;
    std::memcpy(&word, &values[p], sizeof word);
    putWord(out + kStateValuesOffset + 4 * p, word);
  }
  putWord(out + kStateValuesOffset + 4 * count, bypass ? 1 : 0);
  return bytes;
}

bool decodeState(const std::vector<plugin::ParameterInfo>& parameters, const unsigned char* bytes,
                 size_t size, float* values, bool* bypass, std::string* why) {
  std::string ignored;
  std::string& reason = why != nullptr ? *why : ignored;
  // The size test runs before memcmp and also covers the version and count words read below.
  if (bytes == nullptr || size < kStateValuesOffset ||
      std::memcmp(bytes, kStateMagic, sizeof kStateMagic) != 0) {
    reason = "the saved state is not one of this plug-in's";
    return false;
  }
  const uint32_t version = getWord(bytes + 4);
  if (version != kStateVersion) {
    reason = "the saved state has version " + number(version) + "; this build reads version " +
             number(kStateVersion);
    return false;
  }
  const size_t count = parameters.size();
  const uint32_t saved = getWord(bytes + 8);
  if (saved != count) {
    reason = "the saved state holds " + number(saved) + " parameters; the effect has " + number(count);
    return false;
  }
  // An exact match, so trailing bytes are refused as well as a short record.
  if (size != stateBytes(count)) {
    reason = "the saved state is " + number(size) + " bytes long; a record of this version is " +
             number(stateBytes(count));
    return false;
  }
  float read[plugin::kMaxParameters];
  for (size_t p = 0; p < count; ++p) {
    const uint32_t word = getWord(bytes + kStateValuesOffset + 4 * p);
    std::memcpy(&read[p], &word, sizeof word);
    // An infinity fails the whole record here instead of reaching the clamp.
    if (!std::isfinite(read[p])) {
      reason = "the saved state's value of " + parameters[p].symbol + " is not a finite number";
      return false;
    }
    read[p] = plugin::clampToRange(parameters[p], read[p]);
  }
  const uint32_t on = getWord(bytes + kStateValuesOffset + 4 * count);
  if (on > 1) {
    reason = "the saved state's bypass is " + number(on) + "; it is 0 or 1";
    return false;
  }
  // Nothing can fail from here on, so values and *bypass change together.
  std::memcpy(values, read, count * sizeof(float));
  *bypass = on == 1;
  return true;
}

} // namespace zolv::vst3
