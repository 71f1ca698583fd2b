// The reference host's loader and aligned memory on Windows.
#include "zolv_host_platform.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <malloc.h>

namespace zolv::host::platform {

namespace {

std::wstring widen(const std::string& text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (length <= 0) {
    return {};
  }
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
  wide.resize(static_cast<size_t>(length) - 1);
  return wide;
}

std::string lastErrorText() {
  const DWORD code = GetLastError();
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string why = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
  LocalFree(text);
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) {
    why.pop_back();
  }
  return why;
}

} // namespace

// A path with a folder in it is loaded with that folder searched for the
// module's own dependencies; a bare name is made to mean the current folder,
// since LoadLibrary would otherwise search the system's folders.
void* loadModule(const std::string& path, std::string* error) {
  const bool bare = path.find_first_of("/\\:") == std::string::npos;
  const std::wstring file = widen(bare ? ".\\" + path : path);
  HMODULE module = file.empty() ? nullptr : LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    *error = file.empty() ? "the path is not valid UTF-8" : lastErrorText();
  }
  return module;
}

void* findSymbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void unloadModule(void* module) {
  FreeLibrary(static_cast<HMODULE>(module));
}

void* allocateAligned(size_t alignment, size_t bytes) {
  return _aligned_malloc(bytes, alignment);
}

void freeAligned(void* block) {
  _aligned_free(block);
}

} // namespace zolv::host::platform
