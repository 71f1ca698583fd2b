#include "safe_output.h"

#include "options.h"
#include "tool_error.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace zolv::tool {

namespace {

// ---- The watched temporaries ----

// A batch writes one output per job at a time and response a handful of
// files, so a fixed table serves; the handler only reads it and calls
// unlink, rmdir and write, all safe in a signal handler.
constexpr int kSlots = 256;
constexpr size_t kShownSize = 512;

enum SlotState : int { kFree = 0, kFilling = 1, kArmed = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  bool folder = false;
  char path[PATH_MAX];
  char shown[kShownSize];
};

Slot gSlots[kSlots];

// The batch's running jobs; 0 is a free entry.
constexpr int kChildren = 1024;
std::atomic<pid_t> gChildren[kChildren];

// Every signal whose default would end the tool.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1,
                                SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

void say(const char* text) {
  const size_t length = std::strlen(text);
  // Nothing more can be done about a failed write to standard error here.
  if (::write(STDERR_FILENO, text, length) < 0) {
    return;
  }
}

extern "C" void removeTemporariesAndStop(int signal) {
  const int saved = errno;
  int named = 0;
  bool children = false;
  for (auto& child : gChildren) {
    const pid_t pid = child.load();
    if (pid > 0) {
      kill(pid, signal);
      children = true;
    }
  }
  for (Slot& slot : gSlots) {
    if (slot.state.load() == kArmed && !slot.folder) {
      unlink(slot.path);
    }
  }
  for (Slot& slot : gSlots) {
    if (slot.state.load() == kArmed && slot.folder) {
      rmdir(slot.path);
    }
  }
  say("zolv-host: interrupted, ");
  for (Slot& slot : gSlots) {
    if (slot.state.load() == kArmed && slot.shown[0] != '\0') {
      say(named++ == 0 ? "" : ", ");
      say(slot.shown);
    }
  }
  if (named == 0) {
    say(children ? "the files of the running jobs left as they were\n" : "nothing written\n");
  } else {
    say(named == 1 ? " left as it was\n" : " left as they were\n");
  }
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  raise(signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  errno = saved;
}

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) {
    sigaddset(&set, signal);
  }
  return set;
}

// As many links as the kernel follows in one path before it gives up.
constexpr int kMaxLinkHops = 40;

// Asks on the terminal; true for y or yes.
bool userSaysReplace(const std::string& what, const std::string& path) {
  std::cerr << "zolv-host: " << what << " " << path << " exists. Replace it? [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cerr << "\n";
    return false;
  }
  answer = lowerCase(answer);
  return answer == "y" || answer == "yes";
}

} // namespace

void installStopHandlers() {
  struct sigaction handler {};
  handler.sa_handler = removeTemporariesAndStop;
  handler.sa_mask = stopSet();
  for (int signal : kStopSignals) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signal, &handler, nullptr);
  }
}

void TemporaryWatch::watch(const std::string& path, const std::string& shown, bool folder) {
  release();
  if (path.size() >= PATH_MAX) {
    return;
  }
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (gSlots[i].state.compare_exchange_strong(expected, kFilling)) {
      Slot& slot = gSlots[i];
      slot.folder = folder;
      std::memcpy(slot.path, path.c_str(), path.size() + 1);
      const size_t length = std::min(shown.size(), kShownSize - 1);
      std::memcpy(slot.shown, shown.data(), length);
      slot.shown[length] = '\0';
      slot.state.store(kArmed);
      slot_ = i;
      return;
    }
  }
}

void TemporaryWatch::release() {
  if (slot_ >= 0) {
    gSlots[slot_].state.store(kFree);
    slot_ = -1;
  }
}

void watchChild(pid_t pid) {
  for (auto& child : gChildren) {
    pid_t expected = 0;
    if (child.compare_exchange_strong(expected, pid)) {
      return;
    }
  }
}

void unwatchChild(pid_t pid) {
  for (auto& child : gChildren) {
    pid_t expected = pid;
    if (child.compare_exchange_strong(expected, 0)) {
      return;
    }
  }
}

StopSignalsHeld::StopSignalsHeld() {
  const sigset_t stops = stopSet();
  pthread_sigmask(SIG_BLOCK, &stops, &previous_);
}

StopSignalsHeld::~StopSignalsHeld() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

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

void checkReplaceable(const std::string& path, bool force, const std::string& what, const std::string& hint) {
  const std::string target = resolveLinks(path);
  struct stat st;
  if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  const std::string named = what + " " + path;
  // A file nobody may write is read-only on purpose, also for root, whom
  // access() lets through.
  if ((st.st_mode & 0222) == 0 || access(target.c_str(), W_OK) != 0) {
    throw ToolError("cannot write " + named + ": " + errorText(EACCES) +
                    " (the file is read-only; make it writable first, or give another name)");
  }
  if (st.st_nlink > 1) {
    throw ToolError("will not replace " + named + ": it has " + std::to_string(st.st_nlink) +
                    " hard links, whose other names would keep the old content; write to another "
                    "name and move it, or remove the other links first");
  }
  if (force) {
    return;
  }
  if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) {
    if (userSaysReplace(what, path)) {
      return;
    }
    throw ToolError(named + " not replaced");
  }
  throw ToolError(named + " exists; give --force (or -y) to replace it" + (hint.empty() ? "" : hint));
}

mode_t newFileMode() {
  // Read once: umask() is process-wide, and asking means setting it.
  static const mode_t mask = [] {
    const mode_t value = umask(0);
    umask(value);
    return value;
  }();
  return 0666 & ~mask;
}

void writeAll(int fd, const void* data, size_t size, const std::string& shown) {
  const char* bytes = static_cast<const char*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t put = ::write(fd, bytes + done, size - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      throw ToolError("cannot write " + shown + ": " + errorText(put < 0 ? errno : ENOSPC));
    }
    done += static_cast<size_t>(put);
  }
}

PendingFile::PendingFile(const std::string& target, const std::string& shown) : shown_(shown) {
  newFileMode();
  target_ = resolveLinks(target);
  const size_t slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target_.substr(0, slash));
  const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (name.empty()) {
    throw ToolError(shown_ + ": not a file name");
  }
  replacing_ = stat(target_.c_str(), &old_) == 0;
  // A device, a FIFO or a socket is written into, never renamed over: the
  // caller does that (installFile, AudioOutput); this is the safety net.
  if (replacing_ && !S_ISREG(old_.st_mode)) {
    throw ToolError("cannot write " + shown_ + ": it is not a regular file");
  }
  std::string pattern = dir + "/." + name + ".partial-XXXXXX";
  int madeErrno = 0;
  {
    const StopSignalsHeld held;
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    madeErrno = errno;
    if (fd_ >= 0) {
      temporary_ = pattern;
      watch_.watch(temporary_, shown_);
    }
  }
  if (fd_ < 0) {
    throw ToolError("cannot write " + shown_ + ": cannot make a file in " + dir + ": " + errorText(madeErrno));
  }
  if (replacing_) {
    // Owner and group first: changing them clears set-id bits. Where the
    // process may not give the file away, the group alone may still be
    // allowed; failing both, the file stays the writer's.
    if (old_.st_uid != geteuid() || old_.st_gid != getegid()) {
      if (fchown(fd_, old_.st_uid, old_.st_gid) != 0 && fchown(fd_, static_cast<uid_t>(-1), old_.st_gid) != 0) {
        errno = 0;
      }
    }
    fchmod(fd_, old_.st_mode & 07777);
  } else {
    fchmod(fd_, newFileMode());
  }
}

PendingFile::~PendingFile() {
  discard();
}

void PendingFile::discard() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
    watch_.release();
  }
}

void PendingFile::commit() {
  // A replaced file is gone once the rename is done: the new one must be on
  // the disk by then, or a crash could leave neither.
  if (replacing_ && fsync(fd_) != 0) {
    throw ToolError("cannot write " + shown_ + ": " + errorText(errno));
  }
  const int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) {
    throw ToolError("cannot write " + shown_ + ": " + errorText(errno));
  }
  if (rename(temporary_.c_str(), target_.c_str()) != 0) {
    throw ToolError("cannot write " + shown_ + ": " + errorText(errno));
  }
  temporary_.clear();
  watch_.release();
}

void copyRest(int from, int to, const std::string& shown) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throw ToolError("cannot write " + shown + ": " + errorText(errno));
    }
    if (got == 0) {
      return;
    }
    writeAll(to, buffer, static_cast<size_t>(got), shown);
  }
}

void installFile(const std::string& from, const std::string& target, const std::string& shown) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    throw ToolError("cannot write " + shown + ": " + errorText(errno));
  }
  try {
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      // /dev/null, /dev/stdout, a FIFO: written into as it is.
      if (S_ISDIR(st.st_mode)) {
        throw ToolError("cannot write " + shown + ": it is a folder");
      }
      const int out = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (out < 0) {
        throw ToolError("cannot write " + shown + ": " + errorText(errno));
      }
      try {
        copyRest(in, out, shown);
      } catch (...) {
        close(out);
        throw;
      }
      if (close(out) != 0) {
        throw ToolError("cannot write " + shown + ": " + errorText(errno));
      }
    } else {
      PendingFile out(target, shown);
      copyRest(in, out.fd(), shown);
      out.commit();
    }
  } catch (...) {
    close(in);
    throw;
  }
  close(in);
}

} // namespace zolv::tool
