// TLS settings of the server: protocol versions, cipher suites, key-exchange groups, ALPN and
// the certificate chain and key read from PEM text.
//
// The context is built once per start and then shared, read-only, by every connection;
// building one is thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace velnor::http {

namespace asio = boost::asio;

// A server context: TLS 1.3 and 1.2 only; suites TLS_AES_256_GCM_SHA384, TLS_AES_128_GCM_SHA256,
// TLS_CHACHA20_POLY1305_SHA256, then the ECDHE-ECDSA and ECDHE-RSA AES-256-GCM, AES-128-GCM and
// CHACHA20-POLY1305 suites of TLS 1.2; groups X25519, P-256, P-384; ALPN "h2" preferred over
// "http/1.1"; no client certificates.
//
// `cert_pem`: every CERTIFICATE block, in order, forms the chain (leaf first); other blocks are
// ignored. `key_pem`: exactly one "PRIVATE KEY", "RSA PRIVATE KEY" or "EC PRIVATE KEY" block,
// else common::Error("private key format not supported"). A malformed PEM block, or a chain
// and key that OpenSSL rejects (e.g. a key that does not match the certificate), throws
// common::Error with OpenSSL's error text.
std::shared_ptr<asio::ssl::context> make_tls_context(std::string_view cert_pem,
                                                     std::string_view key_pem);

// Completes a handshake in memory between a server on `context` and a client that offers what
// the server does: TLS 1.3 and 1.2, the suites and groups above. A chain and key that load can
// still serve nobody (a DSA key, an EC key on a curve outside the groups): then this throws
// common::Error with OpenSSL's reason.
void check_handshake(asio::ssl::context& context);

}  // namespace velnor::http
