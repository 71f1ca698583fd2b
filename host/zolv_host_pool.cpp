/*
 * Builds a memory pool in host memory but runs it entirely through functions looked up in the
 * plug-in, so both sides work on one pool object. Creation resolves the symbols, constructs the
 * pool, points the library's global pointer at the engine's record, optionally gives the pool a
 * region, and only then names the pool in that record. Destruction undoes this through the same
 * plug-in code, so the plug-in must still be loaded and the engine alive when a pool is destroyed.
 */
#include "zolv_host_pool.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>

namespace zolv::host {

namespace {
// The plug-in's pool functions, by their exported names.
constexpr char kPoolConstructor[] = "_ZN4ZOLV7MemPoolC1Ev";
constexpr char kPoolDestructor[] = "_ZN4ZOLV7MemPoolD1Ev";
constexpr char kPoolInit[] = "_ZN4ZOLV7MemPool4initEPvii";
constexpr char kLibraryGlobal[] = "_ZN4ZOLV7gGlobalE";
constexpr int kRegionGranularity = 16;
} // namespace

// ---- Global pool ----

bool GlobalPool::exportedBy(const Plugin& plugin) {
  for (const char* name : {kPoolConstructor, kPoolDestructor, kPoolInit, kLibraryGlobal}) {
    if (plugin.symbol(name) == nullptr) {
      return false;
    }
  }
  return true;
}

std::unique_ptr<GlobalPool> GlobalPool::create(const Plugin& plugin, Engine& engine, Mode mode,
                                               size_t regionBytes, std::string* error) {
  auto construct = reinterpret_cast<Constructor>(plugin.symbol(kPoolConstructor));
  auto destroy = reinterpret_cast<Destructor>(plugin.symbol(kPoolDestructor));
  auto init = reinterpret_cast<Init>(plugin.symbol(kPoolInit));
  // This symbol is a pointer variable, not a function, so the lookup yields the address of the
  // pointer.
  auto** libraryGlobal = static_cast<GlobalState**>(plugin.symbol(kLibraryGlobal));
  if (construct == nullptr || destroy == nullptr || init == nullptr || libraryGlobal == nullptr) {
    *error = plugin.path() + " does not export the memory pool";
    return nullptr;
  }
  // The plug-in's init takes the size as an int, so a region above 2147483647 bytes is refused
  // before the cast below could change it.
  if (mode == Mode::Region && regionBytes > size_t(std::numeric_limits<int>::max())) {
    *error = "a pool region holds at most " + std::to_string(std::numeric_limits<int>::max()) + " bytes";
    return nullptr;
  }

  std::unique_ptr<GlobalPool> pool(new GlobalPool());
  pool->engine_ = &engine;
  pool->mode_ = mode;
  pool->regionBytes_ = regionBytes;
  pool->destroy_ = destroy;
  // Raw storage only: the plug-in's constructor fills it in. The destructor must release it with
  // the same 16-byte alignment.
  pool->pool_ = static_cast<ZOLV::MemPool*>(::operator new (sizeof(ZOLV::MemPool), std::align_val_t{16}));
  construct(pool->pool_);

  // The pool reads the global record (its mask, its host callback) at every
  // call; units' creates name the same record later.
  *libraryGlobal = &engine.global();
  pool->libraryGlobal_ = libraryGlobal;
  if (mode == Mode::Region) {
    pool->region_ = std::malloc(regionBytes);
    const ZOLV_RESULT result = pool->region_ != nullptr
                                   ? init(pool->pool_, pool->region_, int(regionBytes), kRegionGranularity)
                                   : 44;
    // A failed malloc takes this path too. Returning destroys the half-built pool, which resets
    // the library's pointer and frees the region.
    if (result != RESULT_OK) {
      *error = "cannot set up a pool region of " + std::to_string(regionBytes) + " bytes (result " +
               std::to_string(result) + ")";
      return nullptr;
    }
    // The region serves the pool only while the callback fields are empty.
    pool->pool_->allocCallback = nullptr;
    pool->pool_->reallocCallback = nullptr;
    pool->pool_->freeCallback = nullptr;
  }
  // Comes last, so a failed create leaves whatever pool the record already named.
  engine.global().memPool = pool->pool_;
  return pool;
}

GlobalPool::~GlobalPool() {
  // Clears the record only if it still names this pool; one installed since then stays.
  if (engine_ != nullptr && engine_->global().memPool == pool_) {
    engine_->global().memPool = nullptr;
  }
  if (pool_ != nullptr) {
    destroy_(pool_);
    // Leave the plug-in no pointer to a record that may go before it does.
    if (*libraryGlobal_ == &engine_->global()) {
      *libraryGlobal_ = nullptr;
    }
    ::operator delete (pool_, std::align_val_t{16});
  }
  // Freed after the pool's destructor has run, since the pool works inside this block. In callback
  // mode it is null, which free ignores.
  std::free(region_);
}

std::string GlobalPool::describe() const {
  const ZOLV::MemPool& p = *pool_;
  int slots = 0;
  // Starts at 1 because entry 0 of usage is printed below as the total in use, not as a thread's
  // slot.
  for (int slot = 1; slot <= ZOLV::MEMPOOL_THREAD_SLOTS; ++slot) {
    slots += p.threadIds[slot] != 0;
  }
  std::ostringstream out;
  out << "Global pool:   "
      << (mode_ == Mode::Region ? "region of " + std::to_string(regionBytes_) + " bytes"
                                : std::string("default callbacks (process heap)"))
      << "\n";
  out << "  in use " << p.usage[0] << " bytes, peak " << p.usagePeak << " bytes; counted apart "
      << p.apartUsage << " bytes, peak " << p.apartPeak << " bytes; thread slots taken " << slots
      << ", bytes in the overflow slot " << p.usage[ZOLV::MEMPOOL_OVERFLOW_SLOT] << "\n";
  return out.str();
}

} // namespace zolv::host
