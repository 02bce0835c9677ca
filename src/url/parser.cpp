/*
 * Turns URL text into a Record with a state machine that reads the input byte by byte.
 * parse_record trims and cleans the text, then Parser walks it from the scheme through authority,
 * host, port and path to query and fragment; set_scheme runs just the scheme states on an existing
 * Record. The states share one read pointer, one text buffer and a few flags, and a state hands
 * over by setting the next one, stepping the pointer back when the current byte belongs to that
 * next state. The buffer must be empty at a handover, except for a drive letter found in host
 * position.
 */
#include "url/parser.h"

#include <unicode/utf8.h>

#include <boost/beast/core/string.hpp>

#include <cstdint>
#include <string>

#include "url/host.h"
#include "url/percent.h"
#include "url/url.h"

namespace velnor::url::detail {
namespace {

constexpr char kRelativeWithoutBase[] = "relative URL without a base";
constexpr char kEmptyHost[] = "empty host";
constexpr char kInvalidPort[] = "invalid port number";

// Passed to the states once the input is used up; it cannot collide with a byte, since run()
// widens bytes through unsigned char to 0..255.
constexpr int kEof = -1;

// Special schemes other than file go through the two slash states, file has three states of its
// own, and the remaining schemes take kPathOrAuthority or kOpaquePath depending on whether a slash
// follows the colon.
enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Ill-formed UTF-8 becomes U+FFFD, as a decoder of the input text would read it.
std::string sanitize_utf8(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
  const auto length = static_cast<std::int64_t>(input.size());
  for (std::int64_t i = 0; i < length;) {
    const std::int64_t start = i;
    UChar32 c;
    // Moves i past one code point, or past an ill-formed sequence with c negative, so the loop
    // advances either way: "a\xFFb" keeps both letters with one U+FFFD between them.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(input.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

// Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and they would be
// trimmed as controls.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}


bool is_single_dot_segment(std::string_view s) { return s == "." || boost::beast::iequals(s, "%2e"); }

// Percent-encoding keeps "%" as it is, so dots written as "%2e" arrive here in that form and still
// count: "/a/%2E%2e/b" becomes "/b".
bool is_double_dot_segment(std::string_view s) {
  using boost::beast::iequals;
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Good for one run. It writes into the caller's Record as it goes, so a ParseError leaves that
// Record partly filled; the Record must outlive the parser.
class Parser {
 public:
  // `setting_scheme`: the protocol setter's run, which starts in the scheme start state on an
  // existing URL and returns as soon as the scheme is decided.
  Parser(std::string input, Record& url, bool setting_scheme)
      : input_(std::move(input)), url_(url), setting_scheme_(setting_scheme) {}

  void run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    while (!done_) {
      const int c = pointer_ < size ? static_cast<unsigned char>(input_[pointer_]) : kEof;
      step(c);
      if (pointer_ >= size) break;
      ++pointer_;
    }
  }

 private:
  bool special() const { return is_special_scheme(url_.scheme); }

  // The input after the current code point.
  std::string_view remaining() const {
    // The pointer can be at the end of the input, where substr past the size would throw; the
    // range check answers an empty view instead.
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }

  void step(int c) {
    switch (state_) {
      case State::kSchemeStart: return scheme_start_state(c);
      case State::kScheme: return scheme_state(c);
      case State::kSpecialAuthoritySlashes: return special_authority_slashes_state(c);
      case State::kSpecialAuthorityIgnoreSlashes:
        return special_authority_ignore_slashes_state(c);
      case State::kPathOrAuthority: return path_or_authority_state(c);
      case State::kAuthority: return authority_state(c);
      case State::kHost: return host_state(c);
      case State::kPort: return port_state(c);
      case State::kFile: return file_state(c);
      case State::kFileSlash: return file_slash_state(c);
      case State::kFileHost: return file_host_state(c);
      case State::kPathStart: return path_start_state(c);
      case State::kPath: return path_state(c);
      case State::kOpaquePath: return opaque_path_state(c);
      case State::kQuery: return query_state(c);
      case State::kFragment: return fragment_state(c);
    }
  }

  void scheme_start_state(int c) {
    if (is_ascii_alpha(c)) {
      buffer_ += ascii_lower(static_cast<char>(c));
      state_ = State::kScheme;
    } else if (!setting_scheme_) {
      // Without a base URL an input without a scheme has nothing to resolve against.
      throw ParseError(kRelativeWithoutBase);
    } else {
      done_ = true;
    }
  }

  // Collects the lower-cased scheme until ":" and then picks the branch for the rest of the URL.
  // In a setter run a disallowed byte just stops the parser, before the Record has been touched.
  void scheme_state(int c) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += ascii_lower(static_cast<char>(c));
      return;
    }
    if (c != ':') {
      if (setting_scheme_) {
        done_ = true;
        return;
      }
      // Not a scheme after all, and there is no base URL to resolve against.
      throw ParseError(kRelativeWithoutBase);
    }
    if (setting_scheme_) {
      done_ = true;
      // The refusals come before the first write, which is what leaves the Record unchanged for a
      // refused value.
      if (special() != is_special_scheme(buffer_)) return;
      if ((url_.includes_credentials() || url_.port) && buffer_ == "file") return;
      if (url_.scheme == "file" && url_.host == "") return;
      url_.scheme = buffer_;
      // Compares with the new scheme, so it must follow the assignment: port 443 on an http URL
      // disappears when the scheme becomes https.
      if (url_.port == default_port(url_.scheme)) url_.port.reset();
      return;
    }
    url_.scheme = std::move(buffer_);
    // A moved-from string has an unspecified value, and the later states append to this buffer.
    buffer_.clear();
    if (url_.scheme == "file") {
      state_ = State::kFile;
    } else if (special()) {
      state_ = State::kSpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::kPathOrAuthority;
      // Skips the slash just seen, so the next state looks at the byte after it.
      ++pointer_;
    } else {
      url_.opaque_path.emplace();
      state_ = State::kOpaquePath;
    }
  }

  void special_authority_slashes_state(int c) {
    state_ = State::kSpecialAuthorityIgnoreSlashes;
    if (c == '/' && remaining().starts_with('/')) {
      ++pointer_;
    } else {
      --pointer_;
    }
  }

  void special_authority_ignore_slashes_state(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::kAuthority;
      --pointer_;
    }
  }

  void path_or_authority_state(int c) {
    if (c == '/') {
      state_ = State::kAuthority;
    } else {
      state_ = State::kPath;
      --pointer_;
    }
  }

  // Reads ahead to the end of the authority, because only an "@" tells credentials from a host.
  // Text before an "@" goes to username and password; whatever remains is read again by the host
  // state.
  void authority_state(int c) {
    if (c == '@') {
      // An earlier "@" turns out to be part of the credentials: "a@b@h" gives the username "a%40b"
      // and the host "h".
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        // Only the first ":" separates username from password; later ones are encoded, so "u:p:q@"
        // gives the password "p%3Aq".
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode(password_token_seen_ ? url_.password : url_.username,
                       std::string_view(&b, 1), EncodeSet::kUserinfo);
      }
      buffer_.clear();
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (at_sign_seen_ && buffer_.empty()) throw ParseError(kEmptyHost);
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::kHost;
    } else {
      buffer_ += static_cast<char>(c);
    }
  }

  void host_state(int c) {
    // Colons inside brackets belong to an IPv6 address, so only one outside them starts the port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) throw ParseError(kEmptyHost);
      url_.host = parse_host(buffer_, !special());
      buffer_.clear();
      state_ = State::kPort;
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      --pointer_;
      if (buffer_.empty()) {
        if (special()) throw ParseError(kEmptyHost);
        url_.host = "";
      } else {
        url_.host = parse_host(buffer_, !special());
      }
      buffer_.clear();
      state_ = State::kPathStart;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
  }

  void port_state(int c) {
    if (is_ascii_digit(c)) {
      buffer_ += static_cast<char>(c);
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (!buffer_.empty()) {
        unsigned long port = 0;
        for (char digit : buffer_) {
          port = port * 10 + static_cast<unsigned long>(digit - '0');
          // Checked after each digit, so a long run of digits throws before the number can
          // overflow.
          if (port > 65535) throw ParseError(kInvalidPort);
        }
        if (default_port(url_.scheme) == port) {
          url_.port.reset();
        } else {
          url_.port = static_cast<std::uint16_t>(port);
        }
        buffer_.clear();
      }
      state_ = State::kPathStart;
      --pointer_;
    } else {
      throw ParseError(kInvalidPort);
    }
  }

  // Starts with an empty host, which stays for forms without two slashes such as "file:/x".
  void file_state(int c) {
    url_.scheme = "file";
    url_.host = "";
    if (c == '/' || c == '\\') {
      state_ = State::kFileSlash;
    } else {
      state_ = State::kPath;
      --pointer_;
    }
  }

  void file_slash_state(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::kFileHost;
    } else {
      state_ = State::kPath;
      --pointer_;
    }
  }

  void file_host_state(int c) {
    if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_ += static_cast<char>(c);
      return;
    }
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/x": the drive letter is the first path segment, not a host; the buffer
      // carries it into the path state.
      state_ = State::kPath;
      return;
    }
    if (buffer_.empty()) {
      url_.host = "";
    } else {
      std::string host = parse_host(buffer_, false);
      if (host == "localhost") host.clear();
      url_.host = std::move(host);
    }
    buffer_.clear();
    state_ = State::kPathStart;
  }

  void path_start_state(int c) {
    if (special()) {
      state_ = State::kPath;
      if (c != '/' && c != '\\') --pointer_;
    } else if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else if (c != kEof) {
      state_ = State::kPath;
      if (c != '/') --pointer_;
    }
  }

  // Encodes bytes into the buffer up to a separator, then stores the segment or applies it as a
  // dot segment.
  void path_state(int c) {
    const bool slash = c == '/' || (special() && c == '\\');
    if (!(c == kEof || slash || c == '?' || c == '#')) {
      const char b = static_cast<char>(c);
      percent_encode(buffer_, std::string_view(&b, 1), EncodeSet::kPath);
      return;
    }
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      // A dot segment at the end leaves a trailing slash: "/a/b/.." drops "b", adds an empty
      // segment and gives "/a/".
      if (!slash) url_.path.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) url_.path.emplace_back();
    } else {
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      url_.path.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    }
  }

  void shorten_path() {
    auto& path = url_.path;
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  void opaque_path_state(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else if (c == ' ') {
      // A blank just before the query or fragment is encoded, so that the serialization does
      // not end the path in a blank that a reparse would strip.
      const auto rest = remaining();
      *url_.opaque_path += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
    } else if (c != kEof) {
      const char b = static_cast<char>(c);
      percent_encode(*url_.opaque_path, std::string_view(&b, 1), EncodeSet::kC0Control);
    }
  }

  void query_state(int c) {
    if (c == '#' || c == kEof) {
      // The buffer is encoded once, at "#" or the end; special schemes also encode the apostrophe.
      percent_encode(*url_.query, buffer_,
                     special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
      buffer_.clear();
      if (c == '#') {
        url_.fragment.emplace();
        state_ = State::kFragment;
      }
    } else {
      buffer_ += static_cast<char>(c);
    }
  }

  void fragment_state(int c) {
    if (c != kEof) {
      const char b = static_cast<char>(c);
      percent_encode(*url_.fragment, std::string_view(&b, 1), EncodeSet::kFragment);
    }
  }

  const std::string input_;
  Record& url_;
  const bool setting_scheme_;
  State state_ = State::kSchemeStart;
  std::string buffer_;
  // Signed, because stepping back from the first byte takes it to -1 until run() adds one.
  std::ptrdiff_t pointer_ = 0;
  bool done_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

std::string remove_tabs_and_newlines(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

// Repairs UTF-8 before removing tabs and newlines; the other way round, bytes split by a tab could
// join into a valid character.
Record parse_record(std::string_view input) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  Record url;
  Parser(remove_tabs_and_newlines(sanitize_utf8(input)), url, false).run();
  return url;
}

void set_scheme(std::string_view value, Record& url) {
  std::string input = remove_tabs_and_newlines(sanitize_utf8(value));
  input += ':';
  // The appended ":" makes sure the scheme ends within the input, and neither scheme state throws
  // in a setter run.
  Parser(std::move(input), url, true).run();
}

}  // namespace velnor::url::detail
