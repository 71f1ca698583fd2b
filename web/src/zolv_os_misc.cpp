// The sleep, debug output, file opening and shared libraries of the platform
// layer in WebAssembly, under its portable part (src/zolv_os_portable.cpp);
// the clock and stream offsets are linux/src/zolv_os_posix.cpp's. A page has
// one thread, a file system of emscripten's (files in memory in a browser,
// the real ones under node) and no shared libraries.
#include "zolv_os_portable.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdio>

// ---- Files ----

FILE* zolv::os::openStream(const char* path, const char* mode, bool /*needsLength*/) {
  return fopen(path, mode);
}

// Only a regular file has a length to report.
bool zolv::os::streamHasLength(FILE* stream) {
  struct stat info {};
  return fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode);
}

// ---- Shared libraries ----

// A page loads no shared libraries: its code is one module, linked whole.
ZOLV_OS_LIBRARY* zolv::os::loadLibrary(const char* /*path*/) {
  return nullptr;
}

void* zolv::os::findSymbol(ZOLV_OS_LIBRARY* /*library*/, const char* /*name*/) {
  return nullptr;
}

void zolv::os::unloadLibrary(ZOLV_OS_LIBRARY* /*library*/) {}

extern "C" {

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

} // extern "C"
