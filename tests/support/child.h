// Any program run in the background by a test (ServerProcess runs the server's usual way):
// environment changes, variables holding the child's own process id, an optional other
// user, standard output and error in files; killed when the test lets go of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velnor::test {

struct ChildLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's name
  // Variables to set; a nullopt value removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  // Set after fork, before exec: variables whose value needs the child's own process id.
  std::vector<std::string> env_with_own_pid;
  std::optional<uid_t> uid;  // run as this user (and gid), without supplementary groups
  std::optional<gid_t> gid;
};

class Child {
 public:
  // Standard output and error go to files in `output_dir`.
  Child(const ChildLaunch& launch, const std::filesystem::path& output_dir);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit status (128 + signal when killed) once it ended within `patience`.
  std::optional<int> wait_exit(std::chrono::milliseconds patience = std::chrono::seconds(30));
  bool running();
  std::string err() const;
  std::string out() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// Polls `condition` every 20 ms until it holds or `patience` has passed.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds patience = std::chrono::seconds(15));

// The folder of the stand-in programs (systemctl, xdg-open) that a test puts first on PATH.
std::filesystem::path stand_ins_dir();

}  // namespace velnor::test
