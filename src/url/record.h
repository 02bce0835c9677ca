// The parsed parts of a URL as the parser builds them, and the facts about special schemes.
//
// Internal to the url module: other modules use `Url`. A Record is a plain value; the usual
// rules for std::string apply to sharing it between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::url::detail {

struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  // The serialized host; an empty text is the empty host (file URLs), nullopt is no host.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // Set for URLs such as "mailto:x" whose path is one opaque text; `path` is unused then.
  std::optional<std::string> opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool includes_credentials() const { return !username.empty() || !password.empty(); }
};

inline bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

inline std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace velnor::url::detail
