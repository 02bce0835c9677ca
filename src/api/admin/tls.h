// The TLS pair of the server: checking an uploaded certificate chain and key, generating a
// self-signed pair, storing the pair in the data directory's `tls` folder and the https form
// of the public URL.
//
// OpenSSL does the PEM reading, the key and certificate work and the check: the pair must
// build the server's own TLS context (http/tls.h) and complete a handshake with a client of
// it, so what is accepted here also starts and serves.
// All functions are synchronous and thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace velnor::api::admin {

// The decoded bytes of the Base64 string field `name` of `body`. ApiError 400
// "请同时选择 PEM 证书和私钥文件" (no such string field), 413 "证书文件过大" (more than
// 1500000 bytes of text), 400 "证书文件编码错误" (not canonical padded Base64), 400
// "证书文件为空或过大" (0 or more than 1000000 decoded bytes).
std::string decode_pem_field(const nlohmann::json& body, std::string_view name);

// Checks that the CERTIFICATE sections of `cert_pem` (in file order, the server's own first)
// and the first private key of `key_pem` (PKCS#1, PKCS#8 or SEC1; other sections, encrypted
// keys included, skipped) form a TLS 1.2/1.3 server configuration that completes a
// handshake. Returns that key alone as PEM: the text to store, since the server's start
// accepts a key file with one key only.
// ApiError 400: "证书不是有效的 PEM 格式", "证书文件中没有证书", "私钥不是有效的 PEM 格式",
// "私钥文件中没有私钥", "证书与私钥不匹配或不受支持".
std::string validate_tls_pair(std::string_view cert_pem, std::string_view key_pem);

// Writes `cert` and `key` as tls/certificate.pem and tls/private-key.pem in `data_dir` (the
// folder created and made private first, each file replaced atomically) and returns their
// paths, certificate first. Concurrent stores are serialised, so both files come from one
// call. Throws the file layer's error; a failed key write leaves the new certificate.
std::pair<std::filesystem::path, std::filesystem::path> store_tls_pair(
    const std::filesystem::path& data_dir, std::string_view cert, std::string_view key);

// `public_url` with the scheme https by the URL standard's scheme setter, and without trailing
// "/": port 443 is dropped, any other port is kept, the old scheme's default port included
// ("http://h:80/" becomes "https://h:80", "http://h/" too). ApiError 400 with the URL parser's reason when it does not parse, 400
// "服务地址无法切换为 HTTPS" when the scheme cannot become https.
std::string https_url(std::string_view public_url);

// A new ECDSA P-256 key and a certificate signed with it (SHA-256) whose only subject
// alternative name is `host`: an IP address entry when it is one (an IPv6 address with or
// without its brackets), a DNS name otherwise. Returns the certificate PEM and the PKCS#8 key
// PEM. Throws common::Error on any failure.
std::pair<std::string, std::string> make_self_signed(std::string_view host);

}  // namespace velnor::api::admin
