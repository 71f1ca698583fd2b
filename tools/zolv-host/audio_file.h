// Audio files for the zolv-host subcommands: an output that appears under its
// name only once it is complete, and the identity test for IN and OUT.
#pragma once

#include <sndfile.h>

#include <string>

namespace zolv::tool {

// True when both paths name one existing file (same device and inode, after
// symbolic links), whatever the spelling of the paths.
bool sameFile(const std::string& a, const std::string& b);

// An audio file written to a temporary file beside its final path and renamed
// into place by commit(); destroyed uncommitted, or on SIGINT, SIGTERM or
// SIGHUP, it leaves nothing behind, so a failed run never leaves a partial
// file, nor spoils a file already there under that name.
class AudioOutput {
public:
  // info gives the rate, channels and format; throws ToolError.
  AudioOutput(const std::string& path, SF_INFO info);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  void write(const float* frames, sf_count_t count);
  void commit();

private:
  void discard();
  std::string path_;
  std::string temporary_;
  SNDFILE* file_ = nullptr;
};

// Writes a whole file of interleaved float frames as 32-bit float WAV.
void writeFloatWav(const std::string& path, int rate, int channels, const float* frames, sf_count_t count);

} // namespace zolv::tool
