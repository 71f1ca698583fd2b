// zolv-host with the engine's global pool in region mode.
#include "tool_util.h"

namespace {

using tooltest::runTool;
using tooltest::ScratchDir;

TEST(ToolPool, InfoReportsThePoolAfterARun) {
  ScratchDir scratch;
  // The empty string stands for leaving --pool-region off altogether: args then holds just info
  // and the plug-in path, and the report must name the default callbacks instead of a region.
  for (const char* region : {"", "65536"}) {
    std::vector<std::string> args{"info", ZOLV_PLUGIN_PATH};
    if (*region != '\0') {
      args.insert(args.end(), {"--pool-region", region});
    }
    const tooltest::RunResult run = runTool(args, scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("the unit reports"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(*region != '\0' ? "region of 65536 bytes" : "default callbacks"),
              std::string::npos)
        << run.out;
    // Both modes must report nothing in use, so memory still held when the figures are taken fails
    // the test.
    EXPECT_NE(run.out.find("in use 0 bytes"), std::string::npos) << run.out;
  }
}

TEST(ToolPool, ProcessGivesTheSameOutputWithARegionPool) {
  ScratchDir scratch;
  const std::string in = scratch.path() + "/in.wav";
  tooltest::writeWav(in, tooltest::makeNoise(48000, 2, 3000, 4));
  const std::string heapOut = scratch.path() + "/heap.wav", regionOut = scratch.path() + "/region.wav";
  ASSERT_EQ(runTool({"process", ZOLV_PLUGIN_PATH, in, heapOut}, scratch.path()).status, 0);
  const tooltest::RunResult run =
      runTool({"process", ZOLV_PLUGIN_PATH, in, regionOut, "--pool-region", "1048576"}, scratch.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Equality of float vectors goes by value, so 0.0 and -0.0 count as equal here and a NaN would
  // differ even from itself.
  EXPECT_EQ(tooltest::readFloatWav(heapOut).samples, tooltest::readFloatWav(regionOut).samples);
}

TEST(ToolPool, RegionTooSmallIsRefusedWithoutOutput) {
  ScratchDir scratch;
  const std::string in = scratch.path() + "/in.wav", out = scratch.path() + "/out.wav";
  tooltest::writeWav(in, tooltest::makeNoise(48000, 1, 100, 5));
  const tooltest::RunResult run =
      runTool({"process", ZOLV_PLUGIN_PATH, in, out, "--pool-region", "10"}, scratch.path());
  EXPECT_NE(run.status, 0);
  // The message has to quote the option with its value, and the missing output shows that the
  // refusal leaves no empty or partial file.
  EXPECT_NE(run.err.find("--pool-region 10"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
