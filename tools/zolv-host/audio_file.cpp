#include "audio_file.h"

#include "tool_error.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv::tool {

namespace {

// As many links as the kernel follows in one path before it gives up.
constexpr int kMaxLinkHops = 40;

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

std::string errorText(int error) {
  return std::strerror(error);
}

// The file that writing to path ends up in: symbolic links followed to their
// last target, which need not exist yet. Relative targets count from the
// link's folder.
std::string resolveLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return current;
    }
    char target[PATH_MAX];
    const ssize_t length = readlink(current.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
      throw ToolError("cannot write " + path + ": cannot read the link " + current);
    }
    std::string next(target, static_cast<size_t>(length));
    const size_t slash = current.rfind('/');
    if (next[0] != '/' && slash != std::string::npos) {
      next = current.substr(0, slash + 1) + next;
    }
    current = next;
  }
  throw ToolError("cannot write " + path + ": " + errorText(ELOOP));
}

// An unlinked temporary file: it vanishes with the process, however that ends.
int makeSpool() {
  std::error_code ignored;
  const std::string dir = std::filesystem::temp_directory_path(ignored).string();
  const std::string folder = dir.empty() ? "/tmp" : dir;
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    return fd;
  }
  std::string pattern = folder + "/zolv-host-output-XXXXXX";
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) {
    unlink(pattern.c_str());
  }
  return fd;
}

// Copies the whole of from, from its start, to to.
void copyAll(int from, int to, const std::string& name) {
  if (lseek(from, 0, SEEK_SET) != 0) {
    throw ToolError("cannot write " + name + ": " + errorText(errno));
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throw ToolError("cannot write " + name + ": " + errorText(errno));
    }
    if (got == 0) {
      return;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno != EINTR) {
        throw ToolError("cannot write " + name + ": " + errorText(errno));
      }
      done += put > 0 ? put : 0;
    }
  }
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

// ---- Input ----

AudioInput::AudioInput(const std::string& path) : name_(path == kStandardStream ? "standard input" : path) {
  if (path == kStandardStream) {
    if (isatty(STDIN_FILENO)) {
      throw ToolError("IN is -, but standard input is a terminal: pipe an audio file in, or name it");
    }
    file_ = sf_open_fd(STDIN_FILENO, SFM_READ, &info_, SF_FALSE);
  } else {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0) {
      throw ToolError("cannot read " + path + ": " + errorText(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      throw ToolError("cannot read " + path + ": it is a folder");
    }
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
  }
  if (file_ == nullptr) {
    throw ToolError(name_ + " is not an audio file that can be read (" + sf_strerror(nullptr) + ")");
  }
  if (info_.channels <= 0 || info_.samplerate <= 0) {
    sf_close(file_);
    throw ToolError(name_ + " has no usable channel count or sample rate");
  }
}

AudioInput::~AudioInput() {
  sf_close(file_);
}

// ---- Output ----

AudioOutput::AudioOutput(const std::string& path, SF_INFO info, bool downgrade)
    : downgrade_(downgrade), name_(path == kStandardStream ? "standard output" : path) {
  if (!sf_format_check(&info)) {
    throw ToolError(name_ + ": this sample format cannot be written in that file type");
  }
  if (path == kStandardStream) {
    openStream(STDOUT_FILENO, false, info);
    setDowngrade();
    return;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      throw ToolError("OUT " + path + " is a folder; give a file name");
    }
    if (S_ISBLK(st.st_mode)) {
      throw ToolError("OUT " + path +
                      " is a block device, which an audio file would overwrite; give a file "
                      "name");
    }
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      throw ToolError("cannot write " + path + ": " + errorText(errno));
    }
    openStream(fd, true, info);
    setDowngrade();
    return;
  }
  openReplacing(resolveLinks(path), info);
  setDowngrade();
}

void AudioOutput::setDowngrade() {
  if (downgrade_) {
    sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  }
}

void AudioOutput::openReplacing(const std::string& target, SF_INFO& info) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) {
    throw ToolError(name_ + ": not a file name");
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
    throw ToolError("cannot write in " + dir + ": " + errorText(madeErrno));
  }
  target_ = target;
  // mkstemp makes the file private; the output gets the usual permissions.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (file_ == nullptr) {
    const std::string why = sf_strerror(nullptr);
    close(fd);
    discard();
    throw ToolError("cannot write " + name_ + ": " + why);
  }
}

void AudioOutput::openStream(int fd, bool owned, SF_INFO& info) {
  stream_ = fd;
  ownStream_ = owned;
  if (isatty(fd)) {
    discard();
    throw ToolError(name_ + " is a terminal, which cannot show audio samples: send it to a file or a pipe");
  }
  struct stat st;
  const bool inPlace = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (fcntl(fd, F_GETFL) & O_APPEND) == 0;
  int written = fd;
  if (!inPlace) {
    spool_ = makeSpool();
    if (spool_ < 0) {
      const int error = errno;
      discard();
      throw ToolError("cannot write " + name_ + ": no temporary file to make it in (" + errorText(error) +
                      ")");
    }
    written = spool_;
  }
  file_ = sf_open_fd(written, SFM_WRITE, &info, SF_FALSE);
  if (file_ == nullptr) {
    const std::string why = sf_strerror(nullptr);
    discard();
    throw ToolError("cannot write " + name_ + ": " + why);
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
  if (spool_ >= 0) {
    close(spool_);
    spool_ = -1;
  }
  if (ownStream_ && stream_ >= 0) {
    close(stream_);
  }
  stream_ = -1;
}

void AudioOutput::write(const float* frames, sf_count_t count) {
  if (sf_writef_float(file_, frames, count) != count) {
    throw ToolError("cannot write " + name_ + ": " + sf_strerror(file_));
  }
}

void AudioOutput::writeWhole(const int* frames, sf_count_t count) {
  if (sf_writef_int(file_, frames, count) != count) {
    throw ToolError("cannot write " + name_ + ": " + sf_strerror(file_));
  }
}

void AudioOutput::commit() {
  sf_write_sync(file_);
  const int closed = sf_close(file_);
  file_ = nullptr;
  if (closed != 0) {
    throw ToolError("cannot write " + name_ + ": " + sf_error_number(closed));
  }
  if (spool_ >= 0) {
    copyAll(spool_, stream_, name_);
  }
  if (ownStream_ && close(stream_) != 0) {
    stream_ = -1;
    throw ToolError("cannot write " + name_ + ": " + errorText(errno));
  }
  stream_ = -1;
  if (!temporary_.empty()) {
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
      throw ToolError("cannot write " + name_ + ": " + errorText(errno));
    }
    temporary_.clear();
    unwatchTemporary();
  }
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
