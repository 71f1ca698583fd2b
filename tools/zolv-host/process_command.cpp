// zolv-host process: its options, and what its words name. The plug-in is
// optional, so the first word is the plug-in only when it is one; then one
// IN and one OUT, or any number of IN with --out-dir.
#include "audio_file.h"
#include "batch.h"
#include "commands.h"
#include "output_format.h"
#include "safe_output.h"
#include "support.h"

#include <filesystem>
#include <sndfile.h>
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
  std::string jobs;   // --jobs; empty: the number of processors
  bool failFast = false;
};

struct FilePair {
  std::string input;
  std::string output;
};

// An existing file that libsndfile reads.
bool looksLikeAudio(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = path == kStandardStream ? nullptr : sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    return false;
  }
  sf_close(file);
  return true;
}

// A word that names no file and looks like none ("kHz" from "--set
// cutoff=1 kHz", "dB" from "--gain -6 dB") most likely belongs to the option
// before it; saying so beats a loader's or reader's complaint about it.
void refuseStrayWords(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    struct stat st;
    if (word != kStandardStream && word.find('.') == std::string::npos && word.find('/') == std::string::npos &&
        stat(word.c_str(), &st) != 0) {
      throw ToolError("process: \"" + word +
                      "\" is no file: if it belongs to the option before it, write the value without the "
                      "blank (--set cutoff=1kHz, --gain -6dB) or in quotes");
    }
  }
}

// Splits the words into the plug-in (empty: the default) and the files.
std::string takePlugin(const ProcessCommand& command, std::vector<std::string>& files) {
  files = command.words;
  if (!command.plugin.empty() || files.empty()) {
    return command.plugin;
  }
  // PLUGIN IN OUT, as the command was always written, also when PLUGIN is
  // no library: then the loader's refusal says what is wrong with it. Three
  // audio files (a glob, say) are three files, not a plug-in and two.
  const bool threeWords = command.outDir.empty() && files.size() == 3 && !looksLikeAudio(files.front());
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
    checkReplaceable(output, command.force, "--out-dir:", ", or another --out-dir");
    pairs.push_back({input, output});
  }
  return pairs;
}

std::vector<FilePair> planFiles(ProcessCommand& command, std::string* plugin) {
  refuseStrayWords(command.words);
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
    std::string extra;
    for (size_t i = 2; i < files.size(); ++i) {
      extra += (i == 2 ? "" : " ") + files[i];
    }
    throw CLI::ExtrasError(
                           "process: " + std::to_string(files.size()) + " files and no --out-dir (" + extra +
                               " after IN OUT): for more than one IN give --out-dir DIR; nothing was written",
                           CLI::ExitCodes::ExtrasError);
  }
  return {{files[0], files[1]}};
}

int runProcess(ProcessCommand& command) {
  std::string plugin;
  const std::vector<FilePair> pairs = planFiles(command, &plugin);
  ProcessJob job = command.job;
  job.plugin = choosePlugin(plugin, "");
  job.force = command.force;
  checkJobOptions(job);
  if (command.outDir.empty()) {
    // Two globbed inputs look like IN OUT: the second is not replaced
    // unless the user says so.
    job.outHint = "; to process more than one IN, give --out-dir DIR";
  } else {
    // Every existing name of the batch was agreed to while planning.
    job.force = true;
  }
  if (command.outDir.empty()) {
    job.input = pairs[0].input;
    job.output = pairs[0].output;
    processFile(job);
    return 0;
  }
  const unsigned int jobs =
      command.jobs.empty() ? defaultJobs() : static_cast<unsigned int>(parseWhole(command.jobs, "--jobs", 1, 1024));
  if (jobs > 1 && pairs.size() > 1) {
    std::vector<BatchFile> files;
    for (const FilePair& pair : pairs) {
      files.push_back({pair.input, pair.output});
    }
    return runBatch(job, files, jobs, command.failFast);
  }
  // One file at a time in this process: a failing file is reported and the
  // rest go on, as in a batch of jobs.
  std::vector<std::string> failures;
  size_t done = 0;
  for (const FilePair& pair : pairs) {
    if (command.failFast && !failures.empty()) {
      break;
    }
    job.input = pair.input;
    job.output = pair.output;
    try {
      processFile(job);
    } catch (const ToolError& error) {
      std::cerr << "zolv-host: " << error.what() << "\n";
      failures.push_back(pair.input + ": " + error.what());
    }
    ++done;
  }
  if (failures.empty() && done == pairs.size()) {
    return 0;
  }
  std::cerr << "zolv-host: " << done - failures.size() << " of " << pairs.size() << " files written, "
            << failures.size() << " failed";
  if (done < pairs.size()) {
    std::cerr << ", " << pairs.size() - done << " not started (--fail-fast)";
  }
  std::cerr << "\n";
  for (const std::string& failure : failures) {
    std::cerr << "  failed: " << failure << "\n";
  }
  return 1;
}

void addFileOptions(CLI::App* command, ProcessCommand& c) {
  command->add_option("--plugin", c.plugin,
                      "Path of the plug-in shared library (default: the one beside "
                      "zolv-host, or the installed one)");
  command->add_option("--out-dir", c.outDir,
                      "Write each IN into this folder under its own name (made when missing)");
  command->add_option("-j,--jobs", c.jobs,
                      "With --out-dir, files run side by side, at most this many at once (default: the "
                      "number of processors)");
  command->add_flag("--fail-fast", c.failFast, "With --out-dir, start no file after the first that fails");
  command->add_flag("-y,--force", c.force, "Replace an existing OUT (or files in --out-dir) without asking");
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
                   "from the next block on, gliding over 20 ms as the plug-ins do; repeatable")
      ->allow_extra_args(false);
  command->add_flag("--at-jump", c.job.atJump,
                    "Make --at changes plain steps of the unit, as a bare engine does, instead of glides");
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
  command->callback([options, status] { *status = runProcess(*options); });
}

} // namespace zolv::tool
