/*
 * Starts a program with posix_spawn and later collects its exit status and caught output. The
 * constructor builds the environment, the argument list and the redirections, puts the emulator in
 * front when the program is an ELF file of the target, and spawns. finish() reaps the child, then
 * reads and removes the catch files and keeps the outcome in result_, so later calls repeat it
 * without waiting again. The destructor and runProgram both end through finish(). done_ marks that
 * nothing is left to reap, which is also the state after a failed start.
 */
#include "run_program.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zolv::test {

namespace {

// Inherited entries whose key is overridden are dropped before the overrides are appended, so an
// override never sits beside the old value. With an override for PATH, "PATH=/bin" is left out and
// the new PATH comes at the end.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (overrides.count(entry.substr(0, entry.find('='))) == 0) {
      env.push_back(entry);
    }
  }
  for (const auto& [key, value] : overrides) {
    env.push_back(key + "=" + value);
  }
  return env;
}

// A caught-output file of its own in scratch, so that programs running side
// by side never share one.
std::string catchFile(const std::string& scratch, const char* stream) {
  // mkstemp replaces the X's in place and creates the file, which reserves the name; the child
  // later opens it again by path.
  std::string pattern = scratch + "/.program-" + stream + "-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    return "";
  }
  close(fd);
  return pattern;
}

// Points the child's descriptor `target` at the caller's fd, or at path
// opened with flags.
void redirect(posix_spawn_file_actions_t* actions, int target, int fd, const std::string& path, int flags) {
  if (fd >= 0) {
    posix_spawn_file_actions_adddup2(actions, fd, target);
  } else {
    // The path may be a temporary of the caller: addopen copies the string, so it need not live
    // until the spawn.
    posix_spawn_file_actions_addopen(actions, target, path.c_str(), flags, 0600);
  }
}

// The ELF machine this test program was built for.
constexpr uint16_t kOwnMachine =
#if defined(__aarch64__)
    EM_AARCH64;
#elif defined(__x86_64__)
    EM_X86_64;
#elif defined(__i386__)
    EM_386;
#else
    EM_NONE;
#endif

// The file a program name stands for: itself when it holds a slash, else
// the first executable of that name on PATH.
std::string resolveProgram(const std::string& name, bool searchPath) {
  if (!searchPath || name.find('/') != std::string::npos) {
    return name;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // An empty part of PATH means the current folder. "/a::/b" gives "/a", "." and "/b"; the <= lets
  // a trailing colon yield its "." too.
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return name;
}

// True when the file is an ELF program of this test's own machine, which
// on a cross build runs only through the emulator. Scripts and the build
// machine's programs (sox, lilv tools) run as they are.
bool builtForThisTarget(const std::string& file) {
  // Twenty bytes reach just past e_machine, which sits at offset 18 in both 32-bit and 64-bit ELF
  // headers.
  unsigned char header[20] = {};
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const ssize_t got = read(fd, header, sizeof header);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0) {
    return false;
  }
  // The file's own byte order decides: bytes 3E 00 in a little-endian file give 0x003E, EM_X86_64.
  const uint16_t machine = header[EI_DATA] == ELFDATA2MSB ? uint16_t(header[18] << 8 | header[19])
                                                          : uint16_t(header[19] << 8 | header[18]);
  return machine == kOwnMachine;
}

} // namespace

const char* targetEmulator() {
#ifdef ZOLV_TEST_EMULATOR
  return ZOLV_TEST_EMULATOR[0] != '\0' ? ZOLV_TEST_EMULATOR : nullptr;
#else
  return nullptr;
#endif
}

std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

RunningProgram::RunningProgram(const std::vector<std::string>& given, const std::string& scratch,
                               const RunOptions& options) {
  const std::vector<std::string> env = environmentWith(options.env);
  // A cross build's own programs cannot start here by themselves (no
  // binfmt_misc): the emulator runs them, by absolute path.
  std::vector<std::string> args = given;
  bool searchPath = options.searchPath;
  if (const char* emulator = targetEmulator(); emulator != nullptr && !args.empty()) {
    const std::string file = resolveProgram(args[0], options.searchPath);
    if (builtForThisTarget(file)) {
      args[0] = file;
      args.insert(args.begin(), emulator);
      // argv[0] is now the emulator's absolute path, so PATH no longer matters.
      searchPath = false;
    }
  }
  // These pointers refer into args and env, which must stay unchanged until the spawn returns.
  std::vector<char*> argv, envp;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  for (const std::string& e : env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);

  // A non-empty outPath_ or errPath_ means the stream is caught here; finish() reads and deletes
  // only those files, never a path the caller gave.
  if (options.stdoutFd < 0 && options.stdoutPath.empty()) {
    outPath_ = catchFile(scratch, "stdout");
  }
  if (options.stderrPath.empty()) {
    errPath_ = catchFile(scratch, "stderr");
  }
  const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  redirect(&actions, STDIN_FILENO, options.stdinFd,
           options.stdinPath.empty() ? "/dev/null" : options.stdinPath, O_RDONLY | O_NOCTTY);
  redirect(&actions, STDOUT_FILENO, options.stdoutFd, outPath_.empty() ? options.stdoutPath : outPath_,
           writeFlags);
  redirect(&actions, STDERR_FILENO, -1, errPath_.empty() ? options.stderrPath : errPath_, writeFlags);
  // Actions run in the order added, so relative redirection paths are opened from the caller's
  // folder before the child changes its own.
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  pid_t pid = 0;
  const int spawned = searchPath ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data())
                                 : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. pid_ stays -1, and finish() hands back this
  // message with status -1.
  if (spawned != 0) {
    result_.err = "cannot start " + given[0] + ": " + std::strerror(spawned);
    done_ = true;
    for (const std::string* path : {&outPath_, &errPath_}) {
      if (!path->empty()) {
        std::remove(path->c_str());
      }
    }
    return;
  }
  pid_ = pid;
  timeLimit_ = options.timeLimit;
  started_ = std::chrono::steady_clock::now();
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0 && !done_) {
    kill(pid_, SIGKILL);
    ProgramRun ignored;
    finish(&ignored);
  }
}

bool RunningProgram::finish(ProgramRun* run, bool wait) {
  if (!done_) {
    int wstatus = 0;
    pid_t got = 0;
    // The limit counts from the start of the program, but is enforced only by a waiting call;
    // finish(run, false) never kills.
    const bool limited = wait && timeLimit_.count() > 0;
    bool killed = false;
    for (;;) {
      // Without a limit waitpid blocks; otherwise WNOHANG makes it return 0 while the child runs.
      // A signal that interrupts the wait just repeats it.
      while ((got = waitpid(pid_, &wstatus, wait && !limited ? 0 : WNOHANG)) < 0 && errno == EINTR) {
      }
      if (got != 0 || !wait) {
        break;
      }
      // Polled, so that a program past its limit is killed and reaped.
      if (!killed && std::chrono::steady_clock::now() - started_ > timeLimit_) {
        kill(pid_, SIGKILL);
        killed = true;
      }
      usleep(killed ? 1000 : 20000);
    }
    // Reached only with wait false, since a waiting call leaves the loop on a non-zero result.
    if (got == 0) {
      return false;
    }
    result_.timedOut = killed;
    done_ = true;
    if (got == pid_) {
      result_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      result_.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    }
    for (auto [path, text] : {std::pair{&outPath_, &result_.out}, std::pair{&errPath_, &result_.err}}) {
      if (!path->empty()) {
        *text = readText(*path);
        std::remove(path->c_str());
      }
    }
    // Added after the catch file is read, because that assignment replaces err.
    if (killed) {
      result_.err += "\n(killed after its time limit of " + std::to_string(timeLimit_.count()) + " s)";
    }
  }
  *run = result_;
  return true;
}

ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& scratch,
                      const RunOptions& options) {
  RunningProgram program(argv, scratch, options);
  ProgramRun run;
  program.finish(&run);
  return run;
}

} // namespace zolv::test
