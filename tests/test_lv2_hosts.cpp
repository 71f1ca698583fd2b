// The kLv2 bundle in real kLv2 hosts: Debian's lilv tools list it, describe its
// ports with the effect's ranges and defaults, its port groups, maker and
// presets, and run audio files through both plug-ins with the same result as
// the reference host's own tool; the kLv2 validator accepts its data files;
// the data carry the effect's version and the project's licence; GStreamer
// offers both plug-ins and filters as the reference host does; jalv loads
// every preset.
#include "run_program.h"
#include "signal_measures.h"
#include "tool_util.h"
#include "zolv_host.h"
#include "zolv_lv2_ports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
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
#include <set>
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
using zolv::test::rms;

const std::string kBundleDir = std::string(ZOLV_LV2_DIR) + "/" + kBundleName;

// ---- Running tools ----

using ToolRun = zolv::test::ProgramRun;
using zolv::test::readText;

// A host run (lilv tools, GStreamer, jalv) takes a few seconds at most; one
// that hangs is killed at this limit and fails its test.
constexpr std::chrono::seconds kHostTimeLimit{120};

// Runs argv[0] with the arguments as given (no shell), this process's
// environment with `overrides` laid over it, and its output in files.
ToolRun runTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& overrides,
                const fs::path& scratch) {
  zolv::test::RunOptions options;
  options.env = overrides;
  options.timeLimit = kHostTimeLimit;
  return zolv::test::runProgram(args, scratch.string(), options);
}

// ---- 32-bit float WAV files ----

using tooltest::Audio;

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

// The system's hosts are x86_64: they read the data files of every bundle,
// but load only an x86_64 adapter.
#if defined(__i386__)
constexpr bool kHostsLoadTheAdapter = false;
constexpr char kCannotLoad[] = "the system's LV2 hosts are x86_64 and cannot load the 32-bit adapter";
#elif defined(__aarch64__)
constexpr bool kHostsLoadTheAdapter = false;
constexpr char kCannotLoad[] = "the system's LV2 hosts are x86_64 and cannot load the aarch64 adapter";
#else
constexpr bool kHostsLoadTheAdapter = true;
constexpr char kCannotLoad[] = "";
#endif
const bool kThreadSanitized = std::string(ZOLV_LV2_PRELOAD).find("libtsan") != std::string::npos;

struct PluginCase {
  const char* uri;
  const char* title;
  int channels;
  const char (*inputs)[8];
  const char (*outputs)[8];
  const char* roles[2];   // each channel's designation in its port group
  const char* gstElement; // the element GStreamer makes of the plug-in
};

const PluginCase kMono = {
    kMonoUri, "mono", 1, kMonoInputSymbols, kMonoOutputSymbols, {"center"}, "urn-zolv-lv2-lowpass-mono"};
const PluginCase kStereo = {kStereoUri,
                            "stereo",
                            2,
                            kStereoInputSymbols,
                            kStereoOutputSymbols,
                            {"left", "right"},
                            "urn-zolv-lv2-lowpass-stereo"};

class Lv2Hosts : public ::testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/zolv-lv2-hosts-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    scratch_ = dir;
    // LV2_PATH names folders of bundles; the build's lv2 folder holds the
    // build system's files too, so the hosts see the bundle through a link.
    lv2Path_ = scratch_ / "lv2";
    fs::create_directory(lv2Path_);
    fs::create_directory_symlink(kBundleDir, lv2Path_ / kBundleName);
    hostEnv_ = {{"LV2_PATH", lv2Path_.string()}};
    // A sanitized adapter needs its runtime loaded first in the
    // uninstrumented host that runs it; the host's own leaks are not ours to
    // report. The tools that only read the data files run as they are.
    runningHostEnv_ = hostEnv_;
    if (std::strlen(ZOLV_LV2_PRELOAD) > 0) {
      runningHostEnv_["LD_PRELOAD"] = ZOLV_LV2_PRELOAD;
      runningHostEnv_["ASAN_OPTIONS"] = "detect_leaks=0";
    }
    if (kThreadSanitized) {
      // JACK's client library keeps its metadata in Berkeley DB, whose
      // own locks are taken in an order ThreadSanitizer flags: in jalv,
      // whatever the plug-in does.
      const fs::path suppressions = scratch_ / "tsan-hosts.supp";
      std::ofstream(suppressions) << "deadlock:libdb-5.3.so\n";
      runningHostEnv_["TSAN_OPTIONS"] = "suppressions=" + suppressions.string();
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

  ToolRun host(const std::vector<std::string>& args) { return runTool(args, hostEnv_, scratch_); }
  static bool found(const char* tool) { return std::strlen(tool) > 0 && access(tool, X_OK) == 0; }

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
  EXPECT_EQ(uris, (std::vector<std::string>{kMonoUri, kStereoUri})) << run.out << run.err;
}

// The ports as lv2info reads them from the data files: names, ranges and
// defaults from the parameter table the engine sees, the cutoff logarithmic,
// the audio ports in order and in their groups, the bypass port last, and
// the plug-in hard-RT capable, with the log as an optional feature.
TEST_F(Lv2Hosts, Lv2infoShowsThePortsOfTheParameterTable) {
  ASSERT_TRUE(found(ZOLV_LV2INFO)) << "not found at configure time: install lilv-utils and lv2-dev";
  const ZOLV_DSP_DESCRIPTION_EX& d = *plugin_->descriptor();
  ASSERT_EQ(d.paramCount, static_cast<int>(kControlPortCount));
  for (const PluginCase& p : {kMono, kStereo}) {
    SCOPED_TRACE(p.title);
    const ToolRun run = host({ZOLV_LV2INFO, p.uri});
    ASSERT_EQ(run.status, 0) << run.err;
    PortFields plugin;
    const std::vector<PortFields> ports = parsePorts(run.out, &plugin);
    EXPECT_EQ(first(plugin, "Name"), fieldText(d.name) + " (" + p.title + ")");
    EXPECT_TRUE(has(plugin, "Optional Features", "lv2core#hardRTCapable")) << run.out;
    EXPECT_TRUE(has(plugin, "Optional Features", "log#log")) << run.out;
    ASSERT_EQ(ports.size(), portCount(p.channels)) << run.out;

    for (uint32_t i = 0; i < kControlPortCount; ++i) {
      const ZOLV_DSP_PARAMDESC& row = d.paramTable[i];
      const PortFields& port = ports[i];
      SCOPED_TRACE(kControlSymbols[i]);
      EXPECT_EQ(first(port, "Symbol"), kControlSymbols[i]);
      EXPECT_EQ(first(port, "Name"), fieldText(row.name));
      EXPECT_TRUE(has(port, "Type", "lv2core#ControlPort"));
      EXPECT_TRUE(has(port, "Type", "lv2core#InputPort"));
      EXPECT_EQ(first(port, "Minimum"), printed(row.min));
      EXPECT_EQ(first(port, "Maximum"), printed(row.max));
      EXPECT_EQ(first(port, "Default"), printed(row.defaultValue));
    }
    EXPECT_TRUE(has(ports[kPortCutoff], "Properties", "port-props#logarithmic"));
    // One input and one output group, each channel in its place: what
    // GStreamer needs to offer a plug-in of two audio ports per direction.
    std::set<std::string> groups;
    for (int c = 0; c < p.channels; ++c) {
      const PortFields& in = ports[audioInputPort(p.channels, c)];
      const PortFields& out = ports[audioOutputPort(p.channels, c)];
      SCOPED_TRACE("channel " + std::to_string(c));
      EXPECT_EQ(first(in, "Symbol"), p.inputs[c]);
      EXPECT_TRUE(has(in, "Type", "lv2core#AudioPort") && has(in, "Type", "lv2core#InputPort"));
      EXPECT_EQ(first(out, "Symbol"), p.outputs[c]);
      EXPECT_TRUE(has(out, "Type", "lv2core#AudioPort") && has(out, "Type", "lv2core#OutputPort"));
      EXPECT_EQ(first(in, "Group"), std::string(p.uri) + ":input");
      EXPECT_EQ(first(out, "Group"), std::string(p.uri) + ":output");
      EXPECT_EQ(first(in, "Designation"), std::string("http://lv2plug.in/ns/ext/port-groups#") + p.roles[c]);
      EXPECT_EQ(first(out, "Designation"), first(in, "Designation"));
      groups.insert({first(in, "Group"), first(out, "Group")});
    }
    EXPECT_EQ(groups.size(), 2u);
    // The host's bypass, after every port hosts knew before it.
    const PortFields& enabled = ports[enabledPort(p.channels)];
    EXPECT_EQ(enabledPort(p.channels), portCount(p.channels) - 1);
    EXPECT_EQ(first(enabled, "Symbol"), kEnabledSymbol);
    EXPECT_TRUE(has(enabled, "Type", "lv2core#ControlPort") && has(enabled, "Type", "lv2core#InputPort"));
    EXPECT_EQ(first(enabled, "Designation"), "http://lv2plug.in/ns/lv2core#enabled");
    EXPECT_EQ(first(enabled, "Default"), printed(1.0f));
    EXPECT_EQ(first(enabled, "Minimum"), printed(0.0f));
    EXPECT_EQ(first(enabled, "Maximum"), printed(1.0f));
    EXPECT_TRUE(has(enabled, "Properties", "lv2core#integer"));
    EXPECT_TRUE(has(enabled, "Properties", "lv2core#connectionOptional"));
  }
}

TEST_F(Lv2Hosts, Lv2infoNamesTheMakerAndListsThePresets) {
  ASSERT_TRUE(found(ZOLV_LV2INFO)) << "not found at configure time: install lilv-utils and lv2-dev";
  std::multiset<std::string> labels;
  for (const Preset& preset : kPresets) {
    labels.insert(preset.label);
  }
  for (const PluginCase& p : {kMono, kStereo}) {
    SCOPED_TRACE(p.title);
    const ToolRun run = host({ZOLV_LV2INFO, p.uri});
    ASSERT_EQ(run.status, 0) << run.err;
    PortFields plugin;
    parsePorts(run.out, &plugin);
    EXPECT_EQ(first(plugin, "Author"), kProduct.maker) << run.out;
    const auto listed = plugin.find("Presets");
    ASSERT_NE(listed, plugin.end()) << run.out;
    EXPECT_EQ(std::multiset<std::string>(listed->second.begin(), listed->second.end()), labels) << run.out;
  }
}

// The generator writes the same files again into a folder of its own, and
// removes a preset file it no longer writes, leaving anything else there.
TEST_F(Lv2Hosts, TheGeneratorRewritesTheDataAndDropsStalePresets) {
  const fs::path dir = scratch_ / "generated";
  fs::create_directory(dir);
  std::ofstream(dir / (std::string(kPresetFilePrefix) + "renamed-long-ago.ttl")) << "# stale\n";
  std::ofstream(dir / "notes.txt") << "kept\n";
  const ToolRun run = runTool({ZOLV_LV2_TTL, ZOLV_PLUGIN_PATH, dir.string()}, {}, scratch_);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::set<std::string> want = {"manifest.ttl", kPluginTtlFile, "notes.txt"};
  for (const Preset& preset : kPresets) {
    want.insert(presetFile(preset));
  }
  std::set<std::string> got;
  for (const auto& entry : fs::directory_iterator(dir)) {
    got.insert(entry.path().filename().string());
  }
  EXPECT_EQ(got, want);
  for (const std::string& name : want) {
    if (name != "notes.txt") {
      EXPECT_EQ(readText((dir / name).string()), readText(kBundleDir + "/" + name)) << name;
    }
  }
}

// ---- The data as triples ----

struct Triple {
  std::string subject, predicate, object; // <uri>, _:blank, or "literal" with ^^<type>
};

// One N-Triples term from `at`; empty at a malformed line.
std::string nextTerm(const std::string& line, size_t& at) {
  while (at < line.size() && line[at] == ' ') {
    ++at;
  }
  const size_t begin = at;
  if (at >= line.size()) {
    return "";
  }
  if (line[at] == '"') {
    for (++at; at < line.size() && line[at] != '"'; ++at) {
      at += line[at] == '\\' ? 1 : 0;
    }
    ++at;
    if (line.compare(at, 3, "^^<") == 0) {
      at = line.find('>', at) + 1;
    }
  } else {
    at = line.find(line[at] == '<' ? '>' : ' ', at);
    at = at == std::string::npos ? line.size() : at + (line[begin] == '<' ? 1 : 0);
  }
  return line.substr(begin, at - begin);
}

// A data file of the bundle as sordi reads it, with its relative URIs
// resolved against the bundle.
std::vector<Triple> triplesOf(const std::string& file, const std::string& out) {
  std::vector<Triple> triples;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    size_t at = 0;
    Triple t{nextTerm(line, at), nextTerm(line, at), nextTerm(line, at)};
    EXPECT_FALSE(t.subject.empty() || t.predicate.empty() || t.object.empty()) << file << ": " << line;
    triples.push_back(t);
  }
  return triples;
}

std::vector<std::string> objects(const std::vector<Triple>& triples, const std::string& subject,
                                 const std::string& predicate) {
  std::vector<std::string> found;
  for (const Triple& t : triples) {
    if (t.subject == subject && t.predicate == predicate) {
      found.push_back(t.object);
    }
  }
  return found;
}

std::string uri(const std::string& text) {
  return "<" + text + ">";
}

const std::string kLv2 = "http://lv2plug.in/ns/lv2core#";
const std::string kDoap = "http://usefulinc.com/ns/doap#";
const std::string kInteger = "^^<http://www.w3.org/2001/XMLSchema#integer>";

// The version the plug-ins carry, in the manifest (where hosts compare the
// versions of several installed bundles) and in their description, is the
// effect descriptor's; the licence is that of LICENSE at the project's root,
// whose text travels in the bundle.
TEST_F(Lv2Hosts, TheDataCarryTheEffectsVersionAndTheLicence) {
  ASSERT_TRUE(found(ZOLV_SORDI)) << "not found at configure time: install sordi";
  const uint32_t version = plugin_->descriptor()->version;
  const std::string minor = "\"" + std::to_string((version >> 8) & 0xFF) + "\"" + kInteger;
  const std::string micro = "\"" + std::to_string(version & 0xFF) + "\"" + kInteger;
  const std::string revision = "\"" + std::to_string(version >> 16) + "." +
                               std::to_string((version >> 8) & 0xFF) + "." + std::to_string(version & 0xFF) +
                               "\"";
  std::map<std::string, std::vector<Triple>> files;
  for (const std::string& name : {std::string("manifest.ttl"), std::string(kPluginTtlFile)}) {
    const std::string path = kBundleDir + "/" + name;
    const ToolRun run = host({ZOLV_SORDI, path, "file://" + path});
    ASSERT_EQ(run.status, 0) << run.err;
    files[name] = triplesOf(name, run.out);
  }
  const std::vector<Triple>& manifest = files["manifest.ttl"];
  const std::vector<Triple>& description = files[kPluginTtlFile];
  for (const PluginCase& p : {kMono, kStereo}) {
    SCOPED_TRACE(p.title);
    for (const std::vector<Triple>* data : {&manifest, &description}) {
      EXPECT_EQ(objects(*data, uri(p.uri), uri(kLv2 + "minorVersion")), std::vector<std::string>{minor});
      EXPECT_EQ(objects(*data, uri(p.uri), uri(kLv2 + "microVersion")), std::vector<std::string>{micro});
    }
    EXPECT_EQ(objects(description, uri(p.uri), uri(kDoap + "license")),
              std::vector<std::string>{uri(kProduct.licenseUri)});
    EXPECT_EQ(objects(description, uri(p.uri), uri(kLv2 + "project")),
              std::vector<std::string>{uri(kProduct.projectUri)});
  }
  const std::string project = uri(kProduct.projectUri);
  EXPECT_EQ(objects(description, project, uri(kDoap + "license")),
            std::vector<std::string>{uri(kProduct.licenseUri)});
  const std::vector<std::string> maintainers = objects(description, project, uri(kDoap + "maintainer"));
  ASSERT_EQ(maintainers.size(), 1u);
  EXPECT_EQ(objects(description, maintainers[0], uri("http://xmlns.com/foaf/0.1/name")),
            std::vector<std::string>{"\"" + std::string(kProduct.maker) + "\""});
  const std::vector<std::string> releases = objects(description, project, uri(kDoap + "release"));
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(objects(description, releases[0], uri(kDoap + "revision")), std::vector<std::string>{revision});

  const std::string licence = readText(std::string(ZOLV_SOURCE_DIR) + "/LICENSE");
  EXPECT_EQ(licence.rfind("ISC License\n", 0), 0u) << "LICENSE no longer holds the terms the data name";
  EXPECT_EQ(std::string(kProduct.licenseUri), "http://opensource.org/licenses/isc");
  EXPECT_NE(licence.find("Copyright (c) 2026 " + std::string(kProduct.maker)), std::string::npos);
  EXPECT_EQ(readText(kBundleDir + "/LICENSE"), licence);
}

// Every data file of the bundle at once: a preset's label is in its own
// file, so the manifest alone would not validate.
TEST_F(Lv2Hosts, Lv2ValidateAcceptsTheDataFiles) {
  ASSERT_TRUE(found(ZOLV_LV2_VALIDATE)) << "not found at configure time: install lilv-utils and lv2-dev";
  if (!fs::exists("/usr/bin/sord_validate")) {
    GTEST_SKIP() << "lv2_validate needs sord_validate: install sordi";
  }
  std::vector<std::string> args = {ZOLV_LV2_VALIDATE};
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(kBundleDir)) {
    if (entry.path().extension() == ".ttl") {
      files.insert(entry.path().string());
    }
  }
  EXPECT_EQ(files.size(), 2 + std::size(kPresets));
  args.insert(args.end(), files.begin(), files.end());
  const ToolRun run = host(args);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Found 0 errors"), std::string::npos) << run.out << run.err;
}

// ---- GStreamer ----

// GStreamer's lv2 element reads every kLv2 plug-in through lilv and keeps
// what it found in its registry: a scratch one, so that the bundle of this
// build is what it sees.
std::map<std::string, std::string> gstreamerEnv(const std::map<std::string, std::string>& env,
                                                const fs::path& scratch) {
  std::map<std::string, std::string> withRegistry = env;
  withRegistry["GST_REGISTRY"] = (scratch / "gst-registry.bin").string();
  return withRegistry;
}

// For a pipeline, a registry of only the elements it uses: the scan then
// loads no other plug-in library into a host that carries a sanitizer's
// runtime. GStreamer's folder is where its lv2 element lies; empty when
// that cannot be told.
std::map<std::string, std::string> pipelineEnv(const std::map<std::string, std::string>& env,
                                               const std::map<std::string, std::string>& plainEnv,
                                               const fs::path& scratch) {
  const ToolRun lv2 = runTool({ZOLV_GST_INSPECT, "lv2"}, gstreamerEnv(plainEnv, scratch), scratch);
  const size_t at = lv2.out.find("Filename");
  if (lv2.status != 0 || at == std::string::npos) {
    return {};
  }
  const size_t begin = lv2.out.find('/', at);
  const fs::path element = lv2.out.substr(begin, lv2.out.find('\n', begin) - begin);
  const fs::path plugins = scratch / "gst-plugins";
  fs::create_directory(plugins);
  for (const char* name : {"coreelements", "wavparse", "audioconvert", "wavenc", "lv2"}) {
    const std::string file = std::string("libgst") + name + ".so";
    fs::create_symlink(element.parent_path() / file, plugins / file);
  }
  std::map<std::string, std::string> pipeline = env;
  pipeline["GST_PLUGIN_SYSTEM_PATH"] = plugins.string();
  pipeline["GST_REGISTRY"] = (scratch / "gst-pipeline-registry.bin").string();
  return pipeline;
}

bool gstreamerFound() {
  return std::strlen(ZOLV_GST_INSPECT) > 0 && std::strlen(ZOLV_GST_LAUNCH) > 0 &&
         access(ZOLV_GST_INSPECT, X_OK) == 0 && access(ZOLV_GST_LAUNCH, X_OK) == 0;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// GStreamer offers a plug-in of more than one audio port per direction only
// when its ports form groups: both plug-ins are elements, with pads of one
// and two channels, the bypass on by default and the presets listed.
TEST_F(Lv2Hosts, GStreamerOffersBothPlugins) {
  if (!gstreamerFound()) {
    GTEST_SKIP() << "gst-inspect-1.0 or gst-launch-1.0 not found at configure time: install "
                    "gstreamer1.0-tools and gstreamer1.0-plugins-bad";
  }
  const auto env = gstreamerEnv(hostEnv_, scratch_);
  const ToolRun all = runTool({ZOLV_GST_INSPECT, "lv2"}, env, scratch_);
  if (all.status != 0) {
    GTEST_SKIP() << "GStreamer has no lv2 element: install gstreamer1.0-plugins-bad\n" << all.err;
  }
  for (const PluginCase& p : {kMono, kStereo}) {
    SCOPED_TRACE(p.title);
    EXPECT_NE(all.out.find(std::string(p.gstElement) + ": ZOLV Lowpass (" + p.title + ")"), std::string::npos)
        << all.out;
    const ToolRun element = runTool({ZOLV_GST_INSPECT, p.gstElement}, env, scratch_);
    ASSERT_EQ(element.status, 0) << element.out << element.err;
    EXPECT_EQ(count(element.out, "channels: " + std::to_string(p.channels) + "\n"), 2u) << element.out;
    EXPECT_NE(element.out.find("Author                   " + std::string(kProduct.maker)), std::string::npos)
        << element.out;
    const size_t enabled = element.out.find(std::string("  ") + kEnabledSymbol + " ");
    ASSERT_NE(enabled, std::string::npos) << element.out;
    EXPECT_NE(element.out.find("Integer. Range: 0 - 1 Default: 1", enabled), std::string::npos)
        << element.out;
    for (const Preset& preset : kPresets) {
      EXPECT_NE(element.out.find(std::string("\"") + preset.label + "\""), std::string::npos) << element.out;
    }
  }
}

// ---- Files through kLv2 hosts against zolv-host process ----

enum class FileHost { Lv2apply, GStreamer };

struct ApplyCase {
  const char* label;
  FileHost host;
  const PluginCase* plugin;
  const char* cutoff; // null: the port's default
  const char* resonance;
  const char* enabled; // null: the port's default; "0" bypasses
};

void PrintTo(const ApplyCase& c, std::ostream* os) {
  *os << c.label;
}

class Lv2Apply : public Lv2Hosts, public ::testing::WithParamInterface<ApplyCase> {};

// lv2apply runs one frame per run, GStreamer buffers of its own length and
// zolv-host process blocks of 256: with steady controls the samples are the
// same bit for bit, since the filter does not depend on where blocks begin.
// Bypassed from the start, the plug-in passes the file through unchanged.
TEST_P(Lv2Apply, MatchesZolvHostProcess) {
  if (!kHostsLoadTheAdapter) {
    GTEST_SKIP() << kCannotLoad;
  }
  const ApplyCase& c = GetParam();
  if (c.host == FileHost::Lv2apply) {
    ASSERT_TRUE(found(ZOLV_LV2APPLY)) << "not found at configure time: install lilv-utils and lv2-dev";
  } else if (!gstreamerFound()) {
    GTEST_SKIP() << "GStreamer's tools not found at configure time: install gstreamer1.0-tools and "
                    "gstreamer1.0-plugins-bad";
  } else if (kThreadSanitized) {
    // GLib's atomics are not instrumented and read as races to it; a
    // suppression wide enough to hide them would hide the plug-in's own on
    // GStreamer's streaming thread as well.
    GTEST_SKIP() << "ThreadSanitizer cannot tell GStreamer's own synchronisation from races";
  }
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
  const fs::path viaLv2 = scratch_ / "lv2-host.wav";
  const fs::path viaHost = scratch_ / "zolv-host.wav";
  tooltest::writeWav(in.string(), input);

  std::vector<std::string> apply;
  if (c.host == FileHost::Lv2apply) {
    apply = {ZOLV_LV2APPLY, "-i", in.string(), "-o", viaLv2.string()};
  } else {
    apply = {ZOLV_GST_LAUNCH, "-q", "filesrc",           "location=" + in.string(), "!", "wavparse", "!",
             "audioconvert",  "!",  c.plugin->gstElement};
  }
  std::vector<std::string> process = {ZOLV_HOST_TOOL, "process",        ZOLV_PLUGIN_PATH,
                                      in.string(),    viaHost.string(), "--block",
                                      "256",          "--no-progress"};
  const bool bypassed = c.enabled != nullptr && std::string(c.enabled) == "0";
  std::string settings;
  for (const auto& [symbol, value] : {std::pair{"cutoff", c.cutoff}, std::pair{"resonance", c.resonance},
                                      std::pair{kEnabledSymbol, c.enabled}}) {
    if (value == nullptr) {
      continue;
    }
    if (c.host == FileHost::Lv2apply) {
      apply.insert(apply.end(), {"-c", symbol, value});
    } else {
      apply.push_back(std::string(symbol) + "=" + value);
    }
    if (symbol != std::string(kEnabledSymbol)) {
      settings += (settings.empty() ? "" : ",") + std::string(symbol) + "=" + value;
    }
  }
  if (!settings.empty()) {
    process.insert(process.end(), {"--set", settings});
  }
  if (bypassed) {
    process.insert(process.end(), {"--mask", "none"});
  }
  if (c.host == FileHost::Lv2apply) {
    apply.push_back(c.plugin->uri);
  } else {
    apply.insert(apply.end(), {"!", "audioconvert", "!", "audio/x-raw,format=F32LE", "!", "wavenc", "!",
                               "filesink", "location=" + viaLv2.string()});
  }

  std::map<std::string, std::string> env = runningHostEnv_;
  if (c.host == FileHost::GStreamer) {
    env = pipelineEnv(runningHostEnv_, hostEnv_, scratch_);
    ASSERT_FALSE(env.empty()) << "GStreamer has no lv2 element: install gstreamer1.0-plugins-bad";
  }
  const ToolRun lv2 = runTool(apply, env, scratch_);
  ASSERT_EQ(lv2.status, 0) << lv2.out << lv2.err;
  const ToolRun ref = runTool(process, {}, scratch_);
  ASSERT_EQ(ref.status, 0) << ref.out << ref.err;

  const Audio got = tooltest::readFloatWav(viaLv2.string());
  const Audio want = tooltest::readFloatWav(viaHost.string());
  ASSERT_EQ(got.channels, input.channels);
  ASSERT_EQ(want.channels, input.channels);
  ASSERT_EQ(got.samples.size(), input.samples.size());
  ASSERT_EQ(want.samples.size(), input.samples.size());
  // The reference must actually have filtered the noise, or passed it
  // through when bypassed, or agreeing proves nothing.
  std::vector<float> change(input.samples.size());
  for (size_t i = 0; i < change.size(); ++i) {
    change[i] = want.samples[i] - input.samples[i];
  }
  if (bypassed) {
    EXPECT_EQ(rms(change), 0.0);
  } else {
    EXPECT_GT(rms(change), 0.1 * rms(input.samples));
  }
  size_t differing = 0;
  size_t first = got.samples.size();
  for (size_t i = 0; i < got.samples.size(); ++i) {
    if (std::memcmp(&got.samples[i], &want.samples[i], sizeof(float)) != 0) {
      first = std::min(first, i);
      ++differing;
    }
  }
  EXPECT_EQ(differing, 0u) << "first at frame " << first / input.channels << " channel "
                           << first % input.channels << ": got " << got.samples[first % got.samples.size()]
                           << ", want " << want.samples[first % want.samples.size()];
}

INSTANTIATE_TEST_SUITE_P(
    Lv2applyAndGStreamer, Lv2Apply,
    ::testing::Values(
        ApplyCase{"lv2apply_mono_defaults", FileHost::Lv2apply, &kMono, nullptr, nullptr, nullptr},
        ApplyCase{"lv2apply_mono_cutoff_1000_resonance_4", FileHost::Lv2apply, &kMono, "1000", "4", nullptr},
        ApplyCase{"lv2apply_stereo_defaults", FileHost::Lv2apply, &kStereo, nullptr, nullptr, nullptr},
        ApplyCase{"lv2apply_stereo_cutoff_300", FileHost::Lv2apply, &kStereo, "300", nullptr, nullptr},
        ApplyCase{"lv2apply_stereo_cutoff_12000_resonance_10", FileHost::Lv2apply, &kStereo, "12000", "10",
                  nullptr},
        ApplyCase{"lv2apply_stereo_bypassed", FileHost::Lv2apply, &kStereo, "300", nullptr, "0"},
        ApplyCase{"gstreamer_mono_cutoff_700_resonance_3", FileHost::GStreamer, &kMono, "700", "3", nullptr},
        ApplyCase{"gstreamer_stereo_defaults", FileHost::GStreamer, &kStereo, nullptr, nullptr, nullptr},
        ApplyCase{"gstreamer_stereo_cutoff_300", FileHost::GStreamer, &kStereo, "300", nullptr, nullptr},
        ApplyCase{"gstreamer_stereo_bypassed", FileHost::GStreamer, &kStereo, "300", "2", "0"}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return std::string(info.param.label); });

// ---- jalv ----

// jalv, a JACK host, against a JACK server of our own on its dummy driver:
// its console applies each preset of the bundle and shows the controls the
// preset set.
TEST_F(Lv2Hosts, JalvLoadsEveryPreset) {
  if (!kHostsLoadTheAdapter) {
    GTEST_SKIP() << kCannotLoad;
  }
  if (!found(ZOLV_JALV) || !found(ZOLV_JACKD)) {
    GTEST_SKIP() << "jalv or jackd not found at configure time: install jalv and jackd2";
  }
  const std::string server = "zolv-lv2-test-" + std::to_string(getpid());
  const std::map<std::string, std::string> jackEnv = {
      {"JACK_NO_AUDIO_RESERVATION", "1"}, {"JACK_DEFAULT_SERVER", server}, {"JACK_NO_START_SERVER", "1"}};
  zolv::test::RunOptions jackOptions;
  jackOptions.env = jackEnv;
  jackOptions.timeLimit = kHostTimeLimit;
  zolv::test::RunningProgram jack({ZOLV_JACKD, "-r", "-n", server, "-d", "dummy", "-r", "48000", "-p", "256"},
                                  scratch_.string(), jackOptions);
  ASSERT_TRUE(jack.started());
  // Stopped with a request rather than killed, so that the server removes
  // its shared memory and semaphores.
  struct Stop {
    zolv::test::RunningProgram& server;
    ~Stop() {
      kill(server.pid(), SIGTERM);
      zolv::test::ProgramRun ignored;
      server.finish(&ignored);
    }
  } stop{jack};

  for (const PluginCase& p : {kMono, kStereo}) {
    SCOPED_TRACE(p.title);
    std::string commands = "presets\n";
    for (const Preset& preset : kPresets) {
      commands += "preset " + presetUri(p.uri, preset) + "\ncontrols\n";
    }
    const fs::path script = scratch_ / "jalv-commands.txt";
    std::ofstream(script) << commands;
    zolv::test::RunOptions options;
    options.env = runningHostEnv_;
    options.env.insert(jackEnv.begin(), jackEnv.end());
    options.stdinPath = script.string();
    options.timeLimit = kHostTimeLimit;
    // The server takes a moment to come up: jalv is tried again until it
    // connects.
    zolv::test::ProgramRun run;
    for (int attempt = 0; attempt < 50; ++attempt) {
      run = zolv::test::runProgram({ZOLV_JALV, "-x", "-n", "zolv-jalv-" + std::string(p.title), p.uri},
                                   scratch_.string(), options);
      if (run.out.find("JACK Name:") != std::string::npos) {
        break;
      }
      usleep(100000);
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The console prompts with "> " before each command's answer.
    std::vector<std::string> answers;
    for (size_t at = 0, next; at != std::string::npos; at = next) {
      next = run.out.find("> ", at);
      answers.push_back(run.out.substr(at, next == std::string::npos ? next : next - at));
      next = next == std::string::npos ? next : next + 2;
    }
    ASSERT_EQ(answers.size(), 2 + 2 * std::size(kPresets) + 1) << run.out;
    for (size_t i = 0; i < std::size(kPresets); ++i) {
      const Preset& preset = kPresets[i];
      SCOPED_TRACE(preset.label);
      EXPECT_NE(answers[1].find(presetUri(p.uri, preset) + " (" + preset.label + ")"), std::string::npos)
          << answers[1];
      const std::string& controls = answers[2 + 2 * i + 1];
      for (uint32_t c = 0; c < kControlPortCount; ++c) {
        EXPECT_NE(controls.find(std::string(kControlSymbols[c]) + " = " + printed(preset.values[c]) + "\n"),
                  std::string::npos)
            << controls;
      }
      EXPECT_NE(controls.find(std::string(kEnabledSymbol) + " = " + printed(1.0f)), std::string::npos)
          << controls;
    }
  }
}

} // namespace
