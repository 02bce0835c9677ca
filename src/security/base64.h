// Base64 of RFC 4648: strict decoding of the standard alphabet, encoding for tokens and tests.
//
// Decoding accepts only the canonical form: the standard alphabet ("A"-"Z", "a"-"z", "0"-"9",
// "+", "/"), a length that is a multiple of 4, one or two "=" exactly where the data needs them,
// and zero in the low bits of the last symbol that carry no data. Nothing else (white space,
// line breaks, "-", "_") is accepted. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::security {

// The bytes of a canonical padded text, or nothing. The empty text gives zero bytes.
std::optional<std::string> decode_base64(std::string_view text);

// The bytes of a canonical text without padding ("=" refused; a length of 4n+1 refused), as PHC
// strings write salts and digests.
std::optional<std::string> decode_base64_unpadded(std::string_view text);

// True when every byte of `text` is a symbol of the standard alphabet or "=", wherever it
// stands; says nothing of the form. 32 or 16 bytes at a time.
bool is_base64_alphabet(std::string_view text);
// The length of the longest start of `text` that holds only such bytes.
std::size_t base64_alphabet_prefix(std::string_view text);

// Standard alphabet with "=" padding.
std::string encode_base64(std::string_view bytes);

// URL-safe alphabet ("-" and "_" for "+" and "/") without padding.
std::string encode_base64url(std::string_view bytes);

// Decodes a canonical padded text chunk by chunk into a small buffer, handing each chunk to
// `sink(const unsigned char* data, std::size_t size)`, so a large text is consumed while it is
// hot in the cache and never decoded in full. Returns false (possibly after some chunks) when
// the text is not canonical; returns the decoded size through `decoded` on success.
template <class Sink>
bool decode_base64_chunks(std::string_view text, std::size_t& decoded, Sink&& sink);

// Building blocks of `decode_base64_chunks`.
namespace base64_detail {

// Groups of four symbols in a chunk: 16 KiB of text, 12 KiB of bytes (stays in L1).
inline constexpr std::size_t kChunkQuads = 4096;

// Decodes `quads` groups of four symbols that hold no "="; false on any other character.
bool decode_quads(const char* in, std::size_t quads, unsigned char* out);

// Decodes the last group of a padded text; sets `n` to its 1..3 bytes; false if not canonical.
bool decode_last_quad(const char* in, unsigned char* out, std::size_t& n);

}  // namespace base64_detail

template <class Sink>
bool decode_base64_chunks(std::string_view text, std::size_t& decoded, Sink&& sink) {
  using namespace base64_detail;
  decoded = 0;
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  unsigned char buffer[kChunkQuads * 3];
  const char* in = text.data();
  std::size_t quads = text.size() / 4 - 1;  // all but the last group
  while (quads > 0) {
    const std::size_t n = quads < kChunkQuads ? quads : kChunkQuads;
    if (!decode_quads(in, n, buffer)) return false;
    sink(static_cast<const unsigned char*>(buffer), n * 3);
    decoded += n * 3;
    in += n * 4;
    quads -= n;
  }
  std::size_t n = 0;
  if (!decode_last_quad(in, buffer, n)) return false;
  sink(static_cast<const unsigned char*>(buffer), n);
  decoded += n;
  return true;
}

}  // namespace velnor::security
