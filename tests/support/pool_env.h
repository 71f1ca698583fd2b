// Test environment for the memory pool and the platform locks: a global
// record with a global pool of the test's own, and a host callback that
// records what it is told.
#pragma once

#include "zolv_dsp.h"
#include "zolv_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pool_test {

// WebAssembly without shared memory has one thread: what needs a second one
// is not tested there.
#if defined(__EMSCRIPTEN__)
inline constexpr bool kHaveThreads = false;
#else
inline constexpr bool kHaveThreads = true;
#endif

struct HostCall {
  int zero;
  int kind;
  std::string text; // kind 1: the call-site text, copied while the callback runs
  uintptr_t first;
  uintptr_t second;
};

// Every host callback since the last reset, in order; safe from any thread.
std::vector<HostCall> host_calls();
void reset_host_calls();
int record_host_call(int zero, int kind, uintptr_t first, uintptr_t second);

// The region allocator keeps a pointer into the first global record it sees
// for the life of the process, so every test shares this one.
GlobalState& global_record();

// gGlobal names global_record() with a fresh global pool in callback mode, a
// mask of all ones and the recording host callback; tear-down closes the pool.
class GlobalPoolTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  ZOLV::MemPool& globalPool() { return *pool_; }

private:
  ZOLV::MemPool* pool_ = nullptr;
};

} // namespace pool_test
