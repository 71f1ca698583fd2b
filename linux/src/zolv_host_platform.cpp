// The reference host's loader and aligned memory on Linux.
#include "zolv_host_platform.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

namespace zolv::host::platform {

// RTLD_LOCAL: each module keeps its own globals.
void* loadModule(const std::string& path, std::string* error) {
  // dlopen searches the system's folders for a name without a slash, so "fx.so" becomes "./fx.so",
  // while "sub/fx.so" passes unchanged.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes an unresolved function fail here, with a reason, rather than at its first call.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // Read once into a variable, because dlerror clears its message when called.
    const char* why = dlerror();
    *error = why != nullptr ? why : "unknown error";
  }
  return module;
}

void* findSymbol(void* module, const char* name) {
  return dlsym(module, name);
}

void unloadModule(void* module) {
  dlclose(module);
}

std::string modulePathOf(const void* address) {
  Dl_info where{};
  if (dladdr(address, &where) == 0 || where.dli_fname == nullptr) {
    return "";
  }
  char resolved[PATH_MAX];
  // If the links cannot be resolved, the name the loader recorded is returned as it is.
  return realpath(where.dli_fname, resolved) != nullptr ? resolved : where.dli_fname;
}

void* allocateAligned(size_t alignment, size_t bytes) {
  return std::aligned_alloc(alignment, bytes);
}

void freeAligned(void* block) {
  std::free(block);
}

} // namespace zolv::host::platform
