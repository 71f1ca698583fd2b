// The plug-ins inside Ardour 7, run headless by ardour7-lua on its dummy
// backend, mono and stereo in both formats Ardour hosts: a session with two
// tracks of the plug-in's channel count monitoring the same capture ports
// (white noise, a generator of its own for each port), one through the
// plug-in and one dry, each wired to master bus channels of its own; the
// plug-in's cutoff and resonance set, the cutoff automated with a step, and
// the master exported as a float WAV file. The reference host's tool, run
// over the dry channels with the same settings and the same step, must give
// the plug-in's channels.
//
// The export is 32-bit float without dither or normalisation, so the
// comparison is limited by float arithmetic, not by the file: a 16-bit
// export would bury the comparison under a step of 3e-5 and its dither.
// Every panner on the way is bypassed (Ardour then copies channel n to
// output n), so the file carries the plug-in's samples, not a pan law's
// product of them.
#include "run_program.h"
#include "tool_util.h"
#include "zolv_adapter_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zolv::test::ProgramRun;
using zolv::test::readText;
using zolv::test::RunningProgram;
using zolv::test::RunOptions;

// ---- The session ----

constexpr int kRate = 48000;
// The export covers session seconds 1 to 3; the cutoff steps at second 2.
constexpr int64_t kExportStart = kRate;
constexpr int64_t kExportEnd = 3 * kRate;
constexpr int64_t kStepAt = 2 * kRate;
constexpr float kCutoff = 1000.0f;
constexpr float kStepCutoff = 4000.0f;
constexpr float kResonance = 2.0f;

// Ardour runs the plug-in on the monitored input before the export starts
// and does not reset it there, so the first frames carry the filter's
// memory of that input; after a step the plug-in glides where the reference
// tool jumps. Both differences die out within the filter's memory, a few
// milliseconds at these settings; the comparison leaves out 50 ms after
// each.
constexpr int64_t kSettleFrames = kRate / 20;
constexpr int64_t kGlideFrames =
    static_cast<int64_t>(zolv::plugin::kGlideSeconds * kRate) + zolv::plugin::kSubBlockFrames;

// The file holds float samples, so what is left is float arithmetic: two
// runs of the filter's recursion that started from different memories (the
// plug-in's, which heard the input before the export and glided at the
// step; the tool's, which starts from silence and jumps) meet only up to
// the rounding noise the recursion carries, a few 1e-7 at these cutoffs. A
// 16-bit step, for scale, is 2^-15.
constexpr double kTolerance = 1e-5;
constexpr double kLsb16 = 1.0 / (1 << 15);

// Ardour 7.3 itself aborts now and then during or after a headless export
// (heap corruption found in its export graph; about one run in five, with
// no plug-in in the session as well): a run that a signal ends before the
// export is complete is run again. One that ends after it has written its
// file is used as it is.
constexpr int kArdourAttempts = 4;

// Ardour's own WAV presets are 16-bit with shaped dither, so the export uses
// a preset of ours, in the scratch configuration folder, over the format
// Ardour ships as "BWAV 32float Export" (32-bit float, no dither).
constexpr char kFormatId[] = "20b4ab09-6452-4cb3-bd66-b921cdbd2942";
constexpr char kPresetId[] = "8e1f7c3a-4b2d-4f6e-9c1a-3d5e7f9a1b2c";

bool executable(const std::string& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// ---- Scratch folders ----

class ScratchDir {
public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "zolv-ardour-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~ScratchDir() {
    // Kept when a test failed, for a look at the session and its files.
    if (!path_.empty() && !::testing::Test::HasFailure()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// ---- Float WAV files ----

using tooltest::Audio;

// The largest |a - b| over frames [from, to).
double maxDifference(const std::vector<float>& a, const std::vector<float>& b, int64_t from, int64_t to) {
  double worst = 0;
  for (int64_t i = from; i < to; ++i) {
    worst = std::max(worst,
                     std::fabs(static_cast<double>(a[static_cast<size_t>(i)]) - b[static_cast<size_t>(i)]));
  }
  return worst;
}

double peak(const std::vector<float>& v) {
  double worst = 0;
  for (float x : v) {
    worst = std::max(worst, static_cast<double>(std::fabs(x)));
  }
  return worst;
}

// ---- Ardour ----

// Runs argv, killing it after `limit`: a host that hangs fails the test
// instead of the whole suite.
ProgramRun runWithLimit(const std::vector<std::string>& argv, const fs::path& scratch,
                        const RunOptions& options, std::chrono::seconds limit) {
  RunningProgram program(argv, scratch.string(), options);
  ProgramRun run;
  if (!program.started()) {
    program.finish(&run);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!program.finish(&run, false)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(program.pid(), SIGKILL);
      program.finish(&run);
      run.err += "\n(killed after " + std::to_string(limit.count()) + " s)";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return run;
}

// The preset of the float export, over the float WAV format Ardour ships
// (no dither, no normalising).
void writeExportPreset(const fs::path& home) {
  const fs::path folder = home / ".config/ardour7/export";
  writeText(folder / "zolv-float.preset", std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id=")") + kPresetId + R"(" name="ZOLV test float">
  <ExportFormat id=")" + kFormatId + R"("/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="label" enabled="1"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="1"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
)");
}

std::string luaString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

// One row of the table: a plug-in in one format and channel layout.
struct Row {
  const char* name;   // the test's name
  const char* type;   // "LV2" or "VST3", a member of ARDOUR.PluginType
  const char* id;     // Ardour's name or URI for new_plugin
  int channels;       // of the plug-in, and of each of the two tracks
  const char* bundle; // VST3: the module's bundle in the build, and its binary's stem
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.type << (row.channels == 1 ? " mono" : " stereo");
}

const Row kRows[] = {
    {"Lv2Mono", "LV2", "urn:zolv:lv2:lowpass-mono", 1, nullptr},
    {"Lv2Stereo", "LV2", "urn:zolv:lv2:lowpass-stereo", 2, nullptr},
    {"Vst3Mono", "VST3", "ZOLV Lowpass (mono)", 1, "zolv-lowpass-mono"},
    {"Vst3Stereo", "VST3", "ZOLV Lowpass (stereo)", 2, "zolv-lowpass"},
};

// The session, as a Lua script for ardour7-lua. The plug-in's track feeds
// master channels 1..n, the dry track n+1..2n.
std::string sessionScript(const Row& row, const fs::path& sessionDir, const fs::path& exportDir) {
  std::ostringstream lua;
  lua << "-- Written by test_ardour_hosts.\n"
      // The dummy backend's generators are not safe for two readers on
      // parallel process threads: with more than one, the two tracks can see
      // different noise.
      << "ARDOUR.config():set_processor_usage(1)\n"
      // Ardour connects new tracks from a thread of its own, which may come
      // after the script's connections: the script makes them all itself.
      << "ARDOUR.config():set_input_auto_connect(0)\n"
      << "ARDOUR.config():set_output_auto_connect(0)\n"
      << "local backend = AudioEngine:set_backend(\"None (Dummy)\", \"\", \"\")\n"
      << "assert(backend and not backend:isnil(), \"no dummy backend\")\n"
      << "assert(backend:set_device_name(\"Uniform White Noise\") == 0, \"no noise input\")\n"
      << "assert(backend:set_sample_rate(" << kRate << ") == 0, \"rate refused\")\n"
      << "assert(create_session(" << luaString(sessionDir.string()) << ", \"zolv\", " << kRate
      << "), \"no session\")\n"
      << "local n = " << row.channels
      << "\n"
      // The export takes the master's outputs: 2n of them, which Ardour adds
      // to match the inputs. With the panner bypassed the master copies
      // input k to output k.
      << "local master = Session:master_out()\n"
      << "while master:input():n_ports():n_audio() < 2 * n do\n"
      << "  assert(master:input():add_port(\"\", nil, ARDOUR.DataType(\"audio\")) == 0, \"no master "
         "input\")\n"
      << "end\n"
      << "while master:output():n_ports():n_audio() < 2 * n do\n"
      << "  assert(master:output():add_port(\"\", nil, ARDOUR.DataType(\"audio\")) == 0, \"no master "
         "output\")\n"
      << "end\n"
      << "assert(master:input():n_ports():n_audio() == 2 * n and master:output():n_ports():n_audio() == 2 * "
         "n, \"master channels\")\n"
      << "master:panner_shell():set_bypassed(true)\n"
      << "local function track(name, first)\n"
      << "  local t = Session:new_audio_track(n, n, nil, 1, name, ARDOUR.PresentationInfo.max_order,\n"
      << "                                    ARDOUR.TrackMode.Normal, false):front()\n"
      << "  assert(t and not t:isnil(), \"no track\")\n"
      << "  assert(t:input():n_ports():n_audio() == n and t:output():n_ports():n_audio() == n, \"track "
         "channels\")\n"
      << "  for c = 0, n - 1 do\n"
      << "    t:input():audio(c):disconnect_all()\n"
      << "    assert(t:input():audio(c):connect(\"system:capture_\" .. (c + 1)) == 0, \"cannot connect the "
         "input\")\n"
      << "    t:output():audio(c):disconnect_all()\n"
      << "    assert(t:output():audio(c):connect(\"Master/audio_in \" .. (first + c)) == 0, \"cannot connect "
         "the output\")\n"
      << "  end\n"
      << "  t:panner_shell():set_bypassed(true)\n"
      << "  t:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, "
         "PBD.GroupControlDisposition.NoGroup)\n"
      << "  return t\n"
      << "end\n"
      << "local wet = track(\"wet\", 1)\n"
      << "local dry = track(\"dry\", n + 1)\n"
      << "local p = ARDOUR.LuaAPI.new_plugin(Session, " << luaString(row.id) << ", ARDOUR.PluginType."
      << row.type << ", \"\")\n"
      << "assert(not p:isnil(), \"plug-in not found\")\n"
      << "assert(wet:add_processor_by_index(p, 0, nil, true) == 0, \"cannot add the plug-in\")\n"
      << "assert(ARDOUR.LuaAPI.set_processor_param(p, 0, " << kCutoff << "), \"cannot set the cutoff\")\n"
      << "assert(ARDOUR.LuaAPI.set_processor_param(p, 1, " << kResonance
      << "), \"cannot set the resonance\")\n"
      // A step: discrete points, played back while the export rolls. The
      // cutoff is parameter 0 in both formats (LV2 port index, VST3 id).
      << "local al, cl = ARDOUR.LuaAPI.plugin_automation(p, 0)\n"
      << "assert(not al:isnil(), \"no cutoff automation\")\n"
      << "cl:set_interpolation(Evoral.InterpolationStyle.Discrete)\n"
      << "cl:add(Temporal.timepos_t(0), " << kCutoff << ", false, false)\n"
      << "cl:add(Temporal.timepos_t(" << kStepAt << "), " << kStepCutoff << ", false, false)\n"
      << "local ac = p:to_insert():to_automatable():automation_control(\n"
      << "  Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, 0), false)\n"
      << "assert(not ac:isnil(), \"no cutoff control\")\n"
      << "ac:set_automation_state(ARDOUR.AutoState.Play)\n"
      // A few engine cycles with the plug-in running.
      << "ARDOUR.LuaAPI.usleep(200000)\n"
      // Each master input hears exactly its one track channel, and both
      // tracks hear capture port c + 1 on channel c.
      << "for k = 0, 2 * n - 1 do\n"
      << "  local port = master:input():audio(k)\n"
      << "  for c = 0, n - 1 do\n"
      << "    assert(port:connected_to(wet:output():audio(c):name()) == (k == c), \"wrong routing\")\n"
      << "    assert(port:connected_to(dry:output():audio(c):name()) == (k == n + c), \"wrong routing\")\n"
      << "  end\n"
      << "end\n"
      << "for c = 0, n - 1 do\n"
      << "  for _, t in ipairs({wet, dry}) do\n"
      << "    assert(t:input():audio(c):connected_to(\"system:capture_\" .. (c + 1)), \"wrong inputs\")\n"
      << "  end\n"
      << "end\n"
      << "assert(master:panner_shell():bypassed() and wet:panner_shell():bypassed() and "
         "dry:panner_shell():bypassed(), \"a panner is on\")\n"
      << "local export = Session:simple_export()\n"
      << "assert(export:set_preset(\"" << kPresetId << "\"), \"no float preset\")\n"
      << "export:set_folder(" << luaString(exportDir.string()) << ")\n"
      << "export:set_name(\"take\")\n"
      << "export:set_range(" << kExportStart << ", " << kExportEnd << ")\n"
      << "assert(export:run_export(), \"export failed\")\n"
      << "print(\"zolv-ardour: exported\")\n"
      << "close_session()\n"
      << "quit()\n";
  return lua.str();
}

// What every program of the test gets: the scratch home (configuration,
// caches, ~/.vst3).
RunOptions hostOptions(const fs::path& home) {
  RunOptions options;
  options.env["HOME"] = home.string();
  options.env["XDG_CONFIG_HOME"] = (home / ".config").string();
  options.env["XDG_CACHE_HOME"] = (home / ".cache").string();
  return options;
}

// One channel of the plug-in against the tool's.
struct Comparison {
  double beforeStep = 0; // max |plug-in - reference| before the step
  double afterStep = 0;  // and after the glide
  double wetPeak = 0;
};

class ArdourHosts : public ::testing::TestWithParam<Row> {
protected:
  void SetUp() override {
    if (sizeof(void*) == 4) {
      GTEST_SKIP() << "Ardour is a 64-bit program: the i386 plug-ins cannot load into it";
    }
#if defined(__aarch64__)
    GTEST_SKIP() << "the system's Ardour is x86_64: the aarch64 plug-ins cannot load into it";
#endif
    // A sanitized plug-in runs in an uninstrumented host only with the
    // sanitizer's runtime preloaded, and Ardour 7.3 does not start with it:
    // with AddressSanitizer's it deadlocks in its own start-up
    // (bindtextdomain), with ThreadSanitizer's it crashes.
    if (std::strlen(ZOLV_SANITIZE) > 0) {
      GTEST_SKIP() << "sanitized build (" << ZOLV_SANITIZE
                   << "): Ardour does not start with the sanitizer preloaded";
    }
    if (!executable(ZOLV_ARDOUR_LUA)) {
      GTEST_SKIP() << "ardour7-lua is not installed (Debian package ardour, installed by scripts/setup)";
    }
    ASSERT_FALSE(scratch_.path().empty()) << "no scratch folder";
    home_ = scratch_.path() / "home";
    writeExportPreset(home_);
  }

  // Ardour finds VST3 modules in ~/.vst3, and only those its scanner has
  // cached. The cache counts as current only when it is newer than the
  // module in whole seconds, so the copy is dated back before the scan.
  void scanVst3(const Row& row, const RunOptions& options) {
    if (!executable(ZOLV_ARDOUR_VST3_SCANNER)) {
      GTEST_SKIP() << "Ardour's VST3 scanner is not installed";
    }
    const std::string name = row.bundle;
    const fs::path bundle = home_ / ".vst3" / (name + ".vst3");
    fs::create_directories(bundle.parent_path());
    fs::copy(std::string(ZOLV_VST3_DIR) + "/" + name + ".vst3", bundle, fs::copy_options::recursive);
    const fs::path module = bundle / ("Contents/" ZOLV_VST3_ARCH "-linux") / (name + ".so");
    ASSERT_TRUE(fs::exists(module)) << module;
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, module.c_str(), times, 0), 0);

    RunOptions scanOptions = options;
    scanOptions.env["LD_LIBRARY_PATH"] = fs::path(ZOLV_ARDOUR_VST3_SCANNER).parent_path().string();
    const ProgramRun scan = runWithLimit({ZOLV_ARDOUR_VST3_SCANNER, "-v", bundle.string()}, scratch_.path(),
                                         scanOptions, std::chrono::seconds(60));
    ASSERT_EQ(scan.status, 0) << scan.out << scan.err;
    EXPECT_NE((scan.out + scan.err).find(std::string("Found Plugin: ") + row.id), std::string::npos)
        << scan.out << scan.err;
  }

  // Runs the session with the plug-in, checks the export and compares each
  // of the plug-in's channels with the reference tool over the dry ones.
  void runSession(const Row& row, const RunOptions& options, std::vector<Comparison>* result) {
    const fs::path session = scratch_.path() / "session";
    const fs::path exportDir = scratch_.path() / "export";
    const fs::path script = scratch_.path() / "session.lua";
    writeText(script, sessionScript(row, session, exportDir));

    ProgramRun ardour;
    for (int attempt = 1; attempt <= kArdourAttempts; ++attempt) {
      std::error_code ignored;
      fs::remove_all(session, ignored);
      fs::remove_all(exportDir, ignored);
      ardour = runWithLimit({ZOLV_ARDOUR_LUA, script.string()}, scratch_.path(), options,
                            std::chrono::seconds(180));
      if (ardour.out.find("zolv-ardour: exported") != std::string::npos || ardour.signal == 0) {
        break;
      }
      std::cout << "ardour7-lua ended by signal " << ardour.signal << " before its export was done (attempt "
                << attempt << " of " << kArdourAttempts << ")\n";
    }
    ASSERT_NE(ardour.out.find("zolv-ardour: exported"), std::string::npos)
        << "ardour7-lua (status " << ardour.status << ", signal " << ardour.signal << ")\n"
        << ardour.out << "\n"
        << ardour.err;

    std::vector<fs::path> exports;
    for (const auto& entry : fs::directory_iterator(exportDir)) {
      if (entry.path().extension() == ".wav") {
        exports.push_back(entry.path());
      }
    }
    ASSERT_EQ(exports.size(), 1u) << "the export folder should hold one WAV file";
    const Audio take = tooltest::readFloatWav(exports.front().string());
    const int n = row.channels;
    ASSERT_EQ(take.channels, 2 * n)
        << "a float WAV of the master's channels: the plug-in's, then the dry ones";
    ASSERT_EQ(take.rate, kRate);
    ASSERT_EQ(static_cast<int64_t>(take.frames()), kExportEnd - kExportStart);

    std::vector<std::vector<float>> wet, dry;
    for (int c = 0; c < n; ++c) {
      wet.push_back(take.channel(c));
      dry.push_back(take.channel(n + c));
      ASSERT_GT(peak(dry.back()), 0.01) << "the dummy input gave no signal on channel " << c;
    }
    // With the same noise on both sides, a plug-in that ran one channel into
    // both, or swapped them, would pass.
    if (n == 2) {
      ASSERT_GT(maxDifference(dry[0], dry[1], 0, static_cast<int64_t>(take.frames())), 0.01)
          << "the two capture ports gave the same signal";
    }

    // The dry channels, interleaved as the tool reads them.
    const fs::path dryFile = scratch_.path() / "dry.wav";
    const fs::path reference = scratch_.path() / "reference.wav";
    Audio dryAudio{kRate, n, {}};
    dryAudio.samples.resize(take.frames() * static_cast<size_t>(n));
    for (size_t f = 0; f < take.frames(); ++f) {
      for (int c = 0; c < n; ++c) {
        dryAudio.samples[f * static_cast<size_t>(n) + static_cast<size_t>(c)] =
            dry[static_cast<size_t>(c)][f];
      }
    }
    tooltest::writeWav(dryFile.string(), dryAudio);
    std::ostringstream at;
    at << static_cast<double>(kStepAt - kExportStart) / kRate << ":cutoff=" << kStepCutoff;
    std::ostringstream set;
    set << "cutoff=" << kCutoff << ",resonance=" << kResonance;
    // Blocks of 64 frames put the step exactly on its frame.
    const ProgramRun tool = zolv::test::runProgram({ZOLV_HOST_TOOL, "process", ZOLV_PLUGIN_PATH,
                                                    dryFile.string(), reference.string(), "--block", "64",
                                                    "--set", set.str(), "--at", at.str(), "--at-jump",
                                                    "--no-progress"},
                                                   scratch_.path().string());
    ASSERT_EQ(tool.status, 0) << tool.err;
    const Audio expected = tooltest::readFloatWav(reference.string());
    ASSERT_EQ(expected.channels, n);
    ASSERT_EQ(expected.frames(), take.frames());

    const int64_t step = kStepAt - kExportStart;
    const int64_t frames = static_cast<int64_t>(take.frames());
    result->clear();
    for (int c = 0; c < n; ++c) {
      const std::vector<float> want = expected.channel(c);
      const std::vector<float>& got = wet[static_cast<size_t>(c)];
      Comparison comparison;
      comparison.beforeStep = maxDifference(got, want, kSettleFrames, step);
      comparison.afterStep = maxDifference(got, want, step + kGlideFrames + kSettleFrames, frames);
      comparison.wetPeak = peak(got);
      result->push_back(comparison);
    }
  }

  void report(const Row& row, int channel, const Comparison& c) {
    std::cout << row.type << (row.channels == 1 ? " mono" : " stereo") << " in Ardour, channel " << channel
              << ": max |export - zolv-host process| " << c.beforeStep << " before the step ("
              << c.beforeStep / kLsb16 << " LSB of 16 bits), " << c.afterStep << " after it ("
              << c.afterStep / kLsb16 << " LSB); plug-in channel peak " << c.wetPeak << "\n";
    const std::string suffix = "_channel_" + std::to_string(channel);
    RecordProperty("max_difference_before_step" + suffix, std::to_string(c.beforeStep));
    RecordProperty("max_difference_after_step" + suffix, std::to_string(c.afterStep));
  }

  ScratchDir scratch_;
  fs::path home_;
};

TEST_P(ArdourHosts, MatchesTheReferenceTool) {
  const Row& row = GetParam();
  RunOptions options = hostOptions(home_);
  if (row.bundle != nullptr) {
    ASSERT_NO_FATAL_FAILURE(scanVst3(row, options));
    if (IsSkipped()) {
      return;
    }
  } else {
    options.env["LV2_PATH"] = ZOLV_LV2_BUNDLE_DIR;
  }
  std::vector<Comparison> channels;
  ASSERT_NO_FATAL_FAILURE(runSession(row, options, &channels));
  ASSERT_EQ(channels.size(), static_cast<size_t>(row.channels));
  for (int c = 0; c < row.channels; ++c) {
    const Comparison& comparison = channels[static_cast<size_t>(c)];
    report(row, c, comparison);
    // A channel the plug-in left silent matches nothing; one it filtered
    // keeps most of the noise below the cutoff.
    EXPECT_GT(comparison.wetPeak, 0.01) << "channel " << c;
    EXPECT_LE(comparison.beforeStep, kTolerance)
        << "channel " << c << ", cutoff " << kCutoff << ", resonance " << kResonance;
    EXPECT_LE(comparison.afterStep, kTolerance)
        << "channel " << c << ", after the automated step to " << kStepCutoff;
  }
}

INSTANTIATE_TEST_SUITE_P(FormatsAndLayouts, ArdourHosts, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
