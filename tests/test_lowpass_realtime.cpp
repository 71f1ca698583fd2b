// The audio path (read, set-parameter, get-parameter, memory report) must not
// allocate or enter the kernel: hosts call it on their real-time thread.
#include "lowpass_model.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZOLV_SANITIZED 1
#else
#define ZOLV_SANITIZED 0
#endif

#if !ZOLV_SANITIZED
// Every heap call of the process, counted; the plug-in's calls resolve here too.
namespace {
std::atomic<long> heapCalls{0};
}
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  heapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  heapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  heapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  heapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  heapCalls.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(alignment, n);
  return *out != nullptr ? 0 : 12;
}
void free(void* p) {
  if (p != nullptr) {
    heapCalls.fetch_add(1, std::memory_order_relaxed);
  }
  __libc_free(p);
}
}
#endif

namespace {

using zolv::test::LowpassRig;

struct AudioPathWork {
  LowpassRig stereo{48000, 0x0003};
  LowpassRig generic{48000, 0x0005};
  std::vector<float> in = zolv::test::whiteNoise(1024 * 3, 1);
  std::vector<float> out = std::vector<float>(1024 * 3);
  ZOLV::MemoryTracker tracker{};

  // A few thousand blocks with parameter changes, reports and memory reports.
  void run() {
    char text[zolv::host::VALUE_TEXT_SIZE];
    float value;
    for (int block = 0; block < 3000; ++block) {
      stereo.unit.setParameter(0, 200.0f + float(block % 100) * 100.0f);
      stereo.unit.setParameter(1, 1.0f + float(block % 10));
      generic.unit.setParameter(0, block % 7 == 0 ? 1e30f : 900.0f);
      stereo.unit.read(in.data(), out.data(), 1 + block % 512, 2);
      generic.unit.read(in.data(), out.data(), 1 + block % 300, 3);
      stereo.unit.getParameter(0, &value, text);
      generic.unit.getParameter(0, &value, text);
      stereo.unit.memoryUsed(&tracker);
    }
  }
};

TEST(RealTime, AudioPathMakesNoHeapCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime owns malloc in this build";
#else
  AudioPathWork work;
  const long before = heapCalls.load();
  work.run();
  EXPECT_EQ(heapCalls.load() - before, 0);
  // The counter does see heap calls: a check that could not fail is no check.
  void* p = std::malloc(16);
  std::free(p);
  EXPECT_EQ(heapCalls.load() - before, 2);
#endif
}

TEST(RealTime, AudioPathMakesNoSystemCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime makes system calls of its own";
#else
  AudioPathWork work;
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Strict mode lets only read, write, _exit and sigreturn through; any
    // other system call kills the process.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) {
      _exit(3);
    }
    work.run();
    syscall(SYS_exit, 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the audio path made a system call (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Control: the same child dies when it does make one.
  const pid_t control = fork();
  ASSERT_GE(control, 0);
  if (control == 0) {
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) {
      _exit(3);
    }
    syscall(SYS_getpid);
    syscall(SYS_exit, 0);
  }
  ASSERT_EQ(waitpid(control, &status, 0), control);
  EXPECT_TRUE(WIFSIGNALED(status));
#endif
}

} // namespace
