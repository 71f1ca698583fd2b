// The seam between the platform layer's portable part (zolv_os_portable.cpp:
// argument checks, the pool storage of locks and semaphores, the memory
// lock's users, the clocks' arithmetic, files on C streams, the thread start
// record and the host's callback) and the native calls each platform folder
// supplies. Nothing outside the platform layer includes it.
#pragma once

#include "zolv_os.h"

#include <cstdint>
#include <cstdio>

namespace zolv::os {

// ---- Call sites ----

// The file and lines the layer names in its pool allocations. A line the
// platform never reports (a set-up that cannot fail) is 0.
struct CallSites {
  const char* file;
  int lockStorage;
  int lockTypeRefused;
  int lockInitFailed;
  int lockFree;
  int semaphoreStorage;
  int semaphoreInitFailed;
  int semaphoreFree;
};
extern const CallSites kCallSites;

// ---- Locks ----

enum class LockSetUp { Done, TypeRefused, InitFailed };

// Makes the storage a recursive lock.
LockSetUp initLock(ZOLV_OS_CRITICALSECTION* lock);
void destroyLock(ZOLV_OS_CRITICALSECTION* lock);
// RESULT_OK, or RESULT_NO_RESOURCES when the platform refuses.
ZOLV_RESULT enterLock(ZOLV_OS_CRITICALSECTION* lock);
ZOLV_RESULT leaveLock(ZOLV_OS_CRITICALSECTION* lock);
// Guards the memory lock's count of users: the memory lock cannot guard its
// own set-up.
void enterMemoryLockGuard();
void leaveMemoryLockGuard();

// ---- Semaphores ----

// A count of 0, private to the process; false when the platform refuses.
bool initSemaphore(ZOLV_OS_SEMAPHORE* semaphore);
void destroySemaphore(ZOLV_OS_SEMAPHORE* semaphore);
ZOLV_RESULT waitSemaphore(ZOLV_OS_SEMAPHORE* semaphore);
ZOLV_RESULT postSemaphore(ZOLV_OS_SEMAPHORE* semaphore);

// ---- Threads ----

// Runs the start record that ZOLV_OS_Thread_Create handed to startThread and
// releases it; the platform's thread entry calls it and returns its result.
unsigned int runThreadStart(void* record);
// Starts a thread on runThreadStart(record) at the given level and stores its
// handle; false when no thread starts, with the record left to the caller.
bool startThread(void* record, ZOLV_THREAD_PRIORITY priority, void** handle);
// Lets go of the thread whose handle is stored at handle (never null).
void releaseThread(void* handle);
unsigned int currentThreadId();

// ---- Clock ----

// The clock behind the time base: whole seconds, never 0 while a process
// runs, and the microseconds within the second.
struct ClockReading {
  int64_t seconds;
  uint32_t microseconds;
};
ClockReading readClock();

// ---- Files ----

// Opens path with the C stream mode; null when it fails or, with
// needsLength, when the path plainly has no length to report.
FILE* openStream(const char* path, const char* mode, bool needsLength);
// Whether the open stream is one with a length (a regular file, ...).
bool streamHasLength(FILE* stream);
// With 64-bit offsets; true on success.
bool seekStream(FILE* stream, int64_t offset, int origin);
int64_t tellStream(FILE* stream);

// ---- Shared libraries ----

// Null when it fails.
ZOLV_OS_LIBRARY* loadLibrary(const char* path);
// The symbol's address, or null.
void* findSymbol(ZOLV_OS_LIBRARY* library, const char* name);
void unloadLibrary(ZOLV_OS_LIBRARY* library);

} // namespace zolv::os
