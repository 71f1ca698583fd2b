// The effect as the host sees it: the entry point, the descriptor, create and
// the parameter callbacks, all through the built plug-in.
#include "lowpass_model.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using zolv::host::Unit;
using zolv::test::LowpassRig;
using zolv::test::openPlugin;

// Both calls return the same address, so the second call's bytes can't be compared with the
// first's through the pointers: that would compare the record with itself. The first result is
// kept as a byte copy instead. Filling the record with 0xA5 then means that a field the second
// call fails to write, or to clear, shows up as a difference.
TEST(Descriptor, FilledTheSameOnEveryCall) {
  auto plugin = openPlugin();
  ZOLV_DSP_DESCRIPTION_EX* first = plugin->callEntryPoint();
  unsigned char bytes[sizeof *first];
  std::memcpy(bytes, first, sizeof bytes);
  // Scribble over the record: the entry point must clear and refill it.
  std::memset(first, 0xA5, sizeof *first);
  ZOLV_DSP_DESCRIPTION_EX* second = plugin->callEntryPoint();
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::memcmp(bytes, second, sizeof bytes), 0);

  EXPECT_STREQ(second->name, "ZOLV Lowpass");
  // EXPECT_STREQ stops at the terminator, so it says nothing about the rest of the fixed-size
  // field. The loop starts at index 12, the terminator itself, and runs to the field's last byte,
  // which catches leftovers of the 0xA5 fill.
  for (size_t i = std::strlen("ZOLV Lowpass"); i < sizeof second->name; ++i) {
    EXPECT_EQ(second->name[i], 0) << "name byte " << i;
  }
  EXPECT_EQ(second->version, 0x00010100u);
  EXPECT_EQ(second->paramCount, 2);
  EXPECT_EQ(second->typeCode, 3);
  EXPECT_EQ(second->instanceSize, sizeof(ZOLV::DSPLowPass));
  EXPECT_EQ(second->listNode.first, nullptr);
  EXPECT_EQ(second->listNode.second, nullptr);
  EXPECT_EQ(second->listNode.data, nullptr);
  EXPECT_NE(second->create, nullptr);
  EXPECT_NE(second->read, nullptr);
  EXPECT_NE(second->setParam, nullptr);
  EXPECT_NE(second->getParam, nullptr);
  EXPECT_NE(second->memoryUsed, nullptr);
  // The symbols are looked up by their mangled C++ names, here ZOLV::dsplowpass_param. Renaming
  // the variable or its namespace would still compile and fail only when this test runs. Comparing
  // addresses shows that the descriptor points at the library's own table and not at a copy.
  EXPECT_EQ(second->paramTable, zolv::test::effectSymbol(*plugin, "_ZN4ZOLV16dsplowpass_paramE"));
  EXPECT_EQ(second, zolv::test::effectSymbol(*plugin, "_ZN4ZOLV10dsplowpassE"));

  // Every field the effect does not fill is zero.
  const auto* words = reinterpret_cast<const unsigned char*>(second);
  // Checks the half-open byte range from `from` up to but not including `to`. The ranges below are
  // given by offsetof, not by byte counts, so they follow the struct when pointer size or padding
  // changes, and padding inside a range must be zero too.
  auto zeroBetween = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      EXPECT_EQ(words[i], 0) << "byte " << i;
    }
  };
  zeroBetween(offsetof(ZOLV_DSP_DESCRIPTION_EX, hostReserved0), offsetof(ZOLV_DSP_DESCRIPTION_EX, create));
  zeroBetween(offsetof(ZOLV_DSP_DESCRIPTION_EX, hostReserved1), offsetof(ZOLV_DSP_DESCRIPTION_EX, read));
  zeroBetween(offsetof(ZOLV_DSP_DESCRIPTION_EX, hostReserved2),
              offsetof(ZOLV_DSP_DESCRIPTION_EX, paramCount));
  zeroBetween(offsetof(ZOLV_DSP_DESCRIPTION_EX, hostReserved3), offsetof(ZOLV_DSP_DESCRIPTION_EX, typeCode));
  zeroBetween(offsetof(ZOLV_DSP_DESCRIPTION_EX, hostReserved5),
              offsetof(ZOLV_DSP_DESCRIPTION_EX, memoryUsed));
  // This range ends at sizeof, so padding at the end of the struct counts as well.
  zeroBetween(offsetof(ZOLV_DSP_DESCRIPTION_EX, hostReserved6), sizeof(ZOLV_DSP_DESCRIPTION_EX));
}

TEST(Descriptor, ParameterTableTexts) {
  auto plugin = openPlugin();
  const ZOLV_DSP_PARAMDESC* table = plugin->descriptor()->paramTable;
  struct Row {
    float min, max, def;
    const char* name;
    const char* label;
    const char* description;
  } expected[] = {
      {10.0f, 22000.0f, 5000.0f, "Cutoff freq", "hz",
       "Lowpass cutoff frequency in hz.   1.0 to output 22000.0.  Default = 5000.0."},
      {1.0f, 10.0f, 1.0f, "Resonance", "", "Lowpass resonance Q value. 1.0 to 10.0.  Default = 1.0."},
  };
  // The row number is also the index the parameter callbacks take: 0 for cutoff, 1 for resonance.
  // Swapping the rows would break hosts that set parameters by index.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].min, expected[i].min);
    EXPECT_EQ(table[i].max, expected[i].max);
    EXPECT_EQ(table[i].defaultValue, expected[i].def);
    EXPECT_STREQ(table[i].name, expected[i].name);
    EXPECT_STREQ(table[i].label, expected[i].label);
    EXPECT_STREQ(table[i].description, expected[i].description);
    for (size_t b = std::strlen(expected[i].name); b < sizeof table[i].name; ++b) {
      EXPECT_EQ(table[i].name[b], 0);
    }
    // Resonance has an empty label, so for it the loop starts at 0 and the whole field must be
    // zero.
    for (size_t b = std::strlen(expected[i].label); b < sizeof table[i].label; ++b) {
      EXPECT_EQ(table[i].label[b], 0);
    }
  }
}

TEST(Create, AppliesDefaultsThroughTheHostAndDesigns) {
  auto plugin = openPlugin();
  zolv::host::Engine engine(48000);
  Unit unit(engine, *plugin);
  std::vector<std::pair<int, float>> calls;
  // The hook has to be in place before create, which sets the defaults through the host. It
  // records each call and passes it on; without the forwarding the values would not reach the
  // effect, as the refusal test below shows.
  unit.setHostSetParameter([&](int index, float value, Unit& u) {
    calls.emplace_back(index, value);
    return u.forwardSetParameter(index, value);
  });
  ASSERT_EQ(unit.create(), RESULT_OK);
  // The order counts too: cutoff first, then resonance.
  EXPECT_EQ(calls, (std::vector<std::pair<int, float>>{{0, 5000.0f}, {1, 1.0f}}));

  auto& f = *unit.as<ZOLV::DSPLowPass>();
  EXPECT_EQ(f.cutoffApplied, 5000.0f);
  EXPECT_EQ(f.resonanceApplied, 1.0f);
  const float prototype[2][6] = {{1, 0, 0, 1, 0.765367f, 1}, {1, 0, 0, 1, 1.847759f, 1}};
  EXPECT_EQ(std::memcmp(f.prototype, prototype, sizeof prototype), 0);
  EXPECT_NE(f.gain, 0.0f);
  EXPECT_EQ(f.gain, f.sectionGain[0] * f.sectionGain[1]);

  // Create hands the host's global record to the library.
  auto** libraryGlobal = static_cast<GlobalState**>(zolv::test::effectSymbol(*plugin, "_ZN4ZOLV7gGlobalE"));
  // The symbol is the address of a pointer, so it is checked for null and dereferenced once to
  // reach the record the library holds.
  ASSERT_NE(libraryGlobal, nullptr);
  EXPECT_EQ(*libraryGlobal, &engine.global());
}

// The host's result must come back from create unchanged. One call in total means the second
// default was not tried after the first was refused.
TEST(Create, StopsAtTheFirstRefusalOfTheHost) {
  auto plugin = openPlugin();
  zolv::host::Engine engine(48000);
  Unit unit(engine, *plugin);
  auto& f = *unit.as<ZOLV::DSPLowPass>();
  // Written before create runs, so a create that cleared the instance or went on to design the
  // filter would replace the 123.
  f.gain = 123.0f; // whatever the instance memory held stays
  int calls = 0;
  unit.setHostSetParameter([&](int, float, Unit&) {
    ++calls;
    return 44;
  });
  EXPECT_EQ(unit.create(), 44);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f.gain, 123.0f);
  EXPECT_EQ(f.cutoffApplied, 0.0f);
  // The hook refuses without forwarding, so even the requested value stays at zero: create does
  // not store defaults behind the host's back.
  EXPECT_EQ(f.cutoffRequested, 0.0f);
}

TEST(Parameters, DefaultsReportedWithText) {
  LowpassRig rig;
  struct Case {
    int index;
    float value;
    const char* text;
  } cases[] = {{0, 5000.0f, "5000.00"}, {1, 1.0f, "1.00"}};
  for (const Case& c : cases) {
    // The -1 and the "untouched" text are values no case expects, so a callback that returns
    // RESULT_OK without writing fails here.
    float value = -1;
    char text[zolv::host::kValueTextSize] = "untouched";
    EXPECT_EQ(rig.unit.getParameter(c.index, &value, text), RESULT_OK);
    EXPECT_EQ(value, c.value);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(Parameters, StoredUncheckedAndReportedBeforeAnyBlock) {
  struct Case {
    const char* label;
    int index;
    float value;
    const char* text;
  } cases[] = {
      {"cutoff above half the rate", 0, 30000.0f, "30000.00"},
      {"cutoff in range", 0, 1234.5f, "1234.50"},
      {"resonance below 1", 1, 0.5f, "0.50"},
      {"negative resonance", 1, -1.0f, "-1.00"},
      {"huge cutoff is cut to 15 characters", 0, 1e30f, "100000001504746"},
      {"NaN resonance", 1, std::numeric_limits<float>::quiet_NaN(), "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new rig for each case, so that a value stored by one case can't stand in for the next.
    LowpassRig rig;
    EXPECT_EQ(rig.unit.setParameter(c.index, c.value), RESULT_OK);
    float value = 0;
    // Four bytes longer than the host's buffer and filled with 'x', so a write past the end is
    // seen. The 1e30 case is the one that tests it: its full decimal text is over 30 characters,
    // and only 15 and the terminator fit in 16 bytes.
    char text[zolv::host::kValueTextSize + 4];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(rig.unit.getParameter(c.index, &value, text), RESULT_OK);
    // NaN is unequal to itself, so EXPECT_EQ would fail even when the value came back correctly.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(value));
    } else {
      EXPECT_EQ(value, c.value);
    }
    EXPECT_STREQ(text, c.text);
    for (size_t i = zolv::host::kValueTextSize; i < sizeof text; ++i) {
      EXPECT_EQ(text[i], 'x') << "wrote past the host's 16-byte buffer at " << i;
    }
    // Stored only: nothing is applied until the next block.
    EXPECT_EQ(rig.fields().cutoffApplied, 5000.0f);
    EXPECT_EQ(rig.fields().resonanceApplied, 1.0f);
  }
}

TEST(Parameters, OtherIndexesChangeNothing) {
  for (int index : {2, -1, 5, 1000}) {
    SCOPED_TRACE(index);
    LowpassRig rig;
    unsigned char before[sizeof(ZOLV::DSPLowPass)];
    // The whole instance is compared, not just the two parameters, so an index used unchecked to
    // write elsewhere in the instance is caught as well.
    std::memcpy(before, &rig.fields(), sizeof before);
    EXPECT_EQ(rig.unit.setParameter(index, 77.0f), RESULT_OK);
    EXPECT_EQ(std::memcmp(before, &rig.fields(), sizeof before), 0);

    // An unknown index still gives RESULT_OK and leaves both outputs alone. A caller can't learn
    // from the result that nothing was written, so it must set them beforehand.
    float value = 42.0f;
    char text[zolv::host::kValueTextSize] = "untouched";
    EXPECT_EQ(rig.unit.getParameter(index, &value, text), RESULT_OK);
    EXPECT_EQ(value, 42.0f);
    EXPECT_STREQ(text, "untouched");
  }
}

TEST(MemoryUsed, AddsTheInstanceSizeUnderCategory14) {
  LowpassRig rig;
  ZOLV::MemoryTracker tracker{};
  EXPECT_EQ(rig.unit.memoryUsed(&tracker), RESULT_OK);
  // The second call tells adding from overwriting: the counter must hold twice the instance size,
  // and the other categories must stay at zero.
  EXPECT_EQ(rig.unit.memoryUsed(&tracker), RESULT_OK);
  for (int c = 0; c < ZOLV::MEMORY_CATEGORY_COUNT; ++c) {
    EXPECT_EQ(tracker.counters[c], c == 14 ? 2 * sizeof(ZOLV::DSPLowPass) : 0u) << "category " << c;
  }
#if ZOLV_PRODUCT_LAYOUT || ZOLV_WASM_LAYOUT
  // Two calls of 660 bytes each, which pins the instance size in these layouts. A field added to
  // the instance changes this number.
  EXPECT_EQ(tracker.counters[14], 1320u);
#endif
  // A null tracker is accepted and still gives RESULT_OK.
  EXPECT_EQ(rig.unit.memoryUsed(nullptr), RESULT_OK);
}

} // namespace
