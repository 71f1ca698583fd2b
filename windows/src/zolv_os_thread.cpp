// Windows locks, semaphores and threads on the Win32 API itself: critical
// sections, kernel semaphores and threads whose handle the caller keeps.
#include "zolv_dsp.h"
#include "zolv_memory.h"
#include "zolv_os.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>
#include <cstdlib>
#include <new>

extern "C" {

ZOLV_OS_CRITICALSECTION gMemoryCrit = {};
int gSizeofCriticalSection = static_cast<int>(sizeof(ZOLV_OS_CRITICALSECTION));
int gSizeofSemaphore = static_cast<int>(sizeof(ZOLV_OS_SEMAPHORE));

} // extern "C"

// The opaque storage the header declares is exactly the Win32 object it holds.
static_assert(sizeof(ZOLV_OS_CRITICALSECTION) == sizeof(CRITICAL_SECTION));
static_assert(alignof(ZOLV_OS_CRITICALSECTION) >= alignof(CRITICAL_SECTION));
static_assert(sizeof(ZOLV_OS_SEMAPHORE) == sizeof(HANDLE));
#if defined(_WIN64)
static_assert(sizeof(ZOLV_OS_CRITICALSECTION) == 40);
static_assert(sizeof(ZOLV_OS_SEMAPHORE) == 8);
#endif

namespace {

constexpr const char* kCallSiteFile = "../windows/src/zolv_os_misc";
constexpr int kLineLockStorage = 473;
constexpr int kLineLockFree = 567;
constexpr int kLineSemaphoreStorage = 666;
constexpr int kLineSemaphoreInitFailed = 674;
constexpr int kLineSemaphoreFree = 699;

// The memory lock is shared by the global pool and every pool in callback or
// region mode. Counting its users keeps one pool's close from tearing it down
// under the others, and a later creation from re-initialising a section that
// another thread may hold. The count has a guard of its own, a slim lock that
// needs no set-up, because the memory lock cannot guard its own.
SRWLOCK gMemoryCritGuard = SRWLOCK_INIT;
int gMemoryCritUsers = 0;

CRITICAL_SECTION* section(ZOLV_OS_CRITICALSECTION* lock) {
  return reinterpret_cast<CRITICAL_SECTION*>(lock->storage);
}

ZOLV::MemPool* globalPool() {
  return ZOLV::gGlobal != nullptr ? ZOLV::gGlobal->memPool : nullptr;
}

void releaseToGlobalPool(void* block, int line) {
  if (ZOLV::MemPool* pool = globalPool()) {
    pool->free(block, kCallSiteFile, line, 0);
  }
}

// A critical section is recursive by nature and its set-up cannot fail.
void initSection(ZOLV_OS_CRITICALSECTION* lock) {
  InitializeCriticalSection(section(lock));
}

ZOLV_RESULT acquireMemoryLock(ZOLV_OS_CRITICALSECTION** out) {
  AcquireSRWLockExclusive(&gMemoryCritGuard);
  if (gMemoryCritUsers == 0) {
    initSection(&gMemoryCrit);
  }
  ++gMemoryCritUsers;
  *out = &gMemoryCrit;
  ReleaseSRWLockExclusive(&gMemoryCritGuard);
  return RESULT_OK;
}

void releaseMemoryLock() {
  AcquireSRWLockExclusive(&gMemoryCritGuard);
  if (gMemoryCritUsers > 0 && --gMemoryCritUsers == 0) {
    DeleteCriticalSection(section(&gMemoryCrit));
  }
  ReleaseSRWLockExclusive(&gMemoryCritGuard);
}

// Leaving a section the caller does not hold corrupts it; a POSIX recursive
// mutex refuses that unlock instead, and so does this layer. The owner and
// count are the section's documented fields.
bool heldByCaller(CRITICAL_SECTION* cs) {
  return cs->OwningThread == reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId())) &&
         cs->RecursionCount > 0;
}

struct ThreadStart {
  ZOLV_OS_THREAD_START start;
  void* argument;
};

// The engine's start routine returns unsigned, which becomes the thread's
// exit code for whoever waits on the handle.
DWORD WINAPI threadTrampoline(void* record) {
  const ThreadStart start = *static_cast<ThreadStart*>(record);
  std::free(record);
  return start.start(start.argument);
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

extern "C" {

// ---- Locks ----

ZOLV_RESULT ZOLV_OS_CriticalSection_Create(ZOLV_OS_CRITICALSECTION** out, bool memoryLock) {
  if (out == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  if (memoryLock) {
    return acquireMemoryLock(out);
  }
  ZOLV::MemPool* pool = globalPool();
  auto* lock = pool != nullptr ? static_cast<ZOLV_OS_CRITICALSECTION*>(pool->alloc(
                                     gSizeofCriticalSection, kCallSiteFile, kLineLockStorage, 0, false))
                               : nullptr;
  if (lock == nullptr) {
    return RESULT_NO_RESOURCES;
  }
  initSection(lock);
  *out = lock;
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_CriticalSection_Free(ZOLV_OS_CRITICALSECTION* lock, bool memoryLock) {
  if (lock == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  if (memoryLock) {
    releaseMemoryLock();
    return RESULT_OK;
  }
  DeleteCriticalSection(section(lock));
  releaseToGlobalPool(lock, kLineLockFree);
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_CriticalSection_Enter(ZOLV_OS_CRITICALSECTION* lock) {
  if (lock == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  EnterCriticalSection(section(lock));
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_CriticalSection_Leave(ZOLV_OS_CRITICALSECTION* lock) {
  if (lock == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  CRITICAL_SECTION* cs = section(lock);
  if (!heldByCaller(cs)) {
    return RESULT_NO_RESOURCES;
  }
  LeaveCriticalSection(cs);
  return RESULT_OK;
}

// ---- Semaphores ----

ZOLV_RESULT ZOLV_OS_Semaphore_Create(ZOLV_OS_SEMAPHORE** out) {
  if (out == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  ZOLV::MemPool* pool = globalPool();
  auto* semaphore = pool != nullptr ? static_cast<ZOLV_OS_SEMAPHORE*>(pool->alloc(
                                          gSizeofSemaphore, kCallSiteFile, kLineSemaphoreStorage, 0, false))
                                    : nullptr;
  if (semaphore == nullptr) {
    return RESULT_NO_RESOURCES;
  }
  // Unnamed, so private to the process; the count may reach what a LONG holds.
  semaphore->handle = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  if (semaphore->handle == nullptr) {
    releaseToGlobalPool(semaphore, kLineSemaphoreInitFailed);
    return RESULT_NO_RESOURCES;
  }
  *out = semaphore;
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Semaphore_Free(ZOLV_OS_SEMAPHORE* semaphore) {
  if (semaphore != nullptr) {
    CloseHandle(semaphore->handle);
    releaseToGlobalPool(semaphore, kLineSemaphoreFree);
  }
  return RESULT_OK;
}

// An alertable wait is never used, so nothing but a release ends this one.
ZOLV_RESULT ZOLV_OS_Semaphore_Wait(ZOLV_OS_SEMAPHORE* semaphore) {
  if (semaphore == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  return WaitForSingleObject(semaphore->handle, INFINITE) == WAIT_OBJECT_0 ? RESULT_OK : RESULT_NO_RESOURCES;
}

ZOLV_RESULT ZOLV_OS_Semaphore_Signal(ZOLV_OS_SEMAPHORE* semaphore, bool) {
  if (semaphore == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  return ReleaseSemaphore(semaphore->handle, 1, nullptr) ? RESULT_OK : RESULT_NO_RESOURCES;
}

// ---- Threads ----

ZOLV_RESULT ZOLV_OS_Thread_Create(const char* name, ZOLV_OS_THREAD_START start, void* argument,
                                  ZOLV_THREAD_PRIORITY priority, void*, int, void** outHandle) {
  if (outHandle == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  auto* record = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
  if (record == nullptr) {
    return RESULT_NO_RESOURCES;
  }
  record->start = start;
  record->argument = argument;
  // Suspended until its priority is set, so it never runs at the wrong one.
  HANDLE thread = CreateThread(nullptr, 0, threadTrampoline, record, CREATE_SUSPENDED, nullptr);
  if (thread == nullptr) {
    std::free(record);
    return RESULT_NO_RESOURCES;
  }
  // A refused change leaves the thread at ordinary priority, as on Linux.
  SetThreadPriority(thread, windowsPriorityFor(priority));
  ResumeThread(thread);

  void* handle = thread;
  *outHandle = handle;
  if (ZOLV::gGlobal != nullptr && ZOLV::gGlobal->hostCallback != nullptr) {
    ZOLV::gGlobal->hostCallback(0, HOST_CALLBACK_THREAD_CREATED, reinterpret_cast<uintptr_t>(handle),
                                reinterpret_cast<uintptr_t>(name));
  }
  return RESULT_OK;
}

// The word at handle is the thread's HANDLE: closing it is letting go, and
// the thread runs on to its end.
ZOLV_RESULT ZOLV_OS_Thread_Destroy(void* handle) {
  if (handle != nullptr) {
    CloseHandle(*static_cast<HANDLE*>(handle));
  }
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Thread_GetCurrentID(unsigned int* id) {
  if (id != nullptr) {
    *id = static_cast<unsigned int>(GetCurrentThreadId());
  }
  return RESULT_OK;
}

} // extern "C"
