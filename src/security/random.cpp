/*
 * Produces random bytes by two separate routes: OpenSSL's generator for general bytes and the
 * tokens built on them, and getrandom for UUIDs. Both fill a string allocated at full size and
 * throw rather than return it partly filled.
 */
#include "security/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>

#include "common/error.h"
#include "security/base64.h"

namespace velnor::security {

namespace {

// `size` bytes straight from the kernel's generator.
std::string system_random_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(out.data() + filled, size - filled, 0);
    // A signal can interrupt the call before it delivers anything; the same remainder is then
    // requested again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw common::Error("random source unavailable");
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace

std::string random_bytes(std::size_t size) {
  std::string out(size, '\0');
  // RAND_bytes takes an int length, so larger sizes are refused before the cast could alter them.
  if (size > INT_MAX ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) != 1) {
    throw common::Error("random source unavailable");
  }
  return out;
}

std::string new_random_token() { return encode_base64url(random_bytes(32)); }

std::string new_uuid() {
  std::string b = system_random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give digit groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto byte = static_cast<unsigned char>(b[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

}  // namespace velnor::security
