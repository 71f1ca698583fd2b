// Audio files for the zolv-host subcommands: an input that may be standard
// input, an output that appears under its name only once it is complete (or,
// for standard output, a pipe or a device, is handed over whole at the end),
// and the identity test for IN and OUT.
#pragma once

#include <sndfile.h>

#include <memory>
#include <string>

namespace zolv::tool {

class PendingFile;

// What the user calls standard input and output on the command line.
inline constexpr const char* kStandardStream = "-";

// True when both paths name one existing file (same device and inode, after
// symbolic links), whatever the spelling of the paths.
bool sameFile(const std::string& a, const std::string& b);

// An audio file opened for reading: a path, or "-" for standard input (a pipe
// or a redirected file; a terminal is refused). Throws ToolError.
class AudioInput {
public:
  explicit AudioInput(const std::string& path);
  ~AudioInput();
  AudioInput(const AudioInput&) = delete;
  AudioInput& operator=(const AudioInput&) = delete;

  const SF_INFO& info() const { return info_; }
  SNDFILE* handle() { return file_; }
  // The path, or "standard input", for messages.
  const std::string& name() const { return name_; }
  // libsndfile's note of a header that declares more than the file holds
  // (a truncated file), such as "data : 16000 (should be 7956)"; empty when
  // the file is whole.
  const std::string& truncation() const { return truncation_; }

private:
  std::string name_;
  std::string truncation_;
  SF_INFO info_{};
  SNDFILE* file_ = nullptr;
};

// An audio file being written. A file name is written through a PendingFile
// (a temporary beside the file it names, renamed into place by commit() once
// libsndfile has read it back whole); destroyed uncommitted, or on a stop
// signal, it leaves nothing behind, so a failed run never leaves a partial
// file, nor spoils a file already there under that name. "-" (standard output), a pipe, a character device or a socket is
// written straight, without rename: libsndfile must seek back to finish a
// header, which a pipe cannot do (it refuses WAV there and writes AIFF with a
// zero length), so the file is made in an unlinked temporary file and copied
// over whole by commit(). Standard output redirected to a regular file is
// written in place. A terminal is refused.
class AudioOutput {
public:
  // info gives the rate, channels and format; throws ToolError. With
  // downgrade an RF64 format is written as WAV when the data stays under
  // 4 GiB.
  AudioOutput(const std::string& path, SF_INFO info, bool downgrade = false);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  void write(const float* frames, sf_count_t count);
  // Whole-number samples, full scale as 32-bit words.
  void writeWhole(const int* frames, sf_count_t count);
  void commit();

private:
  void openReplacing(const std::string& target, SF_INFO& info);
  void openStream(int fd, bool owned, SF_INFO& info);
  void discard();
  void setDowngrade();
  void verify(int fd) const;
  std::string writeFailure() const;
  bool downgrade_ = false;
  std::string name_;      // the path, or "standard output", for messages
  SF_INFO info_{};
  sf_count_t written_ = 0;
  std::unique_ptr<PendingFile> pending_; // a named file, written beside its target
  int stream_ = -1;       // the pipe, device or standard output written to
  bool ownStream_ = false;
  int spool_ = -1; // the unlinked file that holds a stream's output until commit()
  SNDFILE* file_ = nullptr;
};

// Writes a whole file of interleaved float frames as 32-bit float WAV.
void writeFloatWav(const std::string& path, int rate, int channels, const float* frames, sf_count_t count);

} // namespace zolv::tool
