// String and memory-block functions: edge cases per function, then a seeded
// comparison against a reference model over random strings with high bytes.
#include "zolv_string.h"

#include "zolv_dsp.h"
#include "zolv_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A byte buffer filled with a marker, so that every byte a function writes or
// leaves alone can be checked.
std::string filled(size_t size, char marker = 'x') {
  return std::string(size, marker);
}

// ---- Tables of edge cases ----

TEST(StringLength, Cases) {
  // The last literal holds five bytes before its own end, but the embedded terminator makes the
  // length 2.
  struct Case {
    const char* label;
    const char* s;
    int expected;
  } cases[] = {
      {"empty", "", 0},
      {"one byte", "a", 1},
      {"three bytes", "abc", 3},
      {"high bytes count", "\xE9\x80\xFF", 3},
      {"stops at the first terminator", "ab\0cd", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZOLV_strlen(c.s), c.expected);
  }
}

// The expected strings are built with an explicit length because they contain a terminator;
// without it construction would stop there. Comparing std::string objects then covers all 6 bytes,
// including the markers behind the copy.
TEST(StringCopy, CopiesTheTerminatorAndNothingAfter) {
  struct Case {
    const char* label;
    const char* src;
    std::string expected; // the whole 6-byte buffer afterwards
  } cases[] = {
      {"empty", "", std::string("\0xxxxx", 6)},
      {"abc", "abc", std::string("abc\0xx", 6)},
      {"high bytes", "\xE9\x80", std::string("\xE9\x80\0xxx", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string buffer = filled(6);
    EXPECT_EQ(ZOLV_strcpy(buffer.data(), c.src), buffer.data());
    EXPECT_EQ(buffer, c.expected);
  }
}

// The count limits all bytes written, terminator included. With "abc", count 4 writes the
// terminator as the fourth byte, while count 3 leaves the marker 'x' directly after 'c'.
TEST(StringCopyCounted, NeverPadsAndMayLeaveNoTerminator) {
  struct Case {
    const char* label;
    const char* src;
    int count;
    std::string expected; // the whole 6-byte buffer afterwards
  } cases[] = {
      {"count beyond the terminator", "abc", 5, std::string("abc\0xx", 6)},
      {"count just reaches the terminator", "abc", 4, std::string("abc\0xx", 6)},
      {"count equals the length", "abc", 3, "abcxxx"},
      {"count shorter than src", "abc", 2, "abxxxx"},
      {"count 0 copies nothing", "abc", 0, "xxxxxx"},
      {"empty src", "", 5, std::string("\0xxxxx", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string buffer = filled(6);
    EXPECT_EQ(ZOLV_strncpy(buffer.data(), c.src, c.count), buffer.data());
    EXPECT_EQ(buffer, c.expected);
  }
}

// For "xy" + "abc" the 'a' lands at index 2, where the old terminator was, the new one goes to
// index 5, and the markers at 6 and 7 must survive.
TEST(StringAppend, CopiesOverTheTerminator) {
  struct Case {
    const char* label;
    const char* dst;
    const char* src;
    std::string expected; // the whole 8-byte buffer afterwards
  } cases[] = {
      {"xy + abc", "xy", "abc", std::string("xyabc\0QQ", 8)},
      {"empty dst", "", "abc", std::string("abc\0QQQQ", 8)},
      {"empty src", "xy", "", std::string("xy\0QQQQQ", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string buffer = filled(8, 'Q');
    // The + 1 brings the terminator along. Without it the search for the end of dst would run
    // through the markers and the append would start past them.
    memcpy(buffer.data(), c.dst, strlen(c.dst) + 1);
    EXPECT_EQ(ZOLV_strcat(buffer.data(), c.src), buffer.data());
    EXPECT_EQ(buffer, c.expected);
  }
}

// Here the count limits only the bytes taken from the source, and the terminator comes on top:
// count 2 writes three bytes, 'a', 'b' and the terminator. This differs from ZOLV_strncpy, where
// the terminator uses up one of the count.
TEST(StringAppendCounted, AlwaysTerminatesExceptForCountZero) {
  struct Case {
    const char* label;
    int count;
    std::string expected; // "xy" + "abc" in an 8-byte buffer
  } cases[] = {
      {"count 2", 2, std::string("xyab\0QQQ", 8)},
      {"count equals the length", 3, std::string("xyabc\0QQ", 8)},
      {"count reaches the terminator", 4, std::string("xyabc\0QQ", 8)},
      {"count far beyond, no padding", 20, std::string("xyabc\0QQ", 8)},
      {"count 1", 1, std::string("xya\0QQQQ", 8)},
      {"count 0 leaves dst untouched", 0, std::string("xy\0QQQQQ", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string buffer = filled(8, 'Q');
    memcpy(buffer.data(), "xy", 3);
    EXPECT_EQ(ZOLV_strncat(buffer.data(), "abc", c.count), buffer.data());
    EXPECT_EQ(buffer, c.expected);
  }
}

TEST(StringAppendCounted, CountZeroDoesNotLookForTheEnd) {
  // No terminator anywhere: only a function that returns at once is safe here,
  // which the address sanitizer build checks.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(ZOLV_strncat(unterminated, "z", 0), unterminated);
  EXPECT_EQ(std::string(unterminated, 4), "abcd");
}

// Only 'A' to 'Z' change. The characters on both sides of that range, 64 and 91, guard its limits,
// and bytes from 0x80 up must come back as they are.
TEST(CaseMapping, LowerCharacter) {
  struct Case {
    const char* label;
    char c;
    char expected;
  } cases[] = {
      {"Q", 'Q', 'q'},          {"A", 'A', 'a'},
      {"Z", 'Z', 'z'},          {"@ (64)", '@', '@'},
      {"[ (91)", '[', '['},     {"already lower", 'q', 'q'},
      {"digit", '7', '7'},      {"0xC9", '\xC9', '\xC9'},
      {"0xFF", '\xFF', '\xFF'}, {"terminator", '\0', '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZOLV_tolower(c.c), c.expected);
  }
}

TEST(CaseMapping, UpperStringInPlace) {
  // The high-byte literals are split because a hex escape swallows the hex digits that follow it:
  // the 'a' after \xC9 would otherwise become part of the escape.
  struct Case {
    const char* label;
    std::string s;
    std::string expected;
  } cases[] = {
      {"letters", "abcXYZ", "ABCXYZ"},
      {"neighbours of a to z", "`az{", "`AZ{"},
      {"high bytes stay",
       "\xE9\xC9"
       "a",
       "\xE9\xC9"
       "A"},
      {"empty", "", ""},
  };
  // The loop variable is not const because the conversion writes into the case's own string.
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZOLV_strupr(c.s.data()), c.s.data());
    EXPECT_EQ(c.s, c.expected);
  }
}

using Compare = int (*)(const char*, const char*);
using CompareCounted = int (*)(const char*, const char*, int);

// The expected value is the exact return value, not just its sign, so an implementation returning
// only -1, 0 or 1 fails.
struct CompareCase {
  const char* label;
  const char* a;
  const char* b;
  int expected;
};

// The overload is picked by the signature of the function passed in, so the counted comparisons go
// to the version below with its extra count column.
void checkCompare(Compare compare, const std::vector<CompareCase>& cases) {
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(compare(c.a, c.b), c.expected);
  }
}

struct CountedCompareCase {
  const char* label;
  const char* a;
  const char* b;
  int count;
  int expected;
};

void checkCompare(CompareCounted compare, const std::vector<CountedCompareCase>& cases) {
  for (const CountedCompareCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(compare(c.a, c.b, c.count), c.expected);
  }
}

// The result is the difference of the first unequal bytes, read as signed. 0xE9 is -23, so against
// 'a' (97) it gives -120. At the end of a string the terminator takes part as 0: "ab" against
// "abc" gives 0 - 99.
TEST(Compare, Plain) {
  checkCompare(ZOLV_strcmp, {
                                {"abc vs abd", "abc", "abd", -1},
                                {"prefix is smaller by the next byte", "ab", "abc", -99},
                                {"longer is larger", "abc", "ab", 99},
                                {"equal", "abc", "abc", 0},
                                {"both empty", "", "", 0},
                                {"high byte below letters", "\xE9", "a", -120},
                                {"0x7F vs 0x80", "\x7F", "\x80", 255},
                                {"0x80 vs 0x7F", "\x80", "\x7F", -255},
                                {"case matters", "A", "a", -32},
                            });
}

// The count is checked only after a byte has been compared, so counts of 0 and below act like 1:
// "x" against "y" gives -1 even with count 0. Callers can't use count 0 to mean "equal".
TEST(Compare, Counted) {
  checkCompare(ZOLV_strncmp, {
                                 {"differs after count", "abc", "abd", 2, 0},
                                 {"differs at count", "abc", "abd", 3, -1},
                                 {"count beyond equal strings", "ab", "ab", 10, 0},
                                 {"count beyond the difference", "ab", "abc", 10, -99},
                                 {"count 0 still compares the first byte", "x", "y", 0, -1},
                                 {"count 0 with equal first bytes", "xa", "xb", 0, 0},
                                 {"negative count", "y", "x", -5, 1},
                                 {"count 1, first differs", "a", "b", 1, -1},
                                 {"high bytes", "a\xE9", "aa", 2, -120},
                             });
}

// Letters are folded to lower case before subtracting, which matters for the bytes between the two
// alphabets: '[' against 'a' is 91 - 97 = -6, whereas folding to upper case would give 91 - 65 =
// 26.
TEST(Compare, CaseFolded) {
  checkCompare(ZOLV_stricmp, {
                                 {"HELLO vs hello", "HELLO", "hello", 0},
                                 {"[ is not a letter", "[", "a", -6},
                                 {"folded before subtracting", "a", "B", -1},
                                 {"Z vs a", "Z", "a", 25},
                                 {"prefix", "abc", "ABCD", -100},
                                 {"high bytes are not folded", "\xE9", "\xC9", 32},
                             });
}

// '[' and '{' are 32 apart just like a letter pair, yet must stay different. In the last case "Ab"
// and "aBc" agree for two bytes, then the terminator meets 'c': 0 - 99.
TEST(Compare, CaseFoldedCounted) {
  checkCompare(ZOLV_strnicmp, {
                                  {"equal over count", "HELLOx", "helloy", 5, 0},
                                  {"differs at count", "HELLOx", "helloy", 6, -1},
                                  {"count 0 compares the folded first byte", "A", "b", 0, -1},
                                  {"count 0, equal after folding", "Ax", "ay", 0, 0},
                                  {"[ vs {", "[", "{", 1, -32},
                                  {"terminator of a", "Ab", "aBc", 9, -99},
                              });
}

// The searched value is compared as a whole int with the signed byte. 0xE9 matches -23 but not
// 233, and 'a' + 256 is not cut down to 'a'. Unlike the standard strchr, a search for 0 gives
// null.
TEST(Search, Character) {
  static const char abc[] = "abc";
  static const char high[] = "a\xE9";
  static const char aba[] = "aba";
  struct Case {
    const char* label;
    const char* s;
    int c;
    const char* expected;
  } cases[] = {
      {"terminator is never found", abc, 0, nullptr},
      {"last byte", abc, 'c', abc + 2},
      {"first byte", abc, 'a', abc},
      {"first of two", aba, 'a', aba},
      {"absent", abc, 'z', nullptr},
      {"high byte by its negative value", high, -23, high + 1},
      {"high byte not by its unsigned value", high, 233, nullptr},
      {"no truncation of c", abc, 'a' + 256, nullptr},
      {"empty string", "", 'a', nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // EXPECT_EQ on char pointers compares addresses, not text, which is why the cases share named
    // arrays with their expected results.
    EXPECT_EQ(ZOLV_strchr(c.s, c.c), c.expected);
  }
}

// Searching "aaab" for "aab" fails on the third byte at offset 0. The search must then go back to
// offset 1, where the match is; going on from the mismatch would miss it.
TEST(Search, Substring) {
  static const char abc[] = "abc";
  static const char empty[] = "";
  static const char abcabc[] = "abcabc";
  static const char aaab[] = "aaab";
  static const char high[] = "a\xE9\x80";
  struct Case {
    const char* label;
    const char* s;
    const char* find;
    const char* expected;
  } cases[] = {
      {"empty find returns s", abc, "", abc},
      {"empty in empty", empty, "", empty},
      {"find longer than s", "ab", "abc", nullptr},
      {"whole string", abc, "abc", abc},
      {"last byte", abc, "c", abc + 2},
      {"first of two occurrences", abcabc, "ca", abcabc + 2},
      {"restart after a partial match", aaab, "aab", aaab + 1},
      {"near miss", "xabc", "abd", nullptr},
      {"nothing in empty", empty, "a", nullptr},
      {"high bytes", high, "\x80", high + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.expected == nullptr) {
      EXPECT_EQ(ZOLV_strstr(c.s, c.find), nullptr);
    } else {
      EXPECT_EQ(ZOLV_strstr(c.s, c.find), c.expected);
    }
  }
}

// The byte difference is wrapped into a signed 8-bit value: 0x01 - 0xFF = -254 becomes 2. So the
// sign does not order the blocks, and 0x80 against 0x00 gives -128 in both directions. Only zero
// against nonzero is dependable.
TEST(MemoryCompare, Cases) {
  struct Case {
    const char* label;
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    int count;
    int expected;
  } cases[] = {
      {"0x01 vs 0xFF wraps to 2", {0x01}, {0xFF}, 1, 2},
      {"0xFF vs 0x01", {0xFF}, {0x01}, 1, -2},
      {"0x80 vs 0x00", {0x80}, {0x00}, 1, -128},
      {"0x00 vs 0x80", {0x00}, {0x80}, 1, -128},
      {"0x7F vs 0x00", {0x7F}, {0x00}, 1, 127},
      {"0x00 vs 0x7F", {0x00}, {0x7F}, 1, -127},
      {"first difference decides", {1, 2, 3}, {1, 3, 0}, 3, -1},
      {"difference beyond count", {1, 2, 3}, {1, 2, 4}, 2, 0},
      {"terminators are bytes too", {0, 5}, {0, 6}, 2, -1},
      {"count 0", {1}, {2}, 0, 0},
      {"negative count", {1}, {2}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZOLV_memcmp(c.a.data(), c.b.data(), c.count), c.expected);
  }
}

// Moving up by one byte needs a copy from the end: a plain forward copy would smear the first byte
// over the whole range. Moving down needs the opposite direction. The offsets and counts all stay
// within 16 bytes.
TEST(MemoryMove, OverlapGivesTheSameAsACopyThroughAnotherBuffer) {
  struct Case {
    const char* label;
    int dst;
    int src;
    int count;
  } cases[] = {
      {"one byte up", 1, 0, 15}, {"one byte down", 0, 1, 15}, {"three up", 3, 1, 10},
      {"three down", 1, 4, 10},  {"same place", 2, 2, 8},     {"apart", 0, 8, 8},
      {"count 0", 1, 0, 0},      {"single byte", 5, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> buffer(16);
    for (size_t i = 0; i < buffer.size(); ++i) {
      // The values run from 128 to 173 without a repeat, so a byte that ends up in the wrong place
      // can't go unnoticed.
      buffer[i] = static_cast<uint8_t>(0x80 + i * 3);
    }
    std::vector<uint8_t> expected = buffer;
    // The source range is saved before expected is written, so overlap can't affect the model.
    std::vector<uint8_t> through(buffer.begin() + c.src, buffer.begin() + c.src + c.count);
    std::copy(through.begin(), through.end(), expected.begin() + c.dst);
    EXPECT_EQ(ZOLV_memmove(buffer.data() + c.dst, buffer.data() + c.src, c.count), buffer.data() + c.dst);
    EXPECT_EQ(buffer, expected);
  }
}

// Carriage return, vertical tab and form feed end the skip, unlike with the standard isspace.
TEST(WhiteSpace, OnlySpaceTabAndLineFeedAreSkipped) {
  struct Case {
    const char* label;
    const char* s;
    int expectedOffset;
  } cases[] = {
      {"stops at carriage return", " \t\n\rx", 3},
      {"empty", "", 0},
      {"no white space", "x", 0},
      {"vertical tab stops", "\vx", 0},
      {"form feed stops", "\fx", 0},
      {"all white, ends at the terminator", " \t\n", 3},
      {"high byte stops", " \xA0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZOLV_eatwhite(c.s), c.s + c.expectedOffset);
  }
}

// No byte is checked for being a digit; each adds (byte - 48) times its power of ten. "-5" is (45
// - 48) * 10 + 5 = -25, and "abc" is 49 * 100 + 50 * 10 + 51 = 5451. The sum wraps at 32 bits.
TEST(Numbers, Decimal) {
  struct Case {
    const char* label;
    const char* s;
    int expected;
  } cases[] = {
      {"null", nullptr, 0},
      {"42", "42", 42},
      {"123", "123", 123},
      {"empty", "", 0},
      {"leading zeros", "007", 7},
      {"minus sign is a digit of -3", "-5", -25},
      {"space is a digit of -16", " 7", -153},
      {"letters are not skipped", "abc", 5451},
      {"high byte", "\xE9", -71},
      {"largest int", "2147483647", 2147483647},
      {"wraps modulo 2^32", "4294967295", -1},
      {"2^32 wraps to 0", "4294967296", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZOLV_atoi(c.s), c.expected);
  }
}

// A byte that is no hex digit still takes up a place, with value 0: "1 2" is 1 * 256 + 0 * 16 + 2
// = 258. That is also why a 0x prefix does no harm. Digits beyond eight push the leading ones out.
TEST(Numbers, Hexadecimal) {
  struct Case {
    const char* label;
    const char* s;
    int expected;
  } cases[] = {
      {"null", nullptr, 0},
      {"ff", "ff", 255},
      {"eight F", "FFFFFFFF", -1},
      {"1F", "1F", 31},
      {"0x prefix counts as digit 0", "0x1F", 31},
      {"space counts as digit 0", "1 2", 258},
      {"mixed case", "aBcD", 0xABCD},
      {"g is not a digit", "g", 0},
      {"only the last eight digits survive", "123456789", 0x23456789},
      {"largest int", "7fffffff", 0x7fffffff},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZOLV_atoi_hex(c.s), c.expected);
  }
}

// ---- Duplicate from the global pool ----

// A global record of the test's own whose pool is in callback mode on the heap,
// and whose host callback records the failure reports.
class GlobalPool : public ::testing::Test {
protected:
  // The previous global pointer is kept for TearDown. The report list is static and outlives a
  // test, so it has to be emptied here, or reports of an earlier test would be counted.
  void SetUp() override {
    saved_ = ZOLV::gGlobal;
    global_.memPool = &pool_;
    global_.hostCallback = recordReport;
    ZOLV::gGlobal = &global_;
    reports().clear();
  }
  // The global pointer is put back before the pool closes, so it never refers to a closed pool.
  void TearDown() override {
    ZOLV::gGlobal = saved_;
    pool_.close();
  }

  struct Report {
    int kind;
    std::string text;
    uintptr_t size;
  };
  // The list is static because the host callback is a plain function that receives no pointer to
  // the fixture.
  static std::vector<Report>& reports() {
    static std::vector<Report> list;
    return list;
  }
  // The first value carries a pointer to the report's text and the second the requested size. The
  // text is copied into a std::string, so a report stays readable after the callback has returned.
  static int recordReport(int /*zero*/, int kind, uintptr_t first, uintptr_t second) {
    reports().push_back({kind, reinterpret_cast<const char*>(first), second});
    return 0;
  }
  // An allocation callback that gives out no memory, to drive the failure path.
  static void* refuse(unsigned int /*size*/, unsigned int /*memtype*/) { return nullptr; }

  ZOLV::MemPool pool_;
  GlobalState global_{};

private:
  GlobalState* saved_ = nullptr;
};

// The terminator counts towards the block: "" needs 1 byte and "hello, world" needs 13. Each copy
// is freed before the next one is made, and a successful run must leave no failure report.
TEST_F(GlobalPool, DuplicateIsAPoolBlockOfLengthPlusOne) {
  const char* sources[] = {"", "a", "hello, world", "\xE9\x80\xFF high bytes"};
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    char* copy = ZOLV_strdup(source);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, source);
    EXPECT_EQ(std::string(copy), source);
    EXPECT_EQ(pool_.getSize(copy, __FILE__, __LINE__), static_cast<int>(strlen(source)) + 1);
    EXPECT_EQ(pool_.free(copy, __FILE__, __LINE__, 0), RESULT_OK);
  }
  EXPECT_TRUE(reports().empty());
}

// The requested size is 5, four characters and the terminator. The text is compared literally, so
// the call site that ZOLV_strdup passes on is part of what this test pins down, its number
// included.
TEST_F(GlobalPool, RefusedAllocationGivesNullAndReportsTheCallSite) {
  pool_.allocCallback = refuse;
  EXPECT_EQ(ZOLV_strdup("abcd"), nullptr);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].kind, HOST_CALLBACK_ALLOC_FAILED);
  EXPECT_EQ(reports()[0].text, "../src/zolv_string (225)");
  EXPECT_EQ(reports()[0].size, 5u);
}

// Covers both a missing global record and a record with no pool set. The checks use EXPECT because
// a failing ASSERT would return before the saved pointer is restored.
TEST(Duplicate, WithoutGlobalPoolGivesNull) {
  GlobalState* saved = ZOLV::gGlobal;
  ZOLV::gGlobal = nullptr;
  EXPECT_EQ(ZOLV_strdup("abc"), nullptr);
  GlobalState noPool{};
  ZOLV::gGlobal = &noPool;
  EXPECT_EQ(ZOLV_strdup("abc"), nullptr);
  // This must happen before the function ends, as gGlobal still points at the local noPool.
  ZOLV::gGlobal = saved;
}

// ---- Reference model ----

// Strings are byte vectors without their terminator; at(s, i) reads the
// terminator past the end, as the functions do.
using Bytes = std::vector<uint8_t>;

// The byte is sign-extended, so 0xE9 reads as -23, matching the signed differences that the
// comparison functions return.
int at(const Bytes& s, size_t i) {
  return i < s.size() ? static_cast<int8_t>(s[i]) : 0;
}

int fold(int c) {
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// One model serves all four comparison functions. A byte pair is compared before the count is
// looked at, so count 0 or less still decides on the first pair.
int refCompare(const Bytes& a, const Bytes& b, bool caseFolded, bool counted, int count) {
  for (size_t i = 0;; ++i) {
    int ca = at(a, i);
    int cb = at(b, i);
    if (caseFolded) {
      ca = fold(ca);
      cb = fold(cb);
    }
    // The test on ca ends the loop when both strings end together. If only b ends, cb is 0 and the
    // inequality catches it, so neither string is read beyond its terminator.
    if (ca == 0 || ca != cb) {
      return ca - cb;
    }
    // The index is made signed first. In an unsigned comparison a count of -2 would turn into a
    // huge number and the loop would run on.
    if (counted && static_cast<int64_t>(i) + 1 >= count) {
      return 0;
    }
  }
}

// The terminator is not part of s, so for strings without zero bytes a search for 0 gives -1, as
// ZOLV_strchr gives null.
int refFind(const Bytes& s, int c) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<int8_t>(s[i]) == c) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int refSearch(const Bytes& s, const Bytes& find) {
  // Adding the sizes avoids s.size() - find.size(), which would wrap around when find is longer.
  // An empty find matches at once at position 0.
  for (size_t start = 0; start + find.size() <= s.size(); ++start) {
    if (std::equal(find.begin(), find.end(), s.begin() + start)) {
      return static_cast<int>(start);
    }
  }
  return -1;
}

int refMemoryCompare(const Bytes& a, const Bytes& b, int count) {
  for (int i = 0; i < count; ++i) {
    if (a[i] != b[i]) {
      // Keeps the low 8 bits and reads them as signed: 1 - 255 = -254 becomes 2, and 128 - 0
      // becomes -128.
      int difference = (a[i] - b[i]) & 0xFF;
      return difference >= 128 ? difference - 256 : difference;
    }
  }
  return 0;
}

// Works from the last byte with a growing weight. Sum and weight are reduced modulo 2^32 at each
// step, so the product, at most 176 * 2^32 in size, fits 64 bits. The sum may be negative; the
// final unsigned conversion brings it into range.
int refDecimal(const Bytes& s) {
  int64_t sum = 0;
  int64_t weight = 1;
  for (size_t i = s.size(); i-- > 0;) {
    sum += (static_cast<int8_t>(s[i]) - 48) * weight;
    sum %= int64_t{1} << 32;
    weight = weight * 10 % (int64_t{1} << 32);
  }
  return static_cast<int>(static_cast<uint32_t>(sum));
}

int refHexadecimal(const Bytes& s) {
  uint64_t value = 0;
  // Eight hex digits fill 32 bits, so earlier ones can't affect the result: for "123456789" the
  // '1' is skipped.
  size_t first = s.size() > 8 ? s.size() - 8 : 0;
  for (size_t i = first; i < s.size(); ++i) {
    int c = s[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 0;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return static_cast<int>(static_cast<uint32_t>(value));
}

// ---- Randomized comparison ----

class RandomStrings {
public:
  // A single engine feeds all draws, so a seed replays a run only while the order of the calls
  // stays the same. The distributions are not fixed by the C++ standard, so another library may
  // give other strings for the same seed.
  explicit RandomStrings(uint32_t seed) : rng_(seed) {}

  // Both ends are included; low must not be above high.
  int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  // Nonzero bytes, biased towards a small alphabet so that equal prefixes and
  // matches are common, with letters of both cases, their neighbours, white
  // space, digits and bytes from 0x80 to 0xFF.
  uint8_t byte() {
    static const char kAlphabet[] = "aAbBzZ@[`{ \t\n\r09fFgx";
    if (number(0, 3) == 0) {
      return static_cast<uint8_t>(number(1, 255));
    }
    if (number(0, 4) == 0) {
      return static_cast<uint8_t>(number(0x80, 0xFF));
    }
    // sizeof counts the literal's terminator, so the last usable index is sizeof - 2. With - 1 a
    // zero byte could slip in and end a string early.
    return static_cast<uint8_t>(kAlphabet[number(0, sizeof kAlphabet - 2)]);
  }

  Bytes string(int maxLength) {
    Bytes s(static_cast<size_t>(number(0, maxLength)));
    for (uint8_t& b : s) {
      b = byte();
    }
    return s;
  }

  // A variant of s: a copy with a change somewhere, or a cut, or a fresh one.
  Bytes variant(const Bytes& s) {
    Bytes v = s;
    switch (number(0, 3)) {
    case 0:
      return v;
    case 1:
      // For an empty string the range would be 0 to -1, which the distribution does not allow.
      if (!v.empty()) {
        v[static_cast<size_t>(number(0, static_cast<int>(v.size()) - 1))] = byte();
      }
      return v;
    case 2:
      // The new length may be 0 or the full length, so the cut can also give an empty string or an
      // unchanged one.
      v.resize(static_cast<size_t>(number(0, static_cast<int>(v.size()))));
      return v;
    default:
      return string(12);
    }
  }

private:
  std::mt19937 rng_;
};

std::string terminated(const Bytes& s) {
  std::string out(s.begin(), s.end());
  return out; // std::string keeps a terminator after its bytes
}

uint32_t testSeed() {
  const char* text = std::getenv("ZOLV_TEST_SEED");
  // Base 0 lets the variable be written in decimal, in hex with 0x, or in octal with a leading 0.
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0)) : 20261222u;
}

TEST(RandomizedAgainstModel, AllFunctions) {
  const uint32_t seed = testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with ZOLV_TEST_SEED)");
  RandomStrings random(seed);
  for (int round = 0; round < 20000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Both strings have at most 12 bytes. Joined with a terminator they take 25, which leaves
    // marker bytes to check at the end of the 32-byte buffers below.
    Bytes a = random.string(12);
    Bytes b = random.variant(a);
    std::string sa = terminated(a);
    std::string sb = terminated(b);
    // Reaches below zero and beyond the longest string with its terminator, 13 bytes, so that both
    // odd ends of the count are tried.
    int count = random.number(-2, 14);

    ASSERT_EQ(ZOLV_strlen(sa.c_str()), static_cast<int>(a.size()));
    ASSERT_EQ(ZOLV_strcmp(sa.c_str(), sb.c_str()), refCompare(a, b, false, false, 0));
    ASSERT_EQ(ZOLV_stricmp(sa.c_str(), sb.c_str()), refCompare(a, b, true, false, 0));
    ASSERT_EQ(ZOLV_strncmp(sa.c_str(), sb.c_str(), count), refCompare(a, b, false, true, count));
    ASSERT_EQ(ZOLV_strnicmp(sa.c_str(), sb.c_str(), count), refCompare(a, b, true, true, count));

    // Values from -128 to 127 can match a signed byte, while 128 to 255 must never be found.
    int c = random.number(-128, 255);
    int found = refFind(a, c);
    ASSERT_EQ(ZOLV_strchr(sa.c_str(), c), found < 0 ? nullptr : sa.c_str() + found);

    Bytes find = random.number(0, 1) == 0 && !a.empty()
                     ? Bytes(a.begin() + random.number(0, static_cast<int>(a.size()) - 1), a.end())
                     : random.string(3);
    // Cut to at most four bytes, a tail of a becomes a piece that is certain to occur in a,
    // possibly an empty one. The other draws are mostly there for misses.
    find.resize(std::min(find.size(), static_cast<size_t>(random.number(0, 4))));
    std::string sfind = terminated(find);
    int position = refSearch(a, find);
    ASSERT_EQ(ZOLV_strstr(sa.c_str(), sfind.c_str()), position < 0 ? nullptr : sa.c_str() + position);

    Bytes ma = a;
    Bytes mb = b;
    // 14 is the largest count drawn, so the comparison never reads past either block.
    ma.resize(14, 0);
    mb.resize(14, 0);
    ASSERT_EQ(ZOLV_memcmp(ma.data(), mb.data(), count), refMemoryCompare(ma, mb, count));

    // Copies and appends into a buffer of marker bytes, compared whole.
    int copyCount = random.number(0, 14);
    std::string copied = filled(32, '\x7E');
    ZOLV_strncpy(copied.data(), sa.c_str(), copyCount);
    std::string copyModel = filled(32, '\x7E');
    // The + 1 lets the terminator be copied when the count allows it: for "abc", count 5 copies 4
    // bytes and count 3 copies 3, without a terminator.
    size_t copyBytes = std::min(static_cast<size_t>(copyCount), a.size() + 1);
    std::copy(sa.c_str(), sa.c_str() + copyBytes, copyModel.begin());
    ASSERT_EQ(copied, copyModel);

    std::string appended = filled(32, '\x7E');
    memcpy(appended.data(), sb.c_str(), b.size() + 1);
    std::string appendModel = appended;
    ZOLV_strncat(appended.data(), sa.c_str(), copyCount);
    // With count 0 the model stays untouched. Otherwise the terminator follows the appended bytes:
    // two bytes of b and count 2 put text at 2 and 3 and the terminator at 4.
    if (copyCount > 0) {
      size_t appendBytes = std::min(static_cast<size_t>(copyCount), a.size());
      std::copy(a.begin(), a.begin() + static_cast<long>(appendBytes),
                appendModel.begin() + static_cast<long>(b.size()));
      appendModel[b.size() + appendBytes] = 0;
    }
    ASSERT_EQ(appended, appendModel);

    std::string joined = filled(32, '\x7E');
    memcpy(joined.data(), sb.c_str(), b.size() + 1);
    ZOLV_strcat(joined.data(), sa.c_str());
    ASSERT_EQ(std::string(joined.c_str()), sb + sa);
    // The comparison above stops at the terminator; this checks that the byte right after it was
    // left alone.
    ASSERT_EQ(joined[b.size() + a.size() + 1], '\x7E');

    // Works on a copy, since the conversion is in place and sa is still needed by the checks
    // below.
    std::string upper = sa;
    ZOLV_strupr(upper.data());
    for (size_t i = 0; i < a.size(); ++i) {
      uint8_t expected = a[i] >= 'a' && a[i] <= 'z' ? static_cast<uint8_t>(a[i] - 32) : a[i];
      ASSERT_EQ(static_cast<uint8_t>(upper[i]), expected) << "byte " << i;
    }

    size_t skipped = 0;
    while (skipped < a.size() && (a[skipped] == ' ' || a[skipped] == '\t' || a[skipped] == '\n')) {
      ++skipped;
    }
    ASSERT_EQ(ZOLV_eatwhite(sa.c_str()), sa.c_str() + skipped);

    ASSERT_EQ(ZOLV_atoi(sa.c_str()), refDecimal(a));
    ASSERT_EQ(ZOLV_atoi_hex(sa.c_str()), refHexadecimal(a));

    // memmove between two random ranges of one buffer.
    Bytes buffer(24);
    for (uint8_t& x : buffer) {
      x = random.byte();
    }
    int moveCount = random.number(0, 12);
    // Both start positions leave room for moveCount bytes, so the ranges stay inside the buffer.
    // They may overlap in either direction or coincide.
    int from = random.number(0, 24 - moveCount);
    int to = random.number(0, 24 - moveCount);
    Bytes moveModel = buffer;
    Bytes through(buffer.begin() + from, buffer.begin() + from + moveCount);
    std::copy(through.begin(), through.end(), moveModel.begin() + to);
    ZOLV_memmove(buffer.data() + to, buffer.data() + from, moveCount);
    ASSERT_EQ(buffer, moveModel);
  }
}

TEST(RandomizedAgainstModel, LowerOfEveryByte) {
  // The counter is an int because a signed char could never reach 128 and the loop would not end.
  // The range covers all 256 byte values.
  for (int value = -128; value < 128; ++value) {
    char c = static_cast<char>(value);
    char expected = static_cast<char>(fold(value));
    ASSERT_EQ(ZOLV_tolower(c), expected) << "byte " << value;
  }
}

} // namespace
