// zolv-host process with inputs whose file type cannot hold float samples.
#include "tool_util.h"

#include <filesystem>

namespace {

using tooltest::runTool;
using tooltest::ScratchDir;

// Converts a file with the sndfile-convert program that the set-up installs.
bool convert(const std::string& from, const std::string& to, const std::string& scratch) {
  zolv::test::RunOptions options;
  options.searchPath = true;
  return zolv::test::runProgram({"sndfile-convert", "-pcm16", from, to}, scratch, options).status == 0;
}

TEST(ToolContainers, FlacInputNeedsAWavOutput) {
  ScratchDir scratch;
  const std::string wav = scratch.path() + "/in.wav", flac = scratch.path() + "/in.flac";
  tooltest::writeWav(wav, tooltest::makeNoise(44100, 2, 2000, 8), true);
  if (!convert(wav, flac, scratch.path())) {
    GTEST_SKIP() << "sndfile-convert is not installed (scripts/setup installs it)";
  }
  const std::string flacOut = scratch.path() + "/out.flac";
  const tooltest::RunResult refused = runTool({"process", ZOLV_PLUGIN_PATH, flac, flacOut}, scratch.path());
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("cannot hold 32-bit float samples"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(flacOut));

  const std::string wavOut = scratch.path() + "/OUT.WAV";
  const tooltest::RunResult run = runTool({"process", ZOLV_PLUGIN_PATH, flac, wavOut}, scratch.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const tooltest::Audio out = tooltest::readFloatWav(wavOut);
  EXPECT_EQ(out.rate, 44100);
  EXPECT_EQ(out.channels, 2);
  EXPECT_EQ(out.frames(), 2000u);

  // Standard output has no name to mislead: it gets the float WAV file too.
  tooltest::Pipe pipe;
  zolv::test::RunOptions toPipe;
  toPipe.stdoutFd = pipe.writeEnd();
  toPipe.cwd = scratch.path();
  zolv::test::RunningProgram tool(tooltest::toolWords({"process", ZOLV_PLUGIN_PATH, flac, "-"}),
                                  scratch.path(), toPipe);
  pipe.closeWrite();
  const tooltest::Audio piped = tooltest::readWithLibsndfile(pipe.readEnd());
  tooltest::RunResult piping;
  tool.finish(&piping);
  ASSERT_EQ(piping.status, 0) << piping.err;
  EXPECT_EQ(piped.samples, out.samples);
}

} // namespace
