// zolv-host: loads a ZOLV effect plug-in as the engine does, inspects it, runs
// audio files through it and measures it.
#include "commands.h"
#include "safe_output.h"
#include "support.h"

#include <CLI/CLI.hpp>
#include <sndfile.h>

#include <algorithm>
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

// The edits that turn a into b (Levenshtein), for "did you mean".
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A first word that names no command, or a short option the tool does not
// have, said as such rather than as a missing command; an empty text when
// the word is fine.
std::string checkFirstWord(const CLI::App& app, const std::string& word) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) {
    names.push_back(command->get_name());
  }
  const std::string list = "the commands are info, process, demo and response";
  if (word == "-v" || word == "-V" || word == "-version") {
    return "unknown option " + word + ": --version prints the versions; " + list;
  }
  if (word.empty() || word[0] == '-' || std::find(names.begin(), names.end(), word) != names.end()) {
    return "";
  }
  std::string best;
  size_t distance = 3;
  for (const std::string& name : names) {
    const size_t d = editDistance(word, name);
    if (d < distance || name.rfind(word, 0) == 0) {
      best = name;
      distance = name.rfind(word, 0) == 0 ? 0 : d;
    }
  }
  return "unknown command \"" + word + "\"" + (best.empty() ? "" : "; did you mean " + best + "?") + " (" +
         list + ")";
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

  // Usage errors carry the tool's name, as every other message does.
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return std::string("zolv-host: ") + error.what() + "\nRun with --help for more information.\n";
  });
  if (argc <= 1) {
    std::cerr << app.help();
    return kUsageStatus;
  }
  if (const std::string wrong = checkFirstWord(app, argv[1]); !wrong.empty()) {
    std::cerr << "zolv-host: " << wrong << "\n";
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
