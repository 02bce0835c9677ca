/*
 * Turns the text of a socket address into an endpoint with a small backtracking parser.
 * parse_socket_address tries the IPv4 form and then the bracketed IPv6 form on one Parser, whose
 * position is the only state that changes between them. A reader that fails puts the position
 * back, so the next alternative starts at the same character. Text left over after a match is
 * caught only at the end, by parse_socket_address.
 */
#include "config/socket_address.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/error.h"

namespace velnor::config {

namespace {

// A cursor over the text; every reader either consumes what it recognises or leaves the
// position where it was (read_atomically).
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  // Runs `inner` and restores the position if its result tests false. Calls nest: when an outer
  // reader fails, it also undoes what its successful inner readers consumed.
  template <class F>
  auto read_atomically(F&& inner) -> decltype(inner()) {
    const size_t start = pos_;
    auto result = inner();
    if (!result) pos_ = start;
    return result;
  }

  bool read_given_char(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Digits in `radix` into a value no larger than `max`; at most `max_digits` digits when
  // given; a leading zero only for the number 0 unless `allow_zero_prefix`.
  std::optional<std::uint64_t> read_number(unsigned radix, std::optional<size_t> max_digits,
                                           bool allow_zero_prefix, std::uint64_t max) {
    return read_atomically([&]() -> std::optional<std::uint64_t> {
      std::uint64_t result = 0;
      size_t digits = 0;
      const bool leading_zero = pos_ < text_.size() && text_[pos_] == '0';
      while (pos_ < text_.size()) {
        const std::optional<unsigned> digit = digit_value(text_[pos_], radix);
        if (!digit) break;
        ++pos_;
        result = result * radix + *digit;
        // Checked after each digit, so the value is at most `max` before the next multiplication.
        // Even for the largest limit used here, 0xFFFFFFFF, one more step fits in 64 bits and
        // cannot wrap.
        if (result > max) return std::nullopt;
        ++digits;
        // One digit too many fails the whole number instead of ending it early: the hex group
        // "00001" is within `max`, yet its fifth digit refuses it.
        if (max_digits && digits > *max_digits) return std::nullopt;
      }
      if (digits == 0) return std::nullopt;
      // With the prefix disallowed, "0" passes and "01" fails.
      if (!allow_zero_prefix && leading_zero && digits > 1) return std::nullopt;
      return result;
    });
  }

  std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
    return read_atomically([&]() -> std::optional<std::array<std::uint8_t, 4>> {
      std::array<std::uint8_t, 4> octets{};
      for (size_t i = 0; i < octets.size(); ++i) {
        if (i > 0 && !read_given_char('.')) return std::nullopt;
        const auto part = read_number(10, 3, false, 255);
        if (!part) return std::nullopt;
        octets[i] = static_cast<std::uint8_t>(*part);
      }
      return octets;
    });
  }

  std::optional<std::array<std::uint16_t, 8>> read_ipv6() {
    return read_atomically([&]() -> std::optional<std::array<std::uint16_t, 8>> {
      std::array<std::uint16_t, 8> head{};
      const Groups front = read_groups(head.data(), head.size());
      if (front.count == head.size()) return head;
      // An embedded IPv4 address may only end the address.
      if (front.ipv4) return std::nullopt;
      // read_groups leaves both colons unread: after "fe80" in "fe80::1" it tries a colon and a
      // group, finds no digit and steps back before the first colon.
      if (!read_given_char(':') || !read_given_char(':')) return std::nullopt;
      // "::" stands for at least one zero group, so at most 7 - front.count groups follow.
      std::array<std::uint16_t, 7> tail{};
      // With seven groups in front the limit is 0, so nothing is read after the "::" and the last
      // group stays zero.
      const Groups back = read_groups(tail.data(), head.size() - (front.count + 1));
      // The groups after "::" are aligned to the end. For "fe80::1" back.count is 1, so tail[0]
      // goes to head[7] and head[1] to head[6] stay zero.
      for (size_t i = 0; i < back.count; ++i) head[head.size() - back.count + i] = tail[i];
      return head;
    });
  }

  std::optional<std::uint16_t> read_port() {
    return read_atomically([&]() -> std::optional<std::uint16_t> {
      if (!read_given_char(':')) return std::nullopt;
      // Leading zeros are accepted and the number of digits is not limited, only the value: "0080"
      // gives 80, while 65536 is refused.
      const auto port = read_number(10, std::nullopt, true, 0xFFFF);
      if (!port) return std::nullopt;
      return static_cast<std::uint16_t>(*port);
    });
  }

  std::optional<std::uint32_t> read_scope_id() {
    return read_atomically([&]() -> std::optional<std::uint32_t> {
      if (!read_given_char('%')) return std::nullopt;
      const auto scope = read_number(10, std::nullopt, true, 0xFFFFFFFF);
      if (!scope) return std::nullopt;
      return static_cast<std::uint32_t>(*scope);
    });
  }

 private:
  struct Groups {
    size_t count;
    bool ipv4;  // the last two groups came from an embedded IPv4 address
  };

  static std::optional<unsigned> digit_value(char c, unsigned radix) {
    unsigned value = 0;
    if (c >= '0' && c <= '9') {
      value = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Hex letters get a value in every radix and are refused here when too large: 'a' is 10, which
    // ends a decimal number but belongs to a hex one.
    if (value >= radix) return std::nullopt;
    return value;
  }

  // Colon-separated groups of up to four hex digits, optionally ending in an embedded IPv4
  // address (which needs room for two groups); at most `limit` groups.
  Groups read_groups(std::uint16_t* groups, size_t limit) {
    for (size_t i = 0; i < limit; ++i) {
      if (i + 1 < limit) {
        const auto v4 = read_atomically([&]() -> std::optional<std::array<std::uint8_t, 4>> {
          if (i > 0 && !read_given_char(':')) return std::nullopt;
          return read_ipv4();
        });
        if (v4) {
          groups[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
          groups[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
          return {i + 2, true};
        }
      }
      // The separator and its group are read as one unit, so a colon with no group after it is
      // left for the caller.
      const auto group = read_atomically([&]() -> std::optional<std::uint64_t> {
        if (i > 0 && !read_given_char(':')) return std::nullopt;
        return read_number(16, 4, true, 0xFFFF);
      });
      if (!group) return {i, false};
      groups[i] = static_cast<std::uint16_t>(*group);
    }
    return {limit, false};
  }

  std::string_view text_;
  size_t pos_ = 0;
};

std::optional<boost::asio::ip::tcp::endpoint> read_v4(Parser& p) {
  return p.read_atomically([&]() -> std::optional<boost::asio::ip::tcp::endpoint> {
    const auto ip = p.read_ipv4();
    if (!ip) return std::nullopt;
    const auto port = p.read_port();
    if (!port) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4(*ip), *port);
  });
}

std::optional<boost::asio::ip::tcp::endpoint> read_v6(Parser& p) {
  return p.read_atomically([&]() -> std::optional<boost::asio::ip::tcp::endpoint> {
    if (!p.read_given_char('[')) return std::nullopt;
    const auto groups = p.read_ipv6();
    if (!groups) return std::nullopt;
    // A missing scope means 0. A malformed one such as "%x" also gives 0 here, but leaves the "%"
    // unread, so the check for "]" refuses it.
    const std::uint32_t scope = p.read_scope_id().value_or(0);
    if (!p.read_given_char(']')) return std::nullopt;
    const auto port = p.read_port();
    if (!port) return std::nullopt;
    boost::asio::ip::address_v6::bytes_type bytes{};
    for (size_t i = 0; i < groups->size(); ++i) {
      // The address bytes are in network order, high byte first: group 0xFE80 is stored as 0xFE,
      // 0x80.
      bytes[2 * i] = static_cast<unsigned char>((*groups)[i] >> 8);
      bytes[2 * i + 1] = static_cast<unsigned char>((*groups)[i] & 0xFF);
    }
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6(bytes, scope), *port);
  });
}

}  // namespace

boost::asio::ip::tcp::endpoint parse_socket_address(std::string_view text) {
  Parser p(text);
  std::optional<boost::asio::ip::tcp::endpoint> endpoint = read_v4(p);
  if (!endpoint) endpoint = read_v6(p);
  // The readers stop at the first character they cannot use, so a port followed by a blank matches
  // up to there and is refused only by at_end.
  if (!endpoint || !p.at_end()) throw common::Error("invalid socket address syntax");
  return *endpoint;
}

}  // namespace velnor::config
