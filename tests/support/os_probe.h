// What the platform-layer tests look at underneath the layer, said once per
// platform (os_probe_linux.cpp, os_probe_windows.cpp; os_probe_posix.cpp for
// what Linux and WebAssembly share, os_probe.cpp for what every platform
// does alike), so the tests read the same on each and compare against each
// platform's own truth.
#pragma once

#include "zolv_os.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zolv::test {

// The platform's name in test labels and skip reasons: "Linux" or "Windows".
extern const char* const kPlatformName;
// The call-site file the layer names in its pool allocations.
extern const char* const kOsCallSiteFile;

// Whether another thread could take the lock now (it lets go at once).
bool lockIsFreeElsewhere(ZOLV_OS_CRITICALSECTION* lock);
// Takes one count without waiting; false when the count is 0.
bool semaphoreTryTake(ZOLV_OS_SEMAPHORE* semaphore);

// Waits for a thread that ZOLV_OS_Thread_Create started, then lets go of it.
void joinThread(void* handle);
// Whether ZOLV_OS_Thread_Destroy let go of the thread: detached on Linux, its
// handle closed on Windows.
bool threadWasLetGo(void* handle);
// The calling thread's scheduling as the platform states it, in the terms of
// the priority table of the tests ("fifo 90", "other 0"; "normal", "highest",
// "time critical").
std::string currentScheduling();
// Whether this process may give a thread the real-time levels.
bool mayScheduleInRealTime();
// The calling thread's identifier as the platform gives it, cut to 32 bits.
unsigned int currentThreadIdentifier();

// The clock behind ZOLV_OS_Time_GetMs/GetNs, as whole seconds and the
// microseconds within the second.
struct ClockReading {
  int64_t seconds;
  uint32_t microseconds;
};
ClockReading readLayerClock();

// Files and handles the process holds, for checking that a failed open leaves
// nothing behind.
size_t openHandleCount();
// A file of length bytes that takes no disk space.
bool makeSparseFile(const std::string& path, uint64_t length);
// The process's identifier as the platform gives it.
unsigned long processIdentifier();
// A fresh name in the temporary folder.
std::string temporaryPath(const char* stem);

// A library every process of the platform can load, one of its functions
// that takes a double and returns one, and that function called directly.
struct SystemLibrary {
  const char* path;
  const char* symbol;
  double (*direct)(double);
};
extern const SystemLibrary kSystemLibrary;

} // namespace zolv::test
