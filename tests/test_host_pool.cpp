// The reference host's global pool, shared with the plug-in: the library's own
// allocations land in it, and its reports reach the host callback.
#include "os_probe.h"
#include "zolv_host_pool.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using zolv::host::GlobalPool;
using zolv::host::HostEventLog;

// Opens the plug-in, gives it a pool and looks up the library functions the tests call. The
// constructor can't use ASSERT, which returns from the function, so each test checks the members
// it needs before using them.
struct PoolRig {
  explicit PoolRig(GlobalPool::Mode mode, size_t regionBytes = 0) {
    std::string error;
    plugin = zolv::host::Plugin::open(ZOLV_PLUGIN_PATH, &error);
    EXPECT_TRUE(plugin) << error;
    pool = GlobalPool::create(*plugin, engine, mode, regionBytes, &error);
    EXPECT_TRUE(pool) << error;
    strdup = reinterpret_cast<char* (*)(const char*)>(plugin->symbol("ZOLV_strdup"));
    allocC = reinterpret_cast<void* (*)(int, const char*, int)>(plugin->symbol("ZOLV_Memory_allocC"));
    freeC = reinterpret_cast<int (*)(void*, const char*, int)>(plugin->symbol("ZOLV_Memory_freeC"));
    // The log is one object for the whole process. Clearing it last drops entries from earlier
    // tests and from the setup above, which the tests expecting exactly one event rely on.
    HostEventLog::instance().clear();
  }
  // Members are destroyed in reverse order: the pool goes first, then the engine it was installed
  // in, and the plug-in last.
  std::unique_ptr<zolv::host::Plugin> plugin;
  // The full log, to read back what the library reported.
  zolv::host::Engine engine{48000, &HostEventLog::callback};
  std::unique_ptr<GlobalPool> pool;
  char* (*strdup)(const char*) = nullptr;
  void* (*allocC)(int, const char*, int) = nullptr;
  int (*freeC)(void*, const char*, int) = nullptr;
};

TEST(HostPool, LibraryAllocationsAreCountedInEitherMode) {
  for (auto mode : {GlobalPool::Mode::Callbacks, GlobalPool::Mode::Region}) {
    SCOPED_TRACE(mode == GlobalPool::Mode::Region ? "region" : "callbacks");
    PoolRig rig(mode, 1 << 20);
    ASSERT_TRUE(rig.pool && rig.strdup && rig.freeC);
    EXPECT_EQ(rig.engine.global().memPool, &rig.pool->record());
    char* copy = rig.strdup("sixteen chars!!");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "sixteen chars!!");
    // Fifteen characters and the terminator make 16 bytes. Freeing brings the usage back to 0
    // while the peak stays at 16.
    EXPECT_EQ(rig.pool->record().usage[0], 16u);
    EXPECT_EQ(rig.freeC(copy, "test", 1), 0);
    EXPECT_EQ(rig.pool->record().usage[0], 0u);
    EXPECT_EQ(rig.pool->record().usagePeak, 16u);
    EXPECT_NE(rig.pool->describe().find("peak 16 bytes"), std::string::npos) << rig.pool->describe();
  }
}

TEST(HostPool, FailureReportReachesTheHost) {
  PoolRig rig(GlobalPool::Mode::Region, 64 * 1024);
  ASSERT_TRUE(rig.pool && rig.allocC);
  // A request of 1 MiB can't fit a region of 64 KiB, so the allocation fails and is reported once,
  // with file and line joined into one text and the requested size as the value.
  EXPECT_EQ(rig.allocC(1 << 20, "../src/caller", 42), nullptr);
  auto events = HostEventLog::instance().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 1);
  EXPECT_EQ(events[0].text, "../src/caller (42)");
  EXPECT_EQ(events[0].value, uintptr_t(1 << 20));
}

TEST(HostPool, ThreadCreationReachesTheHost) {
  PoolRig rig(GlobalPool::Mode::Callbacks);
  using Create = int (*)(const char*, unsigned int (*)(void*), void*, int, void*, int, void**);
  auto create = reinterpret_cast<Create>(rig.plugin->symbol("ZOLV_OS_Thread_Create"));
  ASSERT_NE(create, nullptr);
  // Static because a lambda converted to a plain function pointer can't capture a local. It is
  // reset below so that a repeated run starts from 0.
  static int ran;
  ran = 0;
  void* handle = nullptr;
  ASSERT_EQ(
      create(
          "worker", [](void*) -> unsigned int { return unsigned(++ran); }, nullptr, 0, nullptr, 0, &handle),
      0);
  // The join must come before the check of ran, a plain int written by the other thread.
  zolv::test::joinThread(handle);
  EXPECT_EQ(ran, 1);
  auto events = HostEventLog::instance().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 2);
  EXPECT_EQ(events[0].text, "worker");
  EXPECT_EQ(events[0].value, reinterpret_cast<uintptr_t>(handle));
}

TEST(HostPool, RegionTooSmallIsRefused) {
  std::string error;
  auto plugin = zolv::host::Plugin::open(ZOLV_PLUGIN_PATH, &error);
  ASSERT_TRUE(plugin) << error;
  zolv::host::Engine engine;
  EXPECT_EQ(GlobalPool::create(*plugin, engine, GlobalPool::Mode::Region, 100, &error), nullptr);
  EXPECT_NE(error.find("100 bytes"), std::string::npos) << error;
  // A refused pool must not stay installed in the engine.
  EXPECT_EQ(engine.global().memPool, nullptr);
}

} // namespace
