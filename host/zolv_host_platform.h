// What the reference host needs from the operating system, said once: loading
// a module and finding its symbols, and aligned memory for unit instances.
// linux/src/ and windows/src/ each implement it; the build picks one.
#pragma once

#include <cstddef>
#include <string>

namespace zolv::host::platform {

// Loads the module at path (UTF-8). A bare file name means the file in the
// current folder, never a search of the system's library folders. Null, with
// the loader's reason in *error, when it cannot be loaded.
void* loadModule(const std::string& path, std::string* error);
// The address of an exported symbol, or null.
void* findSymbol(void* module, const char* name);
void unloadModule(void* module);

// The file of the module that holds address, through links to the file
// itself; empty when no module holds it.
std::string modulePathOf(const void* address);

// bytes (a multiple of alignment) at an address aligned to alignment, a power
// of two; null when there is no memory. Released with freeAligned only.
void* allocateAligned(size_t alignment, size_t bytes);
void freeAligned(void* block);

} // namespace zolv::host::platform
