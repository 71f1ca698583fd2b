// Test support for comparing and measuring planar audio: bit-for-bit
// comparison that names the first sample to differ, and a signal's level.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zolv::test {

// Channels of samples, one vector a channel.
using Planar = std::vector<std::vector<float>>;

inline uint32_t bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// "" when the two agree bit for bit over [from, to), else the first sample
// that differs; a message, so that a failure shows where and by how much.
inline std::string firstDifference(const Planar& got, const Planar& want, size_t from = 0,
                                   size_t to = std::numeric_limits<size_t>::max()) {
  for (size_t c = 0; c < want.size(); ++c) {
    for (size_t f = from; f < std::min(to, want[c].size()); ++f) {
      if (bits(got[c][f]) != bits(want[c][f])) {
        return "channel " + std::to_string(c) + " frame " + std::to_string(f) + ": got " +
               std::to_string(got[c][f]) + ", want " + std::to_string(want[c][f]);
      }
    }
  }
  return "";
}

// Summed in double, so that a long signal's level does not depend on the
// order of its samples' rounding.
inline double rms(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) {
    sum += static_cast<double>(x) * x;
  }
  return std::sqrt(sum / static_cast<double>(v.size()));
}

} // namespace zolv::test
