// A batch of files run side by side: each file in a zolv-host process of its
// own (so that units, their engines and the library's global state never
// meet), at most `jobs` at a time, with one progress line. The samples are
// those of a run of one file at a time, bit for bit.
#pragma once

#include "commands.h"

#include <string>
#include <vector>

namespace zolv::tool {

struct BatchFile {
  std::string input;
  std::string output;
};

// Runs every file with the options of job; a file that fails is reported
// and the rest go on, unless failFast, which starts no file after the first
// failure. Returns the exit status: 0 when all were written, 1 otherwise,
// after the list of failures.
int runBatch(const ProcessJob& job, const std::vector<BatchFile>& files, unsigned int jobs, bool failFast);

// The default for --jobs: the processors this process may run on.
unsigned int defaultJobs();

} // namespace zolv::tool
