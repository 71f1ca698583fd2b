// Platform locks, semaphores and threads. What each platform's primitives
// show underneath (a lock held elsewhere, a thread's scheduling) is read
// through os_probe.h.
#include "os_probe.h"
#include "pool_env.h"
#include "run_program.h"
#include "zolv_os.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

using pool_test::GlobalPoolTest;
using pool_test::host_calls;
using zolv::test::lockIsFreeElsewhere;

namespace {

bool gFailGlobal = false;
void* failing_malloc(unsigned int size, unsigned int memtype) {
  return gFailGlobal ? nullptr : ZOLV::Memory_DefaultMalloc(size, memtype);
}

class OsThreadTest : public GlobalPoolTest {
protected:
  void SetUp() override {
    GlobalPoolTest::SetUp();
    gFailGlobal = false;
    globalPool().allocCallback = failing_malloc;
  }
};

} // namespace

// The host sizes its own lock and semaphore storage by these two globals:
// the product's objects, and a Win64 CRITICAL_SECTION and HANDLE.
TEST(OsThreadSizes, HostSeesThePlatformsObjectSizes) {
#if ZOLV_PRODUCT_LAYOUT
  EXPECT_EQ(gSizeofCriticalSection, 24);
  EXPECT_EQ(gSizeofSemaphore, 16);
#elif defined(_WIN64)
  EXPECT_EQ(gSizeofCriticalSection, 40);
  EXPECT_EQ(gSizeofSemaphore, 8);
#endif
  EXPECT_EQ(gSizeofCriticalSection, static_cast<int>(sizeof(ZOLV_OS_CRITICALSECTION)));
  EXPECT_EQ(gSizeofSemaphore, static_cast<int>(sizeof(ZOLV_OS_SEMAPHORE)));
}

TEST_F(OsThreadTest, NullArgumentsAreRefused) {
  EXPECT_EQ(ZOLV_OS_CriticalSection_Create(nullptr, false), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Create(nullptr, true), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(globalPool().usage[0], 0u);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Free(nullptr, false), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Enter(nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Leave(nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(ZOLV_OS_Semaphore_Create(nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(ZOLV_OS_Semaphore_Wait(nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(ZOLV_OS_Semaphore_Signal(nullptr, false), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(ZOLV_OS_Semaphore_Free(nullptr), RESULT_OK);
  EXPECT_EQ(globalPool().usage[0], 0u);
  EXPECT_EQ(ZOLV_OS_Thread_Create(
                "t", [](void*) -> unsigned { return 0; }, nullptr, 0, nullptr, 0, nullptr),
            RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(ZOLV_OS_Thread_Destroy(nullptr), RESULT_OK);
  EXPECT_TRUE(host_calls().empty());
}

// ---- Locks ----

TEST_F(OsThreadTest, PoolLockIsRecursiveAndItsStorageComesFromTheGlobalPool) {
  ZOLV_OS_CRITICALSECTION* lock = nullptr;
  ASSERT_EQ(ZOLV_OS_CriticalSection_Create(&lock, false), RESULT_OK);
  ASSERT_NE(lock, nullptr);
  EXPECT_NE(lock, &gMemoryCrit);
  EXPECT_EQ(globalPool().usage[0], static_cast<uint32_t>(gSizeofCriticalSection));
  EXPECT_EQ(ZOLV_OS_CriticalSection_Enter(lock), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Enter(lock), RESULT_OK);
  EXPECT_FALSE(lockIsFreeElsewhere(lock));
  EXPECT_EQ(ZOLV_OS_CriticalSection_Leave(lock), RESULT_OK);
  EXPECT_FALSE(lockIsFreeElsewhere(lock));
  EXPECT_EQ(ZOLV_OS_CriticalSection_Leave(lock), RESULT_OK);
  EXPECT_TRUE(lockIsFreeElsewhere(lock));
#if !defined(__SANITIZE_THREAD__) // which reports the refused unlock as a fault of the caller's
  // Not held any more: leaving again is refused instead of breaking the lock.
  EXPECT_EQ(ZOLV_OS_CriticalSection_Leave(lock), RESULT_NO_RESOURCES);
  EXPECT_TRUE(lockIsFreeElsewhere(lock));
#endif
  EXPECT_EQ(ZOLV_OS_CriticalSection_Free(lock, false), RESULT_OK);
  EXPECT_EQ(globalPool().usage[0], 0u);
}

TEST_F(OsThreadTest, LockStorageFailureGives44AndLeavesOutAlone) {
  gFailGlobal = true;
  auto* sentinel = reinterpret_cast<ZOLV_OS_CRITICALSECTION*>(0x1234);
  ZOLV_OS_CRITICALSECTION* lock = sentinel;
  EXPECT_EQ(ZOLV_OS_CriticalSection_Create(&lock, false), RESULT_NO_RESOURCES);
  EXPECT_EQ(lock, sentinel);
  ZOLV_OS_SEMAPHORE* semaphore = reinterpret_cast<ZOLV_OS_SEMAPHORE*>(0x5678);
  EXPECT_EQ(ZOLV_OS_Semaphore_Create(&semaphore), RESULT_NO_RESOURCES);
  EXPECT_EQ(semaphore, reinterpret_cast<ZOLV_OS_SEMAPHORE*>(0x5678));
  auto calls = host_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, std::string(zolv::test::kOsCallSiteFile) + " (473)");
  EXPECT_EQ(calls[0].second, static_cast<uintptr_t>(gSizeofCriticalSection));
  EXPECT_EQ(calls[1].text, std::string(zolv::test::kOsCallSiteFile) + " (666)");
  EXPECT_EQ(calls[1].second, static_cast<uintptr_t>(gSizeofSemaphore));
  // The memory lock needs no storage.
  ZOLV_OS_CRITICALSECTION* memoryLock = nullptr;
  EXPECT_EQ(ZOLV_OS_CriticalSection_Create(&memoryLock, true), RESULT_OK);
  EXPECT_EQ(memoryLock, &gMemoryCrit);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Free(memoryLock, true), RESULT_OK);
}

TEST_F(OsThreadTest, MemoryLockIsOneObjectCountedByItsUsers) {
  ZOLV_OS_CRITICALSECTION* first = nullptr;
  ZOLV_OS_CRITICALSECTION* second = nullptr;
  ASSERT_EQ(ZOLV_OS_CriticalSection_Create(&first, true), RESULT_OK);
  ASSERT_EQ(ZOLV_OS_CriticalSection_Create(&second, true), RESULT_OK);
  EXPECT_EQ(first, &gMemoryCrit);
  EXPECT_EQ(second, &gMemoryCrit);
  EXPECT_EQ(globalPool().usage[0], 0u);
  // One user gone: the lock still excludes for the other.
  EXPECT_EQ(ZOLV_OS_CriticalSection_Free(first, true), RESULT_OK);
  ASSERT_EQ(ZOLV_OS_CriticalSection_Enter(second), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Enter(second), RESULT_OK);
  EXPECT_FALSE(lockIsFreeElsewhere(second));
  // A new user while the lock is held must not re-initialise it under its holder.
  ZOLV_OS_CRITICALSECTION* third = nullptr;
  ASSERT_EQ(ZOLV_OS_CriticalSection_Create(&third, true), RESULT_OK);
  EXPECT_FALSE(lockIsFreeElsewhere(second));
  EXPECT_EQ(ZOLV_OS_CriticalSection_Leave(second), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Leave(second), RESULT_OK);
  EXPECT_TRUE(lockIsFreeElsewhere(second));
  EXPECT_EQ(ZOLV_OS_CriticalSection_Free(third, true), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Free(second, true), RESULT_OK);
  // After the last user the lock can be made afresh, and is recursive again.
  ASSERT_EQ(ZOLV_OS_CriticalSection_Create(&first, true), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Enter(first), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Enter(first), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Leave(first), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Leave(first), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Free(first, true), RESULT_OK);
  // A free with no user left gives nothing back twice.
  EXPECT_EQ(ZOLV_OS_CriticalSection_Free(&gMemoryCrit, true), RESULT_OK);
}

// ---- Semaphores ----

TEST_F(OsThreadTest, SemaphoreCountsSignalsAcrossThreads) {
  ZOLV_OS_SEMAPHORE* semaphore = nullptr;
  ASSERT_EQ(ZOLV_OS_Semaphore_Create(&semaphore), RESULT_OK);
  EXPECT_EQ(globalPool().usage[0], static_cast<uint32_t>(gSizeofSemaphore));
  // Starts at 0.
  EXPECT_FALSE(zolv::test::semaphoreTryTake(semaphore));
  std::atomic<int> woken{0};
  std::thread waiter([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ZOLV_OS_Semaphore_Wait(semaphore), RESULT_OK);
      ++woken;
    }
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ZOLV_OS_Semaphore_Signal(semaphore, true), RESULT_OK);
  }
  waiter.join();
  EXPECT_EQ(woken.load(), 3);
  // Every signal was taken by a wait: none is left over.
  EXPECT_FALSE(zolv::test::semaphoreTryTake(semaphore));
  EXPECT_EQ(ZOLV_OS_Semaphore_Free(semaphore), RESULT_OK);
  EXPECT_EQ(globalPool().usage[0], 0u);
}

// ---- Threads ----

namespace {

struct ThreadProbe {
  ZOLV_OS_SEMAPHORE* go = nullptr;
  ZOLV_OS_SEMAPHORE* done = nullptr;
  std::string scheduling;
  void* argumentSeen = nullptr;
  std::atomic<bool> finished{false}; // the thread's last touch of the probe
};

unsigned int probe_main(void* argument) {
  auto* probe = static_cast<ThreadProbe*>(argument);
  probe->argumentSeen = argument;
  // On Linux the scheduling is applied after the thread starts; read it once
  // told to.
  ZOLV_OS_Semaphore_Wait(probe->go);
  probe->scheduling = zolv::test::currentScheduling();
  ZOLV_OS_Semaphore_Signal(probe->done, false);
  probe->finished = true;
  return 0;
}

// Starts a probe thread, lets it read its scheduling and returns its handle.
void* run_probe(ThreadProbe& probe, int priority, const char* name) {
  EXPECT_EQ(ZOLV_OS_Semaphore_Create(&probe.go), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_Semaphore_Create(&probe.done), RESULT_OK);
  void* handle = nullptr;
  EXPECT_EQ(ZOLV_OS_Thread_Create(name, probe_main, &probe, priority, nullptr, 0, &handle), RESULT_OK);
  EXPECT_NE(handle, nullptr);
  ZOLV_OS_Semaphore_Signal(probe.go, false);
  ZOLV_OS_Semaphore_Wait(probe.done);
  zolv::test::joinThread(handle);
  ZOLV_OS_Semaphore_Free(probe.go);
  ZOLV_OS_Semaphore_Free(probe.done);
  return handle;
}

// Each level with what Linux and Windows make of it: the real-time levels run
// first-in-first-out at 90, 94 and 99 on Linux, and at the top of the
// process's range on Windows; everything else is ordinary.
struct PriorityCase {
  const char* label;
  int priority;
  const char* onLinux;
  const char* onWindows;
};

class ThreadPriorityTest : public OsThreadTest, public ::testing::WithParamInterface<PriorityCase> {};

} // namespace
// Only a process that may schedule threads in real time sees the mapping in
// the thread's scheduling: on Linux without the right every thread stays
// ordinary, whatever was asked for (RealTimeRequestWithoutRightsStillStartsTheThread
// covers that).
TEST_P(ThreadPriorityTest, MapsToThePlatformsScheduling) {
  if (!zolv::test::mayScheduleInRealTime()) {
    GTEST_SKIP() << "this process may not schedule threads in real time";
  }
  const PriorityCase& c = GetParam();
  ThreadProbe probe;
  run_probe(probe, c.priority, "probe");
  EXPECT_EQ(probe.argumentSeen, &probe);
  EXPECT_EQ(probe.scheduling, std::string(zolv::test::kPlatformName) == "Windows" ? c.onWindows : c.onLinux);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThreadPriorityTest,
    ::testing::Values(PriorityCase{"minus_two", -2, "other 0", "normal"},
                      PriorityCase{"minus_one", -1, "other 0", "normal"}, PriorityCase{"zero", 0, "other 0", "normal"},
                      PriorityCase{"one", 1, "fifo 90", "highest"}, PriorityCase{"two", 2, "fifo 94", "time critical"},
                      PriorityCase{"three", 3, "fifo 99", "time critical"},
                      PriorityCase{"seven", 7, "other 0", "normal"},
                      PriorityCase{"minus_three", -3, "other 0", "normal"}),
    [](const ::testing::TestParamInfo<PriorityCase>& info) { return std::string(info.param.label); });

#if defined(__linux__)
namespace {

#ifdef SYS_setuid32
constexpr long kSetUid = SYS_setuid32;
#else
constexpr long kSetUid = SYS_setuid;
#endif

// Runs in a child process: drops the right to real-time scheduling (no
// real-time budget, and no root), then asks for a real-time thread.
[[noreturn]] void start_real_time_thread_unprivileged() {
  rlimit none{};
  setrlimit(RLIMIT_RTPRIO, &none);
  // The calling thread's own credentials are the ones checked; the system call
  // changes only them, so no other thread of the process is disturbed.
  if (geteuid() == 0 && syscall(kSetUid, 65534) != 0) {
    std::_Exit(3);
  }
  ThreadProbe probe;
  run_probe(probe, 2, "unprivileged");
  std::_Exit(probe.scheduling == "other 0" && probe.argumentSeen == &probe ? 0 : 1);
}

} // namespace
#endif

TEST_F(OsThreadTest, RealTimeRequestWithoutRightsStillStartsTheThread) {
#if defined(__linux__)
  // The threadsafe style runs the test program again, which a cross build
  // cannot do under the emulator; there the child is a plain fork.
  GTEST_FLAG_SET(death_test_style, zolv::test::targetEmulator() != nullptr ? "fast" : "threadsafe");
  EXPECT_EXIT(start_real_time_thread_unprivileged(), ::testing::ExitedWithCode(0), "");
#else
  GTEST_SKIP() << "the levels need no right on " << zolv::test::kPlatformName
               << ": there is no unprivileged process to try";
#endif
}

TEST_F(OsThreadTest, HostHearsOfEachThreadWithHandleAndName) {
  ThreadProbe probe;
  static const char kName[] = "mixer";
  void* handle = run_probe(probe, 0, kName);
  auto calls = host_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].zero, 0);
  EXPECT_EQ(calls[0].kind, 2);
  EXPECT_EQ(calls[0].first, reinterpret_cast<uintptr_t>(handle));
  EXPECT_EQ(calls[0].second, reinterpret_cast<uintptr_t>(kName));

  pool_test::reset_host_calls();
  pool_test::global_record().hostCallback = nullptr;
  ThreadProbe quiet;
  run_probe(quiet, 0, "quiet");
  EXPECT_TRUE(host_calls().empty());
}

TEST_F(OsThreadTest, DestroyDetachesWithoutStopping) {
  ThreadProbe probe;
  ASSERT_EQ(ZOLV_OS_Semaphore_Create(&probe.go), RESULT_OK);
  ASSERT_EQ(ZOLV_OS_Semaphore_Create(&probe.done), RESULT_OK);
  void* handle = nullptr;
  ASSERT_EQ(ZOLV_OS_Thread_Create("detached", probe_main, &probe, 0, nullptr, 0, &handle), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_Thread_Destroy(&handle), RESULT_OK);
  EXPECT_TRUE(zolv::test::threadWasLetGo(handle));
  // Still running: it waits for the signal and then finishes on its own.
  ZOLV_OS_Semaphore_Signal(probe.go, false);
  EXPECT_EQ(ZOLV_OS_Semaphore_Wait(probe.done), RESULT_OK);
  EXPECT_EQ(probe.argumentSeen, &probe);
  // It cannot be joined: wait until it is done with the semaphores.
  while (!probe.finished) {
    std::this_thread::yield();
  }
  ZOLV_OS_Semaphore_Free(probe.go);
  ZOLV_OS_Semaphore_Free(probe.done);
}

TEST(OsThreadIds, EachThreadHasItsOwnIdentifier) {
  unsigned int mine = 0;
  unsigned int other = 0;
  EXPECT_EQ(ZOLV_OS_Thread_GetCurrentID(&mine), RESULT_OK);
  std::thread([&] { ZOLV_OS_Thread_GetCurrentID(&other); }).join();
  EXPECT_EQ(mine, zolv::test::currentThreadIdentifier());
  EXPECT_NE(mine, 0u);
  EXPECT_NE(other, 0u);
  EXPECT_NE(mine, other);
}
