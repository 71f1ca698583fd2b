// The WebAssembly platform layer: one thread, so a semaphore wait that no
// post precedes fails instead of hanging and no thread can be started; no
// shared libraries; files through emscripten's file system (node's real one
// here).
#include "pool_env.h"
#include "zolv_os.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using pool_test::GlobalPoolTest;

namespace {

// The lock, semaphore and thread tests use this fixture for the global pool's usage counter and
// the record of host calls. The file and clock tests look at neither, so they are plain tests.
class OsWebTest : public GlobalPoolTest {};

TEST_F(OsWebTest, LocksAreRecursiveAndTheirStorageComesFromTheGlobalPool) {
  ZOLV_OS_CRITICALSECTION* lock = nullptr;
  ASSERT_EQ(ZOLV_OS_CriticalSection_Create(&lock, false), RESULT_OK);
  EXPECT_EQ(globalPool().usage[0], static_cast<uint32_t>(gSizeofCriticalSection));
  EXPECT_EQ(ZOLV_OS_CriticalSection_Enter(lock), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Enter(lock), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Leave(lock), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Leave(lock), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Free(lock, false), RESULT_OK);
  EXPECT_EQ(globalPool().usage[0], 0u);
  EXPECT_EQ(ZOLV_OS_CriticalSection_Enter(nullptr), RESULT_INVALID_ARGUMENT);
}

TEST_F(OsWebTest, SemaphoreWaitTakesAPostAndFailsWithoutOne) {
  ZOLV_OS_SEMAPHORE* semaphore = nullptr;
  ASSERT_EQ(ZOLV_OS_Semaphore_Create(&semaphore), RESULT_OK);
  // Posts add up rather than merge: two signals take the count from 0 to 2, the two waits bring it
  // back to 0, and the third wait finds nothing to take.
  EXPECT_EQ(ZOLV_OS_Semaphore_Signal(semaphore, false), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_Semaphore_Signal(semaphore, false), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_Semaphore_Wait(semaphore), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_Semaphore_Wait(semaphore), RESULT_OK);
  // Nothing else runs that could post: waiting would hang the page.
  EXPECT_EQ(ZOLV_OS_Semaphore_Wait(semaphore), RESULT_NO_RESOURCES);
  EXPECT_EQ(ZOLV_OS_Semaphore_Free(semaphore), RESULT_OK);
  EXPECT_EQ(globalPool().usage[0], 0u);
}

// Passed as the entry point of threads that must be refused; if it is ever called, the test fails.
unsigned int neverRuns(void*) {
  ADD_FAILURE() << "a thread started";
  return 0;
}

TEST_F(OsWebTest, NoThreadStartsAndNoLibraryLoads) {
  void* handle = &handle;
  EXPECT_EQ(ZOLV_OS_Thread_Create("worker", neverRuns, nullptr, 0, nullptr, 0, &handle), RESULT_NO_RESOURCES);
  // With nowhere to put the handle, the result is the argument error and not the refusal above, so
  // the arguments are checked first.
  EXPECT_EQ(ZOLV_OS_Thread_Create("worker", neverRuns, nullptr, 0, nullptr, 0, nullptr),
            RESULT_INVALID_ARGUMENT);
  EXPECT_TRUE(pool_test::host_calls().empty()) << "the host heard of a thread";
  unsigned int first = 0;
  unsigned int second = 0;
  ZOLV_OS_Thread_GetCurrentID(&first);
  ZOLV_OS_Thread_GetCurrentID(&second);
  EXPECT_EQ(first, second);

  // Starts non-null, so that the null check below shows the failed load cleared it. The same goes
  // for symbol.
  ZOLV_OS_LIBRARY* library = reinterpret_cast<ZOLV_OS_LIBRARY*>(&handle);
  EXPECT_EQ(ZOLV_OS_Library_Load("libzolv_lowpass.so", &library), RESULT_OPEN_FAILED);
  EXPECT_EQ(library, nullptr);
  void* symbol = &handle;
  EXPECT_EQ(ZOLV_OS_Library_GetProcAddress(nullptr, "ZOLVGetDSPDescriptionEx", &symbol),
            RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(symbol, nullptr);
}

TEST(OsWebFiles, OpenReadSeekAndEndOfFile) {
  const std::string path = std::string(ZOLV_BINARY_DIR) + "/os_web_file.bin";
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("0123456789", out);
  // Closing flushes stdio's buffer; until then the ten bytes may not be in the file and the size
  // read below could be short.
  std::fclose(out);

  char mode[] = "rb";
  unsigned int size = 0;
  void* handle = nullptr;
  ASSERT_EQ(ZOLV_OS_File_Open(path.c_str(), mode, 0, &size, &handle), RESULT_OK);
  EXPECT_EQ(size, 10u);
  char buffer[8] = {};
  unsigned int count = 0;
  EXPECT_EQ(ZOLV_OS_File_Seek(handle, 6), RESULT_OK);
  // From offset 6 of 10 only four bytes remain for a request of 8. The short read reports end of
  // file, yet still delivers those bytes and sets count to 4.
  EXPECT_EQ(ZOLV_OS_File_Read(handle, buffer, 8, &count), RESULT_FILE_END);
  EXPECT_EQ(std::string(buffer, count), "6789");
  EXPECT_EQ(ZOLV_OS_File_Close(handle), RESULT_OK);

  // handle still has its value from the first open, so null afterwards means that the failed open
  // reset it.
  EXPECT_EQ(ZOLV_OS_File_Open((path + ".missing").c_str(), mode, 0, &size, &handle), RESULT_OPEN_FAILED);
  EXPECT_EQ(handle, nullptr);
  std::remove(path.c_str());
}

TEST(OsWebTime, ClocksRunAndSleepWaitsItsTime) {
  unsigned int before = 0;
  unsigned int after = 0;
  ZOLV_OS_Time_GetMs(&before);
  EXPECT_EQ(ZOLV_OS_Time_Sleep(20), RESULT_OK);
  ZOLV_OS_Time_GetMs(&after);
  // Unsigned subtraction stays right if the counter wraps between the readings: 4294967290 to 14
  // gives 20. The upper bound would catch a clock in microseconds, which would show about 20000.
  EXPECT_GE(after - before, 20u);
  EXPECT_LT(after - before, 2000u);
}

} // namespace
