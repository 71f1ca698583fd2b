// The reference host's loader and aligned memory in WebAssembly: there are no
// shared libraries, so the effect is linked in (Plugin::linked) and nothing
// can be loaded by path.
#include "zolv_host_platform.h"

#include <cstdlib>

namespace zolv::host::platform {

void* loadModule(const std::string&, std::string* error) {
  *error = "WebAssembly has no shared libraries to load";
  return nullptr;
}

void* findSymbol(void*, const char*) {
  return nullptr;
}

void unloadModule(void*) {}

std::string modulePathOf(const void*) {
  return "";
}

void* allocateAligned(size_t alignment, size_t bytes) {
  return std::aligned_alloc(alignment, bytes);
}

void freeAligned(void* block) {
  std::free(block);
}

} // namespace zolv::host::platform
