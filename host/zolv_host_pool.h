// The engine's global memory pool, shared with the plug-in: a pool object the
// host owns, driven through the plug-in's exported pool functions, and named
// by the host's global record so that the library's own allocations land in
// it.
#pragma once

#include "zolv_host.h"
#include "zolv_memory.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zolv::host {

// What the library reported through the global record's host callback.
struct HostEvent {
  int kind;         // 1: an allocation failed; 2: a thread was created
  std::string text; // kind 1: the call site; kind 2: the thread's name
  uintptr_t value;  // kind 1: the size asked for; kind 2: the thread handle
};

// The host callback of every Engine records here; it can be called on any
// thread, never on the audio path.
class HostEventLog {
public:
  static HostEventLog& instance();
  static int callback(int zero, int kind, uintptr_t first, uintptr_t second);
  std::vector<HostEvent> events();
  void clear();

private:
  std::mutex mutex_;
  std::vector<HostEvent> events_;
};

class GlobalPool {
public:
  enum class Mode { Callbacks, Region };

  // Makes the pool, names it in the engine's global record, and points the
  // plug-in's global record pointer at the engine's record.
  // Region mode serves every allocation from a block of regionBytes of the
  // host's own. On failure returns null and says why.
  static std::unique_ptr<GlobalPool> create(const Plugin& plugin, Engine& engine, Mode mode,
                                            size_t regionBytes, std::string* error);
  ~GlobalPool();
  GlobalPool(const GlobalPool&) = delete;
  GlobalPool& operator=(const GlobalPool&) = delete;

  Mode mode() const { return mode_; }
  size_t regionBytes() const { return regionBytes_; }
  // The pool's own record, for its statistics.
  const ZOLV::MemPool& record() const { return *pool_; }
  // A printable summary of the statistics.
  std::string describe() const;

private:
  using Constructor = void (*)(ZOLV::MemPool*);
  using Destructor = void (*)(ZOLV::MemPool*);
  using Init = ZOLV_RESULT (*)(ZOLV::MemPool*, void*, int, int);

  GlobalPool() = default;
  Engine* engine_ = nullptr;
  Mode mode_ = Mode::Callbacks;
  size_t regionBytes_ = 0;
  ZOLV::MemPool* pool_ = nullptr;
  void* region_ = nullptr;
  Destructor destroy_ = nullptr;
  GlobalState** libraryGlobal_ = nullptr;
};

} // namespace zolv::host
