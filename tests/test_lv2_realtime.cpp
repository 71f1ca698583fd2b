// The adapter's run is called on the host's real-time thread: with control
// changes (in and out of the ports' ranges) and the glides they start, the
// bypass switched on and off, buffers moved between runs, a port left
// unconnected now and then, runs of 0 frames and runs longer than an
// interleave chunk, it makes no heap call and no system call.
#include "heap_call_counter.h"
#include "lv2_test_host.h"
#include "realtime_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace zolv::lv2;
using zolv::test::heapCallCount;
using zolv::test::lv2::AdapterLibrary;
using zolv::test::lv2::HostFeatures;
using zolv::test::lv2::kBundleDir;

constexpr int kRuns = 3000;
constexpr uint32_t kMonoMaxFrames = 512;    // the mono host offers this maximum
constexpr uint32_t kStereoMaxFrames = 6000; // past the stereo chunk of 4096 frames
constexpr size_t kMaxShift = 64;

// Both plug-ins instantiated and connected before anything is counted:
// instantiate loads the effect library and allocates.
struct AdapterWork {
  AdapterLibrary library;
  HostFeatures monoFeatures{static_cast<int32_t>(kMonoMaxFrames)};
  HostFeatures stereoFeatures{0};
  const LV2_Descriptor* monoD = library.byChannels(1);
  const LV2_Descriptor* stereoD = library.byChannels(2);
  LV2_Handle mono = nullptr;
  LV2_Handle stereo = nullptr;
  float monoControls[kControlPortCount] = {5000.0f, 1.0f};
  float stereoControls[kControlPortCount] = {5000.0f, 1.0f};
  float monoEnabled = 1.0f;
  float stereoEnabled = 1.0f;
  std::vector<float> in[3];
  std::vector<float> out[3];

  AdapterWork() {
    std::mt19937 rng(16);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (int c = 0; c < 3; ++c) {
      in[c].resize(kStereoMaxFrames + kMaxShift);
      out[c].resize(kStereoMaxFrames + kMaxShift);
      for (float& x : in[c]) {
        x = dist(rng);
      }
    }
    if (monoD == nullptr || stereoD == nullptr) {
      return;
    }
    mono = monoD->instantiate(monoD, 48000, kBundleDir.c_str(), monoFeatures.list());
    stereo = stereoD->instantiate(stereoD, 44100, kBundleDir.c_str(), stereoFeatures.list());
    if (mono == nullptr || stereo == nullptr) {
      return;
    }
    for (uint32_t p = 0; p < kControlPortCount; ++p) {
      monoD->connect_port(mono, p, &monoControls[p]);
      stereoD->connect_port(stereo, p, &stereoControls[p]);
    }
    monoD->connect_port(mono, enabledPort(1), &monoEnabled);
    stereoD->connect_port(stereo, enabledPort(2), &stereoEnabled);
    for (int c = 0; c < 2; ++c) {
      stereoD->connect_port(stereo, audioInputPort(2, c), in[1 + c].data());
      stereoD->connect_port(stereo, audioOutputPort(2, c), out[1 + c].data());
    }
  }
  ~AdapterWork() {
    if (mono != nullptr) {
      monoD->cleanup(mono);
    }
    if (stereo != nullptr) {
      stereoD->cleanup(stereo);
    }
  }
  AdapterWork(const AdapterWork&) = delete;
  AdapterWork& operator=(const AdapterWork&) = delete;

  bool ok() const { return mono != nullptr && stereo != nullptr; }

  void run() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < kRuns; ++i) {
      monoControls[kPortCutoff] = 200.0f + float(i % 100) * 100.0f;
      monoControls[kPortResonance] = 1.0f + float(i % 10);
      stereoControls[kPortCutoff] = i % 7 == 0 ? 1e30f : i % 13 == 0 ? nan : 900.0f;
      stereoControls[kPortResonance] = i % 11 == 0 ? -3.0f : 2.0f;
      // Bypassed for stretches long enough to finish a fade, and for
      // single runs that turn back in the middle of one.
      monoEnabled = (i / 50) % 3 == 2 ? 0.0f : 1.0f;
      stereoEnabled = i % 17 == 0 ? 0.0f : i % 89 < 30 ? -1.0f : 1.0f;

      // The mono host moves its buffers between runs, and every other run
      // hands one buffer to both ports, filled afresh.
      const size_t shift = static_cast<size_t>(i) % kMaxShift;
      const uint32_t monoFrames = 1 + static_cast<uint32_t>(i) % kMonoMaxFrames;
      float* monoIn = in[0].data() + shift;
      float* monoOut = out[0].data() + shift;
      if (i % 2 == 0) {
        std::copy_n(monoIn, monoFrames, monoOut);
        monoIn = monoOut;
      }
      monoD->connect_port(mono, audioInputPort(1, 0), monoIn);
      monoD->connect_port(mono, audioOutputPort(1, 0), monoOut);
      monoD->run(mono, monoFrames);

      // Now and then the stereo host forgets a port for one run.
      const bool forget = i % 97 == 0;
      if (forget) {
        stereoD->connect_port(stereo, audioInputPort(2, i % 2), nullptr);
      }
      stereoD->run(stereo, static_cast<uint32_t>(i) * 37 % kStereoMaxFrames);
      if (forget) {
        stereoD->connect_port(stereo, audioInputPort(2, i % 2), in[1 + i % 2].data());
      }
    }
  }

  // The runs did filter: every output is finite and carries signal.
  bool filtered() const {
    for (const std::vector<float>& o : out) {
      double sum = 0;
      for (float x : o) {
        if (!std::isfinite(x)) {
          return false;
        }
        sum += static_cast<double>(x) * x;
      }
      if (!(sum > 0)) {
        return false;
      }
    }
    return true;
  }
};

TEST(Lv2RealTime, RunMakesNoHeapCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime owns malloc in this build";
#else
  AdapterWork work;
  ASSERT_TRUE(work.ok()) << work.library.error();
  const long before = heapCallCount();
  work.run();
  EXPECT_EQ(heapCallCount() - before, 0);
  EXPECT_TRUE(work.filtered());
  // The counter does see heap calls: a check that could not fail is no check.
  zolv::test::heapCallsFromALibrary();
  EXPECT_EQ(heapCallCount() - before, 2);
#endif
}

TEST(Lv2RealTime, RunMakesNoSystemCall) {
#if ZOLV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime makes system calls of its own";
#elif !ZOLV_STRICT_SECCOMP
  GTEST_SKIP() << ZOLV_NO_STRICT_SECCOMP_REASON;
#else
  AdapterWork work;
  ASSERT_TRUE(work.ok()) << work.library.error();
  ZOLV_SKIP_WITHOUT_SECCOMP();
  EXPECT_TRUE(zolv::test::survivesStrictSeccomp([&] { work.run(); }));
  EXPECT_TRUE(zolv::test::strictSeccompKillsASystemCall());
#endif
}

} // namespace
