// zolv-host never loses a file: several inputs without a folder, an existing
// OUT (asked for, read-only, linked, its mode and owner), a disk that fills,
// an empty input, and the signals that stop it.
#include "tool_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tooltest::Audio;
using tooltest::makeNoise;
using tooltest::runTool;
using tooltest::ScratchDir;

std::string toolPath() {
  return ZOLV_HOST_TOOL;
}

// ---- More than one IN without --out-dir ----

struct SeveralInputsCase {
  const char* label;
  int files;
};

void PrintTo(const SeveralInputsCase& c, std::ostream* os) {
  *os << c.label;
}

class SeveralInputs : public testing::TestWithParam<SeveralInputsCase> {};

// A glob such as take*.wav hands the tool its files as IN OUT (two) or as
// PLUGIN IN OUT (three): no file may be touched, and the message says how
// to process several.
TEST_P(SeveralInputs, WithoutOutDirWriteNothing) {
  const SeveralInputsCase& c = GetParam();
  ScratchDir dir;
  std::vector<std::string> args{"process"};
  std::vector<std::string> before;
  for (int i = 0; i < c.files; ++i) {
    const std::string name = dir.file("take" + std::to_string(i + 1) + ".wav");
    tooltest::writeWav(name, makeNoise(44100, 1, 800, 70u + static_cast<uint32_t>(i)));
    before.push_back(tooltest::readText(name));
    args.push_back(name);
  }
  args.insert(args.end(), {"--set", "cutoff=800Hz"});
  const tooltest::RunResult run = runTool(args, dir.path());
  EXPECT_NE(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("--out-dir"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("ELF"), std::string::npos) << "blamed on a plug-in: " << run.err;
  for (int i = 0; i < c.files; ++i) {
    EXPECT_EQ(tooltest::readText(dir.file("take" + std::to_string(i + 1) + ".wav")),
              before[static_cast<size_t>(i)])
        << "take" << i + 1 << ".wav was changed";
  }
  EXPECT_EQ(dir.names().size(), static_cast<size_t>(c.files)) << "a file was added";
}

INSTANTIATE_TEST_SUITE_P(Globs, SeveralInputs,
                         testing::Values(SeveralInputsCase{"two_takes", 2}, SeveralInputsCase{"three_takes", 3},
                                         SeveralInputsCase{"five_takes", 5}),
                         [](const testing::TestParamInfo<SeveralInputsCase>& info) {
                           return std::string(info.param.label);
                         });

// ---- An existing OUT ----

struct ExistingCase {
  const char* label;
  mode_t mode;
  bool force;
  bool hardLink;
  bool replaced;       // else it keeps its content
  const char* message; // in the refusal; empty when replaced
};

void PrintTo(const ExistingCase& c, std::ostream* os) {
  *os << c.label;
}

class ExistingOut : public testing::TestWithParam<ExistingCase> {};

TEST_P(ExistingOut, IsReplacedOnlyWhenAllowedAndKeepsItsMode) {
  const ExistingCase& c = GetParam();
  ScratchDir dir;
  tooltest::writeWav(dir.file("in.wav"), makeNoise(44100, 2, 1000, 5));
  const std::string out = dir.file("out.wav");
  tooltest::writeFile(out, "an older result");
  ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
  if (c.hardLink) {
    ASSERT_EQ(link(out.c_str(), dir.file("other.wav").c_str()), 0);
  }
  std::vector<std::string> args{"process", dir.file("in.wav"), out};
  if (c.force) {
    args.push_back("--force");
  }
  const tooltest::RunResult run = runTool(args, dir.path());
  struct stat after {};
  ASSERT_EQ(stat(out.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, c.mode) << "the mode changed";
  if (c.replaced) {
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(tooltest::readFloatWav(out).frames(), 1000u);
  } else {
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(tooltest::readText(out), "an older result");
    if (c.hardLink) {
      EXPECT_EQ(tooltest::readText(dir.file("other.wav")), "an older result");
    }
  }
  std::vector<std::string> expected{"in.wav", "out.wav"};
  if (c.hardLink) {
    expected.push_back("other.wav");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.names(), expected) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExistingOut,
    testing::Values(ExistingCase{"refused_without_force", 0644, false, false, false, "give --force (or -y)"},
                    ExistingCase{"private_stays_private", 0600, true, false, true, ""},
                    ExistingCase{"group_readable_stays_so", 0640, true, false, true, ""},
                    ExistingCase{"read_only_refused_even_with_force", 0444, true, false, false,
                                 "Permission denied"},
                    ExistingCase{"hard_link_refused", 0644, true, true, false, "hard links"}),
    [](const testing::TestParamInfo<ExistingCase>& info) { return std::string(info.param.label); });

TEST(ExistingOut, KeepsItsOwnerAndGroup) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another owner to start with";
  }
  ScratchDir dir;
  tooltest::writeWav(dir.file("in.wav"), makeNoise(44100, 1, 500, 6));
  const std::string out = dir.file("out.wav");
  tooltest::writeFile(out, "an older result");
  ASSERT_EQ(chown(out.c_str(), 12345, 23456), 0);
  const tooltest::RunResult run = runTool({"process", dir.file("in.wav"), out, "-y"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat after {};
  ASSERT_EQ(stat(out.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 12345u);
  EXPECT_EQ(after.st_gid, 23456u);
}

// Standard input and error on a new pseudo-terminal, the answer typed in.
class AskedOnATerminal : public testing::TestWithParam<const char*> {};

TEST_P(AskedOnATerminal, ReplacesOnlyOnYes) {
  const std::string answer = GetParam();
  ScratchDir dir;
  tooltest::writeWav(dir.file("in.wav"), makeNoise(44100, 1, 500, 7));
  const std::string out = dir.file("out.wav");
  tooltest::writeFile(out, "an older result");
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  zolv::test::RunOptions options;
  options.stdinPath = ptsname(master);
  options.stderrPath = ptsname(master);
  options.timeLimit = std::chrono::seconds(60);
  zolv::test::RunningProgram tool(tooltest::toolWords({"process", dir.file("in.wav"), out}), dir.path(),
                                  options);
  ASSERT_TRUE(tool.started());
  std::string shown;
  bool answered = false;
  tooltest::RunResult run;
  bool finished = false;
  for (int i = 0; i < 500 && !finished; ++i) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 20) > 0) {
      char buffer[4096];
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) {
        shown.append(buffer, static_cast<size_t>(got));
      } else {
        // The terminal hung up: the tool is ending; poll would not wait.
        usleep(20000);
      }
    }
    if (!answered && shown.find("[y/N]") != std::string::npos) {
      const std::string line = answer + "\n";
      ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      answered = true;
    }
    finished = tool.finish(&run, false);
  }
  // Once the tool has closed the terminal, poll returns at once with the
  // hang-up, and the loop can end before the tool is reaped: wait for it.
  tool.finish(&run);
  // Whatever the tool wrote after the loop's last read (a sanitizer's report
  // at exit, say) is still in the terminal: read it, so a failure shows it.
  for (pollfd ready{master, POLLIN, 0}; poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;) {
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    shown.append(buffer, static_cast<size_t>(got));
  }
  close(master);
  ASSERT_TRUE(answered) << "never asked: " << shown;
  EXPECT_NE(shown.find("out.wav exists. Replace it? [y/N]"), std::string::npos) << shown;
  if (answer == "y") {
    EXPECT_EQ(run.status, 0) << "signal " << run.signal << "\n" << shown;
    EXPECT_EQ(tooltest::readFloatWav(out).frames(), 500u);
  } else {
    EXPECT_NE(run.status, 0) << shown;
    EXPECT_EQ(run.signal, 0) << shown;
    EXPECT_EQ(tooltest::readText(out), "an older result");
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, AskedOnATerminal, testing::Values("y", "n"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "y" ? "yes" : "no";
                         });

// ---- A disk that fills ----

// A small file system of its own (a tmpfs in a private mount namespace, so
// that neither root nor any clean-up is needed), filled but for a little room,
// with an older file under the name written. The temporary folder stays on
// the ordinary file system, so that a finished file is copied across.
struct FullDiskCase {
  const char* label;
  std::vector<std::string> args; // {disk} is the small file system
  const char* target;            // the older file, on the disk
  bool needsGnuplot;
};

void PrintTo(const FullDiskCase& c, std::ostream* os) {
  *os << c.label;
}

class FullDisk : public testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, LeavesTheOlderFileAndFails) {
  const FullDiskCase& c = GetParam();
  if (!tooltest::haveProgram("unshare")) {
    GTEST_SKIP() << "unshare is not installed";
  }
  if (c.needsGnuplot && !tooltest::haveProgram("gnuplot")) {
    GTEST_SKIP() << "gnuplot is not installed";
  }
  ScratchDir dir;
  tooltest::writeWav(dir.file("in.wav"), makeNoise(48000, 2, 48000, 9));
  fs::create_directory(dir.file("disk"));
  fs::create_directory(dir.file("tmp"));
  // The tool as the shell starts it (through the emulator on a cross build).
  std::string command = tooltest::hostToolCommand();
  for (std::string word : c.args) {
    for (size_t at; (at = word.find("{disk}")) != std::string::npos;) {
      word.replace(at, 6, dir.file("disk"));
    }
    for (size_t at; (at = word.find("{dir}")) != std::string::npos;) {
      word.replace(at, 5, dir.path());
    }
    command += " '" + word + "'";
  }
  // 128 KiB, of which all but 8 KiB is taken.
  const std::string script = "echo in-namespace\nmount -t tmpfs -o size=128k zolv-test " + dir.file("disk") +
                             " || exit 77\n"
                             "cd " +
                             dir.file("disk") +
                             " && printf 'an older file' > " + c.target +
                             " && head -c 114688 /dev/zero > fill 2>/dev/null\n"
                             "TMPDIR=" +
                             dir.file("tmp") + " " + command +
                             " --force\n"
                             "echo \"status=$?\"\n"
                             "printf 'content='; cat " +
                             c.target +
                             "; echo\n"
                             "ls -A\n";
  const tooltest::RunResult run =
      tooltest::runOnPath({"unshare", "-rm", "sh", "-c", script, toolPath()}, dir.path());
  if (run.out.find("in-namespace") == std::string::npos) {
    GTEST_SKIP() << "no private mount namespace here (user namespaces off?): " << run.err;
  }
  if (run.status == 77) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << run.err;
  }
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("status=0"), std::string::npos) << "reported success:\n" << run.out << run.err;
  EXPECT_NE(run.out.find("content=an older file\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(".partial"), std::string::npos) << "a temporary was left:\n" << run.out;
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, FullDisk,
    testing::Values(FullDiskCase{"response_csv",
                                 {"response", "--points-per-decade", "2000", "--csv", "{disk}/res.csv"},
                                 "res.csv",
                                 false},
                    FullDiskCase{"response_png", {"response", "--plot", "{disk}/res.png"}, "res.png", true},
                    FullDiskCase{"process_wav", {"process", "{dir}/in.wav", "{disk}/out.wav"}, "out.wav", false},
                    FullDiskCase{"demo_wavs", {"demo", "--out", "{disk}"}, "output.wav", false}),
    [](const testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.label); });

// ---- An input without frames ----

class EmptyInput : public testing::TestWithParam<const char*> {};

// Every type gives a file that reads back with no frames, or a refusal that
// says why and leaves no file: never a file the tool itself cannot read.
TEST_P(EmptyInput, GivesAValidEmptyFileOrARefusal) {
  const std::string type = GetParam();
  ScratchDir dir;
  Audio empty;
  empty.rate = 48000;
  empty.channels = 2;
  tooltest::writeWav(dir.file("in.wav"), empty);
  const std::string out = dir.file("out." + type);
  const tooltest::RunResult run = runTool({"process", dir.file("in.wav"), out}, dir.path());
  if (run.status == 0) {
    int format = 0;
    const Audio back = tooltest::readFileWithLibsndfile(out, &format);
    EXPECT_EQ(back.channels, 2) << run.err;
    EXPECT_EQ(back.frames(), 0u);
    const tooltest::RunResult again = runTool({"process", out, dir.file("again.wav")}, dir.path());
    EXPECT_EQ(again.status, 0) << "the tool cannot read its own empty " << type << ": " << again.err;
  } else {
    EXPECT_NE(run.err.find("no frames"), std::string::npos) << run.err;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"in.wav"}) << "a file was left";
  }
}

INSTANTIATE_TEST_SUITE_P(Types, EmptyInput,
                         testing::Values("wav", "flac", "aiff", "au", "caf", "w64", "rf64", "ogg"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(EmptyInput, FlacIsRefusedRatherThanWrittenAsNothing) {
  ScratchDir dir;
  Audio empty;
  empty.rate = 44100;
  empty.channels = 1;
  tooltest::writeWav(dir.file("in.wav"), empty);
  const tooltest::RunResult run = runTool({"process", dir.file("in.wav"), dir.file("out.flac")}, dir.path());
  EXPECT_NE(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("--format wav"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir.file("out.flac")));
}

// ---- Signals ----

// Waits until the folder holds a name that contains part (the tool's
// temporary has appeared), for up to five seconds.
// Up to 20 s: under an emulator on a busy machine the tool takes seconds to
// get going.
bool waitForName(const std::string& folder, const std::string& part) {
  for (int i = 0; i < 4000; ++i) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().find(part) != std::string::npos) {
        return true;
      }
    }
    usleep(5000);
  }
  return false;
}

struct SignalCase {
  const char* label;
  int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.label;
}

class ProcessStopped : public testing::TestWithParam<SignalCase> {};

TEST_P(ProcessStopped, LeavesOutAsItWasAndSaysSo) {
  const SignalCase& c = GetParam();
  ScratchDir dir;
  tooltest::writeWav(dir.file("in.wav"), makeNoise(48000, 2, 48000 * 20, 8));
  const ScratchDir logs; // the caught output, apart from the folder watched
  zolv::test::RunningProgram tool(
      tooltest::toolWords({"process", dir.file("in.wav"), dir.file("out.wav"), "--block", "1"}), logs.path());
  ASSERT_TRUE(tool.started());
  const bool writing = waitForName(dir.path(), ".partial-");
  kill(tool.pid(), c.signal);
  tooltest::RunResult run;
  tool.finish(&run);
  ASSERT_TRUE(writing) << "the tool never started its output";
  EXPECT_EQ(run.signal, c.signal) << "it should end by the signal, as the caller sent it";
  EXPECT_EQ(dir.names(), std::vector<std::string>{"in.wav"});
  EXPECT_EQ(run.err, "zolv-host: interrupted, " + dir.file("out.wav") + " left as it was\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, ProcessStopped,
                         testing::Values(SignalCase{"term", SIGTERM}, SignalCase{"pipe", SIGPIPE},
                                         SignalCase{"usr1", SIGUSR1}, SignalCase{"hangup", SIGHUP},
                                         SignalCase{"interrupt", SIGINT}),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.label);
                         });

// nohup, or a shell's background job: a signal ignored when the tool starts
// stays ignored, and the run finishes.
TEST(ProcessStopped, IgnoredSignalsStayIgnored) {
  ScratchDir dir;
  tooltest::writeWav(dir.file("in.wav"), makeNoise(48000, 2, 48000 * 3, 8));
  const ScratchDir logs;
  zolv::test::RunOptions options;
  options.searchPath = true;
  zolv::test::RunningProgram tool(
      {"sh", "-c", "trap '' HUP INT; exec " + tooltest::hostToolCommand() + " \"$@\"", toolPath(), "process",
       dir.file("in.wav"), dir.file("out.wav"), "--block", "4"},
      logs.path(), options);
  ASSERT_TRUE(tool.started());
  const bool writing = waitForName(dir.path(), ".partial-");
  kill(tool.pid(), SIGHUP);
  kill(tool.pid(), SIGINT);
  tooltest::RunResult run;
  tool.finish(&run);
  ASSERT_TRUE(writing) << "the tool never started its output";
  EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(tooltest::readFloatWav(dir.file("out.wav")).frames(), 48000u * 3);
}

// Stopped while gnuplot draws (a stand-in that takes its time), response
// leaves neither its folder of files for gnuplot nor a half-moved result.
TEST(ResponseStopped, LeavesNoTemporaryFolder) {
  ScratchDir dir;
  fs::create_directory(dir.file("tmp"));
  tooltest::writeFile(dir.file("slow-gnuplot"), "#!/bin/sh\nexec sleep 3\n");
  ASSERT_EQ(chmod(dir.file("slow-gnuplot").c_str(), 0755), 0);
  zolv::test::RunOptions options;
  options.env["TMPDIR"] = dir.file("tmp");
  zolv::test::RunningProgram tool(
      tooltest::toolWords({"response", "--points-per-decade", "10", "--csv", dir.file("res.csv"), "--plot",
                           dir.file("res.png"), "--gnuplot", dir.file("slow-gnuplot")}),
      dir.path(), options);
  ASSERT_TRUE(tool.started());
  const bool working = waitForName(dir.file("tmp"), "zolv-response-");
  usleep(200000);
  kill(tool.pid(), SIGTERM);
  tooltest::RunResult run;
  tool.finish(&run);
  ASSERT_TRUE(working) << "the tool never made its folder";
  EXPECT_EQ(run.signal, SIGTERM) << "the tool finished before it was stopped";
  EXPECT_TRUE(fs::is_empty(dir.file("tmp"))) << "a temporary was left";
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"slow-gnuplot", "tmp"}));
  EXPECT_NE(run.err.find("zolv-host: interrupted"), std::string::npos) << run.err;
}

} // namespace
