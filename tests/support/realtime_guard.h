// Checks for code that runs on a host's real-time thread: it must not enter
// the kernel. A child process under seccomp's strict mode runs the code; any
// system call but read, write, exit and sigreturn kills it. (The heap-call
// count is in heap_call_counter.h.)
#pragma once

#include <gtest/gtest.h>

#include <functional>

// The sanitizer runtimes own malloc and make system calls of their own, so
// neither check means anything in those builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZOLV_SANITIZED 1
#else
#define ZOLV_SANITIZED 0
#endif

// Strict mode is Linux's: on Windows nothing confines a thread to a few
// system calls, so there the system-call checks skip, and the heap-call count
// (heap_call_counter.h) is the check that remains.
#if defined(__linux__)
#define ZOLV_STRICT_SECCOMP 1
#else
#define ZOLV_STRICT_SECCOMP 0
#endif
#define ZOLV_NO_STRICT_SECCOMP_REASON "this platform has no seccomp strict mode to run the work under"

namespace zolv::test {

// Why seccomp cannot be checked in this build, or null: a cross build's
// tests run under qemu-user, which does not apply seccomp to the program it
// emulates (strict mode would stop the emulator, not the code under test).
const char* seccompUnavailable();

// Skips the rest of a test, with the reason, where seccomp cannot be checked.
#define ZOLV_SKIP_WITHOUT_SECCOMP()                                                                          \
  do {                                                                                                       \
    if (const char* why = ::zolv::test::seccompUnavailable()) {                                              \
      GTEST_SKIP() << why;                                                                                   \
    }                                                                                                        \
  } while (0)

// Runs work in a forked child that has entered strict mode and ends with the
// bare exit system call. Success when the child ends that way; a failure
// naming the signal when work made a system call. Set up everything work
// needs (loading, allocating, opening) before calling this.
::testing::AssertionResult survivesStrictSeccomp(const std::function<void()>& work);

// The control: a child in strict mode that makes one system call is killed,
// so a check that cannot fail is no check.
::testing::AssertionResult strictSeccompKillsASystemCall();

} // namespace zolv::test
