// The stepped-cutoff ("zipper") recipe, shared by the tests that run it
// through a host and by the side-by-side benchmark, so that every figure
// comes from the same signal, the same toggles and the same measure: a
// 200 Hz sine at -6 dBFS for 10 s, the cutoff toggled between 400 and
// 8000 Hz every 20 ms, and the energy above 2 kHz relative to the whole, in
// dB, over seconds 1 to 9 under a Hann window. A plug-in that steps its
// filter at each toggle spreads the sine's energy far above the cutoff; one
// that glides keeps it near the sine.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

namespace zolv::test::zipper {

constexpr double kSineHz = 200.0;
constexpr double kSineAmplitude = 0.5; // -6 dBFS
constexpr int kSeconds = 10;
constexpr double kLowHz = 400.0; // the cutoff at the start, and the steady case's
constexpr double kHighHz = 8000.0;
constexpr int kToggleMs = 20;
// Hosts run the recipe in runs of this many frames, a toggle taking effect
// with the first run that starts at or after it (as in a host that applies
// controls per run).
constexpr unsigned kRunFrames = 1024;
// The measured span, in seconds: past the start and clear of the end.
constexpr int kFirstSecond = 1;
constexpr int kLastSecond = 9;

// The recipe's input: kSeconds of the sine.
inline std::vector<float> makeSine(int rate) {
  std::vector<float> x(static_cast<size_t>(kSeconds * rate));
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>(kSineAmplitude * std::sin(2.0 * std::numbers::pi * kSineHz * double(i) / rate));
  }
  return x;
}

// Toggle k falls at k × 20 ms and leaves the cutoff at this value; toggle 0
// is the starting value.
inline double cutoffAfterToggle(size_t k) {
  return k % 2 == 0 ? kLowHz : kHighHz;
}

// The toggles after the start that fall within the signal.
inline size_t toggleCount() {
  return static_cast<size_t>(kSeconds * 1000 / kToggleMs - 1);
}

// The cutoff in force at `frame`: that of the last toggle at or before it.
inline double toggledCutoff(size_t frame, int rate) {
  return cutoffAfterToggle(frame * 1000 / static_cast<size_t>(rate) / kToggleMs);
}

// A radix-2 transform in place; the size is a power of two.
inline void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) {
      j ^= bit;
    }
    j ^= bit;
    if (i < j) {
      std::swap(a[i], a[j]);
    }
  }
  std::vector<std::complex<double>> twiddle(n / 2);
  for (size_t k = 0; k < n / 2; ++k) {
    twiddle[k] = std::polar(1.0, -2.0 * std::numbers::pi * double(k) / double(n));
  }
  for (size_t length = 2; length <= n; length <<= 1) {
    const size_t stride = n / length;
    for (size_t i = 0; i < n; i += length) {
      for (size_t j = 0; j < length / 2; ++j) {
        const std::complex<double> u = a[i + j];
        const std::complex<double> v = a[i + j + length / 2] * twiddle[j * stride];
        a[i + j] = u + v;
        a[i + j + length / 2] = u - v;
      }
    }
  }
}

// The energy above 2 kHz relative to the whole, in dB, over seconds 1 to 9
// of the signal under a Hann window. NaN for a signal that ends before
// second 9 (a host that returned less than it was given).
inline double energyAbove2kHz(const std::vector<float>& signal, int rate) {
  const size_t first = static_cast<size_t>(kFirstSecond * rate);
  const size_t count = static_cast<size_t>((kLastSecond - kFirstSecond) * rate);
  if (rate <= 0 || signal.size() < first + count) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  size_t n = 1;
  while (n < count) {
    n <<= 1;
  }
  std::vector<std::complex<double>> x(n);
  for (size_t i = 0; i < count; ++i) {
    const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(count - 1));
    x[i] = signal[first + i] * window;
  }
  fft(x);
  double above = 0.0;
  double total = 0.0;
  for (size_t k = 0; k <= n / 2; ++k) {
    const double e = std::norm(x[k]) * (k == 0 || k == n / 2 ? 0.5 : 1.0);
    total += e;
    if (double(k) * rate / double(n) > 2000.0) {
      above += e;
    }
  }
  return 10.0 * std::log10(above / total);
}

} // namespace zolv::test::zipper
