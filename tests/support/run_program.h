// Runs a program as tests need it: no shell, standard input from /dev/null,
// standard output and error caught in files of a scratch folder; or any of
// the three from or to a file, a device or a descriptor of the caller (a pipe
// end), and the program left running while the test works beside it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zolv::test {

struct ProgramRun {
  int status = -1; // exit status, or -1 when the program did not exit normally
  std::string out; // caught standard output; empty when it went elsewhere
  std::string err; // caught standard error; likewise
  int signal = 0;  // the signal that ended the program, 0 when it exited
  bool timedOut = false; // killed at the end of RunOptions::timeLimit
};

struct RunOptions {
  std::string cwd;                        // the folder to run in; empty: this one
  std::map<std::string, std::string> env; // laid over this process's environment
  bool searchPath = false;                // look argv[0] up on PATH
  // Standard input from the caller's descriptor (such as a pipe's read end)
  // when not -1, else from stdinPath, else from /dev/null.
  int stdinFd = -1;
  std::string stdinPath{};
  // Standard output to the caller's descriptor, or opened from the path (a
  // file, a terminal, a FIFO), instead of being caught.
  int stdoutFd = -1;
  std::string stdoutPath{};
  // Standard error opened from the path instead of being caught.
  std::string stderrPath{};
  // When not 0, a wait for the end kills the program once it has run this
  // long, and says so in the result: an outside host that hangs fails its
  // test instead of holding the suite until CTest's limit.
  std::chrono::seconds timeLimit{0};
};

// The emulator that runs this build's programs when they cannot run on the
// build machine (a cross build), or null. Programs started here go through it
// by themselves when they are ELF files of the target.
const char* targetEmulator();

// The whole content of a file; empty when it cannot be read.
std::string readText(const std::string& path);

// A program started and not yet waited for. The caller's descriptors in the
// options are duplicated into it; the caller closes its own.
class RunningProgram {
public:
  // argv[0] is the program. Caught output goes to files in scratch, removed
  // when the program has been waited for. Check started().
  RunningProgram(const std::vector<std::string>& argv, const std::string& scratch,
                 const RunOptions& options = {});
  // A program still running is killed and reaped.
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the end and fills *run; with wait false, returns false at once
  // while the program still runs. After the first true, always true with the
  // same result.
  bool finish(ProgramRun* run, bool wait = true);

private:
  pid_t pid_ = -1;
  bool done_ = false;
  std::chrono::seconds timeLimit_{0};
  std::chrono::steady_clock::time_point started_;
  ProgramRun result_;
  std::string outPath_; // caught output, or empty
  std::string errPath_;
};

// Starts argv and waits for its end.
ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& scratch,
                      const RunOptions& options = {});

} // namespace zolv::test
