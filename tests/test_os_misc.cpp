// Platform layer: clocks, sleep, debug output, files and the sizes open
// reports, shared libraries, heap. The same tests on every platform, held
// against what the platform underneath says (os_probe.h); the few that need
// something only Linux has (FIFOs, /proc) skip elsewhere and say why.
#include "os_probe.h"
#include "zolv_dsp.h"
#include "zolv_os.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// The heap tests hand the allocator an impossible size and expect null, which
// the address sanitizer would otherwise report as an error.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

using zolv::test::ClockReading;
using zolv::test::readLayerClock;

// Installs a global record of the test's own for the clocks' time base.
class GlobalRecord : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = ZOLV::gGlobal;
    ZOLV::gGlobal = &global_;
  }
  void TearDown() override { ZOLV::gGlobal = saved_; }

  GlobalState global_{};

private:
  GlobalState* saved_ = nullptr;
};

// ---- Clocks ----

using Clock = ZOLV_RESULT (*)(unsigned int*);

struct ClockCase {
  const char* label;
  Clock clock;
  uint32_t ticksPerSecond;
};

const ClockCase kClocks[] = {
    {"ms", ZOLV_OS_Time_GetMs, 1000u},
    {"us", ZOLV_OS_Time_GetNs, 1000000u},
};

uint32_t expectedTicks(const ClockReading& now, int32_t base, uint32_t ticksPerSecond) {
  uint32_t fraction = now.microseconds / (1000000u / ticksPerSecond);
  return (static_cast<uint32_t>(now.seconds) - static_cast<uint32_t>(base)) * ticksPerSecond + fraction;
}

// A clock call between two readings of the clock the layer reads (the wall
// clock on Linux, the performance counter on Windows), so that what it
// returns can be held against the times it must lie between.
struct BracketedCall {
  ClockReading before{};
  unsigned int ticks = 0xDEADBEEFu;
  ClockReading after{};
};

void callBracketed(const ClockCase& c, BracketedCall& call) {
  call.before = readLayerClock();
  ASSERT_EQ(c.clock(&call.ticks), RESULT_OK);
  call.after = readLayerClock();
}

// Checks that a bracketed clock call lies between the two expected values,
// modulo 2^32.
void expectBracketed(const ClockCase& c, int32_t base) {
  BracketedCall call;
  ASSERT_NO_FATAL_FAILURE(callBracketed(c, call));
  uint32_t low = expectedTicks(call.before, base, c.ticksPerSecond);
  uint32_t high = expectedTicks(call.after, base, c.ticksPerSecond);
  EXPECT_LE(call.ticks - low, high - low)
      << "ticks " << call.ticks << " outside [" << low << ", " << high << "]";
}

TEST_F(GlobalRecord, FirstClockCallSetsTheBaseAndStartsNearZero) {
  for (const ClockCase& c : kClocks) {
    SCOPED_TRACE(c.label);
    global_.timeBase = 0;
    BracketedCall call;
    ASSERT_NO_FATAL_FAILURE(callBracketed(c, call));
    EXPECT_GE(global_.timeBase, static_cast<int32_t>(call.before.seconds));
    EXPECT_LE(global_.timeBase, static_cast<int32_t>(call.after.seconds));
    // The base comes from the same reading, so only the fraction is left.
    EXPECT_LT(call.ticks, c.ticksPerSecond);
  }
}

TEST_F(GlobalRecord, BothClocksShareOneBase) {
  for (const ClockCase& setter : kClocks) {
    for (const ClockCase& reader : kClocks) {
      SCOPED_TRACE(std::string("base set by ") + setter.label + ", read by " + reader.label);
      global_.timeBase = 0;
      unsigned int ignored = 0;
      ASSERT_EQ(setter.clock(&ignored), RESULT_OK);
      int32_t base = global_.timeBase;
      ASSERT_NE(base, 0);
      expectBracketed(reader, base);
      EXPECT_EQ(global_.timeBase, base);
    }
  }
}

// A base already in the record is used as it is; large spans wrap in 32 bits.
TEST_F(GlobalRecord, ClocksMeasureFromAPresetBase) {
  int32_t now = static_cast<int32_t>(readLayerClock().seconds);
  struct BaseCase {
    const char* label;
    int32_t base;
  };
  const BaseCase bases[] = {
      {"100 s ago", now - 100},
      {"one day ago", now - 86400},
      {"near the clock's start (wraps)", 1},
      {"in the future (negative span wraps)", now + 50},
  };
  for (const BaseCase& b : bases) {
    for (const ClockCase& c : kClocks) {
      SCOPED_TRACE(std::string(b.label) + ", " + c.label);
      global_.timeBase = b.base;
      expectBracketed(c, b.base);
      EXPECT_EQ(global_.timeBase, b.base);
    }
  }
}

TEST(Clocks, WithoutGlobalRecordUseAProcessBase) {
  GlobalState* saved = ZOLV::gGlobal;
  ZOLV::gGlobal = nullptr;
  unsigned int first = 0;
  unsigned int second = 0;
  unsigned int micro = 0;
  EXPECT_EQ(ZOLV_OS_Time_GetMs(&first), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_Time_GetNs(&micro), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_Time_GetMs(&second), RESULT_OK);
  ZOLV::gGlobal = saved;
  // The base is set once for the process, so readings start small and agree.
  EXPECT_LT(first, 60u * 1000u);
  EXPECT_LE(second - first, 60u * 1000u);
  EXPECT_LE(micro / 1000u - first, second - first);
}

TEST(Clocks, SleepWaitsAtLeastTheRequestedTime) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZOLV_OS_Time_Sleep(30), RESULT_OK);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(30));
}

// 4294968 ms is the shortest sleep whose microseconds do not fit in 32 bits.
// It runs on a thread of its own, left sleeping once it has outlasted 300 ms
// (the process's end takes it down).
TEST(Clocks, SleepBeyondTwoToThe32MicrosecondsIsNotCutShort) {
  static std::atomic<bool> ended{false};
  std::thread([] {
    ZOLV_OS_Time_Sleep(4294968);
    ended = true;
  }).detach();
  for (int i = 0; i < 30 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ended) << "the sleep ended within 300 ms";
}

// ---- Debug output ----

TEST(DebugOutput, WritesTextUnchangedToStandardError) {
  const char* texts[] = {"", "one line\n", "no line end", "tabs\tand\nbreaks\r"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ZOLV_OS_Debug_OutputStr(text), RESULT_OK);
    fflush(stderr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), text);
  }
}

// ---- Files ----

class TempFile : public ::testing::Test {
protected:
  static constexpr unsigned int kLength = 256;

  void SetUp() override {
    path_ = zolv::test::temporaryPath("zolv_os_misc");
    for (unsigned int i = 0; i < kLength; ++i) {
      contents_.push_back(static_cast<unsigned char>(i * 7 + 3));
    }
    std::ofstream file(path_, std::ios::binary);
    file.write(reinterpret_cast<const char*>(contents_.data()), static_cast<std::streamsize>(contents_.size()));
    ASSERT_TRUE(file.good());
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      ZOLV_OS_File_Close(handle_);
    }
    std::filesystem::remove(path_);
  }

  void openForReading(unsigned int* size = nullptr) {
    char mode[] = "rb";
    ASSERT_EQ(ZOLV_OS_File_Open(path_.c_str(), mode, 0, size, &handle_), RESULT_OK);
    ASSERT_NE(handle_, nullptr);
  }

  std::string path_;
  std::vector<unsigned char> contents_;
  void* handle_ = nullptr;
};

TEST_F(TempFile, OpenReportsTheSizeAndLeavesTheStreamAtTheStart) {
  unsigned int size = 0;
  openForReading(&size);
  EXPECT_EQ(size, kLength);
  EXPECT_EQ(ftell(static_cast<FILE*>(handle_)), 0);
  unsigned char buffer[8] = {};
  unsigned int count = 0;
  EXPECT_EQ(ZOLV_OS_File_Read(handle_, buffer, sizeof buffer, &count), RESULT_OK);
  EXPECT_EQ(count, sizeof buffer);
  EXPECT_EQ(memcmp(buffer, contents_.data(), sizeof buffer), 0);
}

TEST_F(TempFile, OpenWithoutSizePointer) {
  openForReading(nullptr);
  EXPECT_EQ(ftell(static_cast<FILE*>(handle_)), 0);
}

// Each read starts at a seek offset; end of file wins even when bytes came back.
TEST_F(TempFile, ReadResultsAtAndBeforeTheEnd) {
  struct ReadCase {
    const char* label;
    unsigned int offset;
    unsigned int request;
    unsigned int expectedCount;
    ZOLV_RESULT expectedResult;
  };
  const ReadCase cases[] = {
      {"inside the file", 16, 32, 32, RESULT_OK},
      {"exactly to the end", kLength - 10, 10, 10, RESULT_OK},
      {"last 10 bytes, asking for 100", kLength - 10, 100, 10, RESULT_FILE_END},
      {"whole file, asking for more", 0, kLength + 1, kLength, RESULT_FILE_END},
      {"at the end", kLength, 1, 0, RESULT_FILE_END},
      {"past the end", kLength + 40, 4, 0, RESULT_FILE_END},
      {"zero bytes", 5, 0, 0, RESULT_OK},
  };
  openForReading();
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    clearerr(static_cast<FILE*>(handle_));
    ASSERT_EQ(ZOLV_OS_File_Seek(handle_, c.offset), RESULT_OK);
    std::vector<unsigned char> buffer(c.request + 1, 0xAA);
    unsigned int count = 0xDEADBEEFu;
    EXPECT_EQ(ZOLV_OS_File_Read(handle_, buffer.data(), c.request, &count), c.expectedResult);
    ASSERT_EQ(count, c.expectedCount);
    if (count > 0) {
      EXPECT_EQ(memcmp(buffer.data(), contents_.data() + c.offset, count), 0);
    }
    EXPECT_EQ(buffer[count], 0xAA) << "wrote past the bytes it reported";
  }
}

TEST_F(TempFile, ReadFromAWriteOnlyStreamIsAFileError) {
  char mode[] = "ab";
  ASSERT_EQ(ZOLV_OS_File_Open(path_.c_str(), mode, 0, nullptr, &handle_), RESULT_OK);
  unsigned char buffer[4];
  unsigned int count = 0xDEADBEEFu;
  EXPECT_EQ(ZOLV_OS_File_Read(handle_, buffer, sizeof buffer, &count), RESULT_FILE_ERROR);
  EXPECT_EQ(count, 0u);
}

TEST(Files, SeekOnAPipeIsAFileError) {
#if !defined(__linux__)
  GTEST_SKIP() << "a pipe has a path to open only under Linux's /proc";
#else
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  char mode[] = "rb";
  void* handle = nullptr;
  ASSERT_EQ(ZOLV_OS_File_Open(path.c_str(), mode, 0, nullptr, &handle), RESULT_OK);
  EXPECT_EQ(ZOLV_OS_File_Seek(handle, 0), RESULT_FILE_ERROR);
  EXPECT_EQ(ZOLV_OS_File_Close(handle), RESULT_OK);
  close(fds[0]);
  close(fds[1]);
#endif
}

TEST(Files, OpeningAMissingFileStoresNull) {
  char mode[] = "rb";
  int sentinel = 0;
  void* handle = &sentinel;
  unsigned int size = 1234;
  EXPECT_EQ(ZOLV_OS_File_Open("/nonexistent/zolv/missing.bin", mode, 0, &size, &handle), RESULT_OPEN_FAILED);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(size, 1234u);
}

TEST(Files, NullHandlesAreInvalidArguments) {
  unsigned char buffer[4];
  unsigned int count = 77;
  EXPECT_EQ(ZOLV_OS_File_Close(nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(ZOLV_OS_File_Read(nullptr, buffer, sizeof buffer, &count), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(ZOLV_OS_File_Seek(nullptr, 0), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(ZOLV_OS_Library_Free(nullptr), RESULT_INVALID_ARGUMENT);
}

TEST(Files, CheckDriverListLeavesTheFlagAsItWas) {
  for (bool flag : {false, true}) {
    bool value = flag;
    EXPECT_EQ(ZOLV_OS_CheckDriverList(&value), RESULT_OK);
    EXPECT_EQ(value, flag);
  }
}

// ---- Sizes reported by open ----

// The descriptors or handles the process holds: an open that fails leaves
// none behind.
size_t open_descriptors() {
  return zolv::test::openHandleCount();
}

struct OpenOutcome {
  ZOLV_RESULT result = -1;
  bool blocked = false;
};

// Opens path with a size pointer on a thread of its own. An open still
// waiting after two seconds (a FIFO's open waits for its other end) is let go
// by opening that end, and reported as blocked.
OpenOutcome open_reporting_size(const std::string& path, const char* mode, unsigned int* size,
                                void** handle) {
  OpenOutcome outcome;
  std::atomic<bool> done{false};
  std::thread opener([&] {
    std::string modeText = mode;
    outcome.result = ZOLV_OS_File_Open(path.c_str(), modeText.data(), 0, size, handle);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (done) {
    opener.join();
    return outcome;
  }
  outcome.blocked = true;
#if defined(__linux__)
  const int otherEnd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
  opener.join();
  if (otherEnd >= 0) {
    close(otherEnd);
  }
#else
  opener.detach();
#endif
  return outcome;
}

enum class Node { Fifo, FifoWithWriter, Directory, SparseFile, Missing };

struct SizeCase {
  const char* label;
  Node node;
  const char* mode;
  uint64_t length; // sparse files are cut to it; an open that succeeds reports it
  bool opens;
};

void PrintTo(const SizeCase& c, std::ostream* out) {
  *out << c.label;
}

class OpenWithSize : public ::testing::TestWithParam<SizeCase> {
protected:
  void SetUp() override {
    dir_ = zolv::test::temporaryPath("zolv_os_open");
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
    path_ = (std::filesystem::path(dir_) / "node").string();
  }
  void TearDown() override {
#if defined(__linux__)
    if (writer_ >= 0) {
      close(writer_);
    }
#endif
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void make(const SizeCase& c) {
    switch (c.node) {
#if defined(__linux__)
    case Node::Fifo:
      ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
      break;
    case Node::FifoWithWriter:
      ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
      // Read and write at once: never waits, and is a writer for the open.
      writer_ = open(path_.c_str(), O_RDWR);
      ASSERT_GE(writer_, 0);
      break;
#else
    case Node::Fifo:
    case Node::FifoWithWriter:
      GTEST_SKIP() << "FIFOs in the file system are Linux's; Windows pipes live apart from it";
#endif
    case Node::Directory:
      ASSERT_TRUE(std::filesystem::create_directory(path_));
      break;
    case Node::SparseFile:
      // Sparse: costs no disk whatever its length.
      ASSERT_TRUE(zolv::test::makeSparseFile(path_, c.length));
      break;
    case Node::Missing:
      break;
    }
  }

  std::string dir_;
  std::string path_;
  int writer_ = -1;
};

TEST_P(OpenWithSize, ReportsTheExactLengthOrFailsLeavingNothingOpen) {
  const SizeCase& c = GetParam();
  make(c);
  if (IsSkipped()) {
    return;
  }
  const size_t before = open_descriptors();
  int sentinel = 0;
  void* handle = &sentinel;
  unsigned int size = 1234;
  const OpenOutcome outcome = open_reporting_size(path_, c.mode, &size, &handle);
  EXPECT_FALSE(outcome.blocked) << "the open waited for the FIFO's other end";
  if (!c.opens) {
    EXPECT_EQ(outcome.result, RESULT_OPEN_FAILED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(size, 1234u) << "a failed open wrote a size";
    EXPECT_EQ(open_descriptors(), before);
    if (handle != nullptr && handle != &sentinel) {
      ZOLV_OS_File_Close(handle);
    }
    return;
  }
  ASSERT_EQ(outcome.result, RESULT_OK);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(size, c.length);
  if (c.length >= 10) {
    // The reported end is where the bytes end.
    ASSERT_EQ(ZOLV_OS_File_Seek(handle, static_cast<unsigned int>(c.length - 10)), RESULT_OK);
    unsigned char buffer[100];
    unsigned int count = 0;
    EXPECT_EQ(ZOLV_OS_File_Read(handle, buffer, sizeof buffer, &count), RESULT_FILE_END);
    EXPECT_EQ(count, 10u);
  }
  EXPECT_EQ(ZOLV_OS_File_Close(handle), RESULT_OK);
  EXPECT_EQ(open_descriptors(), before);
}

constexpr uint64_t kGiB = uint64_t{1} << 30;

INSTANTIATE_TEST_SUITE_P(
    Nodes, OpenWithSize,
    ::testing::Values(SizeCase{"fifo_without_a_writer", Node::Fifo, "rb", 0, false},
                      SizeCase{"fifo_with_a_writer", Node::FifoWithWriter, "rb", 0, false},
                      SizeCase{"directory", Node::Directory, "rb", 0, false},
                      SizeCase{"two_gib_and_a_byte", Node::SparseFile, "rb", 2 * kGiB + 1, true},
                      SizeCase{"a_byte_short_of_four_gib", Node::SparseFile, "rb", 4 * kGiB - 1, true},
                      SizeCase{"four_gib", Node::SparseFile, "rb", 4 * kGiB, false},
                      SizeCase{"four_gib_and_a_byte", Node::SparseFile, "rb", 4 * kGiB + 1, false},
                      SizeCase{"new_file_for_writing", Node::Missing, "wb", 0, true}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.label); });

// ---- Shared libraries ----

struct LibraryCase {
  const char* label;
  const char* path;
  const char* symbol;
};

const LibraryCase kLibraries[] = {
    {"system maths library", zolv::test::kSystemLibrary.path, zolv::test::kSystemLibrary.symbol},
    {"the plug-in", ZOLV_PLUGIN_PATH, "ZOLV_OS_GetMemoryUsed"},
};

TEST(Libraries, LoadLookUpAndFree) {
  for (const LibraryCase& c : kLibraries) {
    SCOPED_TRACE(c.label);
    ZOLV_OS_LIBRARY* library = nullptr;
    ASSERT_EQ(ZOLV_OS_Library_Load(c.path, &library), RESULT_OK);
    ASSERT_NE(library, nullptr);

    void* symbol = nullptr;
    EXPECT_EQ(ZOLV_OS_Library_GetProcAddress(library, c.symbol, &symbol), RESULT_OK);
    EXPECT_NE(symbol, nullptr);

    int sentinel = 0;
    void* missing = &sentinel;
    EXPECT_EQ(ZOLV_OS_Library_GetProcAddress(library, "zolv_no_such_symbol", &missing),
              RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(missing, nullptr);

    EXPECT_EQ(ZOLV_OS_Library_Free(library), RESULT_OK);
  }
}

TEST(Libraries, LookedUpFunctionsAreCallable) {
  ZOLV_OS_LIBRARY* library = nullptr;
  ASSERT_EQ(ZOLV_OS_Library_Load(zolv::test::kSystemLibrary.path, &library), RESULT_OK);
  void* symbol = nullptr;
  ASSERT_EQ(ZOLV_OS_Library_GetProcAddress(library, zolv::test::kSystemLibrary.symbol, &symbol), RESULT_OK);
  auto* function = reinterpret_cast<double (*)(double)>(symbol);
  volatile double x = 0.5;
  EXPECT_EQ(function(x), zolv::test::kSystemLibrary.direct(x));
  EXPECT_EQ(ZOLV_OS_Library_Free(library), RESULT_OK);
}

TEST(Libraries, LoadFailures) {
  int sentinel = 0;
  auto* library = reinterpret_cast<ZOLV_OS_LIBRARY*>(&sentinel);
  EXPECT_EQ(ZOLV_OS_Library_Load("/nonexistent/libzolv_missing.so", &library), RESULT_OPEN_FAILED);
  EXPECT_EQ(library, nullptr);
  EXPECT_EQ(ZOLV_OS_Library_Load(nullptr, &library), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(ZOLV_OS_Library_Load(zolv::test::kSystemLibrary.path, nullptr), RESULT_INVALID_ARGUMENT);
}

// ---- Heap ----

TEST(Heap, AllocResizeAndFree) {
  auto* block = static_cast<unsigned char*>(ZOLV_OS_Memory_Alloc(64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) {
    block[i] = static_cast<unsigned char>(i ^ 0x5A);
  }
  auto* grown = static_cast<unsigned char*>(ZOLV_OS_Memory_Realloc(block, 1 << 16));
  ASSERT_NE(grown, nullptr);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(grown[i], static_cast<unsigned char>(i ^ 0x5A)) << "byte " << i;
  }
  grown[(1 << 16) - 1] = 1;
  ZOLV_OS_Memory_Free(grown);

  void* fresh = ZOLV_OS_Memory_Realloc(nullptr, 32);
  ASSERT_NE(fresh, nullptr);
  ZOLV_OS_Memory_Free(fresh);
  ZOLV_OS_Memory_Free(nullptr);
}

// A negative size is an impossible request: the heap's null comes back and a
// failed resize leaves the old block as it was.
TEST(Heap, FailuresPassNullThrough) {
  EXPECT_EQ(ZOLV_OS_Memory_Alloc(-1), nullptr);
  auto* block = static_cast<unsigned char*>(ZOLV_OS_Memory_Alloc(16));
  ASSERT_NE(block, nullptr);
  memset(block, 0xC3, 16);
  EXPECT_EQ(ZOLV_OS_Memory_Realloc(block, -1), nullptr);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(block[i], 0xC3) << "byte " << i;
  }
  ZOLV_OS_Memory_Free(block);
}

} // namespace
