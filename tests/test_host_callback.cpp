// The host callback an Engine installs by default: the library may call it
// on an audio thread, so it must allocate nothing and make no system call,
// and still count what it was told.
#include "heap_call_counter.h"
#include "realtime_guard.h"
#include "zolv_host_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using zolv::host::Engine;
using zolv::host::GlobalPool;
using zolv::host::HostEventLog;
using zolv::host::RealtimeHostEvents;

constexpr int kCalls = 100000;

// kCalls reports through the default callback, both kinds alternating, each
// failure with its own call site and size.
void reportMany(ZOLV_HOST_CALLBACK callback) {
  char site[] = "../src/caller (0)";
  const size_t digit = std::strlen("../src/caller (");
  for (int i = 0; i < kCalls; ++i) {
    if (i % 2 == 0) {
      site[digit] = static_cast<char>('0' + i % 10);
      callback(0, HOST_CALLBACK_ALLOC_FAILED, reinterpret_cast<uintptr_t>(site), uintptr_t(i));
    } else {
      callback(0, HOST_CALLBACK_THREAD_CREATED, uintptr_t(0x1000 + i), reinterpret_cast<uintptr_t>("worker"));
    }
  }
}

TEST(RealtimeHostCallback, IsTheEngineDefaultAndCountsEveryReport) {
  EXPECT_EQ(Engine().global().hostCallback, &RealtimeHostEvents::callback);
  RealtimeHostEvents::reset();
  reportMany(Engine().global().hostCallback);
  RealtimeHostEvents::callback(0, 7, 0, 0);
  const RealtimeHostEvents::Counts counts = RealtimeHostEvents::counts();
  EXPECT_EQ(counts.allocationFailures, uint32_t(kCalls / 2));
  EXPECT_EQ(counts.threadsCreated, uint32_t(kCalls / 2));
  EXPECT_EQ(counts.otherReports, 1u);
  EXPECT_EQ(counts.lastFailedSize, uintptr_t(kCalls - 2));
  EXPECT_STREQ(counts.lastFailedSite, "../src/caller (8)");

  // A long call site is cut, terminated, within the slot.
  const std::string longSite(500, 'x');
  RealtimeHostEvents::callback(0, HOST_CALLBACK_ALLOC_FAILED, reinterpret_cast<uintptr_t>(longSite.c_str()),
                               3);
  EXPECT_EQ(std::string(RealtimeHostEvents::counts().lastFailedSite),
            longSite.substr(0, RealtimeHostEvents::kSiteBytes - 1));

  RealtimeHostEvents::reset();
  const RealtimeHostEvents::Counts cleared = RealtimeHostEvents::counts();
  EXPECT_EQ(cleared.allocationFailures + cleared.threadsCreated + cleared.otherReports, 0u);
  EXPECT_STREQ(cleared.lastFailedSite, "");
}

TEST(RealtimeHostCallback, MakesNoHeapCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime owns malloc in this build";
#else
  Engine engine;
  RealtimeHostEvents::reset();
  const long before = zolv::test::heapCallCount();
  reportMany(engine.global().hostCallback);
  const RealtimeHostEvents::Counts counts = RealtimeHostEvents::counts();
  EXPECT_EQ(zolv::test::heapCallCount() - before, 0);
  EXPECT_EQ(counts.allocationFailures + counts.threadsCreated, uint32_t(kCalls));
  // The counter does see heap calls, the log's among them.
  HostEventLog::callback(0, HOST_CALLBACK_ALLOC_FAILED, reinterpret_cast<uintptr_t>("../src/caller (1)"), 1);
  EXPECT_GT(zolv::test::heapCallCount() - before, 0);
  HostEventLog::instance().clear();
#endif
}

TEST(RealtimeHostCallback, MakesNoSystemCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime makes system calls of its own";
#elif !ZOLV_STRICT_SECCOMP
  GTEST_SKIP() << ZOLV_NO_STRICT_SECCOMP_REASON;
#else
  const ZOLV_HOST_CALLBACK callback = Engine().global().hostCallback;
  ZOLV_SKIP_WITHOUT_SECCOMP();
  EXPECT_TRUE(zolv::test::survivesStrictSeccomp([callback] { reportMany(callback); }));
  EXPECT_TRUE(zolv::test::strictSeccompKillsASystemCall());
#endif
}

// Writers on several threads while a reader takes snapshots: every count
// arrives, and a snapshot's size and call site always belong together.
TEST(RealtimeHostCallback, SnapshotsStayConsistentUnderConcurrentReports) {
  RealtimeHostEvents::reset();
  constexpr int kThreads = 4, EACH = 20000;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Thread t always reports size t with the site "site t".
      const std::string site = "site " + std::to_string(t);
      for (int i = 0; i < EACH; ++i) {
        RealtimeHostEvents::callback(0, HOST_CALLBACK_ALLOC_FAILED, reinterpret_cast<uintptr_t>(site.c_str()),
                                     uintptr_t(t));
      }
    });
  }
  int mismatches = 0, snapshots = 0;
  std::thread reader([&] {
    while (!done.load()) {
      const RealtimeHostEvents::Counts counts = RealtimeHostEvents::counts();
      if (counts.lastFailedSite[0] != '\0') {
        ++snapshots;
        mismatches += std::string(counts.lastFailedSite) != "site " + std::to_string(counts.lastFailedSize);
      }
    }
  });
  for (std::thread& writer : writers) {
    writer.join();
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(RealtimeHostEvents::counts().allocationFailures, uint32_t(kThreads * EACH));
  EXPECT_EQ(mismatches, 0) << "of " << snapshots << " snapshots";
  RealtimeHostEvents::reset();
}

// The library's own reports reach the default receiver, and not the log.
TEST(RealtimeHostCallback, LibraryReportsReachTheInstalledReceiver) {
  std::string error;
  auto plugin = zolv::host::Plugin::open(ZOLV_PLUGIN_PATH, &error);
  ASSERT_TRUE(plugin) << error;
  auto allocC = reinterpret_cast<void* (*)(int, const char*, int)>(plugin->symbol("ZOLV_Memory_allocC"));
  ASSERT_NE(allocC, nullptr);

  Engine engine;
  auto pool = GlobalPool::create(*plugin, engine, GlobalPool::Mode::Region, 64 * 1024, &error);
  ASSERT_TRUE(pool) << error;
  RealtimeHostEvents::reset();
  HostEventLog::instance().clear();
  EXPECT_EQ(allocC(1 << 20, "../src/caller", 42), nullptr);
  const RealtimeHostEvents::Counts counts = RealtimeHostEvents::counts();
  EXPECT_EQ(counts.allocationFailures, 1u);
  EXPECT_EQ(counts.lastFailedSize, uintptr_t(1 << 20));
  EXPECT_STREQ(counts.lastFailedSite, "../src/caller (42)");
  EXPECT_TRUE(HostEventLog::instance().events().empty());
}

} // namespace
