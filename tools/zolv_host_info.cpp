/*
 * Adds the info subcommand, which opens a plug-in and prints its descriptor as text.
 * addInfoCommand only registers the option and a callback; the work happens when CLI11 runs that
 * callback during parsing, and runInfo's result then reaches the caller through status.
 */
#include "zolv_host_commands.h"
#include "zolv_tool_support.h"

#include <cstdio>
#include <iostream>
#include <memory>

namespace zolv::tool {

namespace {

int runInfo(const std::string& pluginPath) {
  std::string error;
  std::unique_ptr<host::Plugin> plugin = host::Plugin::open(pluginPath, &error);
  if (!plugin) {
    std::cerr << "zolv-host: " << error << "\n";
    return 1;
  }
  const ZOLV_DSP_DESCRIPTION_EX* d = plugin->descriptor();
  std::printf("Plug-in:       %s\n", pluginPath.c_str());
  std::printf("Effect:        %s\n", fieldText(d->name).c_str());
  // The major number is the upper 16 bits, the other two a byte each: 0x00010203 prints as 1.2.3.
  std::printf("Version:       %u.%u.%u (0x%08x)\n", (d->version >> 16) & 0xFFFF, (d->version >> 8) & 0xFF,
              d->version & 0xFF, d->version);
  std::printf("Type code:     %d\n", d->typeCode);
  std::printf("Instance size: %u bytes\n", d->instanceSize);
  std::printf("Callbacks:     create %s, read %s, set-parameter %s, get-parameter %s, memory-used %s\n",
              d->create ? "yes" : "no", d->read ? "yes" : "no", d->setParam ? "yes" : "no",
              d->getParam ? "yes" : "no", d->memoryUsed ? "yes" : "no");
  std::printf("Parameters:    %d\n", d->paramCount);
  for (int i = 0; i < d->paramCount; ++i) {
    const ZOLV_DSP_PARAMDESC& p = d->paramTable[i];
    const std::string label = fieldText(p.label);
    // The last two %s belong together: without a label both are empty, so no dangling ", label "
    // appears.
    std::printf("  [%d] %-16s range %g to %g, default %g%s%s\n", i, fieldText(p.name).c_str(),
                static_cast<double>(p.min), static_cast<double>(p.max), static_cast<double>(p.defaultValue),
                label.empty() ? "" : ", label ", label.c_str());
    std::printf("      %s\n", p.description != nullptr ? p.description : "");
  }
  return 0;
}

} // namespace

void addInfoCommand(CLI::App& app, int* status) {
  // CLI11 writes the path during parsing, after this function has returned. The callback's copy of
  // the shared pointer keeps the string alive until then; status must stay valid as long.
  auto plugin = std::make_shared<std::string>();
  CLI::App* info = app.add_subcommand("info", "Print an effect plug-in's descriptor and parameters");
  info->add_option("PLUGIN", *plugin, "Path of the plug-in shared library")->required();
  info->callback([plugin, status] { *status = runInfo(*plugin); });
}

} // namespace zolv::tool
