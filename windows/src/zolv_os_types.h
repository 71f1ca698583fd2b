// Storage of the platform layer's objects on Windows. The engine only holds
// and sizes them, so they are kept opaque here and <windows.h> stays out of
// every file that includes the platform header; windows/src/ pins each one to
// the Win32 object it holds.
#pragma once

// A CRITICAL_SECTION, entered recursively by its owner.
struct ZOLV_OS_CRITICALSECTION {
  alignas(void*) unsigned char storage[sizeof(void*) == 8 ? 40 : 24];
};

// The HANDLE of a Win32 semaphore, private to the process.
struct ZOLV_OS_SEMAPHORE {
  void* handle;
};
