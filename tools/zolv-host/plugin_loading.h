// Loading a plug-in as the engine does, and finding the tool's own files.
#pragma once

#include "tool_error.h"
#include "zolv_host.h"

#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zolv::tool {

using host::fieldText;

// Loads a plug-in and checks that it offers create, read, set-parameter and
// get-parameter; throws ToolError otherwise.
std::unique_ptr<host::Plugin> openPlugin(const std::string& path);

// The plug-in used when none is named: libzolv_lowpass.so beside the running
// executable (a build folder), else in the installed layout's library folder
// (<bindir>/../<libdir>/zolv). Throws ToolError naming both when neither is
// there.
std::string defaultPluginPath();
// The folder of the running executable.
std::string executableDir();
// The folders where the tool's own data files are looked for, in order:
// beside the executable, then the installed layout's <bindir>/../<datadir>/zolv.
std::vector<std::string> dataDirs();

// True when path names a shared library rather than an audio file: its name
// ends in .so or carries .so. (libx.so.1), or its content starts as an ELF
// file does. An audio file is never mistaken: no audio type starts so.
bool looksLikeLibrary(const std::string& path);

// The plug-in a command uses: --plugin when given, else the positional one
// when given, else the default. Both at once is refused.
std::string choosePlugin(const std::string& option, const std::string& positional);

// Registers the two ways a command names its plug-in, the positional PLUGIN
// and --plugin, for choosePlugin to decide between.
void addPluginOptions(CLI::App& command, std::string& positional, std::string& option);

} // namespace zolv::tool
