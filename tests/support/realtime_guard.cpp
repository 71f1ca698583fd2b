#include "realtime_guard.h"

#include "run_program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zolv::test {

namespace {

constexpr int kNoStrictMode = 3;

// The wait status of a child that runs work in strict mode, or -1 when no
// child could be started.
int runInStrictChild(const std::function<void()>& work) {
  // Output buffered before the fork would be written twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    return -1;
  }
  if (child == 0) {
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) {
      _exit(kNoStrictMode);
    }
    work();
    // exit_group, which _exit makes, is not among the calls strict mode allows.
    syscall(SYS_exit, 0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    return -1;
  }
  return status;
}

} // namespace

const char* seccompUnavailable() {
  return targetEmulator() != nullptr ? "qemu-user cannot apply seccomp to the program it emulates" : nullptr;
}

::testing::AssertionResult survivesStrictSeccomp(const std::function<void()>& work) {
  const int status = runInStrictChild(work);
  if (status == -1) {
    return ::testing::AssertionFailure() << "cannot start a child: " << std::strerror(errno);
  }
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure()
           << "the child made a system call (killed by signal " << WTERMSIG(status) << ")";
  }
  if (WEXITSTATUS(status) == kNoStrictMode) {
    return ::testing::AssertionFailure() << "the child could not enter seccomp's strict mode";
  }
  if (WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "the child exited with " << WEXITSTATUS(status);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult strictSeccompKillsASystemCall() {
  const int status = runInStrictChild([] { syscall(SYS_getpid); });
  if (status != -1 && WIFSIGNALED(status)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "a child in strict mode survived a system call (status " << status << ")";
}

} // namespace zolv::test
