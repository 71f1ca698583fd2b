// zolv-host process with a FLAC input: its depth kept in FLAC and WAV, float
// on request and on standard output.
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

TEST(ToolContainers, FlacInputKeepsItsDepthInFlacAndWav) {
  ScratchDir scratch;
  const std::string wav = scratch.path() + "/in.wav", flac = scratch.path() + "/in.flac";
  tooltest::writeWav(wav, tooltest::makeNoise(44100, 2, 2000, 8), true);
  if (!convert(wav, flac, scratch.path())) {
    GTEST_SKIP() << "sndfile-convert is not installed (scripts/setup installs it)";
  }
  // OUT's name gives the type; the input's 16 bits stay 16 bits.
  for (const char* name : {"/out.flac", "/OUT.WAV"}) {
    const std::string path = scratch.path() + name;
    const tooltest::RunResult run = runTool({"process", ZOLV_PLUGIN_PATH, flac, path}, scratch.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("16-bit (the input's depth), TPDF dither"), std::string::npos) << run.err;
    int format = 0;
    const tooltest::Audio out = tooltest::readFileWithLibsndfile(path, &format);
    EXPECT_EQ(format & SF_FORMAT_TYPEMASK, name[1] == 'o' ? SF_FORMAT_FLAC : SF_FORMAT_WAV) << name;
    EXPECT_EQ(format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16) << name;
    EXPECT_EQ(out.rate, 44100);
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.frames(), 2000u);
  }
  const std::string floatOut = scratch.path() + "/float.wav";
  const tooltest::RunResult run =
      runTool({"process", ZOLV_PLUGIN_PATH, flac, floatOut, "--bits", "float", "-q"}, scratch.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const tooltest::Audio out = tooltest::readFloatWav(floatOut);

  // Standard output has no name: it gets a float WAV file.
  tooltest::Pipe pipe;
  zolv::test::RunOptions toPipe;
  toPipe.stdoutFd = pipe.writeEnd();
  toPipe.cwd = scratch.path();
  zolv::test::RunningProgram tool(tooltest::toolWords({"process", ZOLV_PLUGIN_PATH, flac, "-", "-q"}),
                                  scratch.path(), toPipe);
  pipe.closeWrite();
  const tooltest::Audio piped = tooltest::readWithLibsndfile(pipe.readEnd());
  tooltest::RunResult piping;
  tool.finish(&piping);
  ASSERT_EQ(piping.status, 0) << piping.err;
  EXPECT_EQ(piped.samples, out.samples);
}

} // namespace
