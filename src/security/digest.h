// SHA-256 digests as lower-case hexadecimal text, through OpenSSL.
//
// `sha256_hex` is pure and thread-safe. A `Sha256` object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace velnor::security {

// The SHA-256 of `bytes` as 64 characters of "0123456789abcdef", high nibble first.
std::string sha256_hex(std::string_view bytes);

// Incremental form, for bytes that arrive in chunks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);

  // The digest text of everything given so far; the object is not usable afterwards.
  std::string finish_hex();

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace velnor::security
