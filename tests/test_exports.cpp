// The plug-in exports exactly its documented interface and hides the rest.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Runs a program (no shell) and returns what it printed.
std::string capture(std::vector<std::string> argv) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> args;
  for (std::string& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string output;
  std::array<char, 4096> buffer;
  ssize_t n;
  while ((n = read(pipeFds[0], buffer.data(), buffer.size())) > 0) {
    output.append(buffer.data(), size_t(n));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return output;
}

// Parameter types of the product build name the exact interface; the 64-bit
// build's widths differ, so there only the names are compared.
std::string comparable(const std::string& symbol) {
#if defined(__i386__)
  return symbol;
#else
  return symbol.substr(0, symbol.find('('));
#endif
}

TEST(Exports, ExactlyTheDocumentedInterface) {
  std::set<std::string> expected;
  for (const auto& entry : std::filesystem::directory_iterator(ZOLV_SOURCE_DIR "/tests/exports")) {
    std::ifstream list(entry.path());
    std::string line;
    while (std::getline(list, line)) {
      if (!line.empty() && line[0] != '#') {
        expected.insert(comparable(line));
      }
    }
  }
  ASSERT_FALSE(expected.empty());

  std::set<std::string> exported;
  std::istringstream nm(capture({"nm", "-D", "--defined-only", "-C", ZOLV_PLUGIN_PATH}));
  std::string line;
  while (std::getline(nm, line)) {
    // "<address> <type> <name>"
    const size_t type = line.find(' ');
    ASSERT_NE(type, std::string::npos) << line;
    exported.insert(comparable(line.substr(type + 3)));
  }

  for (const std::string& name : expected) {
    EXPECT_TRUE(exported.count(name)) << "not exported: " << name;
  }
  for (const std::string& name : exported) {
    EXPECT_TRUE(expected.count(name)) << "exported but not part of the interface: " << name;
  }
}

} // namespace
