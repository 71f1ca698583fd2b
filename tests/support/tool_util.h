// Shared by the zolv-host tool tests: running the tool without a shell, pipes
// to and from it, a scratch folder, float WAV and AU files written and read
// byte by byte (so the tests check the tool's files independently of the
// library it writes them with), libsndfile as a reader of what arrives
// through a pipe, and the same frames run through a unit in the test's own
// process.
#pragma once

#include "run_program.h"
#include "zolv_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sndfile.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tooltest {

// ---- Running the tool ----

using RunResult = zolv::test::ProgramRun;

using zolv::test::readText;

inline std::vector<std::string> toolWords(const std::vector<std::string>& args) {
  std::vector<std::string> words{ZOLV_HOST_TOOL};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// zolv-host as the first words of a shell command: with the emulator in
// front on a cross build, where the shell could not start it.
inline std::string hostToolCommand() {
  const char* emulator = zolv::test::targetEmulator();
  return emulator != nullptr ? std::string(emulator) + " " + ZOLV_HOST_TOOL : std::string(ZOLV_HOST_TOOL);
}

// Runs zolv-host with args, standard output and error caught in files of
// scratch (unless options send them elsewhere).
inline RunResult runTool(const std::vector<std::string>& args, const std::string& scratch,
                         const zolv::test::RunOptions& options) {
  return zolv::test::runProgram(toolWords(args), scratch, options);
}

// The same in the folder cwd when given.
inline RunResult runTool(const std::vector<std::string>& args, const std::string& scratch,
                         const std::string& cwd = "") {
  zolv::test::RunOptions options;
  options.cwd = cwd;
  return runTool(args, scratch, options);
}

// A pipe whose ends do not leak into programs started meanwhile; a program
// gets an end through RunOptions, which duplicates it.
class Pipe {
public:
  Pipe() {
    if (pipe2(ends_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      ends_[0] = ends_[1] = -1;
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readEnd() const { return ends_[0]; }
  int writeEnd() const { return ends_[1]; }
  void closeRead() { closeEnd(0); }
  void closeWrite() { closeEnd(1); }

private:
  void closeEnd(int i) {
    if (ends_[i] >= 0) {
      close(ends_[i]);
      ends_[i] = -1;
    }
  }
  int ends_[2];
};

// ---- Scratch folder ----

class ScratchDir {
public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zolv-tool-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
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
  const std::string in = readText(path);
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
  const std::string in = readText(path);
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

// ---- libsndfile as an independent reader ----

// Reads a whole audio file from fd (a pipe's read end, say) with libsndfile,
// as interleaved floats. The tests do not link libsndfile, so it is loaded
// here; fails the test and returns an empty Audio when it cannot read.
inline Audio readWithLibsndfile(int fd, bool* seekable = nullptr, int* format = nullptr) {
  using Open = SNDFILE* (*)(int, int, SF_INFO*, int);
  using ReadFrames = sf_count_t (*)(SNDFILE*, float*, sf_count_t);
  using Close = int (*)(SNDFILE*);
  using ErrorText = const char* (*)(SNDFILE*);
  Audio audio;
  void* library = dlopen("libsndfile.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    ADD_FAILURE() << "cannot load libsndfile: " << dlerror();
    return audio;
  }
  const auto openFd = reinterpret_cast<Open>(dlsym(library, "sf_open_fd"));
  const auto readFrames = reinterpret_cast<ReadFrames>(dlsym(library, "sf_readf_float"));
  const auto closeFile = reinterpret_cast<Close>(dlsym(library, "sf_close"));
  const auto errorText = reinterpret_cast<ErrorText>(dlsym(library, "sf_strerror"));
  SF_INFO info{};
  SNDFILE* file = openFd(fd, SFM_READ, &info, SF_FALSE);
  if (file == nullptr) {
    ADD_FAILURE() << "libsndfile cannot read it: " << errorText(nullptr);
  } else {
    audio.rate = info.samplerate;
    audio.channels = info.channels;
    if (seekable != nullptr) {
      *seekable = info.seekable != 0;
    }
    if (format != nullptr) {
      *format = info.format;
    }
    std::vector<float> block(static_cast<size_t>(4096) * static_cast<size_t>(info.channels));
    for (sf_count_t got; (got = readFrames(file, block.data(), 4096)) > 0;) {
      audio.samples.insert(audio.samples.end(), block.begin(), block.begin() + got * info.channels);
    }
    closeFile(file);
  }
  dlclose(library);
  return audio;
}

// The same for a file; format receives libsndfile's SF_FORMAT_* code.
inline Audio readFileWithLibsndfile(const std::string& path, int* format = nullptr) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  Audio audio = readWithLibsndfile(fd, nullptr, format);
  close(fd);
  return audio;
}

// True when the program is found on PATH.
inline bool haveProgram(const std::string& name) {
  zolv::test::RunOptions options;
  options.searchPath = true;
  options.stdoutPath = options.stderrPath = "/dev/null";
  return zolv::test::runProgram({"sh", "-c", "command -v " + name}, "", options).status == 0;
}

// Runs a program looked up on PATH, output caught in scratch.
inline RunResult runOnPath(const std::vector<std::string>& argv, const std::string& scratch) {
  zolv::test::RunOptions options;
  options.searchPath = true;
  return zolv::test::runProgram(argv, scratch, options);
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
