// The platform layer's clocks, debug output, files, shared libraries and heap
// in WebAssembly. A page has one thread, a file system of emscripten's (files
// in memory in a browser, the real ones under node) and no shared libraries.
#include "zolv_dsp.h"
#include "zolv_os.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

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

// Seconds since the shared base, which the first use sets; the difference is
// unsigned 32-bit so that the callers' scaling wraps instead of overflowing.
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

// Only a regular file has a length to report.
bool streamLength(FILE* stream, unsigned int* length) {
  struct stat info {};
  if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode) || fseeko(stream, 0, SEEK_END) != 0) {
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
  const uint32_t seconds = elapsedSeconds(&microseconds);
  *ms = seconds * 1000u + microseconds / 1000u;
  return RESULT_OK;
}

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Time_GetNs(unsigned int* us) {
  uint32_t microseconds = 0;
  const uint32_t seconds = elapsedSeconds(&microseconds);
  *us = seconds * 1000000u + microseconds;
  return RESULT_OK;
}

// The page's one thread cannot give up control in the middle of a call, so
// a sleep waits out its time on the monotonic clock.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Time_Sleep(unsigned int ms) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const double end = static_cast<double>(start.tv_sec) * 1e3 + static_cast<double>(start.tv_nsec) / 1e6 + ms;
  timespec now = start;
  while (static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6 < end) {
    clock_gettime(CLOCK_MONOTONIC, &now);
  }
  return RESULT_OK;
}

// Standard error is the console's error stream in a page, node's under node.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Debug_OutputStr(const char* text) {
  fputs(text, stderr);
  return RESULT_OK;
}

// ---- Files ----

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_Open(const char* path, char* mode, int /*unused*/, unsigned int* size,
                                          void** handle) {
  FILE* stream = fopen(path, mode);
  *handle = stream;
  if (stream == nullptr) {
    return RESULT_OPEN_FAILED;
  }
  if (size != nullptr) {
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
  // End of file wins over a short count, as on every platform.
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

// A page loads no shared libraries: its code is one module, linked whole.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Library_Load(const char* path, ZOLV_OS_LIBRARY** out) {
  if (path == nullptr || out == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  *out = nullptr;
  return RESULT_OPEN_FAILED;
}

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Library_GetProcAddress(ZOLV_OS_LIBRARY* /*library*/, const char* /*name*/,
                                                       void** out) {
  *out = nullptr;
  return RESULT_INVALID_ARGUMENT;
}

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Library_Free(ZOLV_OS_LIBRARY* library) {
  return library == nullptr ? RESULT_INVALID_ARGUMENT : RESULT_OK;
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
