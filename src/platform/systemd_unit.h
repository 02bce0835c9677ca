// systemd unit files as the service layer (platform/service_manager.h) writes them: quoting a
// word of ExecStart=, and editing a unit's text key by key while keeping every other line.
// Pure functions and a value type; thread-compatible.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velnor::platform::systemd {

// `word` as one word of an ExecStart= line: unchanged when it holds only characters that need
// no quoting, else in double quotes with backslash, double quote and control characters
// escaped. Always "$" as "$$" and "%" as "%%", so that no variable or specifier is expanded.
std::string quote_exec_word(std::string_view word);

class UnitFile {
 public:
  explicit UnitFile(std::string_view text = {});

  // Makes `key=value` the only assignment of `key` in `section`, where the first one stood, or
  // at the end of the section (which is added at the end when missing).
  void set(std::string_view section, std::string_view key, std::string_view value);
  // Makes `word` one of the values of the list setting `key` in `section` (After=, Wants=, whose
  // assignments add up): unchanged when an assignment lists it already, else `key=word` at
  // the end of the section, as `set` adds a key. The other assignments stay.
  void add_to_list(std::string_view section, std::string_view key, std::string_view word);
  // The value of the last assignment of `key` in `section`; empty when there is none.
  std::string get(std::string_view section, std::string_view key) const;

  std::string text() const;

 private:
  // `line` at the end of `section`, which is added at the end when missing.
  void append(std::string_view section, std::string line);

  std::vector<std::string> lines_;
};

}  // namespace velnor::platform::systemd
