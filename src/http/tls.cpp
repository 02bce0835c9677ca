/*
 * Turns PEM text into a server TLS context and tests that such a context can complete a handshake.
 * make_tls_context parses the chain and the key before it creates the context, then applies the
 * protocol limits and the ALPN choice and loads the certificates ahead of the key. check_handshake
 * gives a throwaway client the same limits and runs both ends in this thread over a BIO pair, with
 * no socket. Errors are read from OpenSSL's per-thread queue, so the code empties that queue
 * before it starts a group of calls.
 */
#include "http/tls.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/error.h"

namespace velnor::http {

namespace {

// OpenSSL takes the TLS 1.3 suites and the older ones through separate calls, hence two lists;
// apply_protocol sets both.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// Every entry pairs an ephemeral key exchange with an AEAD cipher. The certificate's key type
// decides whether the ECDSA or the RSA entries can be used.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
// Bigger than any certificate file the server takes.
constexpr long kMaxChainBytes = 4 * 1024 * 1024;
// ALPN wire format, in the order of preference.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// OpenSSL's text for the oldest queued error (the root cause); clears the queue.
[[noreturn]] void throw_openssl(const char* fallback) {
  // The earliest entry is taken, so an error left over from other work on this thread would be
  // reported in place of the real one. Callers therefore clear the queue before they begin.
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

// `name` is the label of the BEGIN line and `der` the decoded body. The optional PEM header is not
// kept, so a body encrypted under such a header is not decrypted here.
struct PemBlock {
  std::string name;
  std::string der;
};

// Every block of `pem` in order. Text outside blocks is skipped; a malformed block throws.
std::vector<PemBlock> read_pem_blocks(std::string_view pem) {
  ERR_clear_error();
  // The BIO reads the caller's memory in place, without a copy, so `pem` must stay valid until the
  // loop ends.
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
      // Running out of blocks also shows up as a failed read, with "no start line" as its reason;
      // empty text ends here at once with no blocks. Any other reason means that a block began but
      // could not be read.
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

// Text without a CERTIFICATE block gives an empty chain, not an error; the caller must cope with
// that.
std::vector<X509Ptr> parse_chain(std::string_view cert_pem) {
  std::vector<X509Ptr> chain;
  for (const auto& block : read_pem_blocks(cert_pem)) {
    if (block.name != PEM_STRING_X509) continue;
    auto p = reinterpret_cast<const unsigned char*>(block.der.data());
    // d2i_X509 moves the pointer it is given past the bytes it parsed, which is why it gets the
    // local `p`.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert) throw_openssl("invalid certificate");
    chain.push_back(std::move(cert));
  }
  return chain;
}

// `key` points into `blocks`, so that vector must stay alive and unchanged until the DER is
// parsed.
PkeyPtr parse_key(std::string_view key_pem) {
  const PemBlock* key = nullptr;
  auto blocks = read_pem_blocks(key_pem);
  for (const auto& block : blocks) {
    if (block.name != "PRIVATE KEY" && block.name != "RSA PRIVATE KEY" &&
        block.name != "EC PRIVATE KEY") {
      continue;
    }
    // A second key is refused, since nothing tells which of the two belongs to the certificate.
    if (key) throw common::Error("private key format not supported");
    key = &block;
  }
  if (!key) throw common::Error("private key format not supported");
  auto p = reinterpret_cast<const unsigned char*>(key->der.data());
  const long len = static_cast<long>(key->der.size());
  PkeyPtr pkey;
  // The plain label does not name the algorithm, so OpenSSL works it out from the DER; the other
  // two labels name it themselves.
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
  // The first list given has priority: a client offering "http/1.1" before "h2" still gets "h2".
  // On a match `selected` points into kAlpn, whose static storage outlives the callback, as
  // OpenSSL needs.
  if (SSL_select_next_proto(&selected, outlen, kAlpn, sizeof kAlpn, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN (HTTP/1.1)
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// What both ends of a connection agree on: the versions, suites and groups above.
void apply_protocol(SSL_CTX* ctx) {
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    throw_openssl("TLS settings rejected");
  }
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// One handshake step of `ssl`: true once its handshake is complete, false while it waits for
// the other end. A failure throws OpenSSL's reason.
bool handshake_step(SSL* ssl) {
  const int rc = SSL_do_handshake(ssl);
  if (rc == 1) return true;
  // SSL_get_error also looks at the thread's error queue, so a leftover entry could turn a plain
  // wait into a failure. check_handshake empties the queue before the first step.
  const int err = SSL_get_error(ssl, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return false;
  throw_openssl("TLS handshake failed");
}

// Both counters only grow, so an unchanged sum means that no byte passed through this end.
std::uint64_t bytes_moved(BIO* end) { return BIO_number_read(end) + BIO_number_written(end); }

}  // namespace

std::shared_ptr<asio::ssl::context> make_tls_context(std::string_view cert_pem,
                                                     std::string_view key_pem) {
  auto chain = parse_chain(cert_pem);
  auto key = parse_key(key_pem);

  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  apply_protocol(ctx);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);

  if (!chain.empty()) {
    // The context takes its own reference to each certificate, so `chain` may free its own on
    // return. The leaf must be loaded first, because add1_chain_cert attaches to the current
    // certificate.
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

void check_handshake(asio::ssl::context& context) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> client_ctx(SSL_CTX_new(TLS_client_method()));
  if (!client_ctx) throw_openssl("out of memory");
  apply_protocol(client_ctx.get());
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_NONE, nullptr);
  // A long chain is the pair's business, not this client's (OpenSSL's default is 100 KiB).
  SSL_CTX_set_max_cert_list(client_ctx.get(), kMaxChainBytes);

  SslPtr server(SSL_new(context.native_handle()));
  SslPtr client(SSL_new(client_ctx.get()));
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  // A size of 0 selects OpenSSL's default buffer. A flight larger than that crosses in several
  // rounds of the loop below.
  if (!server || !client || BIO_new_bio_pair(&client_end, 0, &server_end, 0) != 1) {
    throw_openssl("out of memory");
  }
  // Each SSL now owns its end of the pair. The raw pointers stay usable for counting only while
  // `client` and `server` live.
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  bool client_done = false;
  bool server_done = false;
  for (;;) {
    // Counted before both steps, so that a move by either end counts as progress. With TLS 1.3 and
    // a short chain, round one carries the ClientHello and the server's answer, and round two
    // completes both ends.
    const std::uint64_t before = bytes_moved(client_end) + bytes_moved(server_end);
    if (!client_done) client_done = handshake_step(client.get());
    if (!server_done) server_done = handshake_step(server.get());
    if (client_done && server_done) return;
    // Both ends wait for the other: nothing further can happen.
    if (bytes_moved(client_end) + bytes_moved(server_end) == before) {
      throw common::Error("TLS handshake stalled");
    }
  }
}

}  // namespace velnor::http
