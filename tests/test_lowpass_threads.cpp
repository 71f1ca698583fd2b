// The unit shared between threads as hosts do: parameters set on one thread
// while blocks run on another, and several units filtering at once.
#include "lowpass_model.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace {

using zolv::test::LowpassRig;

TEST(Threads, ParametersSetWhileBlocksRun) {
  LowpassRig rig(48000, 0x0003);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float odd[] = {0.5f, 0.0f, -1.0f, 30000.0f, nan, inf, -inf};
  std::atomic<bool> writerDone{false};
  const float lastCutoff = 1234.0f, lastResonance = 3.0f;

  std::thread writer([&] {
    for (int i = 0; i < 4000; ++i) {
      rig.unit.setParameter(0, i % 3 == 0 ? odd[i % 7] : 100.0f + float(i % 50) * 300.0f);
      rig.unit.setParameter(1, i % 5 == 0 ? odd[(i / 5) % 7] : 1.0f + float(i % 9));
    }
    rig.unit.setParameter(0, lastCutoff);
    rig.unit.setParameter(1, lastResonance);
    writerDone.store(true, std::memory_order_release);
  });

  std::vector<float> in = zolv::test::whiteNoise(64, 5), out(64);
  int blocks = 0;
  while (!writerDone.load(std::memory_order_acquire) || blocks < 300) {
    rig.unit.read(in.data(), out.data(), 32, 2);
    ++blocks;
  }
  writer.join();
  rig.unit.read(in.data(), out.data(), 32, 2);
  EXPECT_EQ(rig.fields().cutoffApplied, lastCutoff);
  EXPECT_EQ(rig.fields().resonanceApplied, lastResonance);

  // The last in-range pair is designed, and filtering goes on finite.
  LowpassRig reference(48000, 0x0003);
  reference.unit.setParameter(0, lastCutoff);
  reference.unit.setParameter(1, lastResonance);
  reference.unit.read(in.data(), out.data(), 0, 2);
  EXPECT_EQ(std::memcmp(rig.fields().coef, reference.fields().coef, sizeof reference.fields().coef), 0);
  for (int b = 0; b < 100; ++b) {
    rig.unit.read(in.data(), out.data(), 32, 2);
    for (float y : out) {
      ASSERT_TRUE(std::isfinite(y));
    }
  }
}

// Units on different threads share only the offsets; each one's output is
// what it gives alone, since the offsets vanish against a signal.
TEST(Threads, UnitsFilterAtTheSameTime) {
  constexpr int kThreads = 4;
  constexpr unsigned int kFrames = 32, BLOCKS = 400;
  std::vector<float> in = zolv::test::whiteNoise(size_t(kFrames) * BLOCKS * 3, 21);

  auto run = [&](LowpassRig& rig, int channels, std::vector<float>& out) {
    out.resize(size_t(kFrames) * BLOCKS * channels);
    for (unsigned int b = 0; b < BLOCKS; ++b) {
      const size_t at = size_t(b) * kFrames * channels;
      rig.unit.read(in.data() + at, out.data() + at, kFrames, channels);
    }
  };
  const int channels[kThreads] = {1, 2, 3, 3}; // fast and generic paths
  std::vector<float> alone[kThreads], together[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    LowpassRig rig(48000);
    run(rig, channels[t], alone[t]);
  }
  std::vector<std::unique_ptr<LowpassRig>> rigs;
  for (int t = 0; t < kThreads; ++t) {
    rigs.push_back(std::make_unique<LowpassRig>(48000));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { run(*rigs[t], channels[t], together[t]); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(alone[t].size(), together[t].size());
    for (size_t i = 0; i < alone[t].size(); ++i) {
      ASSERT_NEAR(alone[t][i], together[t][i], 1e-6f) << "thread " << t << " sample " << i;
    }
  }
}

} // namespace
