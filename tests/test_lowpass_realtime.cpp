// The audio path (read, set-parameter, get-parameter, memory report) must not
// allocate or enter the kernel: hosts call it on their real-time thread.
#include "heap_call_counter.h"
#include "lowpass_model.h"
#include "realtime_guard.h"

#include <cstdlib>

namespace {

using zolv::test::heapCallCount;
using zolv::test::LowpassRig;

struct AudioPathWork {
  LowpassRig stereo{48000, 0x0003};
  LowpassRig generic{48000, 0x0005};
  std::vector<float> in = zolv::test::whiteNoise(1024 * 3, 1);
  std::vector<float> out = std::vector<float>(1024 * 3);
  ZOLV::MemoryTracker tracker{};

  // A few thousand blocks with parameter changes, reports and memory reports.
  void run() {
    char text[zolv::host::kValueTextSize];
    float value;
    for (int block = 0; block < 3000; ++block) {
      stereo.unit.setParameter(0, 200.0f + float(block % 100) * 100.0f);
      stereo.unit.setParameter(1, 1.0f + float(block % 10));
      generic.unit.setParameter(0, block % 7 == 0 ? 1e30f : 900.0f);
      stereo.unit.read(in.data(), out.data(), 1 + block % 512, 2);
      generic.unit.read(in.data(), out.data(), 1 + block % 300, 3);
      stereo.unit.getParameter(0, &value, text);
      generic.unit.getParameter(0, &value, text);
      stereo.unit.memoryUsed(&tracker);
    }
  }
};

TEST(RealTime, AudioPathMakesNoHeapCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime owns malloc in this build";
#else
  AudioPathWork work;
  const long before = heapCallCount();
  work.run();
  EXPECT_EQ(heapCallCount() - before, 0);
  // The counter does see heap calls: a check that could not fail is no check.
  zolv::test::heapCallsFromALibrary();
  EXPECT_EQ(heapCallCount() - before, 2);
#endif
}

// The count reaches into the loaded plug-in as well: its heap functions are
// where a slip of the audio path would land.
TEST(RealTime, HeapCountSeesThePluginsOwnHeapCalls) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime owns malloc in this build";
#else
  LowpassRig rig;
  auto alloc = reinterpret_cast<void* (*)(int)>(rig.plugin->symbol("ZOLV_OS_Memory_Alloc"));
  auto release = reinterpret_cast<void (*)(void*)>(rig.plugin->symbol("ZOLV_OS_Memory_Free"));
  ASSERT_TRUE(alloc != nullptr && release != nullptr);
  const long before = heapCallCount();
  void* block = alloc(64);
  ASSERT_NE(block, nullptr);
  release(block);
  EXPECT_EQ(heapCallCount() - before, 2);
#endif
}

TEST(RealTime, AudioPathMakesNoSystemCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime makes system calls of its own";
#elif !ZOLV_STRICT_SECCOMP
  GTEST_SKIP() << ZOLV_NO_STRICT_SECCOMP_REASON;
#else
  AudioPathWork work;
  ZOLV_SKIP_WITHOUT_SECCOMP();
  EXPECT_TRUE(zolv::test::survivesStrictSeccomp([&] { work.run(); }));
  EXPECT_TRUE(zolv::test::strictSeccompKillsASystemCall());
#endif
}

} // namespace
