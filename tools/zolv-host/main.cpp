// zolv-host: loads a ZOLV effect plug-in as the engine does, inspects it, runs
// audio files through it and measures it.
#include "commands.h"
#include "safe_output.h"
#include "support.h"

#include <CLI/CLI.hpp>
#include <sndfile.h>

#include <cstdio>
#include <iostream>

namespace {

// A command line that names nothing to do, as other command-line tools
// answer it: the usage on standard error and exit status 2.
constexpr int kUsageStatus = 2;

// The tool's version, the default plug-in's descriptor version and
// libsndfile's; a plug-in that cannot be found or loaded is named as such,
// since the versions of the other two still answer the question.
std::string versionText() {
  std::string text = "zolv-host " ZOLV_TOOL_VERSION "\n";
  try {
    const std::string path = zolv::tool::defaultPluginPath();
    std::string error;
    std::unique_ptr<zolv::host::Plugin> plugin = zolv::host::Plugin::open(path, &error);
    if (plugin) {
      const unsigned version = plugin->descriptor()->version;
      char line[64];
      std::snprintf(line, sizeof line, "%u.%u.%u (0x%08x)", (version >> 16) & 0xFFFF, (version >> 8) & 0xFF,
                    version & 0xFF, version);
      text +=
          "plug-in: " + zolv::tool::fieldText(plugin->descriptor()->name) + " " + line + ", " + path + "\n";
    } else {
      text += "plug-in: none loaded: " + error + "\n";
    }
  } catch (const zolv::tool::ToolError& missing) {
    text += std::string("plug-in: none: ") + missing.what() + "\n";
  }
  text += std::string("libsndfile: ") + sf_version_string();
  return text;
}

} // namespace

int main(int argc, char** argv) {
  zolv::tool::installStopHandlers();
  CLI::App app{"zolv-host: the reference host engine for ZOLV effect plug-ins", "zolv-host"};
  app.require_subcommand(1);
  app.set_version_flag("--version", versionText,
                       "Print the versions of zolv-host, the plug-in and libsndfile");

  int status = 1;
  zolv::tool::addInfoCommand(app, &status);
  zolv::tool::addProcessCommand(app, &status);
  zolv::tool::addDemoCommand(app, &status);
  zolv::tool::addResponseCommand(app, &status);

  if (argc <= 1) {
    std::cerr << app.help();
    return kUsageStatus;
  }
  try {
    CLI11_PARSE(app, argc, argv);
  } catch (const zolv::tool::ToolError& error) {
    std::cerr << "zolv-host: " << error.what() << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "zolv-host: " << error.what() << "\n";
    return 1;
  }
  return status;
}
