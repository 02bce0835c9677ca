#include "http/tls.h"

#include <array>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/error.h"

namespace velnor::http {

namespace {

constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
// ALPN wire format, in the order of preference.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// OpenSSL's text for the oldest queued error (the root cause); clears the queue.
[[noreturn]] void throw_openssl(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) throw common::Error(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  throw common::Error(text.data());
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PemBlock {
  std::string name;
  std::string der;
};

// Every block of `pem` in order. Text outside blocks is skipped; a malformed block throws.
std::vector<PemBlock> read_pem_blocks(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw_openssl("out of memory");
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further block
        return blocks;
      }
      throw_openssl("malformed PEM");
    }
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

std::vector<X509Ptr> parse_chain(std::string_view cert_pem) {
  std::vector<X509Ptr> chain;
  for (const auto& block : read_pem_blocks(cert_pem)) {
    if (block.name != PEM_STRING_X509) continue;
    auto p = reinterpret_cast<const unsigned char*>(block.der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert) throw_openssl("invalid certificate");
    chain.push_back(std::move(cert));
  }
  return chain;
}

PkeyPtr parse_key(std::string_view key_pem) {
  const PemBlock* key = nullptr;
  auto blocks = read_pem_blocks(key_pem);
  for (const auto& block : blocks) {
    if (block.name != "PRIVATE KEY" && block.name != "RSA PRIVATE KEY" &&
        block.name != "EC PRIVATE KEY") {
      continue;
    }
    if (key) throw common::Error("private key format not supported");
    key = &block;
  }
  if (!key) throw common::Error("private key format not supported");
  auto p = reinterpret_cast<const unsigned char*>(key->der.data());
  const long len = static_cast<long>(key->der.size());
  PkeyPtr pkey;
  if (key->name == "PRIVATE KEY") {
    pkey.reset(d2i_AutoPrivateKey(nullptr, &p, len));
  } else {
    pkey.reset(d2i_PrivateKey(key->name == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr,
                              &p, len));
  }
  if (!pkey) throw_openssl("invalid private key");
  return pkey;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpn, sizeof kAlpn, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN (HTTP/1.1)
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::shared_ptr<asio::ssl::context> make_tls_context(std::string_view cert_pem,
                                                     std::string_view key_pem) {
  auto chain = parse_chain(cert_pem);
  auto key = parse_key(key_pem);

  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    throw_openssl("TLS settings rejected");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);

  if (!chain.empty()) {
    if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) throw_openssl("certificate rejected");
    for (size_t i = 1; i < chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) throw_openssl("certificate rejected");
    }
  }
  // Without a certificate the check fails with OpenSSL's own "no certificate assigned".
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    throw_openssl("private key rejected");
  }
  return context;
}

}  // namespace velnor::http
