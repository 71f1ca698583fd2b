// Linux locks, semaphores and threads on POSIX threads.
#include "zolv_dsp.h"
#include "zolv_memory.h"
#include "zolv_os.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdlib>

extern "C" {

ZOLV_OS_CRITICALSECTION gMemoryCrit = PTHREAD_MUTEX_INITIALIZER;
int gSizeofCriticalSection = static_cast<int>(sizeof(ZOLV_OS_CRITICALSECTION));
int gSizeofSemaphore = static_cast<int>(sizeof(ZOLV_OS_SEMAPHORE));

} // extern "C"

#if ZOLV_PRODUCT_LAYOUT
static_assert(sizeof(ZOLV_OS_CRITICALSECTION) == 24);
static_assert(sizeof(ZOLV_OS_SEMAPHORE) == 16);
#endif

namespace {

constexpr const char* kCallSiteFile = "../linux/src/zolv_os_misc";
constexpr int kLineLockStorage = 473;
constexpr int kLineLockTypeFailed = 487;
constexpr int kLineLockInitFailed = 498;
constexpr int kLineLockFree = 567;
constexpr int kLineSemaphoreStorage = 666;
constexpr int kLineSemaphoreInitFailed = 674;
constexpr int kLineSemaphoreFree = 699;

// The memory lock is shared by the global pool and every pool in callback or
// region mode. Counting its users keeps one pool's close from tearing it down
// under the others, and a later creation from re-initialising a mutex that
// another thread may hold. The count has a guard of its own because the
// memory lock cannot guard its own set-up.
pthread_mutex_t gMemoryCritGuard = PTHREAD_MUTEX_INITIALIZER;
int gMemoryCritUsers = 0;

ZOLV_RESULT resultOf(int platformResult) {
  return platformResult == 0 ? RESULT_OK : RESULT_NO_RESOURCES;
}

ZOLV::MemPool* globalPool() {
  return ZOLV::gGlobal != nullptr ? ZOLV::gGlobal->memPool : nullptr;
}

void releaseToGlobalPool(void* block, int line) {
  if (ZOLV::MemPool* pool = globalPool()) {
    pool->free(block, kCallSiteFile, line, 0);
  }
}

// Recursive, so that a pool operation may call another one on the same thread.
// Returns the line of the call site to report the storage under on failure, 0
// on success.
int initRecursiveMutex(ZOLV_OS_CRITICALSECTION* mutex) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0 ||
      pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) != 0) {
    return kLineLockTypeFailed;
  }
  const int initResult = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return initResult == 0 ? 0 : kLineLockInitFailed;
}

ZOLV_RESULT acquireMemoryLock(ZOLV_OS_CRITICALSECTION** out) {
  pthread_mutex_lock(&gMemoryCritGuard);
  ZOLV_RESULT result = RESULT_OK;
  if (gMemoryCritUsers == 0 && initRecursiveMutex(&gMemoryCrit) != 0) {
    result = RESULT_NO_RESOURCES;
  } else {
    ++gMemoryCritUsers;
    *out = &gMemoryCrit;
  }
  pthread_mutex_unlock(&gMemoryCritGuard);
  return result;
}

void releaseMemoryLock() {
  pthread_mutex_lock(&gMemoryCritGuard);
  if (gMemoryCritUsers > 0 && --gMemoryCritUsers == 0) {
    pthread_mutex_destroy(&gMemoryCrit);
  }
  pthread_mutex_unlock(&gMemoryCritGuard);
}

struct ThreadStart {
  ZOLV_OS_THREAD_START start;
  void* argument;
};

// The engine's start routines return unsigned; POSIX wants void*.
void* threadTrampoline(void* record) {
  const ThreadStart start = *static_cast<ThreadStart*>(record);
  std::free(record);
  start.start(start.argument);
  return nullptr;
}

void schedulingFor(ZOLV_THREAD_PRIORITY priority, int* policy, int* schedPriority) {
  *policy = SCHED_OTHER;
  *schedPriority = 0;
  switch (priority) {
  case 1:
    *policy = SCHED_FIFO;
    *schedPriority = 90;
    break;
  case 2:
    *policy = SCHED_FIFO;
    *schedPriority = 94;
    break;
  case 3:
    *policy = SCHED_FIFO;
    *schedPriority = 99;
    break;
  default:
    break;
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
  const int failedLine = initRecursiveMutex(lock);
  if (failedLine != 0) {
    releaseToGlobalPool(lock, failedLine);
    return RESULT_NO_RESOURCES;
  }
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
  pthread_mutex_destroy(lock);
  releaseToGlobalPool(lock, kLineLockFree);
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_CriticalSection_Enter(ZOLV_OS_CRITICALSECTION* lock) {
  if (lock == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  return resultOf(pthread_mutex_lock(lock));
}

ZOLV_RESULT ZOLV_OS_CriticalSection_Leave(ZOLV_OS_CRITICALSECTION* lock) {
  if (lock == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  return resultOf(pthread_mutex_unlock(lock));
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
  if (sem_init(semaphore, 0, 0) < 0) {
    releaseToGlobalPool(semaphore, kLineSemaphoreInitFailed);
    return RESULT_NO_RESOURCES;
  }
  *out = semaphore;
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Semaphore_Free(ZOLV_OS_SEMAPHORE* semaphore) {
  if (semaphore != nullptr) {
    sem_destroy(semaphore);
    releaseToGlobalPool(semaphore, kLineSemaphoreFree);
  }
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Semaphore_Wait(ZOLV_OS_SEMAPHORE* semaphore) {
  if (semaphore == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  // A signal handler that runs meanwhile ends the platform wait early; the
  // caller waits for a post, so the wait goes on.
  int result = 0;
  do {
    result = sem_wait(semaphore);
  } while (result < 0 && errno == EINTR);
  return result < 0 ? RESULT_NO_RESOURCES : RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Semaphore_Signal(ZOLV_OS_SEMAPHORE* semaphore, bool) {
  if (semaphore == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  return sem_post(semaphore) < 0 ? RESULT_NO_RESOURCES : RESULT_OK;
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
  pthread_t thread;
  if (pthread_create(&thread, nullptr, threadTrampoline, record) != 0) {
    std::free(record);
    return RESULT_NO_RESOURCES;
  }
  int policy = SCHED_OTHER;
  sched_param parameters{};
  schedulingFor(priority, &policy, &parameters.sched_priority);
  // Without the right to real-time scheduling the thread keeps ordinary priority.
  pthread_setschedparam(thread, policy, &parameters);

  void* handle = reinterpret_cast<void*>(thread);
  *outHandle = handle;
  if (ZOLV::gGlobal != nullptr && ZOLV::gGlobal->hostCallback != nullptr) {
    ZOLV::gGlobal->hostCallback(0, HOST_CALLBACK_THREAD_CREATED, reinterpret_cast<uintptr_t>(handle),
                                reinterpret_cast<uintptr_t>(name));
  }
  return RESULT_OK;
}

// The handle's word is the thread's identifier: detaching is letting go of it.
ZOLV_RESULT ZOLV_OS_Thread_Destroy(void* handle) {
  if (handle != nullptr) {
    pthread_detach(*static_cast<pthread_t*>(handle));
  }
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Thread_GetCurrentID(unsigned int* id) {
  if (id != nullptr) {
    // The pool's slot table holds 32-bit identifiers; on wider platforms the
    // low word of the thread's identifier stands for it.
    *id = static_cast<unsigned int>(pthread_self());
  }
  return RESULT_OK;
}

} // extern "C"
