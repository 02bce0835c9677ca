// The TLS pair: checks, generation and storage (api/admin/tls.h), and the two routes that
// switch a running server to HTTPS from its next start, POST /admin/api/tls (import) and
// POST /admin/api/tls/self-signed.
#include "api/admin/tls.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "api/admin/restart.h"
#include "api/admin/routes.h"
#include "api/api_error.h"
#include "api/audit.h"
#include "api/request_helpers.h"
#include "common/error.h"
#include "config/files.h"
#include "config/validate.h"
#include "http/tls.h"
#include "security/base64.h"
#include "url/url.h"

namespace velnor::api::admin {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The first limit covers the whole request body, the other two one field each, before and after
// decoding. A file of 1000000 bytes takes 1333336 Base64 characters and so fits the text limit,
// but two such files exceed the body limit together.
constexpr std::size_t kUploadLimit = 1600000;
constexpr std::size_t kFieldTextLimit = 1500000;
constexpr std::size_t kFileLimit = 1000000;
constexpr long kSelfSignedDays = 3650;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place and copies nothing, so the text behind `pem` must
// outlive it.
BioPtr memory_reader(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc();
  return bio;
}

// BIO_get_mem_data only lends a pointer into the BIO's buffer; the bytes are copied out because
// the buffer goes away with the BIO.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

struct PemSection {
  std::string label;
  std::string der;
};

// The next section of `bio`; nothing at the end of the input (text after the last section
// is skipped). False in `ok` for a malformed section.
std::optional<PemSection> next_section(BIO* bio, bool& ok) {
  ok = true;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    // PEM_read_bio fails in the same way at the end of the input and on a broken section. Only the
    // reason "no start line" means a plain end, so it alone keeps `ok` true. The queue is then
    // cleared so that this error cannot be taken for that of a later call.
    const unsigned long err = ERR_peek_last_error();
    ok = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return std::nullopt;
  }
  PemSection section{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
  // PEM_read_bio hands over three buffers from OpenSSL's allocator; `section` already holds copies
  // of the two that are used.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return section;
}

// The match is on the exact label, so "ENCRYPTED PRIVATE KEY" and "EC PARAMETERS" are not keys
// here and the search in validate_tls_pair goes on past them.
bool is_private_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// Encodes the one section afresh under its own label with no header lines, so nothing that stood
// around it in the upload reaches the result.
std::string pem_text(const PemSection& section) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out ||
      PEM_write_bio(out.get(), section.label.c_str(), "",
                    reinterpret_cast<const unsigned char*>(section.der.data()),
                    static_cast<long>(section.der.size())) <= 0) {
    throw common::Error("PEM encoding failed");
  }
  return drain(out.get());
}

std::string path_text(const fs::path& path) {
  // Bytes that are no UTF-8 become U+FFFD, as the configuration is JSON text.
  const nlohmann::json text = path.string();
  // Dumping with the replace handler swaps the bad bytes, and parsing the result removes the
  // quotes and escapes again. The library's default handler would throw on such a path instead.
  return nlohmann::json::parse(text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .get<std::string>();
}

// The default port of a special scheme that has one.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

void add_subject_alt_name(X509* cert, std::string_view host) {
  std::string address(host);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    // The address parser takes no brackets: "[::1]" must be tried as "::1". The DNS branch below
    // uses `host` as it was given.
    address = address.substr(1, address.size() - 2);
  }
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (!names || name == nullptr) throw std::bad_alloc();
  // From here the stack owns `name`, so a throw further down frees both through `names`.
  sk_GENERAL_NAME_push(names.get(), name);
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(address.c_str())) {
    // The set0 call takes over `ip`, which must not be freed here.
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
  } else {
    // A host that is no address is the normal case for a DNS name, so whatever the failed attempt
    // left in the error queue is dropped.
    ERR_clear_error();
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (dns == nullptr ||
        ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) {
      // `dns` is not yet attached to `name`, so nothing else would free it; the free function
      // accepts null.
      ASN1_IA5STRING_free(dns);
      throw common::Error("subject alternative name");
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  }
  // The names are encoded into the certificate, which keeps no pointer to them, so `names` still
  // frees its stack. The 0 marks the extension as not critical.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    throw common::Error("subject alternative name");
  }
}

// Steps shared by both routes once the pair is checked: store it, point the configuration at
// it with an https public URL, audit, restart, answer.
asio::awaitable<http::Response> install_pair(RequestContext& context, const std::string& cert,
                                             const std::string& key, std::string_view action,
                                             std::string_view certificate_type) {
  AppState& state = *context.state;
  std::pair<fs::path, fs::path> stored;
  try {
    // Storing comes first because the configuration needs the paths it returns.
    stored = store_tls_pair(state.data_dir, cert, key);
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  {
    // The write lock is held from the copy to the swap, so no other settings change can be lost in
    // between. It ends with this block, before the audit write and before the read lock taken
    // below.
    auto running = co_await state.config.write();
    config::Config copy = *running;
    copy.tls_cert = path_text(stored.first);
    copy.tls_key = path_text(stored.second);
    copy.public_url = https_url(copy.public_url);
    try {
      config::validate_config(copy);
    } catch (const common::Error& e) {
      throw ApiError::bad_request_from(e);
    }
    try {
      // The file is saved before the swap: when the write fails, the running configuration stays
      // as it was.
      config::save_config(copy, state.data_dir);
    } catch (const std::exception& e) {
      throw internal_error(e);
    }
    *running = std::move(copy);
  }
  co_await write_admin_event(context, std::string(action), 200);
  restart_service();
  std::string public_url;
  {
    // Read again under its own lock, as `copy` was moved away and its block has ended; the answer
    // shows the URL in force at this moment.
    auto config = co_await state.config.read();
    public_url = config->public_url;
  }
  co_return json_response({{"certificate_type", certificate_type},
                           {"ok", true},
                           {"public_url", public_url},
                           {"restart_scheduled", true}});
}

}  // namespace

std::string decode_pem_field(const nlohmann::json& body, std::string_view name) {
  // For a body that is no object `found` becomes end(), so the next line refuses it like a missing
  // field.
  const auto found = body.is_object() ? body.find(name) : body.end();
  if (found == body.end() || !found->is_string()) {
    throw ApiError::bad_request("请同时选择 PEM 证书和私钥文件");
  }
  const std::string& text = found->get_ref<const std::string&>();
  // Checked before decoding, so that oversized text costs no decoding work.
  if (text.size() > kFieldTextLimit) throw ApiError(413, "证书文件过大");
  std::optional<std::string> bytes = security::decode_base64(text);
  if (!bytes) throw ApiError::bad_request("证书文件编码错误");
  // Text within its own limit can still decode to too much: 1400000 characters without padding
  // give 1050000 bytes and are refused here.
  if (bytes->empty() || bytes->size() > kFileLimit) {
    throw ApiError::bad_request("证书文件为空或过大");
  }
  return std::move(*bytes);
}

std::string validate_tls_pair(std::string_view cert_pem, std::string_view key_pem) {
  // OpenSSL's error queue belongs to the thread and may hold leftovers of earlier work;
  // next_section judges by the last error in it.
  ERR_clear_error();
  std::size_t certificates = 0;
  {
    BioPtr bio = memory_reader(cert_pem);
    bool ok = true;
    while (auto section = next_section(bio.get(), ok)) {
      if (section->label != PEM_STRING_X509) continue;
      // An unreadable first certificate is the server's own that cannot serve: the context
      // below refuses it, after the key was read. One later in the chain breaks the chain.
      if (certificates++ == 0) continue;
      // d2i_X509 moves the pointer it is given past the bytes it read, hence a separate variable.
      auto p = reinterpret_cast<const unsigned char*>(section->der.data());
      std::unique_ptr<X509, X509Free> cert(
          d2i_X509(nullptr, &p, static_cast<long>(section->der.size())));
      if (!cert) {
        ERR_clear_error();
        throw ApiError::bad_request("证书不是有效的 PEM 格式");
      }
    }
    // The loop ends alike at the end of the text and at a broken section, so `ok` must be looked
    // at before the count below means anything.
    if (!ok) throw ApiError::bad_request("证书不是有效的 PEM 格式");
  }
  if (certificates == 0) throw ApiError::bad_request("证书文件中没有证书");

  std::optional<PemSection> key;
  {
    BioPtr bio = memory_reader(key_pem);
    bool ok = true;
    while (auto section = next_section(bio.get(), ok)) {
      if (is_private_key_label(section->label)) {
        key = std::move(section);
        // Sections after the first key are not read, so a malformed one there does not matter;
        // `ok` is still true from the successful read.
        break;
      }
    }
    if (!ok) throw ApiError::bad_request("私钥不是有效的 PEM 格式");
  }
  if (!key) throw ApiError::bad_request("私钥文件中没有私钥");

  // Only this key is kept: the server's start refuses a key file with more than one key.
  std::string key_alone = pem_text(*key);
  try {
    // OpenSSL loads keys that none of the server's suites, groups and signature algorithms
    // can use (DSA, EC keys on other curves): only a finished handshake shows the pair serves.
    http::check_handshake(*http::make_tls_context(cert_pem, key_alone));
  } catch (const std::exception&) {
    // The failed context or handshake may leave errors queued on this thread, which later OpenSSL
    // calls could mistake for their own.
    ERR_clear_error();
    throw ApiError::bad_request("证书与私钥不匹配或不受支持");
  }
  return key_alone;
}

std::pair<fs::path, fs::path> store_tls_pair(const fs::path& data_dir, std::string_view cert,
                                             std::string_view key) {
  // One mutex for the whole process, whatever the `data_dir`; without it two calls could leave the
  // certificate of one beside the key of the other.
  static std::mutex store_mutex;
  const std::lock_guard lock(store_mutex);
  const fs::path folder = data_dir / "tls";
  config::ensure_private_dir(folder);
  fs::path cert_path = folder / "certificate.pem";
  fs::path key_path = folder / "private-key.pem";
  config::atomic_write(cert_path, cert);
  config::atomic_write(key_path, key);
  return {std::move(cert_path), std::move(key_path)};
}

std::string https_url(std::string_view public_url) {
  std::optional<url::Url> parsed;
  try {
    parsed = url::Url::parse(public_url);
  } catch (const url::ParseError& e) {
    throw ApiError::bad_request(e.what());
  }
  // The parser drops a port that is the scheme's default ("http://h:80" has none), but the
  // listener stays on it: it must survive the switch unless it is https's own.
  const std::optional<std::uint16_t> port =
      parsed->port_number() ? parsed->port_number() : default_port(parsed->scheme());
  // The old port had to be worked out before this line, since afterwards scheme() is "https" and
  // the default would be 443. The setter may leave the scheme unchanged without an error, so the
  // next line reads it back.
  parsed->set_protocol("https");
  if (parsed->scheme() != "https" || !parsed->has_host()) {
    throw ApiError::bad_request("服务地址无法切换为 HTTPS");
  }
  std::string text = parsed->href();
  // An explicit port such as 8080 is still in href() and needs no insertion. One that was 443 is
  // dropped, being the default of https.
  if (!parsed->port_number() && port && *port != 443) {
    // The authority ends where the path begins.
    std::size_t tail = parsed->pathname().size();
    if (parsed->query()) tail += 1 + parsed->query()->size();
    if (parsed->fragment()) tail += 1 + parsed->fragment()->size();
    text.insert(text.size() - tail, ":" + std::to_string(*port));
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::pair<std::string, std::string> make_self_signed(std::string_view host) {
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) throw common::Error("key generation failed");

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // Points into `cert`, which owns it, so it is not freed here.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // A common name holds at most 64 bytes; a longer host is named by its SAN alone.
  const std::string common_name = host.size() <= 64 ? std::string(host) : "VelNorSync";
  // The calls run left to right and stop at the first failure. The issuer is set after the common
  // name was added because it is copied from `subject`; equal names are what makes the certificate
  // self-issued. Validity runs from now for kSelfSignedDays days, and the serial is a random
  // number below 2^127.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kSelfSignedDays, 0, nullptr) == nullptr ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    throw common::Error("certificate fields");
  }
  // The extension must be added before signing, as the signature covers it.
  add_subject_alt_name(cert.get(), host);
  // X509_sign returns the size of the signature, not 1, on success.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw common::Error("signing failed");

  BioPtr cert_out(BIO_new(BIO_s_mem()));
  BioPtr key_out(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted under the label "PRIVATE KEY", which
  // is_private_key_label accepts when the pair is checked afterwards.
  if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    throw common::Error("PEM encoding failed");
  }
  return {drain(cert_out.get()), drain(key_out.get())};
}

asio::awaitable<http::Response> tls_import_route(RequestContext& context) {
  const nlohmann::json body = co_await read_json_body(context.request, kUploadLimit);
  const std::string cert = decode_pem_field(body, "certificate");
  const std::string key = decode_pem_field(body, "private_key");
  const std::string key_alone = validate_tls_pair(cert, key);
  // The certificate text is stored as uploaded, the key only as the single section that was
  // checked. install_pair takes both by reference, which holds because this frame keeps them alive
  // until it has finished.
  co_return co_await install_pair(context, cert, key_alone, audit::kTlsImport, "trusted");
}

// No body is read.
asio::awaitable<http::Response> tls_self_signed_route(RequestContext& context) {
  std::optional<url::Url> public_url;
  {
    // The read lock covers only the parsing. Were it still held at install_pair, that call would
    // wait for the write lock forever.
    auto config = co_await context.state->config.read();
    public_url = url::Url::try_parse(config->public_url);
  }
  if (!public_url || !public_url->has_host() || public_url->hostname().empty()) {
    throw ApiError::bad_request("请先填写有效的对外服务地址");
  }
  std::pair<std::string, std::string> pair;
  try {
    pair = make_self_signed(public_url->hostname());
  } catch (const std::exception&) {
    ERR_clear_error();
    throw ApiError::bad_request("生成自签名证书失败");
  }
  // The generated pair passes the same handshake check as an uploaded one before anything is
  // stored.
  const std::string key_alone = validate_tls_pair(pair.first, pair.second);
  co_return co_await install_pair(context, pair.first, key_alone, audit::kTlsSelfSigned,
                                  "self-signed");
}

}  // namespace velnor::api::admin
