// zolv-lv2-ttl: writes the LV2 bundle's data files, manifest.ttl and the
// plug-in description, from the effect's descriptor as the engine reads it,
// so that the ports' names, ranges and defaults always are those of the
// parameter table the adapter drives.
//
//   zolv-lv2-ttl PLUGIN BUNDLE_DIR
#include "zolv_host.h"
#include "zolv_lv2_ports.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using namespace zolv::lv2;

using zolv::host::fieldText;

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

constexpr char PREFIXES[] = "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
                            "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                            "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
                            "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                            "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
                            "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
                            "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                            "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
                            "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n";

struct Layout {
  const char* uri;
  const char* title;
  int channels;
  const char (*inputs)[8];
  const char (*outputs)[8];
  const char* inputNames[2];
  const char* outputNames[2];
};

constexpr Layout LAYOUTS[] = {
    {MONO_URI, "mono", 1, MONO_INPUT_SYMBOLS, MONO_OUTPUT_SYMBOLS, {"Input"}, {"Output"}},
    {STEREO_URI,
     "stereo",
     2,
     STEREO_INPUT_SYMBOLS,
     STEREO_OUTPUT_SYMBOLS,
     {"Left input", "Right input"},
     {"Left output", "Right output"}},
};

void writeControlPort(std::ostream& out, uint32_t index, const ZOLV_DSP_PARAMDESC& row) {
  out << "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
      << "\t\tlv2:index " << index << " ;\n"
      << "\t\tlv2:symbol " << turtleString(CONTROL_SYMBOLS[index]) << " ;\n"
      << "\t\tlv2:name " << turtleString(fieldText(row.name)) << " ;\n"
      << "\t\tlv2:default " << turtleNumber(row.defaultValue) << " ;\n"
      << "\t\tlv2:minimum " << turtleNumber(row.min) << " ;\n"
      << "\t\tlv2:maximum " << turtleNumber(row.max);
  if (index == PORT_CUTOFF) {
    out << " ;\n\t\tunits:unit units:hz ;\n\t\tlv2:portProperty pprops:logarithmic";
  }
  out << "\n";
}

void writeAudioPort(std::ostream& out, uint32_t index, const char* symbol, const char* name, bool input) {
  out << "\t\ta " << (input ? "lv2:InputPort" : "lv2:OutputPort") << " , lv2:AudioPort ;\n"
      << "\t\tlv2:index " << index << " ;\n"
      << "\t\tlv2:symbol " << turtleString(symbol) << " ;\n"
      << "\t\tlv2:name " << turtleString(name) << "\n";
}

std::string pluginDescription(const ZOLV_DSP_DESCRIPTION_EX& d) {
  std::ostringstream out;
  out << PREFIXES;
  for (const Layout& layout : LAYOUTS) {
    out << "<" << layout.uri << ">\n"
        << "\ta lv2:Plugin , lv2:LowpassPlugin ;\n"
        << "\tdoap:name " << turtleString(fieldText(d.name) + " (" + layout.title + ")") << " ;\n"
        << "\tlv2:optionalFeature lv2:hardRTCapable , log:log , opts:options , urid:map ;\n"
        << "\topts:supportedOption bufsz:maxBlockLength ;\n"
        << "\tlv2:port [\n";
    bool first = true;
    auto next = [&] {
      if (!first) {
        out << "\t] , [\n";
      }
      first = false;
    };
    for (uint32_t p = 0; p < CONTROL_PORT_COUNT; ++p) {
      next();
      writeControlPort(out, p, d.paramTable[p]);
    }
    for (int c = 0; c < layout.channels; ++c) {
      next();
      writeAudioPort(out, audioInputPort(layout.channels, c), layout.inputs[c], layout.inputNames[c], true);
    }
    for (int c = 0; c < layout.channels; ++c) {
      next();
      writeAudioPort(out, audioOutputPort(layout.channels, c), layout.outputs[c], layout.outputNames[c],
                     false);
    }
    out << "\t] .\n\n";
  }
  return out.str();
}

std::string manifest() {
  std::ostringstream out;
  out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
  for (const Layout& layout : LAYOUTS) {
    out << "<" << layout.uri << ">\n"
        << "\ta lv2:Plugin ;\n"
        << "\tlv2:binary <" << ADAPTER_FILE << "> ;\n"
        << "\trdfs:seeAlso <" << PLUGIN_TTL_FILE << "> .\n\n";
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

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zolv-lv2-ttl PLUGIN BUNDLE_DIR\n";
    return 2;
  }
  std::string error;
  std::unique_ptr<zolv::host::Plugin> plugin = zolv::host::Plugin::open(argv[1], &error);
  if (!plugin) {
    std::cerr << "zolv-lv2-ttl: " << error << "\n";
    return 1;
  }
  const ZOLV_DSP_DESCRIPTION_EX& d = *plugin->descriptor();
  // The adapter hands control port p to parameter p: the table must have
  // exactly the two rows it knows, cutoff in Hz first.
  if (d.paramCount != static_cast<int>(CONTROL_PORT_COUNT) || d.paramTable == nullptr) {
    std::cerr << "zolv-lv2-ttl: the effect has " << d.paramCount << " parameters, the adapter knows "
              << CONTROL_PORT_COUNT << "\n";
    return 1;
  }
  if (fieldText(d.paramTable[PORT_CUTOFF].label) != "hz") {
    std::cerr << "zolv-lv2-ttl: parameter " << PORT_CUTOFF << " is not in Hz\n";
    return 1;
  }
  const std::string dir = argv[2];
  if (!writeFile(dir + "/manifest.ttl", manifest()) ||
      !writeFile(dir + "/" + PLUGIN_TTL_FILE, pluginDescription(d))) {
    return 1;
  }
  return 0;
}
