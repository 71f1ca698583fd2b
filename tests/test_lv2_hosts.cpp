// The LV2 bundle in real LV2 hosts: Debian's lilv tools list it, describe its
// ports with the effect's ranges and defaults, and run audio files through
// both plug-ins with the same result as the reference host's own tool; the
// LV2 validator accepts its data files.
#include "run_program.h"
#include "zolv_host.h"
#include "zolv_lv2_ports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zolv::lv2;

const std::string BUNDLE_DIR = std::string(ZOLV_LV2_DIR) + "/" + BUNDLE_NAME;

// ---- Running tools ----

using ToolRun = zolv::test::ProgramRun;
using zolv::test::readText;

// Runs argv[0] with the arguments as given (no shell), this process's
// environment with `overrides` laid over it, and its output in files.
ToolRun runTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& overrides,
                const fs::path& scratch) {
  zolv::test::RunOptions options;
  options.env = overrides;
  return zolv::test::runProgram(args, scratch.string(), options);
}

// ---- 32-bit float WAV files ----

struct Audio {
  int channels = 0;
  int rate = 0;
  std::vector<float> samples; // interleaved
};

void put16(std::string& s, uint16_t v) {
  s.append(reinterpret_cast<const char*>(&v), 2);
}
void put32(std::string& s, uint32_t v) {
  s.append(reinterpret_cast<const char*>(&v), 4);
}

void writeWav(const fs::path& path, const Audio& audio) {
  const uint32_t dataBytes = static_cast<uint32_t>(audio.samples.size() * sizeof(float));
  std::string s = "RIFF";
  put32(s, 4 + 8 + 16 + 8 + dataBytes);
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 3); // IEEE float
  put16(s, static_cast<uint16_t>(audio.channels));
  put32(s, static_cast<uint32_t>(audio.rate));
  put32(s, static_cast<uint32_t>(audio.rate * audio.channels * 4));
  put16(s, static_cast<uint16_t>(audio.channels * 4));
  put16(s, 32);
  s += "data";
  put32(s, dataBytes);
  s.append(reinterpret_cast<const char*>(audio.samples.data()), dataBytes);
  std::ofstream(path, std::ios::binary) << s;
}

// Reads a 32-bit float WAV file (plain or extensible format), skipping the
// chunks it does not need; empty channels on any other content.
Audio readWav(const fs::path& path) {
  const std::string s = readText(path.string());
  Audio audio;
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, s.data() + at, 2);
    return v;
  };
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
  };
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) {
    return audio;
  }
  bool isFloat = false;
  for (size_t at = 12; at + 8 <= s.size();) {
    const std::string id = s.substr(at, 4);
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    if (body + size > s.size()) {
      break;
    }
    if (id == "fmt " && size >= 16) {
      const uint16_t tag = u16(body);
      const uint16_t sub = size >= 26 ? u16(body + 24) : 0;
      isFloat = u16(body + 14) == 32 && (tag == 3 || (tag == 0xFFFE && sub == 3));
      audio.channels = u16(body + 2);
      audio.rate = static_cast<int>(u32(body + 4));
    } else if (id == "data" && isFloat) {
      audio.samples.resize(size / sizeof(float));
      std::memcpy(audio.samples.data(), s.data() + body, audio.samples.size() * sizeof(float));
      return audio;
    }
    at = body + size + (size & 1);
  }
  audio.channels = 0;
  return audio;
}

double rms(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) {
    sum += static_cast<double>(x) * x;
  }
  return std::sqrt(sum / static_cast<double>(v.size()));
}

// ---- lv2info output ----

// One "Port N:" section of lv2info: each field with its values, a field's
// further values on the lines below it.
using PortFields = std::map<std::string, std::vector<std::string>>;

std::vector<PortFields> parsePorts(const std::string& text, PortFields* plugin) {
  std::vector<PortFields> ports;
  PortFields* current = plugin;
  std::string lastKey;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos) {
      continue;
    }
    line = line.substr(begin);
    if (line.rfind("Port ", 0) == 0 && line.back() == ':') {
      ports.emplace_back();
      current = &ports.back();
      lastKey.clear();
      continue;
    }
    const size_t colon = line.find(':');
    const bool isField = colon != std::string::npos && (colon + 1 == line.size() || line[colon + 1] == ' ');
    std::string value = line;
    if (isField) {
      lastKey = line.substr(0, colon);
      value = line.substr(colon + 1);
    }
    const size_t v = value.find_first_not_of(' ');
    if (!lastKey.empty() && v != std::string::npos) {
      (*current)[lastKey].push_back(value.substr(v));
    }
  }
  return ports;
}

std::string first(const PortFields& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() || it->second.empty() ? "" : it->second.front();
}

bool has(const PortFields& fields, const std::string& key, const std::string& suffix) {
  auto it = fields.find(key);
  if (it == fields.end()) {
    return false;
  }
  for (const std::string& v : it->second) {
    if (v.size() >= suffix.size() && v.compare(v.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

std::string printed(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

using zolv::host::fieldText;

// ---- Fixture ----

struct PluginCase {
  const char* uri;
  const char* title;
  int channels;
  const char (*inputs)[8];
  const char (*outputs)[8];
};

const PluginCase MONO = {MONO_URI, "mono", 1, MONO_INPUT_SYMBOLS, MONO_OUTPUT_SYMBOLS};
const PluginCase STEREO = {STEREO_URI, "stereo", 2, STEREO_INPUT_SYMBOLS, STEREO_OUTPUT_SYMBOLS};

class Lv2Hosts : public ::testing::Test {
protected:
  void SetUp() override {
#if defined(__i386__)
    GTEST_SKIP() << "the system's lilv tools are x86_64 and cannot load the 32-bit bundle";
#endif
    char dir[] = "/tmp/zolv-lv2-hosts-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    scratch_ = dir;
    // LV2_PATH names folders of bundles; the build's lv2 folder holds the
    // build system's files too, so the hosts see the bundle through a link.
    lv2Path_ = scratch_ / "lv2";
    fs::create_directory(lv2Path_);
    fs::create_directory_symlink(BUNDLE_DIR, lv2Path_ / BUNDLE_NAME);
    hostEnv_ = {{"LV2_PATH", lv2Path_.string()}};
    // A sanitized adapter needs its runtime loaded first in the
    // uninstrumented host that runs it; the host's own leaks are not ours to
    // report. The tools that only read the data files run as they are.
    runningHostEnv_ = hostEnv_;
    if (std::strlen(ZOLV_LV2_PRELOAD) > 0) {
      runningHostEnv_["LD_PRELOAD"] = ZOLV_LV2_PRELOAD;
      runningHostEnv_["ASAN_OPTIONS"] = "detect_leaks=0";
    }

    std::string error;
    plugin_ = zolv::host::Plugin::open(ZOLV_PLUGIN_PATH, &error);
    ASSERT_TRUE(plugin_) << error;
  }
  void TearDown() override {
    if (!scratch_.empty()) {
      std::error_code ignored;
      fs::remove_all(scratch_, ignored);
    }
  }

  ToolRun host(const std::vector<std::string>& args) {
    return runTool(args, hostEnv_, scratch_);
  }
  ToolRun runningHost(const std::vector<std::string>& args) {
    return runTool(args, runningHostEnv_, scratch_);
  }
  static bool found(const char* tool) {
    return std::strlen(tool) > 0 && access(tool, X_OK) == 0;
  }

  fs::path scratch_;
  fs::path lv2Path_;
  std::map<std::string, std::string> hostEnv_;
  std::map<std::string, std::string> runningHostEnv_;
  std::unique_ptr<zolv::host::Plugin> plugin_;
};

TEST_F(Lv2Hosts, Lv2lsListsBothPlugins) {
  ASSERT_TRUE(found(ZOLV_LV2LS)) << "not found at configure time: install lilv-utils and lv2-dev";
  const ToolRun run = host({ZOLV_LV2LS});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::vector<std::string> uris;
  for (std::string line; std::getline(lines, line);) {
    uris.push_back(line);
  }
  EXPECT_EQ(uris, (std::vector<std::string>{MONO_URI, STEREO_URI})) << run.out << run.err;
}

// The ports as lv2info reads them from the data files: names, ranges and
// defaults from the parameter table the engine sees, the cutoff logarithmic,
// the audio ports in order, and the plug-in hard-RT capable, with the log as
// an optional feature.
TEST_F(Lv2Hosts, Lv2infoShowsThePortsOfTheParameterTable) {
  ASSERT_TRUE(found(ZOLV_LV2INFO)) << "not found at configure time: install lilv-utils and lv2-dev";
  const ZOLV_DSP_DESCRIPTION_EX& d = *plugin_->descriptor();
  ASSERT_EQ(d.paramCount, static_cast<int>(CONTROL_PORT_COUNT));
  for (const PluginCase& p : {MONO, STEREO}) {
    SCOPED_TRACE(p.title);
    const ToolRun run = host({ZOLV_LV2INFO, p.uri});
    ASSERT_EQ(run.status, 0) << run.err;
    PortFields plugin;
    const std::vector<PortFields> ports = parsePorts(run.out, &plugin);
    EXPECT_EQ(first(plugin, "Name"), fieldText(d.name) + " (" + p.title + ")");
    EXPECT_TRUE(has(plugin, "Optional Features", "lv2core#hardRTCapable")) << run.out;
    EXPECT_TRUE(has(plugin, "Optional Features", "log#log")) << run.out;
    ASSERT_EQ(ports.size(), portCount(p.channels)) << run.out;

    for (uint32_t i = 0; i < CONTROL_PORT_COUNT; ++i) {
      const ZOLV_DSP_PARAMDESC& row = d.paramTable[i];
      const PortFields& port = ports[i];
      SCOPED_TRACE(CONTROL_SYMBOLS[i]);
      EXPECT_EQ(first(port, "Symbol"), CONTROL_SYMBOLS[i]);
      EXPECT_EQ(first(port, "Name"), fieldText(row.name));
      EXPECT_TRUE(has(port, "Type", "lv2core#ControlPort"));
      EXPECT_TRUE(has(port, "Type", "lv2core#InputPort"));
      EXPECT_EQ(first(port, "Minimum"), printed(row.min));
      EXPECT_EQ(first(port, "Maximum"), printed(row.max));
      EXPECT_EQ(first(port, "Default"), printed(row.defaultValue));
    }
    EXPECT_TRUE(has(ports[PORT_CUTOFF], "Properties", "port-props#logarithmic"));
    for (int c = 0; c < p.channels; ++c) {
      const PortFields& in = ports[audioInputPort(p.channels, c)];
      const PortFields& out = ports[audioOutputPort(p.channels, c)];
      EXPECT_EQ(first(in, "Symbol"), p.inputs[c]);
      EXPECT_TRUE(has(in, "Type", "lv2core#AudioPort") && has(in, "Type", "lv2core#InputPort"));
      EXPECT_EQ(first(out, "Symbol"), p.outputs[c]);
      EXPECT_TRUE(has(out, "Type", "lv2core#AudioPort") && has(out, "Type", "lv2core#OutputPort"));
    }
  }
}

TEST_F(Lv2Hosts, Lv2ValidateAcceptsTheDataFiles) {
  ASSERT_TRUE(found(ZOLV_LV2_VALIDATE)) << "not found at configure time: install lilv-utils and lv2-dev";
  if (!fs::exists("/usr/bin/sord_validate")) {
    GTEST_SKIP() << "lv2_validate needs sord_validate: install sordi";
  }
  const ToolRun run =
      host({ZOLV_LV2_VALIDATE, BUNDLE_DIR + "/manifest.ttl", BUNDLE_DIR + "/" + PLUGIN_TTL_FILE});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Found 0 errors"), std::string::npos) << run.out << run.err;
}

// ---- lv2apply against zolv-host process ----

struct ApplyCase {
  const char* label;
  const PluginCase* plugin;
  const char* cutoff; // null: the port's default
  const char* resonance;
};

void PrintTo(const ApplyCase& c, std::ostream* os) {
  *os << c.label;
}

class Lv2Apply : public Lv2Hosts, public ::testing::WithParamInterface<ApplyCase> {};

// lv2apply runs one frame per run and zolv-host process blocks of 256: the
// two agree when the filter does not depend on where blocks begin.
TEST_P(Lv2Apply, MatchesZolvHostProcess) {
  ASSERT_TRUE(found(ZOLV_LV2APPLY)) << "not found at configure time: install lilv-utils and lv2-dev";
  const ApplyCase& c = GetParam();
  Audio input;
  input.channels = c.plugin->channels;
  input.rate = 48000;
  std::mt19937 rng(424242);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  input.samples.resize(static_cast<size_t>(4801) * input.channels);
  for (float& s : input.samples) {
    s = dist(rng);
  }
  const fs::path in = scratch_ / "in.wav";
  const fs::path viaLv2 = scratch_ / "lv2apply.wav";
  const fs::path viaHost = scratch_ / "zolv-host.wav";
  writeWav(in, input);

  std::vector<std::string> apply = {ZOLV_LV2APPLY, "-i", in.string(), "-o", viaLv2.string()};
  std::vector<std::string> process = {ZOLV_HOST_TOOL, "process",        ZOLV_PLUGIN_PATH,
                                      in.string(),    viaHost.string(), "--block",
                                      "256",          "--no-progress"};
  std::string settings;
  for (const auto& [symbol, value] : {std::pair{"cutoff", c.cutoff}, std::pair{"resonance", c.resonance}}) {
    if (value != nullptr) {
      apply.insert(apply.end(), {"-c", symbol, value});
      settings += (settings.empty() ? "" : ",") + std::string(symbol) + "=" + value;
    }
  }
  if (!settings.empty()) {
    process.insert(process.end(), {"--set", settings});
  }
  apply.push_back(c.plugin->uri);

  const ToolRun lv2 = runningHost(apply);
  ASSERT_EQ(lv2.status, 0) << lv2.out << lv2.err;
  const ToolRun ref = runTool(process, {}, scratch_);
  ASSERT_EQ(ref.status, 0) << ref.out << ref.err;

  const Audio got = readWav(viaLv2);
  const Audio want = readWav(viaHost);
  ASSERT_EQ(got.channels, input.channels);
  ASSERT_EQ(want.channels, input.channels);
  ASSERT_EQ(got.samples.size(), input.samples.size());
  ASSERT_EQ(want.samples.size(), input.samples.size());
  // The reference must actually have filtered the noise, or agreeing proves nothing.
  std::vector<float> change(input.samples.size());
  for (size_t i = 0; i < change.size(); ++i) {
    change[i] = want.samples[i] - input.samples[i];
  }
  EXPECT_GT(rms(change), 0.1 * rms(input.samples));
  size_t worst = 0;
  for (size_t i = 1; i < got.samples.size(); ++i) {
    if (std::fabs(got.samples[i] - want.samples[i]) > std::fabs(got.samples[worst] - want.samples[worst])) {
      worst = i;
    }
  }
  EXPECT_LE(std::fabs(got.samples[worst] - want.samples[worst]), 1e-6f)
      << "frame " << worst / input.channels << " channel " << worst % input.channels;
}

INSTANTIATE_TEST_SUITE_P(
    MonoAndStereo, Lv2Apply,
    ::testing::Values(ApplyCase{"mono_defaults", &MONO, nullptr, nullptr},
                      ApplyCase{"mono_cutoff_1000_resonance_4", &MONO, "1000", "4"},
                      ApplyCase{"stereo_defaults", &STEREO, nullptr, nullptr},
                      ApplyCase{"stereo_cutoff_300", &STEREO, "300", nullptr},
                      ApplyCase{"stereo_cutoff_12000_resonance_10", &STEREO, "12000", "10"}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return std::string(info.param.label); });

} // namespace
