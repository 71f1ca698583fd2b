// Audio for the tests, platform-neutral: a scratch folder, float WAV and AU
// files written and read byte by byte (so the tests check files
// independently of any library that writes them), seeded noise, and the
// same frames run through a unit in the test's own process.
#pragma once

#include "zolv_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tooltest {

// A whole file's bytes; empty when it cannot be read.
inline std::string readBinary(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class ScratchDir {
public:
  ScratchDir() {
    std::random_device entropy;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::filesystem::path candidate =
          std::filesystem::temp_directory_path() / ("zolv-tool-test-" + std::to_string(entropy()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate.string();
      }
    }
    if (path_.empty()) {
      throw std::runtime_error("no scratch folder could be made");
    }
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The names in the folder, hidden ones included, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> list;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      list.push_back(entry.path().filename().string());
    }
    std::sort(list.begin(), list.end());
    return list;
  }

private:
  std::string path_;
};

// ---- Audio files, byte by byte ----

struct Audio {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples; // interleaved
  size_t frames() const { return channels == 0 ? 0 : samples.size() / static_cast<size_t>(channels); }
  std::vector<float> channel(int c) const {
    std::vector<float> out(frames());
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = samples[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
    }
    return out;
  }
};

inline void putLE(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}
inline void putBE(std::string& out, uint32_t value) {
  for (int i = 3; i >= 0; --i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}
inline uint32_t getLE(const std::string& in, size_t at, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = value << 8 | static_cast<uint8_t>(in.at(at + static_cast<size_t>(i)));
  }
  return value;
}
inline uint32_t getBE(const std::string& in, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value = value << 8 | static_cast<uint8_t>(in.at(at + static_cast<size_t>(i)));
  }
  return value;
}
inline uint32_t floatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
inline float bitsFloat(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 32-bit float WAV (format 3), or 16-bit PCM when pcm16 (samples rounded
// from value × 32768).
inline void writeWav(const std::string& path, const Audio& audio, bool pcm16 = false) {
  const uint32_t bytesPerSample = pcm16 ? 2 : 4;
  const uint32_t dataBytes = static_cast<uint32_t>(audio.samples.size()) * bytesPerSample;
  std::string out = "RIFF";
  putLE(out, 36 + dataBytes, 4);
  out += "WAVEfmt ";
  putLE(out, 16, 4);
  putLE(out, pcm16 ? 1 : 3, 2);
  putLE(out, static_cast<uint32_t>(audio.channels), 2);
  putLE(out, static_cast<uint32_t>(audio.rate), 4);
  putLE(out, static_cast<uint32_t>(audio.rate * audio.channels) * bytesPerSample, 4);
  putLE(out, static_cast<uint32_t>(audio.channels) * bytesPerSample, 2);
  putLE(out, bytesPerSample * 8, 2);
  out += "data";
  putLE(out, dataBytes, 4);
  for (float sample : audio.samples) {
    if (pcm16) {
      putLE(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(sample * 32768.0f))), 2);
    } else {
      putLE(out, floatBits(sample), 4);
    }
  }
  writeFile(path, out);
}

// Reads a 32-bit float WAV, plain or extensible, skipping other chunks.
// Fails the test and returns an empty Audio for anything else.
inline Audio readFloatWav(const std::string& path) {
  const std::string in = readBinary(path);
  Audio audio;
  if (in.size() < 12 || in.compare(0, 4, "RIFF") != 0 || in.compare(8, 4, "WAVE") != 0) {
    ADD_FAILURE() << path << " is not a RIFF WAVE file";
    return audio;
  }
  bool haveFormat = false;
  for (size_t at = 12; at + 8 <= in.size();) {
    const std::string id = in.substr(at, 4);
    const uint32_t size = getLE(in, at + 4, 4);
    const size_t body = at + 8;
    if (id == "fmt ") {
      const uint32_t format = getLE(in, body, 2);
      audio.channels = static_cast<int>(getLE(in, body + 2, 2));
      audio.rate = static_cast<int>(getLE(in, body + 4, 4));
      const uint32_t bits = getLE(in, body + 14, 2);
      const bool isFloat = format == 3 || (format == 0xFFFE && getLE(in, body + 24, 2) == 3);
      if (!isFloat || bits != 32) {
        ADD_FAILURE() << path << ": format " << format << " with " << bits << " bits, not 32-bit float";
        return Audio{};
      }
      haveFormat = true;
    } else if (id == "data") {
      if (!haveFormat) {
        ADD_FAILURE() << path << ": data before fmt";
        return Audio{};
      }
      for (size_t i = 0; i + 4 <= size && body + i + 4 <= in.size(); i += 4) {
        audio.samples.push_back(bitsFloat(getLE(in, body + i, 4)));
      }
      return audio;
    }
    at = body + size + (size & 1);
  }
  ADD_FAILURE() << path << " has no data chunk";
  return Audio{};
}

// A WAV file's bytes with the time stamp of its PEAK chunk cleared: libsndfile
// stamps the time of writing there, so two runs a second apart differ in it
// and nowhere else.
inline std::string withoutPeakTime(std::string wav) {
  for (size_t at = 12; at + 8 <= wav.size();) {
    const uint32_t size = getLE(wav, at + 4, 4);
    if (size > wav.size()) {
      break;
    }
    if (wav.compare(at, 4, "PEAK") == 0 && at + 16 <= wav.size()) {
      wav.replace(at + 12, 4, 4, '\0');
    }
    at += 8 + size + (size & 1);
  }
  return wav;
}

// Sun/NeXT AU, big-endian 32-bit float (encoding 6).
inline void writeFloatAu(const std::string& path, const Audio& audio) {
  std::string out = ".snd";
  putBE(out, 24);
  putBE(out, static_cast<uint32_t>(audio.samples.size() * 4));
  putBE(out, 6);
  putBE(out, static_cast<uint32_t>(audio.rate));
  putBE(out, static_cast<uint32_t>(audio.channels));
  for (float sample : audio.samples) {
    putBE(out, floatBits(sample));
  }
  writeFile(path, out);
}

inline Audio readFloatAu(const std::string& path) {
  const std::string in = readBinary(path);
  Audio audio;
  if (in.size() < 24 || in.compare(0, 4, ".snd") != 0 || getBE(in, 12) != 6) {
    ADD_FAILURE() << path << " is not a 32-bit float AU file";
    return audio;
  }
  const uint32_t offset = getBE(in, 4);
  audio.rate = static_cast<int>(getBE(in, 16));
  audio.channels = static_cast<int>(getBE(in, 20));
  for (size_t at = offset; at + 4 <= in.size(); at += 4) {
    audio.samples.push_back(bitsFloat(getBE(in, at)));
  }
  return audio;
}

// Seeded noise in [-0.5, 0.5), never exactly zero.
inline Audio makeNoise(int rate, int channels, size_t frames, uint32_t seed) {
  Audio audio;
  audio.rate = rate;
  audio.channels = channels;
  audio.samples.resize(frames * static_cast<size_t>(channels));
  uint32_t state = seed;
  for (float& sample : audio.samples) {
    state = state * 1664525u + 1013904223u;
    sample = (static_cast<float>(state >> 8) + 0.5f) / 16777216.0f - 0.5f;
  }
  return audio;
}

// ---- The same frames through a unit in this process ----

// Parameter values to set before the block that starts at frame `at`.
struct Change {
  size_t at = 0;
  std::vector<std::pair<int, float>> values;
};

// Runs audio through a fresh unit in blocks of `block` frames; changes apply
// before the first block starting at or after their frame, as a host would.
// The plug-in is loaded anew, as in a fresh tool process.
inline std::vector<float> runUnit(const Audio& audio, unsigned int block, const std::vector<Change>& changes,
                                  uint16_t mask = zolv::host::Unit::kAllChannels) {
  std::string error;
  std::unique_ptr<zolv::host::Plugin> plugin = zolv::host::Plugin::open(ZOLV_PLUGIN_PATH, &error);
  if (!plugin) {
    ADD_FAILURE() << error;
    return {};
  }
  zolv::host::Engine engine(audio.rate);
  zolv::host::Unit unit(engine, *plugin, mask);
  EXPECT_EQ(unit.create(), 0);
  std::vector<float> out = audio.samples;
  size_t next = 0;
  const size_t frames = audio.frames();
  const size_t channels = static_cast<size_t>(audio.channels);
  for (size_t start = 0; start < frames; start += block) {
    for (; next < changes.size() && changes[next].at <= start; ++next) {
      for (const auto& [index, value] : changes[next].values) {
        EXPECT_EQ(unit.setParameter(index, value), 0);
      }
    }
    const unsigned int count = static_cast<unsigned int>(std::min<size_t>(block, frames - start));
    EXPECT_EQ(unit.read(&out[start * channels], &out[start * channels], count, audio.channels), 0);
  }
  return out;
}

// The index of the first sample whose bits differ, or -1 when all agree.
inline long firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) {
    return static_cast<long>(std::min(a.size(), b.size()));
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (floatBits(a[i]) != floatBits(b[i])) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

} // namespace tooltest
