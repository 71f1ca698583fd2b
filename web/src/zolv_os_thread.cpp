// Locks, semaphores and threads in WebAssembly without shared memory: the
// module runs on one thread (a page's, or an audio worklet's), so a lock is
// never contended, a wait with nothing posted could never end, and no thread
// can be started.
#include "zolv_dsp.h"
#include "zolv_memory.h"
#include "zolv_os.h"

#include <pthread.h>
#include <semaphore.h>

#include <climits>
#include <cstring>

extern "C" {

ZOLV_OS_CRITICALSECTION gMemoryCrit = PTHREAD_MUTEX_INITIALIZER;
int gSizeofCriticalSection = static_cast<int>(sizeof(ZOLV_OS_CRITICALSECTION));
int gSizeofSemaphore = static_cast<int>(sizeof(ZOLV_OS_SEMAPHORE));

} // extern "C"

#if ZOLV_WASM_LAYOUT
static_assert(sizeof(ZOLV_OS_CRITICALSECTION) == 24);
static_assert(sizeof(ZOLV_OS_SEMAPHORE) == 16);
#endif

namespace {

constexpr const char* kCallSiteFile = "../web/src/zolv_os_thread";

// The memory lock is shared by the global pool and every pool in callback or
// region mode; counting its users keeps one pool's close from tearing it down
// under the others.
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

// Recursive, so that a pool operation may call another one.
bool initRecursiveMutex(ZOLV_OS_CRITICALSECTION* mutex) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0 ||
      pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) != 0) {
    return false;
  }
  const int initResult = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return initResult == 0;
}

// Without threads emscripten's semaphores are stubs that neither count nor
// wait, so the count lives in the semaphore's own storage.
int countOf(const ZOLV_OS_SEMAPHORE* semaphore) {
  int count;
  std::memcpy(&count, semaphore, sizeof count);
  return count;
}
void setCount(ZOLV_OS_SEMAPHORE* semaphore, int count) {
  std::memcpy(semaphore, &count, sizeof count);
}
static_assert(sizeof(ZOLV_OS_SEMAPHORE) >= sizeof(int));

} // namespace

extern "C" {

// ---- Locks ----

ZOLV_RESULT ZOLV_OS_CriticalSection_Create(ZOLV_OS_CRITICALSECTION** out, bool memoryLock) {
  if (out == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  if (memoryLock) {
    if (gMemoryCritUsers == 0 && !initRecursiveMutex(&gMemoryCrit)) {
      return RESULT_NO_RESOURCES;
    }
    ++gMemoryCritUsers;
    *out = &gMemoryCrit;
    return RESULT_OK;
  }
  ZOLV::MemPool* pool = globalPool();
  auto* lock = pool != nullptr ? static_cast<ZOLV_OS_CRITICALSECTION*>(
                                     pool->alloc(gSizeofCriticalSection, kCallSiteFile, __LINE__, 0, false))
                               : nullptr;
  if (lock == nullptr) {
    return RESULT_NO_RESOURCES;
  }
  if (!initRecursiveMutex(lock)) {
    releaseToGlobalPool(lock, __LINE__);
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
    if (gMemoryCritUsers > 0 && --gMemoryCritUsers == 0) {
      pthread_mutex_destroy(&gMemoryCrit);
    }
    return RESULT_OK;
  }
  pthread_mutex_destroy(lock);
  releaseToGlobalPool(lock, __LINE__);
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
  auto* semaphore =
      pool != nullptr
          ? static_cast<ZOLV_OS_SEMAPHORE*>(pool->alloc(gSizeofSemaphore, kCallSiteFile, __LINE__, 0, false))
          : nullptr;
  if (semaphore == nullptr) {
    return RESULT_NO_RESOURCES;
  }
  std::memset(semaphore, 0, sizeof *semaphore);
  setCount(semaphore, 0);
  *out = semaphore;
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Semaphore_Free(ZOLV_OS_SEMAPHORE* semaphore) {
  if (semaphore != nullptr) {
    releaseToGlobalPool(semaphore, __LINE__);
  }
  return RESULT_OK;
}

// With one thread only a post made before the wait can end it: a wait on a
// count of 0 fails at once instead of hanging the page for good.
ZOLV_RESULT ZOLV_OS_Semaphore_Wait(ZOLV_OS_SEMAPHORE* semaphore) {
  if (semaphore == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  const int count = countOf(semaphore);
  if (count <= 0) {
    return RESULT_NO_RESOURCES;
  }
  setCount(semaphore, count - 1);
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Semaphore_Signal(ZOLV_OS_SEMAPHORE* semaphore, bool) {
  if (semaphore == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  const int count = countOf(semaphore);
  if (count == INT_MAX) {
    return RESULT_NO_RESOURCES;
  }
  setCount(semaphore, count + 1);
  return RESULT_OK;
}

// ---- Threads ----

ZOLV_RESULT ZOLV_OS_Thread_Create(const char* /*name*/, ZOLV_OS_THREAD_START /*start*/, void* /*argument*/,
                                  ZOLV_THREAD_PRIORITY /*priority*/, void*, int, void** outHandle) {
  if (outHandle == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  return RESULT_NO_RESOURCES;
}

ZOLV_RESULT ZOLV_OS_Thread_Destroy(void* /*handle*/) {
  return RESULT_OK;
}

// The one thread's identifier.
ZOLV_RESULT ZOLV_OS_Thread_GetCurrentID(unsigned int* id) {
  if (id != nullptr) {
    *id = 1;
  }
  return RESULT_OK;
}

} // extern "C"
