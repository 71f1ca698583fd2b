// zolv-host: loads a ZOLV effect plug-in as the engine does and inspects it.
#include "zolv_host.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

using zolv::host::Plugin;

// Texts in the records are fixed-size and NUL-terminated; never read past the field.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
  size_t length = 0;
  // The bound is tested before the character is read, so a field of 4 filled with "abcd" and no
  // NUL gives all four characters.
  while (length < N && field[length] != '\0') {
    ++length;
  }
  return std::string(field, length);
}

// The result is the process's exit status: 1 when the plug-in does not open, with the reason on
// standard error, otherwise 0.
int runInfo(const std::string& pluginPath) {
  std::string error;
  std::unique_ptr<Plugin> plugin = Plugin::open(pluginPath, &error);
  if (!plugin) {
    std::cerr << "zolv-host: " << error << "\n";
    return 1;
  }
  const ZOLV_DSP_DESCRIPTION_EX* d = plugin->descriptor();
  std::printf("Plug-in:       %s\n", pluginPath.c_str());
  std::printf("Effect:        %s\n", fieldText(d->name).c_str());
  std::printf("Version:       %u.%u.%u (0x%08x)\n", (d->version >> 16) & 0xFFFF, (d->version >> 8) & 0xFF,
              d->version & 0xFF, d->version);
  std::printf("Type code:     %d\n", d->typeCode);
  std::printf("Instance size: %u bytes\n", d->instanceSize);
  // "no" stands for a null callback pointer in the descriptor; none of the callbacks is called
  // here.
  std::printf("Callbacks:     create %s, read %s, set-parameter %s, get-parameter %s, memory-used %s\n",
              d->create ? "yes" : "no", d->read ? "yes" : "no", d->setParam ? "yes" : "no",
              d->getParam ? "yes" : "no", d->memoryUsed ? "yes" : "no");
  std::printf("Parameters:    %d\n", d->paramCount);
  for (int i = 0; i < d->paramCount; ++i) {
    const ZOLV_DSP_PARAMDESC& p = d->paramTable[i];
    const std::string label = fieldText(p.label);
    std::printf("  [%d] %-16s range %g to %g, default %g%s%s\n", i, fieldText(p.name).c_str(),
                static_cast<double>(p.min), static_cast<double>(p.max), static_cast<double>(p.defaultValue),
                label.empty() ? "" : ", label ", label.c_str());
    // A null description prints as an empty line, because passing null to %s is undefined.
    std::printf("      %s\n", p.description != nullptr ? p.description : "");
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"zolv-host: the reference host engine for ZOLV effect plug-ins"};
  app.require_subcommand(1);

  // The option is bound to this string by reference, so it has to outlive the parse below.
  std::string infoPlugin;
  CLI::App* info = app.add_subcommand("info", "Print an effect plug-in's descriptor and parameters");
  info->add_option("PLUGIN", infoPlugin, "Path of the plug-in shared library")->required();

  // On a parse error or a request for help the macro returns from main itself with CLI11's exit
  // code, so the code below runs only after a successful parse.
  CLI11_PARSE(app, argc, argv);

  if (info->parsed()) {
    return runInfo(infoPlugin);
  }
  // Parsing demands exactly one subcommand, so this is reached only if one is added above without
  // a branch of its own.
  return 1;
}
