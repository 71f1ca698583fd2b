// Windows locks, semaphores and threads on the Win32 API itself: critical
// sections, kernel semaphores and threads whose handle the caller keeps,
// under the platform layer's portable part (src/zolv_os_portable.cpp).
#include "zolv_os_portable.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>

extern "C" {

ZOLV_OS_CRITICALSECTION gMemoryCrit = {};

} // extern "C"

// The opaque storage the header declares is exactly the Win32 object it holds.
static_assert(sizeof(ZOLV_OS_CRITICALSECTION) == sizeof(CRITICAL_SECTION));
static_assert(alignof(ZOLV_OS_CRITICALSECTION) >= alignof(CRITICAL_SECTION));
static_assert(sizeof(ZOLV_OS_SEMAPHORE) == sizeof(HANDLE));
#if defined(_WIN64)
static_assert(sizeof(ZOLV_OS_CRITICALSECTION) == 40);
static_assert(sizeof(ZOLV_OS_SEMAPHORE) == 8);
#endif

// A critical section's set-up cannot fail.
const zolv::os::CallSites zolv::os::kCallSites = {
    "../windows/src/zolv_os_misc",
    473, // lock storage
    0,
    0,
    567, // lock storage released by Free
    666, // semaphore storage
    674, // semaphore storage released when it cannot be set up
    699, // semaphore storage released by Free
};

namespace {

// The guard of the memory lock's count of users is a slim lock, which needs
// no set-up.
SRWLOCK gMemoryCritGuard = SRWLOCK_INIT;

CRITICAL_SECTION* section(ZOLV_OS_CRITICALSECTION* lock) {
  return reinterpret_cast<CRITICAL_SECTION*>(lock->storage);
}

// Leaving a section the caller does not hold corrupts it; a POSIX recursive
// mutex refuses that unlock instead, and so does this layer. The owner and
// count are the section's documented fields.
bool heldByCaller(CRITICAL_SECTION* cs) {
  return cs->OwningThread == reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId())) &&
         cs->RecursionCount > 0;
}

// The engine's start routine returns unsigned, which becomes the thread's
// exit code for whoever waits on the handle.
DWORD WINAPI threadTrampoline(void* record) {
  return zolv::os::runThreadStart(record);
}

// Linux runs 1, 2 and 3 first-in-first-out at 90, 94 and 99, above every
// ordinary thread, and everything else ordinary. Windows gives an ordinary
// process no real-time class without rights, so the levels become the top
// of the process's own range: 1 the highest ordinary level, 2 and 3 time
// critical (which also preempts threads of higher ordinary levels).
int windowsPriorityFor(ZOLV_THREAD_PRIORITY priority) {
  switch (priority) {
  case 1:
    return THREAD_PRIORITY_HIGHEST;
  case 2:
  case 3:
    return THREAD_PRIORITY_TIME_CRITICAL;
  default:
    return THREAD_PRIORITY_NORMAL;
  }
}

} // namespace

// ---- Locks ----

// A critical section is recursive by nature.
zolv::os::LockSetUp zolv::os::initLock(ZOLV_OS_CRITICALSECTION* lock) {
  InitializeCriticalSection(section(lock));
  return LockSetUp::Done;
}

void zolv::os::destroyLock(ZOLV_OS_CRITICALSECTION* lock) {
  DeleteCriticalSection(section(lock));
}

ZOLV_RESULT zolv::os::enterLock(ZOLV_OS_CRITICALSECTION* lock) {
  EnterCriticalSection(section(lock));
  return RESULT_OK;
}

ZOLV_RESULT zolv::os::leaveLock(ZOLV_OS_CRITICALSECTION* lock) {
  CRITICAL_SECTION* cs = section(lock);
  if (!heldByCaller(cs)) {
    return RESULT_NO_RESOURCES;
  }
  LeaveCriticalSection(cs);
  return RESULT_OK;
}

void zolv::os::enterMemoryLockGuard() {
  AcquireSRWLockExclusive(&gMemoryCritGuard);
}

void zolv::os::leaveMemoryLockGuard() {
  ReleaseSRWLockExclusive(&gMemoryCritGuard);
}

// ---- Semaphores ----

// Unnamed, so private to the process; the count may reach what a LONG holds.
bool zolv::os::initSemaphore(ZOLV_OS_SEMAPHORE* semaphore) {
  semaphore->handle = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  return semaphore->handle != nullptr;
}

void zolv::os::destroySemaphore(ZOLV_OS_SEMAPHORE* semaphore) {
  CloseHandle(semaphore->handle);
}

// An alertable wait is never used, so nothing but a release ends this one.
ZOLV_RESULT zolv::os::waitSemaphore(ZOLV_OS_SEMAPHORE* semaphore) {
  return WaitForSingleObject(semaphore->handle, INFINITE) == WAIT_OBJECT_0 ? RESULT_OK : RESULT_NO_RESOURCES;
}

ZOLV_RESULT zolv::os::postSemaphore(ZOLV_OS_SEMAPHORE* semaphore) {
  return ReleaseSemaphore(semaphore->handle, 1, nullptr) ? RESULT_OK : RESULT_NO_RESOURCES;
}

// ---- Threads ----

bool zolv::os::startThread(void* record, ZOLV_THREAD_PRIORITY priority, void** handle) {
  // Suspended until its priority is set, so it never runs at the wrong one.
  HANDLE thread = CreateThread(nullptr, 0, threadTrampoline, record, CREATE_SUSPENDED, nullptr);
  if (thread == nullptr) {
    return false;
  }
  // A refused change leaves the thread at ordinary priority, as on Linux.
  SetThreadPriority(thread, windowsPriorityFor(priority));
  ResumeThread(thread);
  *handle = thread;
  return true;
}

// The word at handle is the thread's HANDLE: closing it is letting go, and
// the thread runs on to its end.
void zolv::os::releaseThread(void* handle) {
  CloseHandle(*static_cast<HANDLE*>(handle));
}

unsigned int zolv::os::currentThreadId() {
  return static_cast<unsigned int>(GetCurrentThreadId());
}
