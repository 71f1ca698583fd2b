/*
 * Answers the tests' questions about locks, threads, clock and files by asking the Windows API
 * directly. The probes keep no state between calls; those on threads and semaphores work on the
 * kernel handles that the layer's objects carry.
 */
#include "os_probe.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <winioctl.h>

#include <cmath>
#include <filesystem>
#include <thread>

namespace zolv::test {

const char* const kPlatformName = "Windows";
const char* const kOsCallSiteFile = "../windows/src/zolv_os_misc";

bool lockIsFreeElsewhere(ZOLV_OS_CRITICALSECTION* lock) {
  auto* section = reinterpret_cast<CRITICAL_SECTION*>(lock->storage);
  bool taken = false;
  // A critical section lets its owner enter again, so only an attempt from a second thread shows
  // whether it is held.
  std::thread probe([&] {
    taken = TryEnterCriticalSection(section) != 0;
    if (taken) {
      LeaveCriticalSection(section);
    }
  });
  probe.join();
  return taken;
}

bool semaphoreTryTake(ZOLV_OS_SEMAPHORE* semaphore) {
  // A timeout of 0 returns at once; a successful wait has taken one count.
  return WaitForSingleObject(semaphore->handle, 0) == WAIT_OBJECT_0;
}

void joinThread(void* handle) {
  // The wait has to precede the close, after which the handle may not be used again.
  WaitForSingleObject(static_cast<HANDLE>(handle), INFINITE);
  CloseHandle(static_cast<HANDLE>(handle));
}

bool threadWasLetGo(void* handle) {
  DWORD flags = 0;
  // The query fails on a closed handle. Windows may hand the same value out again, so ask before
  // other handles are opened.
  return GetHandleInformation(static_cast<HANDLE>(handle), &flags) == 0;
}

std::string currentScheduling() {
  switch (GetThreadPriority(GetCurrentThread())) {
  case THREAD_PRIORITY_NORMAL:
    return "normal";
  case THREAD_PRIORITY_ABOVE_NORMAL:
    return "above normal";
  case THREAD_PRIORITY_HIGHEST:
    return "highest";
  case THREAD_PRIORITY_TIME_CRITICAL:
    return "time critical";
  default:
    return "level " + std::to_string(GetThreadPriority(GetCurrentThread()));
  }
}

// Levels within the process's class need no right.
bool mayScheduleInRealTime() {
  return true;
}

unsigned int currentThreadIdentifier() {
  return static_cast<unsigned int>(GetCurrentThreadId());
}

ClockReading readLayerClock() {
  LARGE_INTEGER frequency{};
  LARGE_INTEGER now{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  // Only the remainder is multiplied, which keeps the product small. At a frequency of 10000000, a
  // count of 25000000 gives 2 + 1 = 3 seconds and 500000 microseconds.
  return {now.QuadPart / frequency.QuadPart + 1,
          static_cast<uint32_t>((now.QuadPart % frequency.QuadPart) * 1000000 / frequency.QuadPart)};
}

size_t openHandleCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

bool makeSparseFile(const std::string& path, uint64_t length) {
  // CREATE_ALWAYS empties a file that already exists under this name.
  HANDLE file = CreateFileW(std::filesystem::path(path).wstring().c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  // DeviceIoControl needs this variable when no overlapped structure is passed, though its value
  // is not used.
  DWORD returned = 0;
  // Not every file system can hold sparse files; a plain one is cut to length all the same.
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(length);
  // SetEndOfFile sets the length at the current file pointer, so the pointer has to be moved
  // first.
  const bool cut = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  return cut;
}

unsigned long processIdentifier() {
  return GetCurrentProcessId();
}

namespace {
// std::sqrt is overloaded; this wrapper gives the table one plain function to point to.
double systemSquareRoot(double x) {
  return std::sqrt(x);
}
} // namespace

// The square root is correctly rounded everywhere, so the C runtime's and the
// compiler's agree to the bit.
const SystemLibrary kSystemLibrary = {"msvcrt.dll", "sqrt", systemSquareRoot};

} // namespace zolv::test
