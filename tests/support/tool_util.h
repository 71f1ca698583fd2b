// Shared by the zolv-host tool tests: running the tool without a shell, pipes
// to and from it, a scratch folder, float WAV and AU files written and read
// byte by byte (so the tests check the tool's files independently of the
// library it writes them with), libsndfile as a reader of what arrives
// through a pipe, and the same frames run through a unit in the test's own
// process.
#pragma once

#include "audio_util.h"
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

} // namespace tooltest
