/*
 * Starts a program found on PATH with its standard input on /dev/null, blocks until it ends, and
 * reports a failed start or the way it ended in one result.
 */
#include "spawn.h"

#include "tool_error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zolv::tool {

ProgramEnd runAndWait(const std::vector<std::string>& args) {
  // The argument pointers point into this copy, so it must outlive the spawn and not be resized
  // meanwhile.
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  ProgramEnd end;
  end.startError = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (end.startError != 0) {
    return end;
  }
  int status = 0;
  // A handled signal can interrupt the wait; retrying keeps the child from being left unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw ToolError("lost track of " + args[0] + ": " + std::strerror(errno));
    }
  }
  end.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return end;
}

} // namespace zolv::tool
