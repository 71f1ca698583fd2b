// Runs a program as tests need it: no shell, standard input from /dev/null,
// standard output and error caught in files of a scratch folder.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zolv::test {

struct ProgramRun {
  int status = -1; // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;                        // the folder to run in; empty: this one
  std::map<std::string, std::string> env; // laid over this process's environment
  bool searchPath = false;                // look argv[0] up on PATH
};

// The whole content of a file; empty when it cannot be read.
std::string readText(const std::string& path);

// argv[0] is the program. The output files go in scratch and are removed.
ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& scratch,
                      const RunOptions& options = {});

} // namespace zolv::test
