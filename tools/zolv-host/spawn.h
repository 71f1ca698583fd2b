// Running another program from zolv-host: no shell, standard input from
// /dev/null, output and error shared with zolv-host.
#pragma once

#include <string>
#include <vector>

namespace zolv::tool {

struct ProgramEnd {
  int startError = 0;  // errno of a failed start (ENOENT: no such program), else 0
  int exitStatus = -1; // when it exited, its status; -1 when a signal ended it
};

// Runs argv (argv[0] looked up on PATH) and waits for its end.
ProgramEnd runAndWait(const std::vector<std::string>& argv);

} // namespace zolv::tool
