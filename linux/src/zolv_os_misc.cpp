// Linux implementation of the platform layer's clocks, debug output, files,
// shared libraries and heap. Locks, semaphores and threads live in
// zolv_os_thread.cpp.

// File sizes and seek offsets are unsigned 32-bit; on i386 only 64-bit file
// offsets reach them above 2 GiB (and let a file of that size be opened at all).
#define _FILE_OFFSET_BITS 64

#include "zolv_dsp.h"
#include "zolv_os.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Before the host hands over its global record there is nowhere shared to keep
// the time base, so the clocks fall back to this one rather than crash.
int32_t gLocalTimeBase = 0;

int32_t* timeBaseSlot() {
  return ZOLV::gGlobal != nullptr ? &ZOLV::gGlobal->timeBase : &gLocalTimeBase;
}

// Reads the wall clock and returns the seconds elapsed since the shared base,
// setting the base on first use. The difference is taken in unsigned 32-bit
// arithmetic so that the callers' scaling wraps instead of overflowing.
uint32_t elapsedSeconds(uint32_t* microseconds) {
  timeval now{};
  gettimeofday(&now, nullptr);
  int32_t* base = timeBaseSlot();
  if (*base == 0) {
    *base = static_cast<int32_t>(now.tv_sec);
  }
  *microseconds = static_cast<uint32_t>(now.tv_usec);
  return static_cast<uint32_t>(now.tv_sec) - static_cast<uint32_t>(*base);
}

FILE* asStream(void* handle) {
  return static_cast<FILE*>(handle);
}

// Only a regular file or a block device has a length to report. A directory,
// FIFO, socket or character device has none, and opening a FIFO would wait
// for its other end.
bool hasLength(const struct stat& info) {
  return S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
}

// The stream's length, read by seeking to its end and back to the start; false
// when it has none or the length does not fit the caller's 32 bits.
bool streamLength(FILE* stream, unsigned int* length) {
  struct stat info {};
  if (fstat(fileno(stream), &info) != 0 || !hasLength(info) || fseeko(stream, 0, SEEK_END) != 0) {
    return false;
  }
  const off_t end = ftello(stream);
  if (fseeko(stream, 0, SEEK_SET) != 0 || end < 0 || static_cast<uintmax_t>(end) > UINT32_MAX) {
    return false;
  }
  *length = static_cast<unsigned int>(end);
  return true;
}

} // namespace

extern "C" {

// ---- Time and debug output ----

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Time_GetMs(unsigned int* ms) {
  uint32_t microseconds = 0;
  uint32_t seconds = elapsedSeconds(&microseconds);
  *ms = seconds * 1000u + microseconds / 1000u;
  return RESULT_OK;
}

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Time_GetNs(unsigned int* us) {
  uint32_t microseconds = 0;
  uint32_t seconds = elapsedSeconds(&microseconds);
  *us = seconds * 1000000u + microseconds;
  return RESULT_OK;
}

// Sleeps to a deadline on the monotonic clock: usleep's 32-bit microseconds
// cover only 71 minutes, and a signal handler cuts it short without saying how
// much was left.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Time_Sleep(unsigned int ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(ms / 1000u);
  deadline.tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  return RESULT_OK;
}

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Debug_OutputStr(const char* text) {
  fputs(text, stderr);
  return RESULT_OK;
}

// ---- Files ----

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_Open(const char* path, char* mode, int /*unused*/, unsigned int* size,
                                          void** handle) {
  // Looked at before opening, so that a FIFO is refused instead of waited on;
  // a path that does not exist yet may still be created by the mode.
  struct stat info {};
  if (size != nullptr && stat(path, &info) == 0 && !hasLength(info)) {
    *handle = nullptr;
    return RESULT_OPEN_FAILED;
  }
  FILE* stream = fopen(path, mode);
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

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_Close(void* handle) {
  if (handle == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  fclose(asStream(handle));
  return RESULT_OK;
}

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_Read(void* handle, void* buffer, unsigned int length,
                                          unsigned int* count) {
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
  if (ferror(stream)) {
    return RESULT_FILE_ERROR;
  }
  return RESULT_OK;
}

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_Seek(void* handle, unsigned int offset) {
  if (handle == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  if (fseeko(asStream(handle), static_cast<off_t>(offset), SEEK_SET) != 0) {
    return RESULT_FILE_ERROR;
  }
  return RESULT_OK;
}

// Files are synchronous and there are no removable drives to poll on Linux.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_Cancel(void* /*unused*/) {
  return RESULT_OK;
}
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_DriveStatus() {
  return RESULT_OK;
}
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_CheckDriverList(bool* /*unused*/) {
  return RESULT_OK;
}
ZOLV_EXPORT unsigned int ZOLV_OS_GetMemoryUsed() {
  return 0;
}

// ---- Shared libraries ----

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Library_Load(const char* path, ZOLV_OS_LIBRARY** out) {
  if (path == nullptr || out == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  *out = static_cast<ZOLV_OS_LIBRARY*>(dlopen(path, RTLD_LAZY));
  if (*out == nullptr) {
    return RESULT_OPEN_FAILED;
  }
  return RESULT_OK;
}

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Library_GetProcAddress(ZOLV_OS_LIBRARY* library, const char* name,
                                                       void** out) {
  // The handle goes to the loader unchanged, so a null library searches the
  // global scope as the loader defines it.
  *out = dlsym(library, name);
  if (*out == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  return RESULT_OK;
}

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Library_Free(ZOLV_OS_LIBRARY* library) {
  if (library == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  dlclose(library);
  return RESULT_OK;
}

// ---- Heap ----

// A negative size converts to a huge request, which the heap refuses with null.
ZOLV_EXPORT void* ZOLV_OS_Memory_Alloc(int size) {
  return malloc(static_cast<size_t>(size));
}
ZOLV_EXPORT void* ZOLV_OS_Memory_Realloc(void* block, int size) {
  return realloc(block, static_cast<size_t>(size));
}
ZOLV_EXPORT void ZOLV_OS_Memory_Free(void* block) {
  free(block);
}

} // extern "C"
