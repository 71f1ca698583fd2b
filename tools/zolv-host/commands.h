// The zolv-host subcommands. Each add*Command registers its options on the
// application; the callback it installs runs the command and stores its exit
// status in *status. Failures are thrown as ToolError.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zolv::tool {

void addInfoCommand(CLI::App& app, int* status);
void addProcessCommand(CLI::App& app, int* status);
void addDemoCommand(CLI::App& app, int* status);
void addResponseCommand(CLI::App& app, int* status);

// One run of a file through a unit, as `process` does it. The numbers are
// kept as the user typed them: processFile checks them all before it opens a
// file.
struct ProcessJob {
  std::string plugin;
  std::string input;  // a path, or "-" for standard input
  std::string output; // a path, or "-" for standard output
  std::string block = "1024";
  std::vector<std::string> settings; // "NAME=VALUE[,...]"
  std::vector<std::string> changes;  // "TIME:NAME=VALUE[,...]"
  bool atJump = false;               // timed changes as plain steps, not glides
  std::string mask = "all";
  bool progress = true;   // a progress bar, when stderr is a terminal
  std::string poolRegion; // bytes of the global pool's region; empty: the process heap
  std::string format;     // --format: the file type; empty: from OUT's name
  std::string bits;       // --bits; empty: the input's depth where the type holds it
  bool noDither = false;
  std::string gain = "0";  // dB, after the unit
  std::string mix = "100"; // percent of the unit's output against the input
  bool quiet = false;      // no summary
  bool force = false;      // replace an existing OUT without asking
  std::string outHint;     // follows the refusal of an existing OUT
};

struct ProcessSummary {
  std::string effect;
  int rate = 0;
  int channels = 0;
  int64_t frames = 0;
};

// Checks the options of a job that do not need the input (numbers, the output
// type and depth) so that a batch refuses a bad command line before its first
// file. processFile checks them again.
void checkJobOptions(const ProcessJob& job);

ProcessSummary processFile(const ProcessJob& job);

} // namespace zolv::tool
