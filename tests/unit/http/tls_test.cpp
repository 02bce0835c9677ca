// TLS: PEM loading, protocol versions, ALPN and the handshake limit.
#include <gtest/gtest.h>

#include "common/error.h"
#include "handler.h"
#include "http/tls.h"
#include "support.h"

namespace velnor::http::test {
namespace {

class Pem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto run = [](const std::string& cmd) {
      auto [rc, out] = run_command(cmd);
      ASSERT_EQ(rc, 0) << cmd << "\n" << out;
    };
    const auto d = [](const char* name) { return dir_->file(name); };
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=localhost -keyout " + d("ec.key") + " -out " + d("ec.crt"));
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=other -keyout " + d("other.key") + " -out " + d("other.crt"));
    run("openssl ec -in " + d("ec.key") + " -out " + d("ec-sec1.key"));
    run("openssl genrsa -traditional -out " + d("rsa.key") + " 2048");
    run("openssl req -x509 -key " + d("rsa.key") + " -days 2 -subj /CN=localhost -out " + d("rsa.crt"));
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string file(const char* name) { return read_file(dir_->file(name)); }

  // The error text of make_tls_context, or "" when it succeeds.
  static std::string load(const std::string& cert, const std::string& key) {
    try {
      make_tls_context(cert, key);
      return "";
    } catch (const common::Error& e) {
      return e.what();
    }
  }

  static TempDir* dir_;
};

TempDir* Pem::dir_ = nullptr;

TEST_F(Pem, AcceptsEachPrivateKeyForm) {
  EXPECT_EQ(file("ec.key").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(file("ec-sec1.key").rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(file("rsa.key").rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(load(file("ec.crt"), file("ec.key")), "");
  EXPECT_EQ(load(file("ec.crt"), file("ec-sec1.key")), "");
  EXPECT_EQ(load(file("rsa.crt"), file("rsa.key")), "");
}

TEST_F(Pem, IgnoresOtherBlocksAndKeepsEveryCertificate) {
  // A chain of two certificates with a key block between them, and text around the blocks.
  const auto cert = "leaf:\n" + file("ec.crt") + file("other.key") + file("other.crt") + "end\n";
  EXPECT_EQ(load(cert, file("other.crt") + file("ec.key")), "");
}

TEST_F(Pem, KeyFileMustHoldExactlyOnePrivateKey) {
  for (const auto& key : {file("ec.key") + file("ec.key"), file("ec.key") + file("ec-sec1.key"),
                          file("ec.crt"), std::string(), std::string("no pem here\n")}) {
    EXPECT_EQ(load(file("ec.crt"), key), "private key format not supported");
  }
}

TEST_F(Pem, MalformedBlocksAndMismatchedKeysFailWithOpenSslsText) {
  const std::string broken = "-----BEGIN PRIVATE KEY-----\n!!!!not base64!!!!\n-----END PRIVATE KEY-----\n";
  auto malformed = load(file("ec.crt"), broken);
  EXPECT_EQ(malformed.rfind("error:", 0), 0u) << malformed;

  const std::string truncated = file("ec.crt").substr(0, 100);
  auto cut = load(truncated, file("ec.key"));
  EXPECT_EQ(cut.rfind("error:", 0), 0u) << cut;

  auto mismatch = load(file("ec.crt"), file("other.key"));
  EXPECT_NE(mismatch.find("key values mismatch"), std::string::npos) << mismatch;

  auto no_cert = load(file("ec.key"), file("ec.key"));
  EXPECT_EQ(no_cert.rfind("error:", 0), 0u) << no_cert;
}

class TlsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    files_ = new TlsFiles(make_self_signed(*dir_));
  }
  static void TearDownTestSuite() {
    delete files_;
    delete dir_;
  }

  std::string s_client(const std::string& options) {
    auto [rc, out] = run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(server_.port()) +
                                 " " + options + " </dev/null");
    return out;
  }

  static TempDir* dir_;
  static TlsFiles* files_;
  std::shared_ptr<HandlerState> state_ = std::make_shared<HandlerState>();
  TestServer server_{make_test_handler(state_), make_tls_context(files_->cert, files_->key)};
};

TempDir* TlsServer::dir_ = nullptr;
TlsFiles* TlsServer::files_ = nullptr;

TEST_F(TlsServer, OffersTls13And12Only) {
  struct Case {
    const char* option;
    const char* protocol;  // nullptr: refused
  };
  const Case cases[] = {
      {"-tls1_3", "TLSv1.3"},
      {"-tls1_2", "TLSv1.2"},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", nullptr},
      {"-tls1 -cipher DEFAULT@SECLEVEL=0", nullptr},
  };
  for (const auto& c : cases) {
    auto out = s_client(c.option);
    if (c.protocol) {
      EXPECT_NE(out.find(std::string("New, ") + c.protocol + ", Cipher is "), std::string::npos) << c.option << out;
    } else {
      EXPECT_NE(out.find("alert protocol version"), std::string::npos) << c.option << out;
    }
  }
}

TEST_F(TlsServer, PrefersItsSuitesAndGroups) {
  auto out = s_client("-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384");
  EXPECT_NE(out.find("Cipher is ECDHE-ECDSA-AES"), std::string::npos) << out;
  auto refused = s_client("-tls1_2 -cipher AES128-SHA256");
  EXPECT_EQ(refused.find("Cipher is AES128-SHA256"), std::string::npos) << refused;
  auto group = s_client("-tls1_3 -groups X25519");
  EXPECT_NE(group.find("Server Temp Key: X25519"), std::string::npos) << group;
  auto no_group = s_client("-tls1_3 -groups ffdhe2048");
  EXPECT_EQ(no_group.find("New, TLSv1.3, Cipher is"), std::string::npos) << no_group;
}

TEST_F(TlsServer, AlpnPrefersH2) {
  EXPECT_NE(s_client("-alpn http/1.1,h2").find("ALPN protocol: h2"), std::string::npos);
  EXPECT_NE(s_client("-alpn http/1.1").find("ALPN protocol: http/1.1"), std::string::npos);
  EXPECT_NE(s_client("").find("No ALPN negotiated"), std::string::npos);
}

TEST_F(TlsServer, AsksForNoClientCertificate) {
  EXPECT_NE(s_client("-tls1_2").find("No client certificate CA names sent"), std::string::npos);
}

TEST_F(TlsServer, DropsAConnectionThatNeverCompletesTheHandshake) {
  RawConnection c(server_.port());  // sends nothing
  std::string all;
  EXPECT_TRUE(c.read_to_end(all));
  EXPECT_EQ(all, "");
}

}  // namespace
}  // namespace velnor::http::test
