// Region allocator parameters: the one-time set-up in the global record and
// the setter. The set-up binds once per process, so each case runs in a
// child process forked before this process ever touches the allocator.
#include "zolv_dsp.h"
#include "zolv_mspace.h"
#include "zolv_mspace_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

using namespace ZOLV;
using namespace ZOLV::mspace_layout;

namespace {

// Checks which parameter values the allocator settles on, when it does so and which record it
// keeps them in. Each test passes runFresh a body that names a record through gGlobal, calls a few
// operations and compares the record and the new spaces with literal values. In the child, a
// failed gtest assertion would not reach the parent, so CHILD_EXPECT collects failures as text in
// this class, and the child exits with 0 only if that text is empty. A failed check does not stop
// the body, so one run can report several.
class Failures {
public:
  void check(bool ok, const char* what, int line) {
    if (!ok) {
      text_ += std::to_string(line) + ": " + what + "\n";
    }
  }
  const std::string& text() const { return text_; }

private:
  std::string text_;
};

// A macro, so that __LINE__ and the text of the condition come from the place of use.
#define CHILD_EXPECT(f, cond) (f).check((cond), #cond, __LINE__)

// Runs body in a fresh child; its failures come back on standard error.
void runFresh(const std::function<void(Failures&)>& body) {
  // The parent judges the child by its exit code; gtest shows the child's standard error when that
  // code is not 0. std::_Exit ends the child without running static destructors or exit handlers.
  EXPECT_EXIT(
      {
        Failures f;
        body(f);
        std::fputs(f.text().c_str(), stderr);
        std::_Exit(f.text().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct Buffer {
  explicit Buffer(size_t n) : bytes(new char[n + kChunkAlign]), size(n) {}
  // The first aligned address in the storage. The shift is less than kChunkAlign, which the
  // constructor allocates on top, so size bytes from here stay inside the storage.
  char* base() const {
    auto p = reinterpret_cast<uintptr_t>(bytes.get());
    return reinterpret_cast<char*>((p + kAlignMask) & ~kAlignMask);
  }
  std::unique_ptr<char[]> bytes;
  size_t size;
};

RegionState* stateOf(void* space) {
  return static_cast<RegionState*>(space);
}

// The values a record's parameters take when the first operation finds them
// unset, whatever magic it keeps.
void expectDefaultParams(Failures& f, const alloc_params& p) {
  // The magic is left out because it depends on what the record held before: 0x58585858 in an
  // empty record, the old value where one was already set.
  CHILD_EXPECT(f, p.page_size == 4096u);
  CHILD_EXPECT(f, p.granularity == 65536u);
  CHILD_EXPECT(f, p.mmap_threshold == kMaxWord);
  CHILD_EXPECT(f, p.trim_threshold == 2097152u);
  CHILD_EXPECT(f, p.default_mflags == 4u);
}

TEST(MspaceParamsTest, WithoutARecordEveryOperationFailsCleanly) {
  runFresh([](Failures& f) {
    gGlobal = nullptr;
    Buffer buffer(4096);
    // A known pattern makes any write to the region show up in the loop below. 0x6B is positive as
    // a char, signed or not, so the comparison with an int literal holds.
    std::memset(buffer.base(), 0x6B, buffer.size);
    CHILD_EXPECT(f, create_mspace_with_base(buffer.base(), buffer.size, 0) == nullptr);
    for (size_t i = 0; i < buffer.size; ++i) {
      if (buffer.base()[i] != 0x6B) {
        // The negated literal is a non-null pointer turned false, so this check fails whenever it
        // is reached and carries its message along. The break keeps it to one report instead of up
        // to 4096.
        CHILD_EXPECT(f, !"the region was written");
        break;
      }
    }
    // No space can exist yet, so none is touched.
    void* none = nullptr;
    void* array[2];
    size_t sizes[2] = {1, 2};
    CHILD_EXPECT(f, mspace_malloc(none, 10) == nullptr);
    mspace_free(none, buffer.base() + 64);
    CHILD_EXPECT(f, mspace_realloc(none, nullptr, 10) == nullptr);
    CHILD_EXPECT(f, mspace_realloc(none, buffer.base() + 64, 10) == nullptr);
    CHILD_EXPECT(f, mspace_memalign(none, 64, 10) == nullptr);
    CHILD_EXPECT(f, mspace_calloc(none, 2, 10) == nullptr);
    CHILD_EXPECT(f, mspace_independent_calloc(none, 2, 10, array) == nullptr);
    CHILD_EXPECT(f, mspace_independent_comalloc(none, 2, sizes, array) == nullptr);
    CHILD_EXPECT(f, mspace_trim(none, 0) == 0);
    // The same option succeeds once a record is bound, so the 0 here comes from the absent record
    // and not from the option.
    CHILD_EXPECT(f, mspace_mallopt(-1, 100) == 0);
    mallinfo_record info = mspace_mallinfo(none);
    CHILD_EXPECT(f, info.arena == 0 && info.ordblks == 0 && info.fordblks == 0 && info.keepcost == 0);

    // Once a record is named, the first operation fills in the defaults.
    static GlobalState record{};
    gGlobal = &record;
    void* space = create_mspace_with_base(buffer.base(), buffer.size, 1);
    CHILD_EXPECT(f, space != nullptr);
    const alloc_params& p = record.allocParams;
    CHILD_EXPECT(f, p.magic == 0x58585858u);
    expectDefaultParams(f, p);
    if (space != nullptr) {
      CHILD_EXPECT(f, stateOf(space)->magic == 0x58585858u);
      // The flags are exactly the default 4, even though the space was created with 1 as the last
      // argument.
      CHILD_EXPECT(f, stateOf(space)->flags == 4u);
      CHILD_EXPECT(f, stateOf(space)->trimCheck == 2097152u);
      CHILD_EXPECT(f, mspace_malloc(space, 10) != nullptr);
    }
  });
}

TEST(MspaceParamsTest, ZeroPageSizeWritesDefaultsButKeepsAMagic) {
  runFresh([](Failures& f) {
    static GlobalState record{};
    // In field order: magic 0x1234, page size 0, granularity 7, mapping threshold 8, trim
    // threshold 9, flags 0x30. The zero page size marks the record as unset, so all but the magic
    // are replaced.
    record.allocParams = {0x1234, 0, 7, 8, 9, 0x30};
    gGlobal = &record;
    // Option 7 is unknown and gives 0, but the call still performs the set-up first.
    CHILD_EXPECT(f, mspace_mallopt(7, 0) == 0);
    const alloc_params& p = record.allocParams;
    CHILD_EXPECT(f, p.magic == 0x1234u);
    expectDefaultParams(f, p);
  });
}

TEST(MspaceParamsTest, PrefilledRecordIsLeftAsFoundAndUsed) {
  runFresh([](Failures& f) {
    static GlobalState record{};
    // A page size other than zero is enough for the record to count as filled; even a granularity
    // of 1 is kept as it stands.
    const alloc_params filled = {0x1234, 8192, 1, 2, 300, 0x30};
    record.allocParams = filled;
    gGlobal = &record;
    Buffer buffer(1 << 14);
    void* space = create_mspace_with_base(buffer.base(), buffer.size, 0);
    CHILD_EXPECT(f, space != nullptr);
    CHILD_EXPECT(f, std::memcmp(&record.allocParams, &filled, sizeof filled) == 0);
    if (space != nullptr) {
      RegionState* m = stateOf(space);
      CHILD_EXPECT(f, m->magic == 0x1234u);
      CHILD_EXPECT(f, m->flags == (0x30u | kSpaceFlag));
      CHILD_EXPECT(f, m->trimCheck == 300u);
      // The first release that leaves the top above the limit retires it.
      void* block = mspace_malloc(space, 100);
      mspace_free(space, block);
      CHILD_EXPECT(f, m->trimCheck == kMaxWord);
    }
    // The page size of the record bounds the capacity.
    CHILD_EXPECT(f, create_mspace_with_base(buffer.base(), ~(kMinCapacity + 8192) + 1, 0) == nullptr);
  });
}

TEST(MspaceParamsTest, ParametersStayWithTheFirstRecord) {
  runFresh([](Failures& f) {
    static GlobalState first{};
    static GlobalState second{};
    gGlobal = &first;
    // Called for its side effect: it returns 0 for the null space, yet binds the parameters to
    // first before gGlobal moves on to second.
    CHILD_EXPECT(f, mspace_trim(nullptr, kMaxRequest) == 0);
    gGlobal = &second;
    // Although gGlobal now names second, the setter writes 777 to first, and the space created
    // below takes its limit from there too.
    CHILD_EXPECT(f, mspace_mallopt(-1, 777) == 1);
    CHILD_EXPECT(f, first.allocParams.trim_threshold == 777u);
    CHILD_EXPECT(f, second.allocParams.trim_threshold == 0u && second.allocParams.page_size == 0u);
    Buffer buffer(4096);
    void* space = create_mspace_with_base(buffer.base(), buffer.size, 0);
    CHILD_EXPECT(f, space != nullptr && stateOf(space)->trimCheck == 777u);
  });
}

TEST(MspaceParamsTest, SetterTakesOnlyWhatItKnows) {
  runFresh([](Failures& f) {
    static GlobalState record{};
    gGlobal = &record;
    alloc_params& p = record.allocParams;
    // The unknown option fails but triggers the set-up, without which the page size read next
    // would still be 0.
    CHILD_EXPECT(f, mspace_mallopt(7, 1) == 0);
    const int page = static_cast<int>(p.page_size);
    // A granularity must be at least one page and a power of two: with 4096-byte pages, 4095 is
    // too small, 8192 is taken, and 12288 is refused and leaves 8192 in place.
    CHILD_EXPECT(f, mspace_mallopt(-2, page - 1) == 0);
    CHILD_EXPECT(f, p.granularity == 65536u);
    CHILD_EXPECT(f, mspace_mallopt(-2, 2 * page) == 1);
    CHILD_EXPECT(f, p.granularity == static_cast<size_t>(2 * page));
    CHILD_EXPECT(f, mspace_mallopt(-2, 3 * page) == 0);
    CHILD_EXPECT(f, p.granularity == static_cast<size_t>(2 * page));
    CHILD_EXPECT(f, mspace_mallopt(-3, 12345) == 1);
    CHILD_EXPECT(f, p.mmap_threshold == 12345u);
    CHILD_EXPECT(f, mspace_mallopt(0, 1) == 0);

    // A new trim threshold reaches spaces created afterwards only.
    Buffer one(4096);
    Buffer two(4096);
    void* before = create_mspace_with_base(one.base(), one.size, 0);
    CHILD_EXPECT(f, mspace_mallopt(-1, 5000) == 1);
    void* after = create_mspace_with_base(two.base(), two.size, 0);
    // A space copies the threshold when it is created, so this one keeps the 2 MiB default after
    // the setter has run.
    CHILD_EXPECT(f, before != nullptr && stateOf(before)->trimCheck == 2097152u);
    CHILD_EXPECT(f, after != nullptr && stateOf(after)->trimCheck == 5000u);
    // The int -1 turns into the largest word, which makes the threshold unreachable.
    CHILD_EXPECT(f, mspace_mallopt(-1, -1) == 1);
    CHILD_EXPECT(f, p.trim_threshold == kMaxWord);
  });
}

} // namespace
