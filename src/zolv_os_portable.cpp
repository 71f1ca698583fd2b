// The platform layer's portable part: what every platform does alike, on the
// C and C++ standard libraries and the global pool, around the native calls
// of zolv_os_portable.h that linux/src/, windows/src/ and web/src/ supply.
#include "zolv_os_portable.h"

#include "zolv_dsp.h"
#include "zolv_memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using zolv::os::kCallSites;

extern "C" {

int gSizeofCriticalSection = static_cast<int>(sizeof(ZOLV_OS_CRITICALSECTION));
int gSizeofSemaphore = static_cast<int>(sizeof(ZOLV_OS_SEMAPHORE));

} // extern "C"

namespace {

// ---- Pool storage ----

ZOLV::MemPool* globalPool() {
  return ZOLV::gGlobal != nullptr ? ZOLV::gGlobal->memPool : nullptr;
}

void* takeFromGlobalPool(int size, int line) {
  ZOLV::MemPool* pool = globalPool();
  return pool != nullptr ? pool->alloc(size, kCallSites.file, line, 0, false) : nullptr;
}

void releaseToGlobalPool(void* block, int line) {
  if (ZOLV::MemPool* pool = globalPool()) {
    pool->free(block, kCallSites.file, line, 0);
  }
}

int failedLine(zolv::os::LockSetUp setUp) {
  return setUp == zolv::os::LockSetUp::TypeRefused ? kCallSites.lockTypeRefused : kCallSites.lockInitFailed;
}

// ---- The memory lock ----

// The memory lock is shared by the global pool and every pool in callback or
// region mode. Counting its users keeps one pool's close from tearing it down
// under the others, and a later creation from re-initialising a lock that
// another thread may hold.
int gMemoryCritUsers = 0;

ZOLV_RESULT acquireMemoryLock(ZOLV_OS_CRITICALSECTION** out) {
  zolv::os::enterMemoryLockGuard();
  ZOLV_RESULT result = RESULT_OK;
  if (gMemoryCritUsers == 0 && zolv::os::initLock(&gMemoryCrit) != zolv::os::LockSetUp::Done) {
    result = RESULT_NO_RESOURCES;
  } else {
    ++gMemoryCritUsers;
    *out = &gMemoryCrit;
  }
  zolv::os::leaveMemoryLockGuard();
  return result;
}

void releaseMemoryLock() {
  zolv::os::enterMemoryLockGuard();
  if (gMemoryCritUsers > 0 && --gMemoryCritUsers == 0) {
    zolv::os::destroyLock(&gMemoryCrit);
  }
  zolv::os::leaveMemoryLockGuard();
}

// ---- Threads ----

struct ThreadStart {
  ZOLV_OS_THREAD_START start;
  void* argument;
};

// ---- Clocks ----

// Before the host hands over its global record there is nowhere shared to keep
// the time base, so the clocks fall back to this one rather than crash.
int32_t gLocalTimeBase = 0;

int32_t* timeBaseSlot() {
  return ZOLV::gGlobal != nullptr ? &ZOLV::gGlobal->timeBase : &gLocalTimeBase;
}

// Reads the clock and returns the seconds elapsed since the shared base,
// setting the base on first use. The difference is taken in unsigned 32-bit
// arithmetic so that the callers' scaling wraps instead of overflowing.
uint32_t elapsedSeconds(uint32_t* microseconds) {
  const zolv::os::ClockReading now = zolv::os::readClock();
  int32_t* base = timeBaseSlot();
  if (*base == 0) {
    *base = static_cast<int32_t>(now.seconds);
  }
  *microseconds = now.microseconds;
  return static_cast<uint32_t>(now.seconds) - static_cast<uint32_t>(*base);
}

// ---- Files ----

FILE* asStream(void* handle) {
  return static_cast<FILE*>(handle);
}

// The stream's length, read by seeking to its end and back to the start; false
// when it has none or the length does not fit the caller's 32 bits.
bool streamLength(FILE* stream, unsigned int* length) {
  if (!zolv::os::streamHasLength(stream) || !zolv::os::seekStream(stream, 0, SEEK_END)) {
    return false;
  }
  const int64_t end = zolv::os::tellStream(stream);
  if (!zolv::os::seekStream(stream, 0, SEEK_SET) || end < 0 || static_cast<uint64_t>(end) > UINT32_MAX) {
    return false;
  }
  *length = static_cast<unsigned int>(end);
  return true;
}

} // namespace

// The engine's start routines return unsigned, which a platform may hand on
// as the thread's exit code.
unsigned int zolv::os::runThreadStart(void* record) {
  const ThreadStart start = *static_cast<ThreadStart*>(record);
  std::free(record);
  return start.start(start.argument);
}

extern "C" {

// ---- Locks ----

ZOLV_RESULT ZOLV_OS_CriticalSection_Create(ZOLV_OS_CRITICALSECTION** out, bool memoryLock) {
  if (out == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  if (memoryLock) {
    return acquireMemoryLock(out);
  }
  auto* lock = static_cast<ZOLV_OS_CRITICALSECTION*>(
      takeFromGlobalPool(gSizeofCriticalSection, kCallSites.lockStorage));
  if (lock == nullptr) {
    return RESULT_NO_RESOURCES;
  }
  const zolv::os::LockSetUp setUp = zolv::os::initLock(lock);
  if (setUp != zolv::os::LockSetUp::Done) {
    releaseToGlobalPool(lock, failedLine(setUp));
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
  zolv::os::destroyLock(lock);
  releaseToGlobalPool(lock, kCallSites.lockFree);
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_CriticalSection_Enter(ZOLV_OS_CRITICALSECTION* lock) {
  if (lock == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  return zolv::os::enterLock(lock);
}

ZOLV_RESULT ZOLV_OS_CriticalSection_Leave(ZOLV_OS_CRITICALSECTION* lock) {
  if (lock == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  return zolv::os::leaveLock(lock);
}

// ---- Semaphores ----

ZOLV_RESULT ZOLV_OS_Semaphore_Create(ZOLV_OS_SEMAPHORE** out) {
  if (out == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  auto* semaphore =
      static_cast<ZOLV_OS_SEMAPHORE*>(takeFromGlobalPool(gSizeofSemaphore, kCallSites.semaphoreStorage));
  if (semaphore == nullptr) {
    return RESULT_NO_RESOURCES;
  }
  if (!zolv::os::initSemaphore(semaphore)) {
    releaseToGlobalPool(semaphore, kCallSites.semaphoreInitFailed);
    return RESULT_NO_RESOURCES;
  }
  *out = semaphore;
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Semaphore_Free(ZOLV_OS_SEMAPHORE* semaphore) {
  if (semaphore != nullptr) {
    zolv::os::destroySemaphore(semaphore);
    releaseToGlobalPool(semaphore, kCallSites.semaphoreFree);
  }
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Semaphore_Wait(ZOLV_OS_SEMAPHORE* semaphore) {
  if (semaphore == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  return zolv::os::waitSemaphore(semaphore);
}

ZOLV_RESULT ZOLV_OS_Semaphore_Signal(ZOLV_OS_SEMAPHORE* semaphore, bool) {
  if (semaphore == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  return zolv::os::postSemaphore(semaphore);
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
  void* handle = nullptr;
  if (!zolv::os::startThread(record, priority, &handle)) {
    std::free(record);
    return RESULT_NO_RESOURCES;
  }
  *outHandle = handle;
  if (ZOLV::gGlobal != nullptr && ZOLV::gGlobal->hostCallback != nullptr) {
    ZOLV::gGlobal->hostCallback(0, HOST_CALLBACK_THREAD_CREATED, reinterpret_cast<uintptr_t>(handle),
                                reinterpret_cast<uintptr_t>(name));
  }
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Thread_Destroy(void* handle) {
  if (handle != nullptr) {
    zolv::os::releaseThread(handle);
  }
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Thread_GetCurrentID(unsigned int* id) {
  if (id != nullptr) {
    *id = zolv::os::currentThreadId();
  }
  return RESULT_OK;
}

// ---- Time ----

ZOLV_RESULT ZOLV_OS_Time_GetMs(unsigned int* ms) {
  uint32_t microseconds = 0;
  const uint32_t seconds = elapsedSeconds(&microseconds);
  *ms = seconds * 1000u + microseconds / 1000u;
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Time_GetNs(unsigned int* us) {
  uint32_t microseconds = 0;
  const uint32_t seconds = elapsedSeconds(&microseconds);
  *us = seconds * 1000000u + microseconds;
  return RESULT_OK;
}

// ---- Files ----

ZOLV_RESULT ZOLV_OS_File_Open(const char* path, char* mode, int /*unused*/, unsigned int* size,
                              void** handle) {
  FILE* stream = zolv::os::openStream(path, mode, size != nullptr);
  *handle = stream;
  if (stream == nullptr) {
    return RESULT_OPEN_FAILED;
  }
  if (size != nullptr) {
    // The path may have changed since it was looked at: the open stream decides.
    unsigned int length = 0;
    if (!streamLength(stream, &length)) {
      fclose(stream);
      *handle = nullptr;
      return RESULT_OPEN_FAILED;
    }
    *size = length;
  }
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_File_Close(void* handle) {
  if (handle == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  fclose(asStream(handle));
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_File_Read(void* handle, void* buffer, unsigned int length, unsigned int* count) {
  if (handle == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  FILE* stream = asStream(handle);
  *count = static_cast<unsigned int>(fread(buffer, 1, length, stream));
  // End of file wins over a short count: callers read until they see 22 and
  // still use the bytes delivered with it.
  if (feof(stream)) {
    return RESULT_FILE_END;
  }
  // fread stops short only at the end or on an error, and a C library that
  // keeps to the standard sets the error indicator then; not every one does
  // (wine's msvcrt leaves it clear on a write-only stream), so a short count
  // is the error too.
  if (ferror(stream) || *count < length) {
    return RESULT_FILE_ERROR;
  }
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_File_Seek(void* handle, unsigned int offset) {
  if (handle == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  if (!zolv::os::seekStream(asStream(handle), static_cast<int64_t>(offset), SEEK_SET)) {
    return RESULT_FILE_ERROR;
  }
  return RESULT_OK;
}

// Files are synchronous, and the engine polls no drives of its own.
ZOLV_RESULT ZOLV_OS_File_Cancel(void* /*unused*/) {
  return RESULT_OK;
}
ZOLV_RESULT ZOLV_OS_File_DriveStatus() {
  return RESULT_OK;
}
ZOLV_RESULT ZOLV_OS_CheckDriverList(bool* /*unused*/) {
  return RESULT_OK;
}
unsigned int ZOLV_OS_GetMemoryUsed() {
  return 0;
}

// ---- Shared libraries ----

ZOLV_RESULT ZOLV_OS_Library_Load(const char* path, ZOLV_OS_LIBRARY** out) {
  if (path == nullptr || out == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  *out = zolv::os::loadLibrary(path);
  if (*out == nullptr) {
    return RESULT_OPEN_FAILED;
  }
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Library_GetProcAddress(ZOLV_OS_LIBRARY* library, const char* name, void** out) {
  *out = zolv::os::findSymbol(library, name);
  if (*out == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  return RESULT_OK;
}

ZOLV_RESULT ZOLV_OS_Library_Free(ZOLV_OS_LIBRARY* library) {
  if (library == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  zolv::os::unloadLibrary(library);
  return RESULT_OK;
}

// ---- Heap ----

// The C runtime's heap. On Windows mingw's programs and DLLs share one
// msvcrt.dll, so a block a host took with malloc may come back here and the
// other way round. A negative size converts to a huge request, which the heap
// refuses with null.
void* ZOLV_OS_Memory_Alloc(int size) {
  return malloc(static_cast<size_t>(size));
}
void* ZOLV_OS_Memory_Realloc(void* block, int size) {
  return realloc(block, static_cast<size_t>(size));
}
void ZOLV_OS_Memory_Free(void* block) {
  free(block);
}

} // extern "C"
