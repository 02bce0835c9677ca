/*
 * Computes SHA-256 through OpenSSL, either in one call or in steps over a context that the object
 * owns from constructor to destructor. Both ways end in the same hex conversion, and a failing
 * OpenSSL call surfaces as std::bad_alloc.
 */
#include "security/digest.h"

#include <openssl/evp.h>

#include <new>

namespace velnor::security {
namespace {

std::string to_hex(const unsigned char* bytes, unsigned size) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (unsigned i = 0; i < size; ++i) {
    // The high nibble goes first: byte 0xA7 becomes "a7".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// The digest functions of OpenSSL fail only on allocation failure.
void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr));
  return to_hex(md, size);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // A constructor that throws never gets its destructor run, so the context has to be freed
    // here.
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t size) {
  check(EVP_DigestUpdate(ctx_, data, size));
}

std::string Sha256::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  check(EVP_DigestFinal_ex(ctx_, md, &size));
  return to_hex(md, size);
}

}  // namespace velnor::security
