// The Windows heap-call count: the import tables of the program and of the
// modules it loaded from outside the system folder are pointed at counting
// wrappers of the C runtime's heap functions and of the process heap's.
// Calls that system DLLs make among themselves are theirs, not ours: any call
// of ours into them is a call out of the audio path in its own right.
#include "heap_call_counter.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <psapi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zolv::test {

namespace {

std::atomic<long> gCalls{0};

void count() {
  gCalls.fetch_add(1, std::memory_order_relaxed);
}

// The real functions, looked up once in the modules that own them.
template <class F>
F lookUp(const char* module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(module), name)));
}

using Malloc = void*(__cdecl*)(size_t);
using Calloc = void*(__cdecl*)(size_t, size_t);
using Realloc = void*(__cdecl*)(void*, size_t);
using Free = void(__cdecl*)(void*);
using AlignedMalloc = void*(__cdecl*)(size_t, size_t);
using AlignedRealloc = void*(__cdecl*)(void*, size_t, size_t);
using HeapAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using HeapReAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, LPVOID, SIZE_T);
using HeapFreeFn = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID);

struct Real {
  Malloc malloc = lookUp<Malloc>("msvcrt.dll", "malloc");
  Calloc calloc = lookUp<Calloc>("msvcrt.dll", "calloc");
  Realloc realloc = lookUp<Realloc>("msvcrt.dll", "realloc");
  Free free = lookUp<Free>("msvcrt.dll", "free");
  AlignedMalloc alignedMalloc = lookUp<AlignedMalloc>("msvcrt.dll", "_aligned_malloc");
  AlignedRealloc alignedRealloc = lookUp<AlignedRealloc>("msvcrt.dll", "_aligned_realloc");
  Free alignedFree = lookUp<Free>("msvcrt.dll", "_aligned_free");
  HeapAllocFn heapAlloc = lookUp<HeapAllocFn>("kernel32.dll", "HeapAlloc");
  HeapReAllocFn heapReAlloc = lookUp<HeapReAllocFn>("kernel32.dll", "HeapReAlloc");
  HeapFreeFn heapFree = lookUp<HeapFreeFn>("kernel32.dll", "HeapFree");
};

const Real& real() {
  static const Real functions;
  return functions;
}

void* __cdecl countedMalloc(size_t n) {
  count();
  return real().malloc(n);
}
void* __cdecl countedCalloc(size_t n, size_t size) {
  count();
  return real().calloc(n, size);
}
void* __cdecl countedRealloc(void* p, size_t n) {
  count();
  return real().realloc(p, n);
}
void __cdecl countedFree(void* p) {
  if (p != nullptr) {
    count();
  }
  real().free(p);
}
void* __cdecl countedAlignedMalloc(size_t n, size_t alignment) {
  count();
  return real().alignedMalloc(n, alignment);
}
void* __cdecl countedAlignedRealloc(void* p, size_t n, size_t alignment) {
  count();
  return real().alignedRealloc(p, n, alignment);
}
void __cdecl countedAlignedFree(void* p) {
  if (p != nullptr) {
    count();
  }
  real().alignedFree(p);
}
LPVOID WINAPI countedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T n) {
  count();
  return real().heapAlloc(heap, flags, n);
}
LPVOID WINAPI countedHeapReAlloc(HANDLE heap, DWORD flags, LPVOID p, SIZE_T n) {
  count();
  return real().heapReAlloc(heap, flags, p, n);
}
BOOL WINAPI countedHeapFree(HANDLE heap, DWORD flags, LPVOID p) {
  if (p != nullptr) {
    count();
  }
  return real().heapFree(heap, flags, p);
}

struct Hook {
  const char* module;
  const char* name;
  void* counted;
};

const Hook kHooks[] = {
    {"msvcrt.dll", "malloc", reinterpret_cast<void*>(&countedMalloc)},
    {"msvcrt.dll", "calloc", reinterpret_cast<void*>(&countedCalloc)},
    {"msvcrt.dll", "realloc", reinterpret_cast<void*>(&countedRealloc)},
    {"msvcrt.dll", "free", reinterpret_cast<void*>(&countedFree)},
    {"msvcrt.dll", "_aligned_malloc", reinterpret_cast<void*>(&countedAlignedMalloc)},
    {"msvcrt.dll", "_aligned_realloc", reinterpret_cast<void*>(&countedAlignedRealloc)},
    {"msvcrt.dll", "_aligned_free", reinterpret_cast<void*>(&countedAlignedFree)},
    {"kernel32.dll", "HeapAlloc", reinterpret_cast<void*>(&countedHeapAlloc)},
    {"kernel32.dll", "HeapReAlloc", reinterpret_cast<void*>(&countedHeapReAlloc)},
    {"kernel32.dll", "HeapFree", reinterpret_cast<void*>(&countedHeapFree)},
};

// Modules of the system folder are left alone.
bool isSystemModule(HMODULE module) {
  wchar_t path[MAX_PATH];
  wchar_t system[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  const UINT systemLength = GetWindowsDirectoryW(system, MAX_PATH);
  return length > 0 && systemLength > 0 && _wcsnicmp(path, system, systemLength) == 0;
}

// Points the module's import slots for the hooked functions at the counting
// wrappers; slots already pointing there stay as they are.
void routeImports(HMODULE module) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) {
    return;
  }
  for (auto* import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       import->Name != 0; ++import) {
    const char* from = reinterpret_cast<const char*>(base + import->Name);
    if (import->OriginalFirstThunk == 0) {
      continue; // names are gone: nothing to match by
    }
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
        continue;
      }
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      for (const Hook& hook : kHooks) {
        if (_stricmp(from, hook.module) != 0 || std::strcmp(reinterpret_cast<const char*>(byName->Name), hook.name) != 0) {
          continue;
        }
        auto* slot = reinterpret_cast<void**>(&slots->u1.Function);
        if (*slot == hook.counted) {
          break;
        }
        DWORD protection = 0;
        if (VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) {
          *slot = hook.counted;
          VirtualProtect(slot, sizeof *slot, protection, &protection);
        }
        break;
      }
    }
  }
}

// Makes no heap call itself, so that it may run between two readings.
void routeAllModules() {
  static SRWLOCK routing = SRWLOCK_INIT;
  static HMODULE modules[1024];
  real(); // looked up before any slot points at a wrapper
  AcquireSRWLockExclusive(&routing);
  DWORD needed = 0;
  if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) {
    ReleaseSRWLockExclusive(&routing);
    return;
  }
  const size_t count = needed / sizeof(HMODULE) < 1024 ? needed / sizeof(HMODULE) : 1024;
  for (size_t i = 0; i < count; ++i) {
    if (!isSystemModule(modules[i])) {
      routeImports(modules[i]);
    }
  }
  ReleaseSRWLockExclusive(&routing);
}

} // namespace

long heapCallCount() {
  routeAllModules();
  return gCalls.load(std::memory_order_relaxed);
}

} // namespace zolv::test
