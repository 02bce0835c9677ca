// A fresh temporary directory per test, removed with everything inside at the end.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace velnor::main::testing {

// Copying is deleted because two owners would both remove the same folder.
class TestDir {
 public:
  TestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velnor-main-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable string and
    // not a literal.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TestDir() {
    // With an error code, a failed removal is ignored; a filesystem exception leaving a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  // Replaces the content of an existing file; binary mode keeps the bytes as given.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velnor::main::testing
