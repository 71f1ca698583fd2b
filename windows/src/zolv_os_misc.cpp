// Windows implementation of the platform layer's clocks, debug output, files,
// shared libraries and heap. Locks, semaphores and threads live in
// zolv_os_thread.cpp. Paths arrive as UTF-8 and go to the wide-character
// calls, so every name the file system holds can be reached.
#include "zolv_dsp.h"
#include "zolv_os.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

// Before the host hands over its global record there is nowhere shared to keep
// the time base, so the clocks fall back to this one rather than crash.
int32_t gLocalTimeBase = 0;

int32_t* timeBaseSlot() {
  return ZOLV::gGlobal != nullptr ? &ZOLV::gGlobal->timeBase : &gLocalTimeBase;
}

// The performance counter: monotonic, and finer than a microsecond. Its
// frequency is fixed at boot.
int64_t counterFrequency() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  return frequency;
}

int64_t counterNow() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// Reads the counter as whole seconds and microseconds and returns the seconds
// elapsed since the shared base, setting the base on first use. The seconds
// count from 1, never 0, which marks a base not yet set. As on Linux the
// difference is taken in unsigned 32-bit arithmetic, so the callers' scaling
// wraps instead of overflowing.
uint32_t elapsedSeconds(uint32_t* microseconds) {
  const int64_t frequency = counterFrequency();
  const int64_t ticks = counterNow();
  const int64_t seconds = ticks / frequency + 1;
  *microseconds = static_cast<uint32_t>((ticks % frequency) * 1000000 / frequency);
  int32_t* base = timeBaseSlot();
  if (*base == 0) {
    *base = static_cast<int32_t>(seconds);
  }
  return static_cast<uint32_t>(seconds) - static_cast<uint32_t>(*base);
}

// UTF-8 to the wide form the file system and the loader take; false when the
// text is not valid UTF-8.
bool widen(const char* text, std::wstring* wide) {
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (length <= 0) {
    return false;
  }
  wide->assign(static_cast<size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide->data(), length) != length) {
    return false;
  }
  wide->resize(static_cast<size_t>(length) - 1);
  return true;
}

FILE* asStream(void* handle) {
  return static_cast<FILE*>(handle);
}

// Only a regular file has a length to report: a directory, pipe or console
// has none.
bool hasLength(const struct _stat64& info) {
  return (info.st_mode & _S_IFMT) == _S_IFREG;
}

// The stream's length, read by seeking to its end and back to the start; false
// when it has none or the length does not fit the caller's 32 bits.
bool streamLength(FILE* stream, unsigned int* length) {
  struct _stat64 info {};
  if (_fstat64(_fileno(stream), &info) != 0 || !hasLength(info) || _fseeki64(stream, 0, SEEK_END) != 0) {
    return false;
  }
  const int64_t end = _ftelli64(stream);
  if (_fseeki64(stream, 0, SEEK_SET) != 0 || end < 0 || static_cast<uint64_t>(end) > UINT32_MAX) {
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

// Sleeps to a deadline on the performance counter: Sleep may wake a little
// early on a coarse timer, and its largest argument means "forever", so the
// wait goes on in steps until the deadline has passed.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Time_Sleep(unsigned int ms) {
  const int64_t frequency = counterFrequency();
  const int64_t deadline = counterNow() + static_cast<int64_t>(ms) * frequency / 1000 +
                           (static_cast<int64_t>(ms) * frequency % 1000 != 0 ? 1 : 0);
  for (int64_t now = counterNow(); now < deadline; now = counterNow()) {
    const int64_t left = (deadline - now) * 1000 / frequency + 1;
    Sleep(static_cast<DWORD>(left < 0x7FFFFFFF ? left : 0x7FFFFFFF));
  }
  return RESULT_OK;
}

// A debugger sees the text too; without one OutputDebugStringA does nothing.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Debug_OutputStr(const char* text) {
  OutputDebugStringA(text);
  fputs(text, stderr);
  return RESULT_OK;
}

// ---- Files ----

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_Open(const char* path, char* mode, int /*unused*/, unsigned int* size,
                                          void** handle) {
  std::wstring widePath;
  std::wstring wideMode;
  if (!widen(path, &widePath) || !widen(mode, &wideMode)) {
    *handle = nullptr;
    return RESULT_OPEN_FAILED;
  }
  // Looked at before opening, so that a pipe is refused instead of waited on;
  // a path that does not exist yet may still be created by the mode.
  struct _stat64 info {};
  if (size != nullptr && _wstat64(widePath.c_str(), &info) == 0 && !hasLength(info)) {
    *handle = nullptr;
    return RESULT_OPEN_FAILED;
  }
  FILE* stream = _wfopen(widePath.c_str(), wideMode.c_str());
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
  // fread stops short only at the end or on an error, but not every C
  // runtime sets the error indicator for each failure (wine's msvcrt leaves
  // it clear on a write-only stream): a short count is the error.
  if (ferror(stream) || *count < length) {
    return RESULT_FILE_ERROR;
  }
  return RESULT_OK;
}

// 64-bit offsets, so every 32-bit offset is reachable.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_Seek(void* handle, unsigned int offset) {
  if (handle == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  if (_fseeki64(asStream(handle), static_cast<int64_t>(offset), SEEK_SET) != 0) {
    return RESULT_FILE_ERROR;
  }
  return RESULT_OK;
}

// Files are synchronous here, and the engine polls no drives of its own.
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

// A full path also lets the library's own dependencies be found beside it.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Library_Load(const char* path, ZOLV_OS_LIBRARY** out) {
  if (path == nullptr || out == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  std::wstring widePath;
  HMODULE module = nullptr;
  if (widen(path, &widePath)) {
    const bool full = widePath.find_first_of(L"\\/") != std::wstring::npos;
    module = LoadLibraryExW(widePath.c_str(), nullptr, full ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  }
  *out = reinterpret_cast<ZOLV_OS_LIBRARY*>(module);
  if (*out == nullptr) {
    return RESULT_OPEN_FAILED;
  }
  return RESULT_OK;
}

// A null library stands for the program itself, the nearest Windows has to
// the loader's global scope.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Library_GetProcAddress(ZOLV_OS_LIBRARY* library, const char* name,
                                                       void** out) {
  HMODULE module = library != nullptr ? reinterpret_cast<HMODULE>(library) : GetModuleHandleW(nullptr);
  *out = name != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
  if (*out == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  return RESULT_OK;
}

ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Library_Free(ZOLV_OS_LIBRARY* library) {
  if (library == nullptr) {
    return RESULT_INVALID_ARGUMENT;
  }
  FreeLibrary(reinterpret_cast<HMODULE>(library));
  return RESULT_OK;
}

// ---- Heap ----

// The C runtime's heap, as on Linux: mingw's programs and DLLs share one
// msvcrt.dll, so a block a host took with malloc may come back here and the
// other way round. A negative size converts to a huge request, which the heap
// refuses with null.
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
