// zolv-lv2-ttl: writes the LV2 bundle's data files, manifest.ttl, the
// plug-in description and a file per preset, from the plug-ins' parameter
// model (checked against the effect's descriptor as the engine reads it) and
// the descriptor's name and version, so that the ports' symbols, names,
// ranges, units and scales, the version and the presets' values always agree
// with what the adapter drives.
//
//   zolv-lv2-ttl PLUGIN BUNDLE_DIR
#include "zolv_adapter_core.h"
#include "zolv_lv2_ports.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using namespace zolv::lv2;

using zolv::plugin::ParameterRow;
using zolv::plugin::Scale;

// ---- Version ----

// An LV2 plug-in has no major version: its URI is the major version, and a
// release that breaks compatibility needs new URIs. These are the URIs of
// major version 1.
constexpr uint32_t kUriMajorVersion = 1;

// The descriptor's version word holds major, minor and micro numbers in its
// third, second and first bytes: 0x00010100 is 1.1.0.
struct Version {
  uint32_t major;
  uint32_t minor;
  uint32_t micro;
};

Version versionOf(uint32_t word) {
  return {word >> 16, (word >> 8) & 0xFF, word & 0xFF};
}

// ---- Turtle ----

std::string turtleString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

// The shortest text that reads back as the same float, as a Turtle decimal
// or double literal (never an integer one: the ports' values are floats).
std::string turtleNumber(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  std::string out(text, result.ptr);
  if (out.find_first_of(".e") == std::string::npos) {
    out += ".0";
  }
  return out;
}

constexpr char kPrefixes[] = "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
                             "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                             "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
                             "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
                             "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                             "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
                             "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
                             "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
                             "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                             "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                             "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
                             "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n";

// ---- Plug-ins ----

// Each plug-in's audio ports form one input and one output group, so that
// hosts which map channels by group (GStreamer offers a plug-in of more than
// one audio port per direction only so) see a mono or a stereo stream.
struct Layout {
  const char* uri;
  const char* title;
  int channels;
  const char (*inputs)[8];
  const char (*outputs)[8];
  const char* inputNames[2];
  const char* outputNames[2];
  const char* groupClass;
  const char* designations[2];
};

constexpr Layout kLayouts[] = {
    {kMonoUri,
     "mono",
     1,
     kMonoInputSymbols,
     kMonoOutputSymbols,
     {"Input"},
     {"Output"},
     "pg:MonoGroup",
     {"pg:center"}},
    {kStereoUri,
     "stereo",
     2,
     kStereoInputSymbols,
     kStereoOutputSymbols,
     {"Left input", "Right input"},
     {"Left output", "Right output"},
     "pg:StereoGroup",
     {"pg:left", "pg:right"}},
};

// Group symbols share the namespace of the port symbols.
constexpr char kInputGroupSymbol[] = "input";
constexpr char kOutputGroupSymbol[] = "output";

std::string groupUri(const Layout& layout, const char* symbol) {
  return std::string(layout.uri) + ":" + symbol;
}

void writeControlPort(std::ostream& out, uint32_t index, const ParameterRow& row) {
  out << "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
      << "\t\tlv2:index " << index << " ;\n"
      << "\t\tlv2:symbol " << turtleString(row.symbol) << " ;\n"
      << "\t\tlv2:name " << turtleString(row.name) << " ;\n"
      << "\t\tlv2:default " << turtleNumber(row.defaultValue) << " ;\n"
      << "\t\tlv2:minimum " << turtleNumber(row.min) << " ;\n"
      << "\t\tlv2:maximum " << turtleNumber(row.max);
  if (std::string_view(row.unit) == "Hz") {
    out << " ;\n\t\tunits:unit units:hz";
  }
  if (row.scale == Scale::logarithmic) {
    out << " ;\n\t\tlv2:portProperty pprops:logarithmic";
  }
  out << "\n";
}

void writeAudioPort(std::ostream& out, uint32_t index, const char* symbol, const char* name, bool input,
                    const std::string& group, const char* designation) {
  out << "\t\ta " << (input ? "lv2:InputPort" : "lv2:OutputPort") << " , lv2:AudioPort ;\n"
      << "\t\tlv2:index " << index << " ;\n"
      << "\t\tlv2:symbol " << turtleString(symbol) << " ;\n"
      << "\t\tlv2:name " << turtleString(name) << " ;\n"
      << "\t\tpg:group <" << group << "> ;\n"
      << "\t\tlv2:designation " << designation << "\n";
}

// The host's bypass switch: 1 filters, 0 passes the input through. An
// integer from 0 to 1 rather than a toggle: GStreamer turns a toggled port
// into a property whose default is always false, which would bypass the
// plug-in in every pipeline that does not switch it on.
void writeEnabledPort(std::ostream& out, uint32_t index) {
  out << "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
      << "\t\tlv2:index " << index << " ;\n"
      << "\t\tlv2:symbol " << turtleString(kEnabledSymbol) << " ;\n"
      << "\t\tlv2:name \"Enabled\" ;\n"
      << "\t\tlv2:default 1 ;\n"
      << "\t\tlv2:minimum 0 ;\n"
      << "\t\tlv2:maximum 1 ;\n"
      << "\t\tlv2:designation lv2:enabled ;\n"
      << "\t\tlv2:portProperty lv2:integer , lv2:connectionOptional\n";
}

// Hosts read the version from the manifest to pick the newest of several
// installed bundles of a plug-in, and from the plug-in's own data.
void writeVersion(std::ostream& out, const Version& version) {
  out << "\tlv2:minorVersion " << version.minor << " ;\n"
      << "\tlv2:microVersion " << version.micro << " ;\n";
}

std::string pluginDescription(const zolv::plugin::EffectInfo& d, const Version& version) {
  std::ostringstream out;
  out << kPrefixes;
  out << "<" << kProduct.projectUri << ">\n"
      << "\ta doap:Project ;\n"
      << "\tdoap:name " << turtleString(kProduct.projectName) << " ;\n"
      << "\tdoap:maintainer [\n"
      << "\t\ta foaf:Organization ;\n"
      << "\t\tfoaf:name " << turtleString(kProduct.maker) << "\n"
      << "\t] ;\n"
      << "\tdoap:license <" << kProduct.licenseUri << "> ;\n"
      << "\tdoap:release [\n"
      << "\t\tdoap:revision "
      << turtleString(std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                      std::to_string(version.micro))
      << "\n"
      << "\t] .\n\n";
  for (const Layout& layout : kLayouts) {
    const std::string input = groupUri(layout, kInputGroupSymbol);
    const std::string output = groupUri(layout, kOutputGroupSymbol);
    out << "<" << input << ">\n"
        << "\ta " << layout.groupClass << " , pg:InputGroup ;\n"
        << "\tlv2:symbol " << turtleString(kInputGroupSymbol) << " ;\n"
        << "\trdfs:label \"Input\" .\n\n"
        << "<" << output << ">\n"
        << "\ta " << layout.groupClass << " , pg:OutputGroup ;\n"
        << "\tlv2:symbol " << turtleString(kOutputGroupSymbol) << " ;\n"
        << "\trdfs:label \"Output\" ;\n"
        << "\tpg:source <" << input << "> .\n\n";

    out << "<" << layout.uri << ">\n"
        << "\ta lv2:Plugin , lv2:LowpassPlugin ;\n"
        << "\tdoap:name " << turtleString(d.name + " (" + layout.title + ")") << " ;\n"
        << "\tlv2:project <" << kProduct.projectUri << "> ;\n"
        << "\tdoap:license <" << kProduct.licenseUri << "> ;\n";
    writeVersion(out, version);
    out << "\tlv2:optionalFeature lv2:hardRTCapable , log:log , opts:options , urid:map ;\n"
        << "\topts:supportedOption bufsz:maxBlockLength ;\n"
        << "\tpg:mainInput <" << input << "> ;\n"
        << "\tpg:mainOutput <" << output << "> ;\n"
        << "\tlv2:port [\n";
    bool first = true;
    auto next = [&] {
      if (!first) {
        out << "\t] , [\n";
      }
      first = false;
    };
    for (uint32_t p = 0; p < kControlPortCount; ++p) {
      next();
      writeControlPort(out, p, d.parameters[p]);
    }
    for (int c = 0; c < layout.channels; ++c) {
      next();
      writeAudioPort(out, audioInputPort(layout.channels, c), layout.inputs[c], layout.inputNames[c], true,
                     input, layout.designations[c]);
    }
    for (int c = 0; c < layout.channels; ++c) {
      next();
      writeAudioPort(out, audioOutputPort(layout.channels, c), layout.outputs[c], layout.outputNames[c],
                     false, output, layout.designations[c]);
    }
    next();
    writeEnabledPort(out, enabledPort(layout.channels));
    out << "\t] .\n\n";
  }
  return out.str();
}

// ---- Presets ----

// Why a preset cannot be written, or empty: every control port gets a value
// within its parameter's range, so that loading a preset sets the whole sound.
std::string presetProblem(const Preset& preset, const zolv::plugin::EffectInfo& d) {
  for (uint32_t p = 0; p < kControlPortCount; ++p) {
    const ParameterRow& row = d.parameters[p];
    const float value = preset.values[p];
    if (!(value >= row.min && value <= row.max)) {
      return std::string("preset \"") + preset.label + "\" sets " + kControlSymbols[p] + " to " +
             turtleNumber(value) + ", outside " + turtleNumber(row.min) + " to " + turtleNumber(row.max);
    }
  }
  return "";
}

std::string presetDescription(const Preset& preset) {
  std::ostringstream out;
  out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      << "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
      << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
  for (const Layout& layout : kLayouts) {
    out << "<" << presetUri(layout.uri, preset) << ">\n"
        << "\ta pset:Preset ;\n"
        << "\tlv2:appliesTo <" << layout.uri << "> ;\n"
        << "\trdfs:label " << turtleString(preset.label) << " ;\n"
        << "\trdfs:comment " << turtleString(preset.comment) << " ;\n"
        << "\tlv2:port [\n";
    for (uint32_t p = 0; p < kControlPortCount; ++p) {
      out << (p == 0 ? "" : "\t] , [\n") << "\t\tlv2:symbol " << turtleString(kControlSymbols[p]) << " ;\n"
          << "\t\tpset:value " << turtleNumber(preset.values[p]) << "\n";
    }
    out << "\t] .\n\n";
  }
  return out.str();
}

// ---- Manifest ----

std::string manifest(const Version& version) {
  std::ostringstream out;
  out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      << "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
      << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
  for (const Layout& layout : kLayouts) {
    out << "<" << layout.uri << ">\n"
        << "\ta lv2:Plugin ;\n"
        << "\tlv2:binary <" << kAdapterFile << "> ;\n";
    writeVersion(out, version);
    out << "\trdfs:seeAlso <" << kPluginTtlFile << "> .\n\n";
  }
  for (const Preset& preset : kPresets) {
    for (const Layout& layout : kLayouts) {
      out << "<" << presetUri(layout.uri, preset) << ">\n"
          << "\ta pset:Preset ;\n"
          << "\tlv2:appliesTo <" << layout.uri << "> ;\n"
          << "\trdfs:seeAlso <" << presetFile(preset) << "> .\n\n";
    }
  }
  return out.str();
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) {
    std::cerr << "zolv-lv2-ttl: cannot write " << path << "\n";
    return false;
  }
  return true;
}

// A preset renamed or dropped would leave its old file behind in the bundle
// folder, and hosts given the folder would find data the manifest no
// longer names.
void removeStalePresets(const std::string& dir) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPresetFilePrefix, 0) != 0 || entry.path().extension() != ".ttl") {
      continue;
    }
    bool current = false;
    for (const Preset& preset : kPresets) {
      current = current || name == presetFile(preset);
    }
    if (!current) {
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zolv-lv2-ttl PLUGIN BUNDLE_DIR\n";
    return 2;
  }
  std::string error;
  zolv::plugin::EffectInfo d;
  if (!zolv::plugin::describeEffect(argv[1], &d, &error)) {
    std::cerr << "zolv-lv2-ttl: " << error << "\n";
    return 1;
  }
  // The adapter hands control port p to the model's p-th parameter, under
  // the port symbol it knows.
  if (d.parameters.size() != kControlPortCount) {
    std::cerr << "zolv-lv2-ttl: the model has " << d.parameters.size() << " parameters, the adapter knows "
              << kControlPortCount << "\n";
    return 1;
  }
  for (uint32_t p = 0; p < kControlPortCount; ++p) {
    if (std::string_view(d.parameters[p].symbol) != kControlSymbols[p]) {
      std::cerr << "zolv-lv2-ttl: parameter " << p << " is " << d.parameters[p].symbol << ", the adapter's port "
                << p << " is " << kControlSymbols[p] << "\n";
      return 1;
    }
  }
  const Version version = versionOf(d.version);
  if (version.major != kUriMajorVersion) {
    std::cerr << "zolv-lv2-ttl: the effect is version " << version.major << "." << version.minor << "."
              << version.micro << ", the plug-ins' URIs are those of major version " << kUriMajorVersion
              << ": a new major version needs new URIs\n";
    return 1;
  }
  for (const Preset& preset : kPresets) {
    if (const std::string problem = presetProblem(preset, d); !problem.empty()) {
      std::cerr << "zolv-lv2-ttl: " << problem << "\n";
      return 1;
    }
  }
  const std::string dir = argv[2];
  removeStalePresets(dir);
  if (!writeFile(dir + "/manifest.ttl", manifest(version)) ||
      !writeFile(dir + "/" + kPluginTtlFile, pluginDescription(d, version))) {
    return 1;
  }
  for (const Preset& preset : kPresets) {
    if (!writeFile(dir + "/" + presetFile(preset), presetDescription(preset))) {
      return 1;
    }
  }
  return 0;
}
