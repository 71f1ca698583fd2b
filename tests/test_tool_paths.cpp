// zolv-host process with OUT and IN that are not plain file names: symbolic
// links, "-" for standard output and input, pipes, FIFOs and terminals. Each
// result is compared bit for bit with a plain file-to-file run.
#include "tool_util.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tooltest::Audio;
using tooltest::firstDifference;
using tooltest::makeNoise;
using tooltest::readFloatWav;
using tooltest::runTool;
using tooltest::ScratchDir;

// zolv-host run in dir with its standard output into fd.
zolv::test::RunOptions toolWritingTo(int fd, const ScratchDir& dir) {
  zolv::test::RunOptions options;
  options.stdoutFd = fd;
  options.cwd = dir.path();
  return options;
}

// A program of the system, found on PATH, reading its standard input from fd.
zolv::test::RunOptions programReadingFrom(int fd) {
  zolv::test::RunOptions options;
  options.stdinFd = fd;
  options.searchPath = true;
  return options;
}

// An input with an odd frame count, and the tool's file-to-file result.
struct Reference {
  Audio input;
  std::string bytes; // the output file as written to a plain name, time stamp cleared
  Audio output;
};

Reference makeReference(const ScratchDir& dir) {
  Reference ref;
  ref.input = makeNoise(44100, 2, 3001, 51);
  tooltest::writeWav(dir.file("in.wav"), ref.input);
  const tooltest::RunResult run =
      runTool({"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), dir.file("ref.wav")}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  ref.bytes = tooltest::withoutPeakTime(tooltest::readText(dir.file("ref.wav")));
  ref.output = readFloatWav(dir.file("ref.wav"));
  fs::remove(dir.file("ref.wav"));
  return ref;
}

// ---- Symbolic links ----

struct LinkCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> links; // name, what it points to ({dir}: the folder)
  std::vector<std::string> realNames;                     // in real/ afterwards
  std::string target;                                     // the file written
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.label;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ProcessThroughLink : public testing::TestWithParam<LinkCase> {};

// OUT is always out.wav, a link.
TEST_P(ProcessThroughLink, WritesTheTargetAndKeepsTheLink) {
  const LinkCase& c = GetParam();
  ScratchDir dir;
  const Reference ref = makeReference(dir);
  fs::create_directory(dir.file("real"));
  tooltest::writeFile(dir.file("real/old.wav"), "an older result");
  std::vector<std::pair<std::string, std::string>> links;
  for (auto [name, pointsTo] : c.links) {
    if (pointsTo.rfind("{dir}", 0) == 0) {
      pointsTo.replace(0, 5, dir.path());
    }
    fs::create_symlink(pointsTo, dir.file(name));
    links.emplace_back(name, pointsTo);
  }
  const tooltest::RunResult run =
      runTool({"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), dir.file("out.wav"), "--force"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& [name, pointsTo] : links) {
    ASSERT_TRUE(fs::is_symlink(dir.file(name))) << name << " was replaced";
    EXPECT_EQ(fs::read_symlink(dir.file(name)).string(), pointsTo);
  }
  EXPECT_EQ(tooltest::withoutPeakTime(tooltest::readText(dir.file(c.target))), ref.bytes);
  // The temporary file was made beside the target, and is gone.
  EXPECT_EQ(namesIn(dir.file("real")), c.realNames);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ProcessThroughLink,
    testing::Values(
        LinkCase{"relative", {{"out.wav", "real/old.wav"}}, {"old.wav"}, "real/old.wav"},
        LinkCase{"absolute", {{"out.wav", "{dir}/real/old.wav"}}, {"old.wav"}, "real/old.wav"},
        LinkCase{"chain", {{"out.wav", "hop.wav"}, {"hop.wav", "real/old.wav"}}, {"old.wav"}, "real/old.wav"},
        LinkCase{"chain_through_a_folder_link",
                 {{"out.wav", "hop/old.wav"}, {"hop", "real"}},
                 {"old.wav"},
                 "real/old.wav"},
        LinkCase{"dangling", {{"out.wav", "real/new.wav"}}, {"new.wav", "old.wav"}, "real/new.wav"}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.label); });

// ---- Standard output and pipes ----

// OUT as "-", and as a link of the caller's own to its standard output
// (what /dev/stdout is), into a pipe read by libsndfile as it arrives.
TEST(ProcessToPipe, LibsndfileReadsTheSamplesBitForBit) {
  ScratchDir dir;
  const Reference ref = makeReference(dir);
  fs::create_symlink("/proc/self/fd/1", dir.file("stdout-link"));
  for (const std::string& out : {std::string("-"), dir.file("stdout-link")}) {
    SCOPED_TRACE("OUT " + out);
    tooltest::Pipe pipe;
    zolv::test::RunningProgram tool(
        tooltest::toolWords({"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), out, "--quiet"}), dir.path(),
        toolWritingTo(pipe.writeEnd(), dir));
    ASSERT_TRUE(tool.started());
    pipe.closeWrite();
    bool seekable = true;
    const Audio piped = tooltest::readWithLibsndfile(pipe.readEnd(), &seekable);
    tooltest::RunResult run;
    tool.finish(&run);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(seekable) << "libsndfile did not read it as a pipe";
    EXPECT_EQ(piped.rate, 44100);
    ASSERT_EQ(piped.channels, 2);
    EXPECT_EQ(firstDifference(piped.samples, ref.output.samples), -1);
    ASSERT_TRUE(fs::is_symlink(dir.file("stdout-link")));
  }
  EXPECT_FALSE(fs::exists(dir.file("-")));
}

// The bytes on the pipe are the very file a plain run writes, and Debian's
// sndfile-info, reading its standard input, finds every frame.
TEST(ProcessToPipe, IsTheFileAPlainRunWrites) {
  ScratchDir dir;
  const Reference ref = makeReference(dir);
  {
    tooltest::Pipe pipe;
    zolv::test::RunningProgram tool(
        tooltest::toolWords({"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), "-"}), dir.path(),
        toolWritingTo(pipe.writeEnd(), dir));
    const zolv::test::RunOptions catSide = programReadingFrom(pipe.readEnd());
    pipe.closeWrite();
    const tooltest::RunResult copied = zolv::test::runProgram({"cat"}, dir.path(), catSide);
    tooltest::RunResult run;
    tool.finish(&run);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(tooltest::withoutPeakTime(copied.out), ref.bytes);
  }
  tooltest::Pipe pipe;
  zolv::test::RunningProgram tool(tooltest::toolWords({"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), "-"}),
                                  dir.path(), toolWritingTo(pipe.writeEnd(), dir));
  const zolv::test::RunOptions infoSide = programReadingFrom(pipe.readEnd());
  pipe.closeWrite();
  const tooltest::RunResult info =
      zolv::test::runProgram({"sndfile-info", "/dev/stdin"}, dir.path(), infoSide);
  tooltest::RunResult run;
  tool.finish(&run);
  if (info.status == -1 && info.err.find("cannot start") != std::string::npos) {
    GTEST_SKIP() << "sndfile-info is not installed (scripts/setup installs it)";
  }
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("Frames      : 3001"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("Error"), std::string::npos) << info.out;
}

TEST(ProcessToPipe, FromAPipeAsWell) {
  ScratchDir dir;
  const Reference ref = makeReference(dir);
  tooltest::Pipe pipe;
  zolv::test::RunOptions catSide;
  catSide.stdoutFd = pipe.writeEnd();
  catSide.searchPath = true;
  zolv::test::RunningProgram cat({"cat", dir.file("in.wav")}, dir.path(), catSide);
  ASSERT_TRUE(cat.started());
  pipe.closeWrite();
  zolv::test::RunOptions toolSide;
  toolSide.stdinFd = pipe.readEnd();
  toolSide.cwd = dir.path();
  const tooltest::RunResult run =
      runTool({"process", ZOLV_PLUGIN_PATH, "-", dir.file("out.wav")}, dir.path(), toolSide);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(tooltest::withoutPeakTime(tooltest::readText(dir.file("out.wav"))), ref.bytes);
  tooltest::RunResult fed;
  cat.finish(&fed);

  // Both ends at once: standard input to standard output.
  tooltest::Pipe in;
  tooltest::Pipe out;
  catSide.stdoutFd = in.writeEnd();
  zolv::test::RunningProgram feeder({"cat", dir.file("in.wav")}, dir.path(), catSide);
  toolSide.stdinFd = in.readEnd();
  toolSide.stdoutFd = out.writeEnd();
  zolv::test::RunningProgram tool(tooltest::toolWords({"process", ZOLV_PLUGIN_PATH, "-", "-"}), dir.path(),
                                  toolSide);
  in.closeWrite();
  in.closeRead();
  out.closeWrite();
  const Audio piped = tooltest::readWithLibsndfile(out.readEnd());
  tooltest::RunResult both;
  tool.finish(&both);
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(firstDifference(piped.samples, ref.output.samples), -1);
}

// ---- A FIFO as OUT ----

TEST(ProcessToFifo, WritesIntoItWithoutReplacingIt) {
  ScratchDir dir;
  const Reference ref = makeReference(dir);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened before the tool runs, so that neither side waits for the other;
  // a tool that replaces the FIFO leaves this reader with nothing.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::atomic<bool> toolDone{false};
  std::string received;
  std::thread drain([&] {
    for (;;) {
      pollfd ready{reader, POLLIN, 0};
      poll(&ready, 1, 20);
      char buffer[65536];
      const ssize_t got = read(reader, buffer, sizeof buffer);
      if (got > 0) {
        received.append(buffer, static_cast<size_t>(got));
      } else if (toolDone.load()) {
        return;
      }
    }
  });
  const tooltest::RunResult run =
      runTool({"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), fifo}, dir.path());
  toolDone.store(true);
  drain.join();
  close(reader);
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  EXPECT_EQ(tooltest::withoutPeakTime(received), ref.bytes);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"fifo", "in.wav"}));
}

// ---- Terminals ----

TEST(ProcessStreams, RefuseATerminal) {
  ScratchDir dir;
  tooltest::writeWav(dir.file("in.wav"), makeNoise(8000, 1, 100, 52));
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
  const std::string terminal = ptsname(master);
  // Standard input first: a tool that made a file named "-" would otherwise
  // hand it to libsndfile, which reads "-" as standard input, and wait on the
  // terminal.
  zolv::test::RunOptions fromTerminal;
  fromTerminal.stdinPath = terminal;
  fromTerminal.cwd = dir.path();
  const tooltest::RunResult in =
      runTool({"process", ZOLV_PLUGIN_PATH, "-", dir.file("out.wav")}, dir.path(), fromTerminal);
  EXPECT_EQ(in.status, 1);
  EXPECT_NE(in.err.find("standard input is a terminal"), std::string::npos) << in.err;

  zolv::test::RunOptions toTerminal;
  toTerminal.stdoutPath = terminal;
  toTerminal.cwd = dir.path();
  const tooltest::RunResult out =
      runTool({"process", ZOLV_PLUGIN_PATH, dir.file("in.wav"), "-"}, dir.path(), toTerminal);
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("standard output is a terminal"), std::string::npos) << out.err;
  close(master);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"in.wav"});
}

} // namespace
