/*
 * Runs a list of files through child processes of this same program, several at once, and reports
 * the outcome. runBatch() keeps a table of running children: it fills the table up to the limit,
 * waits for whichever child ends first, prints that child's messages and repeats until the table
 * is empty. start() builds the command line, spawns the child with its output sent to an unlinked
 * log, and puts it under watch; runBatch() ends the watch once the child is reaped. A log is read
 * only after its child has ended, so messages of different files do not mix.
 */
#include "batch.h"

#include "safe_output.h"
#include "tool_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zolv::tool {

namespace {

// The command line that runs one file as job says, in a process of its own.
std::vector<std::string> childWords(const ProcessJob& job, const BatchFile& file) {
  // Each value is an argument of its own and no shell is involved, so spaces in paths need no
  // quoting. Options that are empty or off are left out below, which leaves them to the child's
  // defaults.
  std::vector<std::string> words{"zolv-host", "process", "--plugin", job.plugin, file.input, file.output,
                                 "--block",   job.block, "--mask",   job.mask,   "--gain",   job.gain,
                                 "--mix",     job.mix,   "--force",  "--no-progress", "--quiet"};
  for (const std::string& setting : job.settings) {
    words.insert(words.end(), {"--set", setting});
  }
  for (const std::string& change : job.changes) {
    words.insert(words.end(), {"--at", change});
  }
  if (job.atJump) {
    words.push_back("--at-jump");
  }
  if (!job.poolRegion.empty()) {
    words.insert(words.end(), {"--pool-region", job.poolRegion});
  }
  if (!job.format.empty()) {
    words.insert(words.end(), {"--format", job.format});
  }
  if (!job.bits.empty()) {
    words.insert(words.end(), {"--bits", job.bits});
  }
  if (job.noDither) {
    words.push_back("--no-dither");
  }
  return words;
}

// Ties a process id back to its place in the file list. runBatch() closes the log when it removes
// the entry.
struct Running {
  pid_t pid = -1;
  size_t file = 0;
  int log = -1; // the child's standard error, an unlinked file
};

// An unlinked file for a child's standard error, read once it has ended.
int makeLog() {
  // An array, not a pointer to a literal, because mkostemp writes the chosen name into it.
  // O_CLOEXEC keeps the log from leaking into the other children.
  char pattern[] = "/tmp/zolv-host-batch-XXXXXX";
  const int fd = mkostemp(pattern, O_CLOEXEC);
  if (fd >= 0) {
    unlink(pattern);
  }
  return fd;
}

std::string readLog(int fd) {
  std::string text;
  // The child wrote through a duplicate of this descriptor and so moved the shared offset to the
  // end; without the rewind nothing would be read.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    return text;
  }
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

Running start(const ProcessJob& job, const BatchFile& file, size_t index) {
  Running child;
  child.file = index;
  child.log = makeLog();
  if (child.log < 0) {
    throw ToolError(std::string("cannot make a temporary file for a job's messages: ") + std::strerror(errno));
  }
  std::vector<std::string> words = childWords(job, file);
  std::vector<char*> argv;
  // argv points into the strings of words, which must stay unchanged until the spawn has returned.
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Children read from /dev/null, so they cannot take input meant for the parent. Both output
  // streams share one log and keep their order; the duplicates survive the exec, while the
  // original descriptor closes there.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, child.log, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child.log, STDOUT_FILENO);
  // Held until the child is watched, so that a stop signal reaches it.
  const StopSignalsHeld held;
  // /proc/self/exe runs this very binary, whatever PATH says. posix_spawn returns the error number
  // rather than setting errno.
  const int failed = posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    close(child.log);
    throw ToolError(std::string("cannot start a job: ") + std::strerror(failed));
  }
  watchChild(child.pid);
  return child;
}

// Why a child failed, from its status and its messages.
std::string failureOf(int status, const std::string& messages) {
  if (WIFSIGNALED(status)) {
    return std::string("ended by signal ") + strsignal(WTERMSIG(status));
  }
  // The last line is taken as the reason: "a warning\nzolv-host: cannot read a.wav\n" gives
  // "cannot read a.wav". With no messages, the exit status stands in.
  std::string last = messages;
  while (!last.empty() && last.back() == '\n') {
    last.pop_back();
  }
  const size_t line = last.rfind('\n');
  last = line == std::string::npos ? last : last.substr(line + 1);
  const std::string prefix = "zolv-host: ";
  if (last.rfind(prefix, 0) == 0) {
    last = last.substr(prefix.size());
  }
  return last.empty() ? "exit status " + std::to_string(WEXITSTATUS(status)) : last;
}

} // namespace

unsigned int defaultJobs() {
  // The affinity mask counts only the processors allowed, so a process bound to 2 of 16 gets 2.
  // hardware_concurrency() may return 0 when it does not know, hence the final 1.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned int>(CPU_COUNT(&set));
  }
  const unsigned int cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

int runBatch(const ProcessJob& job, const std::vector<BatchFile>& files, unsigned int jobs, bool failFast) {
  const bool terminal = job.progress && isatty(STDERR_FILENO);
  std::vector<Running> running;
  std::vector<std::string> failures;
  size_t next = 0;
  size_t done = 0;
  auto showProgress = [&] {
    if (terminal) {
      std::fprintf(stderr, "\rprocessing: %zu of %zu files done, %zu running, %zu failed ", done, files.size(),
                   running.size(), failures.size());
      std::fflush(stderr);
    }
  };
  for (;;) {
    // jobs must be at least 1, or nothing starts. With failFast the first failure stops new
    // starts, but children already running are still waited for.
    while (running.size() < jobs && next < files.size() && !(failFast && !failures.empty())) {
      running.push_back(start(job, files[next], next));
      ++next;
    }
    showProgress();
    // Has to come before waitpid, which fails when there are no children left.
    if (running.empty()) {
      break;
    }
    int status = 0;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw ToolError(std::string("lost track of the jobs: ") + std::strerror(errno));
    }
    for (size_t i = 0; i < running.size(); ++i) {
      if (running[i].pid != ended) {
        continue;
      }
      // Once reaped, the process id may be given to an unrelated process, so it must not stay on
      // the watch list.
      unwatchChild(ended);
      const std::string messages = readLog(running[i].log);
      close(running[i].log);
      const BatchFile& file = files[running[i].file];
      const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      // Moves back to the start of the progress line, so the messages overwrite it.
      if (terminal && !messages.empty()) {
        std::fputc('\r', stderr);
      }
      // Warnings and errors of the file, whole, after its own name.
      if (!messages.empty()) {
        std::fprintf(stderr, "%s%s", messages.c_str(), messages.back() == '\n' ? "" : "\n");
      }
      if (!ok) {
        failures.push_back(file.input + ": " + failureOf(status, messages));
      }
      ++done;
      // Erasing shifts the later entries, and only one can match, so the search ends here.
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (terminal) {
    std::fputc('\n', stderr);
  }
  // done includes failures: of 10 files with 4 ended and 1 of those failed, 3 are written and 6
  // not started.
  const size_t skipped = files.size() - done;
  if (!job.quiet || !failures.empty()) {
    std::fprintf(stderr, "zolv-host: %zu of %zu files written", done - failures.size(), files.size());
    if (!failures.empty()) {
      std::fprintf(stderr, ", %zu failed", failures.size());
    }
    if (skipped > 0) {
      std::fprintf(stderr, ", %zu not started (--fail-fast)", skipped);
    }
    std::fprintf(stderr, "\n");
  }
  for (const std::string& failure : failures) {
    std::fprintf(stderr, "  failed: %s\n", failure.c_str());
  }
  return failures.empty() && skipped == 0 ? 0 : 1;
}

} // namespace zolv::tool
