// The administration API's pure rules: offsets, the account search, settings reading, the TLS
// field decoding and checks, the https form of the public URL, the self-signed certificate and
// the restart's failure when no shell is found.
#include <gtest/gtest.h>

#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/admin/admin.h"
#include "api/admin/routes.h"
#include "api/admin/restart.h"
#include "api/admin/settings.h"
#include "api/admin/tls.h"
#include "api/admin/users.h"
#include "api/api_error.h"
#include "security/base64.h"
#include "support.h"

namespace velnor::api::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

template <class F>
std::pair<int, std::string> refusal(F&& f) {
  try {
    f();
  } catch (const ApiError& e) {
    return {e.status(), e.message()};
  }
  return {0, ""};
}

TEST(AdminOffset, ParsesSignedDecimalIntegersOnly) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"12", 12}, {"+20", 20}, {"-5", -5}, {"007", 7},
      {" 20", std::nullopt}, {"20 ", std::nullopt}, {"1.5", std::nullopt},
      {"1e3", std::nullopt}, {"0x10", std::nullopt}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt}, {"+-1", std::nullopt}, {"١", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    std::optional<std::string_view> view;
    if (text) view = *text;
    EXPECT_EQ(parse_offset(view), expected) << text.value_or("(none)");
  }
  EXPECT_EQ(page_offset({}), 0);
  EXPECT_EQ(page_offset({{"offset", "-5"}}), 0);
  EXPECT_EQ(page_offset({{"offset", "2000000"}}), 1000000);
  EXPECT_EQ(page_offset({{"offset", "999999"}}), 999999);
}

TEST(AdminSearch, EscapesInOrderAndCleansTheText) {
  EXPECT_EQ(like_pattern(""), "%%");
  EXPECT_EQ(like_pattern("a_b"), "%a!_b%");
  EXPECT_EQ(like_pattern("!%_"), "%!!!%!_%");
  EXPECT_EQ(like_pattern("!!"), "%!!!!%");
  EXPECT_EQ(search_text(std::nullopt), "");
  EXPECT_EQ(search_text("  Ä\x01" "Bc  "), "äbc");
  // cut to 80 characters after the controls are dropped, then trimmed
  EXPECT_EQ(search_text(std::string(79, 'x') + "\x01 Y"), std::string(79, 'x'));
  EXPECT_EQ(search_text(std::string(80, 'x') + "Y"), std::string(80, 'x'));
}

TEST(AdminSettings, TextSettingsAreTrimmedAndBounded) {
  const std::string format = "服务设置格式错误或过长";
  EXPECT_EQ(settings_text(json::parse(R"({"listen":" \u3000a\t"})"), "listen", 3), "a");
  EXPECT_EQ(settings_text(json::parse(R"({"listen":5})"), "listen", 3), std::nullopt);
  EXPECT_EQ(settings_text(json::parse(R"([1])"), "listen", 3), std::nullopt);
  EXPECT_EQ(settings_text(json::parse(R"({"listen":"abc"})"), "listen", 3), "abc");
  for (const char* body : {R"({"listen":"abcd"})", R"({"listen":" "})", R"({"listen":"a\u0085b"})",
                           R"({"listen":"a\u007fb"})", R"({"listen":"a\nb"})"}) {
    EXPECT_EQ(refusal([&] { settings_text(json::parse(body), "listen", 3); }),
              std::make_pair(400, format))
        << body;
  }
  // multi-byte text counts bytes
  EXPECT_EQ(refusal([] { settings_text(json::parse(R"({"k":"éé"})"), "k", 3); }).first, 400);
}

TEST(AdminSettings, TypedSettingsNeedTheirType) {
  config::Config config;
  apply_settings(json::parse(R"({"registration":1,"backup_enabled":false,"backup_hours":"12",
      "backup_days":7,"backup_max_mb":-3,"audit_days":-1,"quota_mb":12.0,"database":"postgres",
      "database_url":"postgres://x","tls_cert":"a","tls_key":"b","restart":true})"),
                 config);
  config::Config expected;
  expected.backup_enabled = false;
  expected.backup_days = 7;
  expected.audit_days = -1;
  EXPECT_EQ(config, expected);
  apply_settings(json::parse(R"({"audit_days":9223372036854775808,"backup_hours":18446744073709551615})"),
                 config);
  EXPECT_EQ(config.audit_days, -1);
  EXPECT_EQ(config.backup_hours, UINT64_MAX);
}

TEST(AdminTls, PemFieldsAreBoundedCanonicalBase64) {
  const auto decode = [](const json& body) { return decode_pem_field(body, "certificate"); };
  const std::string missing = "请同时选择 PEM 证书和私钥文件";
  EXPECT_EQ(refusal([&] { decode(json::array()); }), std::make_pair(400, missing));
  EXPECT_EQ(refusal([&] { decode(json{{"certificate", nullptr}}); }), std::make_pair(400, missing));
  EXPECT_EQ(refusal([&] { decode(json{{"certificate", "QQ"}}); }),
            std::make_pair(400, std::string("证书文件编码错误")));
  EXPECT_EQ(refusal([&] { decode(json{{"certificate", "QQ==\n"}}); }).second, "证书文件编码错误");
  EXPECT_EQ(refusal([&] { decode(json{{"certificate", "QR=="}}); }).second, "证书文件编码错误");
  EXPECT_EQ(decode(json{{"certificate", "QQ=="}}), "A");
  // 1,000,000 decoded bytes pass, one more does not
  const std::string most = security::encode_base64(std::string(999999, 'x'));
  EXPECT_EQ(decode(json{{"certificate", most + "eA=="}}).size(), 1000000u);
  EXPECT_EQ(refusal([&] { decode(json{{"certificate", most + "eHg="}}); }).second,
            "证书文件为空或过大");
}

TEST(AdminTls, HttpsUrlUsesTheSchemeSetter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://192.168.1.20:8787/", "https://192.168.1.20:8787"},
      {"http://sync.example.com:443/", "https://sync.example.com"},
      {"http://sync.example.com:80/", "https://sync.example.com:80"},
      {"http://sync.example.com/", "https://sync.example.com:80"},
      {"http://u:p@sync.example.com/x?q#f", "https://u:p@sync.example.com:80/x?q#f"},
      {"http://[::1]:8080/", "https://[::1]:8080"},
      {"ftp://h/", "https://h:21"},
      {"https://sync.example.com//", "https://sync.example.com"},
      {"HTTP://Sync.Example.COM", "https://sync.example.com:80"},
      {"ws://h:8080/", "https://h:8080"},
      {"https://h:443/", "https://h"},
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(https_url(from), to) << from;
  EXPECT_EQ(refusal([] { https_url("mailto:a@b"); }),
            std::make_pair(400, std::string("服务地址无法切换为 HTTPS")));
  EXPECT_EQ(refusal([] { https_url("nope"); }),
            std::make_pair(400, std::string("relative URL without a base")));
  EXPECT_EQ(refusal([] { https_url("http://a:99999/"); }).second, "invalid port number");
}

std::vector<std::string> alt_names(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    const ASN1_STRING* value = name->type == GEN_IPADD ? name->d.iPAddress : name->d.dNSName;
    out.push_back((name->type == GEN_IPADD ? "IP:" : name->type == GEN_DNS ? "DNS:" : "?:") +
                  std::to_string(ASN1_STRING_length(value)) + ":" +
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              ASN1_STRING_length(value)));
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return out;
}

TEST(AdminTls, SelfSignedPairsPassTheirOwnCheck) {
  const auto [cert, key] = make_self_signed("[::1]");
  EXPECT_EQ(alt_names(cert), std::vector<std::string>{"IP:16:" + std::string(15, '\0') + "\x01"});
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(validate_tls_pair(cert, key), key);
  const std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + ".example";
  const auto [long_cert, long_key] = make_self_signed(long_host);
  EXPECT_EQ(alt_names(long_cert),
            std::vector<std::string>{"DNS:" + std::to_string(long_host.size()) + ":" + long_host});
  // only the first key is kept; a key of another pair does not match
  EXPECT_EQ(validate_tls_pair(cert, "junk\n" + long_cert + key + long_key), key);
  EXPECT_EQ(refusal([&] { validate_tls_pair(cert, long_key); }).second,
            "证书与私钥不匹配或不受支持");
  // malformed sections after the first key are not read
  EXPECT_EQ(validate_tls_pair(cert, key + "-----BEGIN X-----\n"), key);
  EXPECT_EQ(refusal([&] { validate_tls_pair(cert, "-----BEGIN X-----\n" + key); }).second,
            "私钥不是有效的 PEM 格式");
  EXPECT_EQ(refusal([&] { validate_tls_pair(cert + "-----BEGIN X-----\n", key); }).second,
            "证书不是有效的 PEM 格式");
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey dsa_key() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* params = nullptr;
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_paramgen(ctx.get(), &params) != 1) {
    return {nullptr, EVP_PKEY_free};
  }
  const Pkey owned(params, EVP_PKEY_free);
  ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return {nullptr, EVP_PKEY_free};
  }
  return {key, EVP_PKEY_free};
}

// A certificate for `key` signed by itself, and the key as PKCS#8, both PEM.
std::pair<std::string, std::string> self_signed(const Pkey& key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("pair"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  const auto pem = [](auto write) {
    BIO* out = BIO_new(BIO_s_mem());
    write(out);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(out);
    return text;
  };
  return {pem([&](BIO* out) { PEM_write_bio_X509(out, cert.get()); }),
          pem([&](BIO* out) {
            PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

// OpenSSL loads every one of these pairs; only those a client of the server can complete a
// handshake with are accepted.
TEST(AdminTls, APairMustCompleteAHandshake) {
  const auto p256 = self_signed(Pkey(EVP_EC_gen("P-256"), EVP_PKEY_free));
  const auto other = self_signed(Pkey(EVP_EC_gen("P-256"), EVP_PKEY_free));
  const auto rsa = self_signed(Pkey(EVP_RSA_gen(2048), EVP_PKEY_free));
  const auto dsa = self_signed(dsa_key());
  const auto k1 = self_signed(Pkey(EVP_EC_gen("secp256k1"), EVP_PKEY_free));
  // framed as PEM, but no certificate inside
  const std::string junk = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string refused = "证书与私钥不匹配或不受支持";
  struct Case {
    const char* name;
    std::string cert, key, message;
  };
  const std::vector<Case> cases = {
      {"P-256", p256.first, p256.second, ""},
      {"RSA", rsa.first, rsa.second, ""},
      {"chain", p256.first + rsa.first, p256.second, ""},
      {"DSA", dsa.first, dsa.second, refused},
      {"secp256k1", k1.first, k1.second, refused},
      {"other key", p256.first, other.second, refused},
      {"leaf unreadable", junk + p256.first, p256.second, refused},
      // the key is read before the leaf is
      {"leaf unreadable, key malformed", junk, "-----BEGIN PRIVATE KEY-----\n", "私钥不是有效的 PEM 格式"},
      {"leaf unreadable, no key", junk, p256.first, "私钥文件中没有私钥"},
      {"chain unreadable", p256.first + junk, p256.second, "证书不是有效的 PEM 格式"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.cert.find("BEGIN CERTIFICATE"), std::string::npos) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(validate_tls_pair(c.cert, c.key), c.key) << c.name;
    } else {
      EXPECT_EQ(refusal([&] { validate_tls_pair(c.cert, c.key); }),
                std::make_pair(400, c.message))
          << c.name;
    }
  }
}

TEST(AdminTls, StoreWritesBothFilesIntoAPrivateFolder) {
  const fs::path dir = fs::temp_directory_path() / ("velnor-admin-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto [cert, key] = store_tls_pair(dir, "C", "K");
  EXPECT_EQ(cert, dir / "tls" / "certificate.pem");
  EXPECT_EQ(key, dir / "tls" / "private-key.pem");
  EXPECT_EQ(fs::status(dir / "tls").permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  std::ifstream in(key);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "K");
  fs::remove_all(dir);
}

// Routes that hash refuse at once when the four hashing permits are taken, before any body or
// database work (the state has no database: reaching it would fail otherwise).
TEST(AdminUsers, HashingRoutesNeverWaitForAPermit) {
  const auto state = test::state_without_database();
  std::vector<common::Permit> held;
  while (auto permit = state->hash_permits.try_acquire()) held.push_back(std::move(*permit));
  const Caller caller;
  auto attempt = [&](std::string method, std::string target, std::string body,
                     RouteHandler handler, std::string_view rest) {
    auto call = [](std::shared_ptr<AppState> state, const Caller& caller, http::Request request,
                   RouteHandler handler, std::string_view rest) -> boost::asio::awaitable<int> {
      const RequestView view = make_request_view(request, "local");
      RequestContext context{state, caller, view, request, rest};
      try {
        co_await handler(context);
      } catch (const ApiError& e) {
        EXPECT_EQ(e.message(), "密码服务忙");
        co_return e.status();
      }
      co_return 0;
    };
    return test::run(call(state, caller, test::make_request(method, target, {}, body), handler,
                          rest));
  };
  EXPECT_EQ(attempt("POST", "/admin/api/users", R"({"name":"abc","password":"password1"})",
                    create_user_route, ""),
            503);
  EXPECT_EQ(attempt("PATCH", "/admin/api/users/x", R"({"password":"password1"})",
                    update_user_route, "00000000-0000-4000-8000-000000000001"),
            503);
}

TEST(AdminRestart, NoShellAnywhereIsAnInternalError) {
  test::capture_logs();
  test::take_log_lines();
  const platform::ProgramSearch nowhere{"/nonexistent", {}, ":.:relative"};
  EXPECT_EQ(refusal([&] { restart_service(nowhere); }),
            std::make_pair(500, std::string("服务内部错误，请查看服务日志")));
  const auto lines = test::take_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"request failed\""), std::string::npos);
  EXPECT_NE(lines[0].find("sh not found"), std::string::npos);
}

}  // namespace
}  // namespace velnor::api::admin
