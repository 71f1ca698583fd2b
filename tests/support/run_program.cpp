#include "run_program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zolv::test {

namespace {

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
    posix_spawn_file_actions_addopen(actions, target, path.c_str(), flags, 0600);
  }
}

} // namespace

std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

RunningProgram::RunningProgram(const std::vector<std::string>& args, const std::string& scratch,
                               const RunOptions& options) {
  const std::vector<std::string> env = environmentWith(options.env);
  std::vector<char*> argv, envp;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  for (const std::string& e : env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);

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
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  pid_t pid = 0;
  const int spawned = options.searchPath
                          ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data())
                          : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result_.err = "cannot start " + args[0] + ": " + std::strerror(spawned);
    done_ = true;
    for (const std::string* path : {&outPath_, &errPath_}) {
      if (!path->empty()) {
        std::remove(path->c_str());
      }
    }
    return;
  }
  pid_ = pid;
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
    while ((got = waitpid(pid_, &wstatus, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == 0) {
      return false;
    }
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
