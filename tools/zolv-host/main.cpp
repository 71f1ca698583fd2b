// zolv-host: loads a ZOLV effect plug-in as the engine does, inspects it, runs
// audio files through it and measures it.
#include "commands.h"
#include "support.h"

#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
  CLI::App app{"zolv-host: the reference host engine for ZOLV effect plug-ins"};
  app.require_subcommand(1);

  int status = 1;
  zolv::tool::addInfoCommand(app, &status);
  zolv::tool::addProcessCommand(app, &status);
  zolv::tool::addDemoCommand(app, &status);
  zolv::tool::addResponseCommand(app, &status);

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
