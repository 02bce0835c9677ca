/*
 * Gives tests a self-deleting directory, simple file access, and shell commands run through popen.
 * make_tls_pair() builds on run_command() and puts the command's output into its exception.
 */
#include "files.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velnor::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velnor-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's, so `pattern` must be writable and afterwards
  // holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form reports failures without throwing a filesystem error out of the
  // destructor.
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

TlsPair make_tls_pair(const fs::path& dir) {
  TlsPair pair{dir / "cert.pem", dir / "key.pem"};
  // -nodes leaves the key unencrypted, so no passphrase is asked for.
  const auto [status, out] = run_command(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=localhost -keyout '" + pair.key.string() + "' -out '" + pair.cert.string() + "'");
  if (status != 0) throw std::runtime_error("openssl req failed: " + out);
  return pair;
}

std::pair<int, std::string> run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::array<char, 4096> buf{};
  // Reads to the end before pclose, so the command can't stall on a full pipe.
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) {
    output.append(buf.data(), n);
  }
  const int status = ::pclose(pipe);
  // -1 stands for an end by signal, as for a failed popen; a plain `exit 3` gives 3.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace velnor::test
