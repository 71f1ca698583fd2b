#include "audio_file.h"

#include "support.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv::tool {

namespace {

// The temporary file that a signal must remove. One output at a time is
// written; the handler only reads this buffer and calls unlink, both safe in a
// signal handler.
char gPendingTemporary[4096];
std::atomic<bool> gPending{false};

extern "C" void removePendingAndDie(int signal) {
  if (gPending.load()) {
    unlink(gPendingTemporary);
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void watchTemporary(const std::string& path) {
  if (path.size() >= sizeof gPendingTemporary) {
    return;
  }
  std::memcpy(gPendingTemporary, path.c_str(), path.size() + 1);
  gPending.store(true);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    std::signal(signal, removePendingAndDie);
  }
}

void unwatchTemporary() {
  gPending.store(false);
}

} // namespace

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) {
    return false;
  }
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

AudioOutput::AudioOutput(const std::string& path, SF_INFO info) : path_(path) {
  if (!sf_format_check(&info)) {
    throw ToolError(path + ": this sample format cannot be written in that file type");
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    throw ToolError(path + ": not a file name");
  }
  std::string pattern = dir + "/." + name + ".partial-XXXXXX";
  // A stop signal between making the file and noting its name would leave it
  // behind: hold such signals until the handler knows the name.
  sigset_t stops;
  sigset_t previous;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&stops, signal);
  }
  sigprocmask(SIG_BLOCK, &stops, &previous);
  const int fd = mkstemp(pattern.data());
  const int madeErrno = errno;
  if (fd >= 0) {
    temporary_ = pattern;
    watchTemporary(temporary_);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) {
    throw ToolError("cannot write in " + dir + ": " + std::strerror(madeErrno));
  }
  // mkstemp makes the file private; the output gets the usual permissions.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (file_ == nullptr) {
    const std::string why = sf_strerror(nullptr);
    close(fd);
    discard();
    throw ToolError("cannot write " + path + ": " + why);
  }
}

AudioOutput::~AudioOutput() {
  discard();
}

void AudioOutput::discard() {
  if (file_ != nullptr) {
    sf_close(file_);
    file_ = nullptr;
  }
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
    unwatchTemporary();
  }
}

void AudioOutput::write(const float* frames, sf_count_t count) {
  if (sf_writef_float(file_, frames, count) != count) {
    throw ToolError("cannot write " + path_ + ": " + sf_strerror(file_));
  }
}

void AudioOutput::commit() {
  sf_write_sync(file_);
  const int closed = sf_close(file_);
  file_ = nullptr;
  if (closed != 0) {
    throw ToolError("cannot write " + path_ + ": " + sf_error_number(closed));
  }
  if (rename(temporary_.c_str(), path_.c_str()) != 0) {
    throw ToolError("cannot write " + path_ + ": " + std::strerror(errno));
  }
  temporary_.clear();
  unwatchTemporary();
}

void writeFloatWav(const std::string& path, int rate, int channels, const float* frames, sf_count_t count) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  AudioOutput output(path, info);
  output.write(frames, count);
  output.commit();
}

} // namespace zolv::tool
