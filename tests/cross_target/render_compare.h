// What the two cross-target comparison tests share to read the renders of
// the builds (render_fixtures.h says what a render folder holds) and to
// measure how far two renders of a fixture part.
#pragma once

#include "run_program.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace zolv::cross {

// A file of floats as they lay in the memory of the build that wrote it.
inline std::vector<float> readFloats(const std::string& path) {
  const std::string bytes = zolv::test::readText(path);
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// The fixtures' names from a render folder's fixtures.txt, in rendering
// order.
inline std::vector<std::string> readFixtureNames(const std::string& dir) {
  const std::string list = zolv::test::readText(dir + "/fixtures.txt");
  std::vector<std::string> names;
  for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1) {
    names.push_back(list.substr(at, end - at));
  }
  return names;
}

inline double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) {
    sum += double(v) * v;
  }
  return std::sqrt(sum / std::max<size_t>(1, x.size()));
}

inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// How far below the reference's level the difference of a render from it
// lies, in dB (of equal lengths; -infinity where they are the same).
inline double differenceDb(const std::vector<float>& other, const std::vector<float>& reference) {
  if (sameBits(other, reference)) {
    return -INFINITY;
  }
  std::vector<float> difference(reference.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    difference[i] = reference[i] - other[i];
  }
  return 20.0 * std::log10(rms(difference) / rms(reference));
}

} // namespace zolv::cross
