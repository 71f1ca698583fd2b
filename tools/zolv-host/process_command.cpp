// zolv-host process: its options, and what its words name. The plug-in is
// optional, so the first word is the plug-in only when it is one; then one
// IN and one OUT, or any number of IN with --out-dir.
#include "audio_file.h"
#include "commands.h"
#include "output_format.h"
#include "support.h"

#include <filesystem>
#include <iostream>
#include <set>
#include <sys/stat.h>

namespace zolv::tool {

namespace {

struct ProcessCommand {
  ProcessJob job;
  std::vector<std::string> words; // [PLUGIN] IN OUT, or [PLUGIN] IN... with --out-dir
  std::string plugin;             // --plugin
  std::string outDir;
  bool force = false;
};

struct FilePair {
  std::string input;
  std::string output;
};

// Splits the words into the plug-in (empty: the default) and the files.
std::string takePlugin(const ProcessCommand& command, std::vector<std::string>& files) {
  files = command.words;
  if (!command.plugin.empty() || files.empty()) {
    return command.plugin;
  }
  // PLUGIN IN OUT, as the command was always written, also when PLUGIN is
  // no library: then the loader's refusal says what is wrong with it.
  const bool threeWords = command.outDir.empty() && files.size() == 3;
  if (looksLikeLibrary(files.front()) || threeWords) {
    const std::string plugin = files.front();
    files.erase(files.begin());
    return plugin;
  }
  return "";
}

// DIR/NAME for every IN, the extension changed when --format names another
// type; refuses two inputs of one name and, without --force, a name already
// there.
std::vector<FilePair> planBatch(const ProcessCommand& command, const std::vector<std::string>& inputs) {
  std::error_code error;
  std::filesystem::create_directories(command.outDir, error);
  if (!std::filesystem::is_directory(command.outDir)) {
    throw ToolError("--out-dir " + command.outDir + ": cannot make the folder" +
                    (error ? ": " + error.message() : ""));
  }
  const std::string extension = extensionForFormat(command.job.format);
  std::vector<FilePair> pairs;
  std::set<std::string> names;
  for (const std::string& input : inputs) {
    if (input == kStandardStream) {
      throw ToolError("--out-dir: standard input (-) has no name to keep; give IN OUT for it");
    }
    std::filesystem::path name = std::filesystem::path(input).filename();
    if (!extension.empty()) {
      name.replace_extension(extension);
    }
    const std::string output = (std::filesystem::path(command.outDir) / name).string();
    if (!names.insert(name.string()).second) {
      throw ToolError("--out-dir: two inputs would both be written to " + output + "; rename one");
    }
    if (sameFile(input, output)) {
      throw ToolError(output + " is the input file " + input + "; give another --out-dir");
    }
    struct stat st;
    if (!command.force && lstat(output.c_str(), &st) == 0) {
      throw ToolError(output + " exists; give --force to replace it, or another --out-dir");
    }
    pairs.push_back({input, output});
  }
  return pairs;
}

std::vector<FilePair> planFiles(ProcessCommand& command, std::string* plugin) {
  std::vector<std::string> files;
  *plugin = takePlugin(command, files);
  if (!command.outDir.empty()) {
    if (files.empty()) {
      throw CLI::RequiredError("IN");
    }
    return planBatch(command, files);
  }
  if (files.empty()) {
    throw CLI::RequiredError("IN");
  }
  if (files.size() == 1) {
    throw CLI::RequiredError("OUT");
  }
  if (files.size() > 2) {
    throw CLI::ExtrasError(std::vector<std::string>(files.begin() + 2, files.end()));
  }
  return {{files[0], files[1]}};
}

void runProcess(ProcessCommand& command) {
  std::string plugin;
  const std::vector<FilePair> pairs = planFiles(command, &plugin);
  ProcessJob job = command.job;
  job.plugin = choosePlugin(plugin, "");
  checkJobOptions(job);
  for (const FilePair& pair : pairs) {
    job.input = pair.input;
    job.output = pair.output;
    processFile(job);
  }
}

void addFileOptions(CLI::App* command, ProcessCommand& c) {
  command->add_option("--plugin", c.plugin,
                      "Path of the plug-in shared library (default: the one beside "
                      "zolv-host, or the installed one)");
  command->add_option("--out-dir", c.outDir,
                      "Write each IN into this folder under its own name (made when missing)");
  command->add_flag("--force", c.force, "With --out-dir, replace files already there");
  command->add_option("--format", c.job.format,
                      "Output file type: wav, flac, aiff, au, ogg, caf, w64, rf64 (default: from OUT's "
                      "name; WAV for -)");
  command->add_option("--bits", c.job.bits,
                      "Sample depth: 16, 24, 32, float or double (default: the input's, where the type "
                      "holds it; float for -)");
  command->add_flag("--no-dither", c.job.noDither, "No TPDF dither when writing 16-bit samples");
  command->add_option("--gain", c.job.gain, "Gain after the filter, in dB (-6, -6dB)")->capture_default_str();
  command->add_option("--mix", c.job.mix, "Share of the filtered signal against the input, 0 to 100 %")
      ->capture_default_str();
  command->add_flag("-q,--quiet", c.job.quiet, "No summary after each file");
}

void addUnitOptions(CLI::App* command, ProcessCommand& c) {
  command->add_option("--block", c.job.block, "Frames per block handed to the unit, 1 to 65536")
      ->capture_default_str();
  command
      ->add_option("--set", c.job.settings,
                   "NAME=VALUE[,NAME=VALUE...]: a parameter by index, full name or first word, any case "
                   "(cutoff=1k, resonance=4); repeatable")
      ->allow_extra_args(false);
  command
      ->add_option("--at", c.job.changes,
                   "TIME:NAME=VALUE[,...]: change parameters at a time (2.5, 1:02.5 or 48000smp), "
                   "taking effect with the next block, as a host does; repeatable")
      ->allow_extra_args(false);
  command
      ->add_option(
          "--mask", c.job.mask,
          "Channels to filter: all, none, or a 16-bit mask, decimal (5), hex (0x5) or binary (0b101)")
      ->capture_default_str();
  command->add_option("--pool-region", c.job.poolRegion,
                      "Serve the engine's global pool from a region of this many bytes instead of the heap");
  command->add_flag(
      "--no-progress", [&c](int64_t) { c.job.progress = false; }, "Never show a progress bar");
}

} // namespace

void addProcessCommand(CLI::App& app, int* status) {
  auto options = std::make_shared<ProcessCommand>();
  CLI::App* command = app.add_subcommand(
      "process", "Run audio files through one unit of the plug-in: [PLUGIN] IN OUT, or [PLUGIN] IN... "
                 "--out-dir DIR; - is standard input or output");
  command->add_option("FILES", options->words,
                      "[PLUGIN] IN OUT: any file libsndfile reads, into a file typed by its name; "
                      "or IN... with --out-dir");
  addFileOptions(command, *options);
  addUnitOptions(command, *options);
  command->callback([options, status] {
    runProcess(*options);
    *status = 0;
  });
}

} // namespace zolv::tool
