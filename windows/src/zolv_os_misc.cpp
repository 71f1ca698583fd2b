// Windows' clock, sleep, debug output, file streams and shared libraries
// under the platform layer's portable part (src/zolv_os_portable.cpp). Locks,
// semaphores and threads live in zolv_os_thread.cpp. Paths arrive as UTF-8
// and go to the wide-character calls, so every name the file system holds can
// be reached.
#include "zolv_os_portable.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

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

// Only a regular file has a length to report: a directory, pipe or console
// has none.
bool hasLength(const struct _stat64& info) {
  return (info.st_mode & _S_IFMT) == _S_IFREG;
}

} // namespace

// ---- Clock ----

// The performance counter as whole seconds and microseconds. The seconds
// count from 1, never 0, which marks a time base not yet set.
zolv::os::ClockReading zolv::os::readClock() {
  const int64_t frequency = counterFrequency();
  const int64_t ticks = counterNow();
  return {ticks / frequency + 1, static_cast<uint32_t>((ticks % frequency) * 1000000 / frequency)};
}

// ---- Files ----

FILE* zolv::os::openStream(const char* path, const char* mode, bool needsLength) {
  std::wstring widePath;
  std::wstring wideMode;
  if (!widen(path, &widePath) || !widen(mode, &wideMode)) {
    return nullptr;
  }
  // Looked at before opening, so that a pipe is refused instead of waited on;
  // a path that does not exist yet may still be created by the mode.
  struct _stat64 info {};
  if (needsLength && _wstat64(widePath.c_str(), &info) == 0 && !hasLength(info)) {
    return nullptr;
  }
  return _wfopen(widePath.c_str(), wideMode.c_str());
}

bool zolv::os::streamHasLength(FILE* stream) {
  struct _stat64 info {};
  return _fstat64(_fileno(stream), &info) == 0 && hasLength(info);
}

// 64-bit offsets, so every 32-bit offset is reachable.
bool zolv::os::seekStream(FILE* stream, int64_t offset, int origin) {
  return _fseeki64(stream, offset, origin) == 0;
}

int64_t zolv::os::tellStream(FILE* stream) {
  return _ftelli64(stream);
}

// ---- Shared libraries ----

// A full path also lets the library's own dependencies be found beside it.
ZOLV_OS_LIBRARY* zolv::os::loadLibrary(const char* path) {
  std::wstring widePath;
  if (!widen(path, &widePath)) {
    return nullptr;
  }
  const bool full = widePath.find_first_of(L"\\/") != std::wstring::npos;
  return reinterpret_cast<ZOLV_OS_LIBRARY*>(
      LoadLibraryExW(widePath.c_str(), nullptr, full ? LOAD_WITH_ALTERED_SEARCH_PATH : 0));
}

// A null library stands for the program itself, the nearest Windows has to
// the loader's global scope.
void* zolv::os::findSymbol(ZOLV_OS_LIBRARY* library, const char* name) {
  HMODULE module = library != nullptr ? reinterpret_cast<HMODULE>(library) : GetModuleHandleW(nullptr);
  return name != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

void zolv::os::unloadLibrary(ZOLV_OS_LIBRARY* library) {
  FreeLibrary(reinterpret_cast<HMODULE>(library));
}

extern "C" {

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

} // extern "C"
