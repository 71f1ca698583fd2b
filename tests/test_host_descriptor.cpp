// The host's checks of a plug-in's descriptor. Each fixture plug-in carries
// one fault; Plugin::open and `zolv-host info` refuse it with a message that
// names the fault, and never call or read through it. Sound plug-ins,
// including one without the optional memory-used callback, still run.
// zolv-host is built where libsndfile is (Linux): there its info command is
// held to the same checks as the host library.
#ifdef ZOLV_HOST_TOOL
#include "tool_util.h"
#endif
#include "zolv_host.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

#ifdef ZOLV_HOST_TOOL
using tooltest::runTool;
using tooltest::ScratchDir;
#endif
using zolv::host::Plugin;

// The fault name doubles as the module's file name, so "no_read" becomes the fixture directory, a
// slash, "no_read" and the platform's module suffix. A new row in the table needs a fixture module
// built under the same name.
std::string fixturePath(const std::string& fault) {
  return std::string(ZOLV_FIXTURE_DIR) + "/" + fault + ZOLV_MODULE_SUFFIX;
}

struct Fault {
  // Also becomes the test's name, so it must be unique in the table and hold only letters, digits
  // and underscores.
  const char* fixture;
  std::vector<std::string> words; // each must appear in the message
};

// Taken from this build's own type, because the size in the refusal message changes with the
// pointer width and a fixed number would fit only one build.
std::string baseSize() {
  return std::to_string(sizeof(ZOLV::DSPI));
}

// The table is built on the first call and then shared by both tests of the suite. Where a message
// holds a limit, a row may sit right at it: instance_below_base is a single byte short of the unit
// base. The default_nan row looks for its message in two pieces, so that "default -nan is not a
// finite number" matches as well as the form without a sign.
const std::vector<Fault>& faults() {
  static const std::vector<Fault> table = {
      {"null_descriptor", {"the entry point returned no descriptor"}},
      {"name_unterminated", {"the name is not terminated within its 32 bytes"}},
      {"no_create", {"no create callback"}},
      {"no_read", {"no read callback"}},
      {"no_set_parameter", {"no set-parameter callback"}},
      {"no_get_parameter", {"no get-parameter callback"}},
      {"instance_tiny", {"instance size 4 is smaller than the unit base (" + baseSize() + " bytes)"}},
      {"instance_below_base",
       {"instance size " + std::to_string(sizeof(ZOLV::DSPI) - 1) + " is smaller than the unit base"}},
      {"instance_huge", {"instance size 1073741824 is above the limit of 16777216 bytes"}},
      {"param_count_negative", {"parameter count -1 is out of range (0 to 4096)"}},
      {"param_count_huge", {"parameter count 100000 is out of range"}},
      {"no_param_table", {"parameter count 2 but no parameter table"}},
      {"min_above_max", {"parameter 1: minimum 10 is above maximum 5"}},
      {"default_nan", {"parameter 0: default ", "nan is not a finite number"}},
      {"max_infinite", {"parameter 0: maximum inf is not a finite number"}},
      {"default_outside", {"parameter 1: default 20 is outside its range 1 to 10"}},
      {"param_name_unterminated", {"parameter 1: the name is not terminated within its 16 bytes"}},
      {"label_unterminated", {"parameter 0: the label is not terminated within its 16 bytes"}},
  };
  return table;
}

class BadDescriptor : public testing::TestWithParam<Fault> {};

TEST_P(BadDescriptor, PluginOpenRefusesIt) {
  const std::string path = fixturePath(GetParam().fixture);
  std::string error;
  EXPECT_EQ(Plugin::open(path, &error), nullptr);
  // Searching backwards from position 0 can match only at position 0, so this asks whether the
  // message starts with the path, not merely whether it contains it.
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  for (const std::string& word : GetParam().words) {
    EXPECT_NE(error.find(word), std::string::npos) << "missing \"" << word << "\" in: " << error;
  }
}

// Runs the same rows through the command-line tool, which must word the fault as the library does
// but puts its own name before the path.
TEST_P(BadDescriptor, InfoRefusesIt) {
#ifndef ZOLV_HOST_TOOL
  GTEST_SKIP() << "zolv-host is not built on this platform (no libsndfile)";
#else
  ScratchDir scratch;
  const std::string path = fixturePath(GetParam().fixture);
  const tooltest::RunResult run = runTool({"info", path}, scratch.path());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err.rfind("zolv-host: " + path + ": ", 0), 0u) << run.err;
  for (const std::string& word : GetParam().words) {
    EXPECT_NE(run.err.find(word), std::string::npos) << "missing \"" << word << "\" in: " << run.err;
  }
  // A sanitizer also exits with 1: its report must not be what was seen.
  EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  // UndefinedBehaviorSanitizer words its findings as "runtime error" and may not print the word
  // searched for above, so both searches are needed.
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
  // The tool must refuse before it prints any part of its report; a half-written one on standard
  // output would fail here.
  EXPECT_EQ(run.out, "");
#endif
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BadDescriptor, testing::ValuesIn(faults()),
                         [](const testing::TestParamInfo<Fault>& info) {
                           // Names each case after its fixture instead of a running index, so a
                           // failure reads as BadDescriptor.InfoRefusesIt/no_read with the suite
                           // prefix in front.
                           return std::string(info.param.fixture);
                         });

// ---- Sound plug-ins ----

TEST(SoundDescriptor, EffectAndFixturesOpenAndRun) {
  struct Row {
    std::string path;
    bool reportsMemory;
  } rows[] = {{ZOLV_PLUGIN_PATH, true}, {fixturePath("sound"), true}, {fixturePath("no_memory_used"), false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::string error;
    std::unique_ptr<Plugin> plugin = Plugin::open(row.path, &error);
    ASSERT_TRUE(plugin) << error;
    zolv::host::Engine engine;
    zolv::host::Unit unit(engine, *plugin);
    ASSERT_EQ(unit.create(), RESULT_OK);
    // Room for 64 frames of 2 interleaved channels, 128 floats. The same buffer serves as input
    // and output, so the unit is also run in place.
    float frames[2 * 64] = {};
    EXPECT_EQ(unit.read(frames, frames, 64, 2), RESULT_OK);

    // Starts at zero so that a refused query can be told from an answered one. The tracker is
    // filled through a cast to this plain array, which holds only while both have the same size;
    // the assertion below stops the build if a category is added on one side alone.
    unsigned int counters[ZOLV::MEMORY_CATEGORY_COUNT] = {};
    static_assert(sizeof counters == sizeof(ZOLV::MemoryTracker));
    EXPECT_EQ(unit.reportsMemory(), row.reportsMemory);
    const ZOLV_RESULT result = unit.memoryUsed(reinterpret_cast<ZOLV::MemoryTracker*>(counters));
    // Without the callback the query must return an error rather than succeed with empty numbers.
    EXPECT_EQ(result, row.reportsMemory ? RESULT_OK : RESULT_INVALID_ARGUMENT);
    // A reporting plug-in must count exactly its instance size under the unit category. For
    // no_memory_used the counter must still hold the 0 it started with.
    EXPECT_EQ(counters[ZOLV::MEMORY_CATEGORY_UNIT], row.reportsMemory ? unit.instanceSize() : 0u);
  }
}

TEST(SoundDescriptor, InfoRunsAPluginWithoutMemoryReportOrPool) {
#ifndef ZOLV_HOST_TOOL
  GTEST_SKIP() << "zolv-host is not built on this platform (no libsndfile)";
#else
  ScratchDir scratch;
  struct Row {
    const char* fixture;
    // For "sound" this is only the start of the line, which leaves the reported amount open.
    std::string memoryLine;
  } rows[] = {{"sound", "the unit reports "},
              {"no_memory_used", "the plug-in reports no memory use (no memory-used callback)"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fixture);
    const tooltest::RunResult run = runTool({"info", fixturePath(row.fixture)}, scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Effect:        Fixture"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(row.memoryLine), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Global pool:   none"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Host events:   none"), std::string::npos) << run.out;
  }
  // A region for a pool the plug-in does not have is refused, not ignored.
  const tooltest::RunResult run =
      runTool({"info", fixturePath("sound"), "--pool-region", "65536"}, scratch.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("does not export the memory pool"), std::string::npos) << run.err;
#endif
}

// A plug-in may rewrite its record after it was opened; a unit checks the
// copy it takes before sizing its memory by it.
TEST(SoundDescriptor, UnitRefusesADescriptorSpoiledAfterOpen) {
  std::string error;
  std::unique_ptr<Plugin> plugin = Plugin::open(fixturePath("sound"), &error);
  ASSERT_TRUE(plugin) << error;
  zolv::host::Engine engine;
  // Writes straight into the record the open plug-in refers to, after the checks in Plugin::open
  // have passed. Only the check in the unit's constructor can now catch the size.
  plugin->descriptor()->instanceSize = 4;
  try {
    zolv::host::Unit unit(engine, *plugin);
    ADD_FAILURE() << "a unit of 4 bytes was made";
  } catch (const std::invalid_argument& refused) {
    // The wording is the one the instance_tiny row expects from Plugin::open, so both places must
    // report this fault alike.
    EXPECT_NE(std::string(refused.what()).find("instance size 4 is smaller than the unit base"),
              std::string::npos)
        << refused.what();
  }
  // Running the entry point again puts a usable size back into the record. The unit made next
  // shows that the refusal left the plug-in and the engine fit for use.
  plugin->callEntryPoint();
  zolv::host::Unit unit(engine, *plugin);
  EXPECT_EQ(unit.create(), RESULT_OK);
}

} // namespace
