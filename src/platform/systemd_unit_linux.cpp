/*
 * Quotes command words for systemd and edits unit text as a list of lines. Each edit scans from
 * the top and remembers the section opened last, so a key counts only inside the section asked
 * for, and a section may appear more than once. Lines that are not touched keep their exact text,
 * comments and spacing included. `set` and `add_to_list` hand over to `append` when they find
 * nothing to replace or reuse.
 */
#include "platform/systemd_unit.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <optional>
#include <utility>

namespace velnor::platform::systemd {

namespace {

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' ||
         c == '=' || c == '@';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The section a "[Name]" line opens, or empty for any other line.
std::string_view section_of(std::string_view line) {
  line = trim(line);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return {};
  return line.substr(1, line.size() - 2);
}

// The key of a "Key=value" line, or empty for comments and blank lines.
std::string_view key_of(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.empty() || t.front() == '#' || t.front() == ';') return {};
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {};
  return trim(t.substr(0, eq));
}

}  // namespace

// An empty word must be quoted, or it would vanish from the command line. Doubling "$" and "%"
// needs no quotes by itself: `$5` becomes `$$5`, while `a b%` becomes `"a b%%"`. A tab comes out
// as `\x09`. Bytes above 0x7f force quotes but pass through unchanged.
std::string quote_exec_word(std::string_view word) {
  bool needs_quotes = word.empty();
  for (char c : word) needs_quotes = needs_quotes || (!plain(c) && c != '$' && c != '%');
  std::string out;
  if (needs_quotes) out += '"';
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '$') {
      out += "$$";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      // Four characters such as `\x09` and the terminator.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  if (needs_quotes) out += '"';
  return out;
}

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give two lines, and `text` ends
// each with a newline.
UnitFile::UnitFile(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines_.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The value must be a single line, since a newline in it would start another setting. Later
// duplicates are removed because systemd adds up some repeated keys instead of taking the last
// one.
void UnitFile::set(std::string_view section, std::string_view key, std::string_view value) {
  assert(value.find('\n') == std::string_view::npos);
  std::string line = std::string(key) + "=" + std::string(value);
  std::string_view current;
  bool placed = false;
  for (std::size_t i = 0; i < lines_.size();) {
    const std::string_view opened = section_of(lines_[i]);
    if (!opened.empty()) {
      current = opened;
    } else if (current == section && key_of(lines_[i]) == key) {
      if (placed) {
        // The next line moves into position `i`, so the index stays. `current` views an earlier
        // line, which the erase does not move.
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      lines_[i] = line;
      placed = true;
    }
    ++i;
  }
  if (!placed) append(section, std::move(line));
}

void UnitFile::add_to_list(std::string_view section, std::string_view key, std::string_view word) {
  assert(!word.empty() && word.find_first_of(" \t\n") == std::string_view::npos);
  std::string_view current;
  for (const std::string& l : lines_) {
    const std::string_view opened = section_of(l);
    if (!opened.empty()) {
      current = opened;
      continue;
    }
    if (current != section || key_of(l) != key) continue;
    // `key_of` returned a key, so the line is known to contain '='.
    std::string_view values = std::string_view(l).substr(l.find('=') + 1);
    while (!values.empty()) {
      values = trim(values);
      const std::size_t end = std::min(values.find_first_of(" \t"), values.size());
      // Compares whole words, so "network.target" is not found inside "my-network.target".
      if (values.substr(0, end) == word) return;
      values.remove_prefix(end);
    }
  }
  append(section, std::string(key) + "=" + std::string(word));
}

// Finds where the section's last appearance ends: at the next header or at the end of the text.
// With "[Unit]", "A=1", "" and "[Service]", the end of Unit is index 3; stepping back over the
// blank line gives 2, so the new key lands right after "A=1".
void UnitFile::append(std::string_view section, std::string line) {
  std::string_view current;
  std::optional<std::size_t> section_end;  // of the section's last appearance
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string_view opened = section_of(lines_[i]);
    if (opened.empty()) continue;
    if (current == section) section_end = i;
    current = opened;
  }
  // The last section has no header after it to close it in the loop.
  if (current == section) section_end = lines_.size();
  if (!section_end) {
    // Separates the new section from the text before it, unless a blank line is already there.
    if (!lines_.empty() && !lines_.back().empty()) lines_.emplace_back();
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(std::move(line));
    return;
  }
  // Keep a blank line that separates sections after the new key.
  std::size_t at = *section_end;
  while (at > 0 && trim(lines_[at - 1]).empty()) --at;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

// The scan goes on after a match so that the last assignment wins. An empty result can also mean
// that the key is present with no value.
std::string UnitFile::get(std::string_view section, std::string_view key) const {
  std::string_view current;
  std::string value;
  for (const std::string& l : lines_) {
    const std::string_view opened = section_of(l);
    if (!opened.empty()) {
      current = opened;
    } else if (current == section && key_of(l) == key) {
      value = std::string(trim(std::string_view(l).substr(l.find('=') + 1)));
    }
  }
  return value;
}

std::string UnitFile::text() const {
  std::string out;
  for (const std::string& l : lines_) out += l + "\n";
  return out;
}

}  // namespace velnor::platform::systemd
