// Platform waits that a handled signal interrupts: each goes on to its end.
#include "zolv_os.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::atomic<int> gHandled{0};

extern "C" void count_signal(int) {
  gHandled.fetch_add(1, std::memory_order_relaxed);
}

// A SIGUSR1 handler without SA_RESTART, the way a host's own handler may be
// installed: a blocking call that it interrupts fails with EINTR.
class HandledSignal : public ::testing::Test {
protected:
  void SetUp() override {
    gHandled = 0;
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved_), 0);
  }
  void TearDown() override { sigaction(SIGUSR1, &saved_, nullptr); }

  // Sends the signal to target every 20 ms for 200 ms, so that some arrive
  // while it is blocked.
  static void interrupt(pthread_t target) {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(20ms);
      pthread_kill(target, SIGUSR1);
    }
  }

private:
  struct sigaction saved_ {};
};

TEST_F(HandledSignal, SemaphoreWaitEndsOnlyWithThePost) {
  ZOLV_OS_SEMAPHORE semaphore;
  ASSERT_EQ(sem_init(&semaphore, 0, 0), 0);
  std::atomic<bool> returned{false};
  ZOLV_RESULT result = -1;
  std::thread waiter([&] {
    result = ZOLV_OS_Semaphore_Wait(&semaphore);
    returned = true;
  });
  interrupt(waiter.native_handle());
  EXPECT_GT(gHandled.load(), 0);
  EXPECT_FALSE(returned.load()) << "the wait ended before anything was posted";
  ASSERT_EQ(ZOLV_OS_Semaphore_Signal(&semaphore, false), RESULT_OK);
  waiter.join();
  EXPECT_EQ(result, RESULT_OK);
  sem_destroy(&semaphore);
}

TEST_F(HandledSignal, SleepLastsItsWholeTime) {
  const pthread_t sleeper = pthread_self();
  std::thread interrupter([&] { interrupt(sleeper); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZOLV_OS_Time_Sleep(300), RESULT_OK);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  interrupter.join();
  EXPECT_GT(gHandled.load(), 0);
  EXPECT_GE(elapsed, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                            << " ms";
}

} // namespace
