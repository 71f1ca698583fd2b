// Writing files so that nothing is ever lost: a file appears under its name
// only once it is whole and checked, an existing file is replaced only when
// the user said so and keeps its permissions, and a stop signal removes what
// was half written and leaves the old file as it was.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <string>

namespace zolv::tool {

// ---- Stop signals ----

// Installs the handler of every signal that would end the tool (hang-up,
// Ctrl-C, a closed pipe, kill's default, the user signals, ...) with
// sigaction. A signal ignored on entry stays ignored, as nohup and a shell's
// background jobs expect. The handler removes every watched temporary,
// says on standard error which outputs were left as they were, and ends the
// process by the same signal, so that the caller sees how it ended.
void installStopHandlers();

// A temporary file or folder that a stop signal removes. Folders are removed
// after files, so a watched file inside a watched folder goes first. shown is
// the output it stands for, named in the handler's message; empty for helpers
// that stand for none.
class TemporaryWatch {
public:
  TemporaryWatch() = default;
  ~TemporaryWatch() { release(); }
  TemporaryWatch(const TemporaryWatch&) = delete;
  TemporaryWatch& operator=(const TemporaryWatch&) = delete;

  void watch(const std::string& path, const std::string& shown, bool folder = false);
  // No longer removed by a signal: renamed into place, or removed already.
  void release();

private:
  int slot_ = -1;
};

// A child process (a batch's job) that a stop signal is handed on to, so that
// it removes its own temporaries before the tool ends.
void watchChild(pid_t pid);
void unwatchChild(pid_t pid);

// Holds back every stop signal for its lifetime: between making a temporary
// and watching it, a signal would leave it behind.
class StopSignalsHeld {
public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
  sigset_t previous_;
};

// ---- Existing files ----

// The file that writing to path ends up in: symbolic links followed to their
// last target, which need not exist yet.
std::string resolveLinks(const std::string& path);

// Whether an existing file may be replaced, checked before any work: a file
// that nobody may write, or that the user may not write, is refused (as sox
// refuses it), whatever force says; so is a file with more than one hard
// link, since a replacement would leave its other names with the old content
// and writing into it in place could leave it half written. Without force an
// existing file is refused, unless standard input and error are a terminal
// and the user answers yes. what names the option ("OUT", "--csv"); hint
// follows the refusal. Paths that do not exist, or are no regular file,
// pass.
void checkReplaceable(const std::string& path, bool force, const std::string& what,
                      const std::string& hint = "");

// ---- Files written whole ----

// A file being written in a temporary beside its target (beside a symbolic
// link's last target, so that the link stays a link). commit() flushes it to
// the disk when it replaces a file, gives it the replaced file's mode, owner
// and group (the usual 0666 less the umask for a new file) and renames it
// over the target. Destroyed uncommitted, or on a stop signal, it leaves
// nothing behind.
class PendingFile {
public:
  // shown names the output in messages. Throws ToolError.
  PendingFile(const std::string& target, const std::string& shown);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_; }
  const std::string& shown() const { return shown_; }
  void commit();
  void discard();

private:
  std::string shown_;
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  bool replacing_ = false;
  struct stat old_ {};
  TemporaryWatch watch_;
};

// Writes all of size bytes to fd, retrying short writes; throws ToolError
// naming shown with the reason (a full disk, say).
void writeAll(int fd, const void* data, size_t size, const std::string& shown);

// Copies what is left of from, from its current position, to to; throws
// ToolError naming shown for a failed read or write.
void copyRest(int from, int to, const std::string& shown);

// Copies the whole of from (a finished file) to target through a
// PendingFile: the target shows the old file or the whole new one, never
// part of it.
void installFile(const std::string& from, const std::string& target, const std::string& shown);

// The file mode a new file gets: 0666 less the umask.
mode_t newFileMode();

} // namespace zolv::tool
