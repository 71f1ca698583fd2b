// The engine's operating-system primitives. This header states each
// primitive's contract; zolv_os_portable.cpp implements what every platform
// does alike, over the native calls (zolv_os_portable.h) that linux/src/
// supplies for Linux, windows/src/ for Windows and web/src/ for WebAssembly,
// each with its own zolv_os_types.h for the objects' storage.
//
// Every function returns a result code unless stated otherwise, and leaves its
// out-parameter unwritten when it fails.
#pragma once

#include "zolv_types.h"

#include "zolv_os_types.h" // ZOLV_OS_CRITICALSECTION, ZOLV_OS_SEMAPHORE

struct ZOLV_OS_LIBRARY;           // the dynamic loader's handle
using ZOLV_THREAD_PRIORITY = int; // -2 to 3; see ZOLV_OS_Thread_Create

extern "C" {

// ---- Library globals ----

// Storage of the memory lock, shared by every lock created with the memory flag.
ZOLV_EXPORT extern ZOLV_OS_CRITICALSECTION gMemoryCrit;
// Byte sizes of one lock and one semaphore object on this platform.
ZOLV_EXPORT extern int gSizeofCriticalSection;
ZOLV_EXPORT extern int gSizeofSemaphore;

// ---- Locks ----

// 37 when out is null; 44 when storage or set-up fails. With memoryLock the
// lock is gMemoryCrit; otherwise its storage comes from the global pool.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_CriticalSection_Create(ZOLV_OS_CRITICALSECTION** out, bool memoryLock);
// 37 when lock is null. Pass the memoryLock flag given to Create.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_CriticalSection_Free(ZOLV_OS_CRITICALSECTION* lock, bool memoryLock);
// 37 when lock is null; 44 when the platform call fails. Recursive.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_CriticalSection_Enter(ZOLV_OS_CRITICALSECTION* lock);
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_CriticalSection_Leave(ZOLV_OS_CRITICALSECTION* lock);

// ---- Semaphores ----

// 37 when out is null; 44 when storage or set-up fails. Initial count 0.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Semaphore_Create(ZOLV_OS_SEMAPHORE** out);
// Always 0.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Semaphore_Free(ZOLV_OS_SEMAPHORE* semaphore);
// 37 when null; 44 when the platform call fails. Wait returns only once a
// post arrives: a signal handler that runs meanwhile does not end it.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Semaphore_Wait(ZOLV_OS_SEMAPHORE* semaphore);
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Semaphore_Signal(ZOLV_OS_SEMAPHORE* semaphore, bool unused);

// ---- Threads ----

using ZOLV_OS_THREAD_START = unsigned int (*)(void* argument);

// 37 when outHandle is null; 44 when the thread cannot be started. The two
// trailing arguments before outHandle are ignored on this platform.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Thread_Create(const char* name, ZOLV_OS_THREAD_START start, void* argument,
                                              ZOLV_THREAD_PRIORITY priority, void* unusedPointer,
                                              int unusedInteger, void** outHandle);
// Lets go of the thread whose handle is stored at handle (detaches it, or
// closes its handle); the thread runs on. Always 0.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Thread_Destroy(void* handle);
// Stores the calling thread's identifier. Always 0.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Thread_GetCurrentID(unsigned int* id);

// ---- Time and debug output ----

// Milliseconds since the time base of the global record. Always 0.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Time_GetMs(unsigned int* ms);
// Microseconds (not nanoseconds) since the same time base. Always 0.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Time_GetNs(unsigned int* us);
// Sleeps the whole ms milliseconds (up to about 49.7 days), signal handlers
// that run meanwhile included. Always 0.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Time_Sleep(unsigned int ms);
// Writes text unchanged to standard error. Always 0.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Debug_OutputStr(const char* text);

// ---- Files ----

// 23 when the open fails (null stored in handle). size may be null; when it
// is given, it receives the file's length and the stream is left at offset 0,
// and 23 also comes back, with null stored, nothing left open and size
// unwritten, when the path has no length to report (anything but a regular
// file or a block device: a FIFO is refused without waiting for its other end)
// or its length does not fit in 32 bits (4 GiB or more).
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_Open(const char* path, char* mode, int unused, unsigned int* size,
                                          void** handle);
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_Close(void* handle);
// 37 null handle; 22 at end of file (even with bytes read); 19 on error.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_Read(void* handle, void* buffer, unsigned int length,
                                          unsigned int* count);
// 37 null handle; 19 when the seek fails. Seeks from the start; every 32-bit
// offset is reachable.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_Seek(void* handle, unsigned int offset);
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_Cancel(void* unused);
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_File_DriveStatus();
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_CheckDriverList(bool* unused);
// A byte count, not a result code: always 0 on this platform.
ZOLV_EXPORT unsigned int ZOLV_OS_GetMemoryUsed();

// ---- Shared libraries ----

// 37 when either pointer is null; 23 when loading fails (null stored).
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Library_Load(const char* path, ZOLV_OS_LIBRARY** out);
// Stores the symbol's address or null; 37 when it is null.
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Library_GetProcAddress(ZOLV_OS_LIBRARY* library, const char* name,
                                                       void** out);
ZOLV_EXPORT ZOLV_RESULT ZOLV_OS_Library_Free(ZOLV_OS_LIBRARY* library);

// ---- Heap ----

ZOLV_EXPORT void* ZOLV_OS_Memory_Alloc(int size);
ZOLV_EXPORT void* ZOLV_OS_Memory_Realloc(void* block, int size);
ZOLV_EXPORT void ZOLV_OS_Memory_Free(void* block);

} // extern "C"
