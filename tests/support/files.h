// Temporary directories and whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>

namespace velnor::test {

// A fresh directory under the system's temporary folder, private to one test, removed with
// everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory, as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Replaces the file's content with `text`.
void write_file(const std::filesystem::path& path, const std::string& text);
// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Permission bits of `path` as a number (0700, 0644, ...).
unsigned mode_of(const std::filesystem::path& path);

// A self-signed P-256 certificate for "localhost" and its PKCS#8 key, written into `dir` as
// cert.pem and key.pem by the openssl program.
struct TlsPair {
  std::filesystem::path cert;
  std::filesystem::path key;
};
TlsPair make_tls_pair(const std::filesystem::path& dir);

// Runs a shell command: its exit status and its standard output and error, merged.
std::pair<int, std::string> run_command(const std::string& command);

}  // namespace velnor::test
