#include "http/address.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "common/error.h"

namespace velnor::http {

namespace {

[[noreturn]] void invalid() { throw common::Error("invalid socket address syntax"); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
T parse_number(std::string_view s) {
  T value{};
  if (!all_digits(s)) invalid();
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) invalid();
  return value;
}

}  // namespace

asio::ip::tcp::endpoint parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) invalid();
  const auto port = parse_number<unsigned short>(text.substr(colon + 1));
  std::string_view host = text.substr(0, colon);
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    unsigned long scope = 0;
    if (auto percent = host.find('%'); percent != std::string_view::npos) {
      scope = parse_number<std::uint32_t>(host.substr(percent + 1));
      host = host.substr(0, percent);
    }
    auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) invalid();
    v6.scope_id(scope);
    return {v6, port};
  }
  // inet_pton's IPv4 form: four decimal parts without leading zeros.
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) invalid();
  return {v4, port};
}

std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
  const auto v6 = address.to_v6();
  if (v6.scope_id() != 0) {
    return fmt::format("[{}%{}]:{}", ip_address_text(address), v6.scope_id(), endpoint.port());
  }
  return fmt::format("[{}]:{}", ip_address_text(address), endpoint.port());
}

std::string ip_address_text(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto bytes = address.to_v6().to_bytes();
  if (address.to_v6().is_v4_mapped()) {
    return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];

  // Longest run of zero groups; only a run of at least two is compressed.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string client_address_text(const std::optional<asio::ip::tcp::endpoint>& peer) {
  return peer ? ip_address_text(peer->address()) : std::string("local");
}

}  // namespace velnor::http
