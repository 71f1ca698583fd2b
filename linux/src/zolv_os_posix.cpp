// What the Linux platform layer and the WebAssembly one share, as emscripten's
// POSIX serves it alike: the recursive mutexes behind locks, the wall clock
// and 64-bit stream offsets. The WebAssembly build compiles this file too
// (on its one thread a mutex is never contended).

// Seek offsets are unsigned 32-bit; on i386 only 64-bit file offsets reach
// them above 2 GiB.
#define _FILE_OFFSET_BITS 64

#include "zolv_os_portable.h"

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>

extern "C" {

ZOLV_OS_CRITICALSECTION gMemoryCrit = PTHREAD_MUTEX_INITIALIZER;

} // extern "C"

namespace {

pthread_mutex_t gMemoryCritGuard = PTHREAD_MUTEX_INITIALIZER;

ZOLV_RESULT resultOf(int platformResult) {
  return platformResult == 0 ? RESULT_OK : RESULT_NO_RESOURCES;
}

} // namespace

// ---- Locks ----

// Recursive, so that a pool operation may call another one on the same
// thread. The attribute object is not destroyed when its type is refused.
zolv::os::LockSetUp zolv::os::initLock(ZOLV_OS_CRITICALSECTION* lock) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0 ||
      pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) != 0) {
    return LockSetUp::TypeRefused;
  }
  const int initResult = pthread_mutex_init(lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return initResult == 0 ? LockSetUp::Done : LockSetUp::InitFailed;
}

void zolv::os::destroyLock(ZOLV_OS_CRITICALSECTION* lock) {
  pthread_mutex_destroy(lock);
}

ZOLV_RESULT zolv::os::enterLock(ZOLV_OS_CRITICALSECTION* lock) {
  return resultOf(pthread_mutex_lock(lock));
}

ZOLV_RESULT zolv::os::leaveLock(ZOLV_OS_CRITICALSECTION* lock) {
  return resultOf(pthread_mutex_unlock(lock));
}

void zolv::os::enterMemoryLockGuard() {
  pthread_mutex_lock(&gMemoryCritGuard);
}

void zolv::os::leaveMemoryLockGuard() {
  pthread_mutex_unlock(&gMemoryCritGuard);
}

// ---- Clock ----

// The wall clock.
zolv::os::ClockReading zolv::os::readClock() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return {static_cast<int64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec)};
}

// ---- Stream offsets ----

bool zolv::os::seekStream(FILE* stream, int64_t offset, int origin) {
  return fseeko(stream, static_cast<off_t>(offset), origin) == 0;
}

int64_t zolv::os::tellStream(FILE* stream) {
  return static_cast<int64_t>(ftello(stream));
}
