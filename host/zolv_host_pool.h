// The engine's global memory pool, shared with the plug-in: a pool object the
// host owns, driven through the plug-in's exported pool functions, and named
// by the host's global record so that the library's own allocations land in
// it.
#pragma once

#include "zolv_host.h"
#include "zolv_host_events.h"
#include "zolv_memory.h"

#include <memory>
#include <string>

namespace zolv::host {

class GlobalPool {
public:
  enum class Mode { Callbacks, Region };

  // Makes the pool, names it in the engine's global record, and points the
  // plug-in's global record pointer at the engine's record.
  // Region mode serves every allocation from a block of regionBytes of the
  // host's own. On failure returns null and says why.
  static std::unique_ptr<GlobalPool> create(const Plugin& plugin, Engine& engine, Mode mode,
                                            size_t regionBytes, std::string* error);
  // Whether the plug-in exports the pool functions create needs. An effect
  // need not: one without them runs with no global pool.
  static bool exportedBy(const Plugin& plugin);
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
