// Linux's sleep, debug output, file opening and shared libraries under the
// platform layer's portable part (src/zolv_os_portable.cpp). The clock and
// stream offsets are in zolv_os_posix.cpp, semaphores and threads in
// zolv_os_thread.cpp.

// File sizes are unsigned 32-bit; on i386 only 64-bit file offsets let a file
// above 2 GiB be opened and looked at at all.
#define _FILE_OFFSET_BITS 64

#include "zolv_os_portable.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

namespace {

// Only a regular file or a block device has a length to report. A directory,
// FIFO, socket or character device has none, and opening a FIFO would wait
// for its other end.
bool hasLength(const struct stat& info) {
  return S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
}

} // namespace

// ---- Files ----

FILE* zolv::os::openStream(const char* path, const char* mode, bool needsLength) {
  // Looked at before opening, so that a FIFO is refused instead of waited on;
  // a path that does not exist yet may still be created by the mode.
  struct stat info {};
  if (needsLength && stat(path, &info) == 0 && !hasLength(info)) {
    return nullptr;
  }
  return fopen(path, mode);
}

bool zolv::os::streamHasLength(FILE* stream) {
  struct stat info {};
  return fstat(fileno(stream), &info) == 0 && hasLength(info);
}

// ---- Shared libraries ----

ZOLV_OS_LIBRARY* zolv::os::loadLibrary(const char* path) {
  return static_cast<ZOLV_OS_LIBRARY*>(dlopen(path, RTLD_LAZY));
}

// The handle goes to the loader unchanged, so a null library searches the
// global scope as the loader defines it.
void* zolv::os::findSymbol(ZOLV_OS_LIBRARY* library, const char* name) {
  return dlsym(library, name);
}

void zolv::os::unloadLibrary(ZOLV_OS_LIBRARY* library) {
  dlclose(library);
}

extern "C" {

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

} // extern "C"
