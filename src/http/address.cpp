/*
 * Turns endpoints and addresses into text without any shared state. The IPv6 and client forms are
 * both built on ip_address_text, which writes the bare address; the callers add brackets, zone and
 * port, or the "local" fallback.
 */
#include "http/address.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>


namespace velnor::http {

std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
  const auto v6 = address.to_v6();
  // Scope 0 means no zone. ip_address_text drops the zone, so it is added here as a number:
  // "[fe80::1%2]:8787".
  if (v6.scope_id() != 0) {
    return fmt::format("[{}%{}]:{}", ip_address_text(address), v6.scope_id(), endpoint.port());
  }
  return fmt::format("[{}]:{}", ip_address_text(address), endpoint.port());
}

std::string ip_address_text(const asio::ip::address& address) {
  if (address.is_v4()) {
    // Every request names its client: four numbers written directly, not through a format.
    char text[16];
    char* end = text;
    for (const unsigned char byte : address.to_v4().to_bytes()) {
      if (end != text) *end++ = '.';
      end = std::to_chars(end, text + sizeof text, byte).ptr;
    }
    return std::string(text, end);
  }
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
    // The strict comparison keeps the first of equal runs: 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4".
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Stops on the run's last group, as the loop's ++i steps past it.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is due: 2001:db8:0:0:0:0:0:1 gives "2001:db8::1".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string client_address_text(const std::optional<asio::ip::tcp::endpoint>& peer) {
  return peer ? ip_address_text(peer->address()) : std::string("local");
}

}  // namespace velnor::http
