// The bundle store on both engines: the generation states, preconditions, quota, audit rows,
// concurrent writers and the bundle permits.
#include "api/bundles.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>
#include <thread>

#include "security/base64.h"
#include "security/digest.h"
#include "security/text.h"
#include "store_fixture.h"

namespace velnor::api::test {
namespace {

using namespace std::chrono_literals;
using velnor::test::Engine;

// ns is appended as given, so tests can pass "" or "config/x" to build paths that the route has to
// refuse.
std::string bundle_path(const std::string& ns) { return "/api/v1/sync/bundles/" + ns; }

// if_match is the raw header text. The caller therefore picks the spelling: bare 0, quoted "1" or
// weak W/"2".
Call put(const std::string& ns, const std::string& if_match, const nlohmann::json& body) {
  return Call{"PUT", bundle_path(ns), {{"if-match", if_match}}, body.dump()};
}
Call del(const std::string& ns, const std::string& if_match) {
  return Call{"DELETE", bundle_path(ns), {{"if-match", if_match}}, {}};
}
Call get(const std::string& ns, const std::string& method = "GET") {
  return Call{method, bundle_path(ns), {}, {}};
}

// Compares the whole body, so an unexpected extra member fails too. Even a 404 or 409 that carries
// a generation in its body must not repeat it in the headers.
void expect_error(const http::Response& r, int status, const nlohmann::json& body) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(json_of(r), body);
  EXPECT_FALSE(r.headers.contains("etag"));
  EXPECT_FALSE(r.headers.contains("x-sync-generation"));
}

// The etag is the generation in double quotes, the other header the bare number: generation 2
// gives "2" with its quotes and 2 without.
void expect_generation_headers(const http::Response& r, std::int64_t g) {
  EXPECT_EQ(r.headers.get("etag"), "\"" + std::to_string(g) + "\"");
  EXPECT_EQ(r.headers.get("x-sync-generation"), std::to_string(g));
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
}

// The conflict answer for a bundle whose stored generation is 1, whatever stale value the request
// sent.
const nlohmann::json kConflict1 = {{"error", "云端版本已变化，请重新下载合并"}, {"generation", 1}};

// The inherited constructors let the derived fixtures further down choose the isolation level that
// the database gives to transactions by default.
class BundlesTest : public StoreTest {
 protected:
  using StoreTest::StoreTest;
  // Two writers of one bundle with the same If-Match, round after round: one wins, the other
  // gets the conflict with the winner's generation.
  void one_wins_one_conflicts();
};

// Takes one bundle from absent to 1, 2, absent and 1 again. The audit counts at the end are the
// sum of the requests sent on the way, so adding or removing a request here means adjusting the
// table of rows too.
TEST_P(BundlesTest, GenerationStates) {
  const Caller c = add_account();
  // absent: GET and HEAD 404 with generation 0, DELETE 0 succeeds, stale if-match conflicts
  expect_error(send(c, get("config")), 404, {{"error", "云端尚无此同步包"}, {"generation", 0}});
  expect_error(send(c, get("config", "HEAD")), 404,
               {{"error", "云端尚无此同步包"}, {"generation", 0}});
  // Deleting what is not there succeeds as long as if-match is 0, and it still writes a
  // delete-bundle audit row. That row is one of the two counted below.
  http::Response r = send(c, del("config", "0"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"generation":0,"ok":true})");
  expect_generation_headers(r, 0);
  expect_error(send(c, del("config", "1")), 409,
               {{"error", "云端版本已变化，请重新下载合并"}, {"generation", 0}});
  expect_error(send(c, put("config", "2", bundle_body("abc"))), 409,
               {{"error", "云端版本已变化，请重新下载合并"}, {"generation", 0}});

  // absent -> stored (1)
  r = send(c, put("config", "0", bundle_body("abc")));
  ASSERT_EQ(r.status, 200) << r.body;
  // used_bytes is the decoded length: "abc" counts as 3, although its base64 text has 4
  // characters. The quota of 78643200 is 75 * 1024 * 1024.
  EXPECT_EQ(json_of(r), (nlohmann::json{{"generation", 1}, {"ok", true},
                                        {"quota_bytes", 78643200}, {"used_bytes", 3}}));
  expect_generation_headers(r, 1);
  // stale if-match on stored (1)
  expect_error(send(c, put("config", "0", bundle_body("abc"))), 409, kConflict1);
  expect_error(send(c, del("config", "0")), 409, kConflict1);

  // GET and HEAD of stored (1)
  r = send(c, get("config"));
  ASSERT_EQ(r.status, 200) << r.body;
  expect_generation_headers(r, 1);
  const nlohmann::json got = json_of(r);
  EXPECT_EQ(got["byte_size"], 3);
  EXPECT_EQ(got["generation"], 1);
  EXPECT_EQ(got["namespace"], "config");
  EXPECT_EQ(got["updated_by_device"], c.session.device_id);
  EXPECT_EQ(got["ciphertext"], security::encode_base64("abc"));
  // Nine members: the four uploaded ones (ciphertext, format_version, nonce, sha256) and the five
  // added for the answer (byte_size, generation, namespace, updated_at, updated_by_device).
  EXPECT_EQ(got.size(), 9u);
  const http::Response head = send(c, get("config", "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  expect_generation_headers(head, 1);

  // stored (1) -> stored (2) -> absent -> stored (1) again
  r = send(c, put("config", "\"1\"", bundle_body("abcd")));
  ASSERT_EQ(r.status, 200) << r.body;
  expect_generation_headers(r, 2);
  // The upload before this sent the quoted form and this delete sends the weak one; both must be
  // read as the plain number.
  r = send(c, del("config", "W/\"2\""));
  ASSERT_EQ(r.status, 200) << r.body;
  expect_generation_headers(r, 0);
  expect_error(send(c, get("config")), 404, {{"error", "云端尚无此同步包"}, {"generation", 0}});
  // Deletion sets the generation back to 0, so the 2 that was current a moment ago is now stale,
  // and the next accepted upload starts again at 1.
  expect_error(send(c, put("config", "2", bundle_body("x"))), 409,
               {{"error", "云端版本已变化，请重新下载合并"}, {"generation", 0}});
  r = send(c, put("config", "0", bundle_body("x")));
  EXPECT_EQ(json_of(r)["generation"], 1);

  // audit rows: how many of each action, and what every one of them says
  EXPECT_EQ(events(c.user.id, "upload").size(), 3u);
  // The five conflicts are two on the absent bundle, two on stored generation 1 and one after the
  // deletion. Their generations differ (0 and 1), which is why that column is left unchecked for
  // them. The two reads answered with 404 leave no download row.
  const struct {
    const char* action;
    std::size_t count;
    std::int64_t status;
    std::optional<std::int64_t> generation;  // nullopt: not checked
    std::int64_t bytes;
    std::optional<std::string> detail;  // nullopt: not checked
  } rows[] = {
      {"download", 2, 200, 1, 3, ""},  // GET and HEAD of a stored bundle
      {"conflict", 5, 409, std::nullopt, 0, std::nullopt},
      {"delete-bundle", 2, 200, 0, 0, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    const auto found = events(c.user.id, row.action);
    EXPECT_EQ(found.size(), row.count);
    for (const auto& e : found) {
      EXPECT_EQ(e.status, row.status);
      if (row.generation) {
        EXPECT_EQ(e.generation, *row.generation);
      }
      EXPECT_EQ(e.bytes, row.bytes);
      if (row.detail) {
        EXPECT_EQ(e.detail, *row.detail);
      }
      EXPECT_EQ(e.namespace_, "config");
      EXPECT_EQ(e.source_ip, "127.0.0.1");
      EXPECT_EQ(e.device_id, c.session.device_id);
    }
  }
}

TEST_P(BundlesTest, AnswerOfAStoredBundle) {
  const Caller c = add_account();
  // A second session of the same account, so that the device that writes and the device that reads
  // can be told apart in the answer and in the audit rows.
  const Caller other_device{c.user, add_session(c)};
  ASSERT_EQ(send(other_device, put("skins", "0", bundle_body("abc", 2))).status, 200);
  // The server sets the update time, so it is read from the table and formatted into the expected
  // text instead of being guessed from the test's clock.
  const auto row = db_->query("SELECT generation,byte_size,device_id,updated FROM vn_bundles "
                              "WHERE user_id='" + c.user.id + "' AND namespace='skins'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "1");
  EXPECT_EQ(row[0][1], "3");
  EXPECT_EQ(row[0][2], other_device.session.device_id);

  const nlohmann::json sent = bundle_body("abc", 2);
  // Written out by hand and compared byte for byte, which pins the key order and the compact form.
  // A comparison of parsed JSON would miss both.
  const std::string expected =
      R"({"byte_size":3,"ciphertext":")" + sent["ciphertext"].get<std::string>() +
      R"(","format_version":2,"generation":1,"namespace":"skins","nonce":")" +
      sent["nonce"].get<std::string>() + R"(","sha256":")" + sent["sha256"].get<std::string>() +
      R"(","updated_at":")" + security::format_time(std::stoll(row[0][3])) +
      R"(","updated_by_device":")" + other_device.session.device_id + R"("})";
  const http::Response r = send(c, get("skins"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, expected);
  const auto uploads = events(c.user.id, "upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].device_id, other_device.session.device_id);
  // the download row names the device that read it
  const auto downloads = events(c.user.id, "download");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].device_id, c.session.device_id);
}

// While both bundle permits are taken: the namespace check answers at once, everything else
// (405, 428, the read) waits for a permit and is cut by the time limit.
TEST_P(BundlesTest, OnlyTheNamespaceCheckComesBeforeThePermit) {
  const Caller c = add_account();
  // The vector owns the permits: they stay taken until clear() destroys them, so it must live
  // across the requests below.
  std::vector<common::Permit> held;
  held.push_back(run(state_->sync_permits.acquire()));
  held.push_back(run(state_->sync_permits.acquire()));
  // PATCH would be refused on a known namespace as well. Getting 404 and not 405 shows that the
  // namespace is judged before the method.
  expect_error(send(c, Call{"PATCH", bundle_path("other"), {}, {}}, 100ms), 404,
               {{"error", "命名空间不存在"}});
  // With a free permit each of these would be answered without a long wait: 405 for PATCH, 428 for
  // the missing and for the malformed if-match, 404 for the absent bundle. A 408 therefore means
  // that the request never got past the permit.
  const Call waiting[] = {
      Call{"PATCH", bundle_path("config"), {}, {}},
      Call{"PUT", bundle_path("config"), {}, "{}"},
      Call{"DELETE", bundle_path("config"), {{"if-match", "x"}}, {}},
      get("config"),
  };
  for (const Call& call : waiting) {
    expect_error(send(c, call, 100ms), 408, {{"error", "请求超时，请重试"}});
  }
  // A request that was cut must also leave the queue, or a permit released later could be handed
  // to a waiter that no longer exists.
  EXPECT_EQ(state_->sync_permits.waiting(), 0u);
  held.clear();
  EXPECT_EQ(state_->sync_permits.available(), 2u);
  // The PATCH that timed out above now gets its real answer, so the permit was the only thing
  // holding it back.
  expect_error(send(c, Call{"PATCH", bundle_path("config"), {}, {}}), 405,
               {{"error", "方法不支持"}});
}

TEST_P(BundlesTest, UploadAndConflictAuditRows) {
  const Caller c = add_account();
  ASSERT_EQ(send(c, put("skins", "0", bundle_body("hello"))).status, 200);
  const auto uploads = events(c.user.id, "upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].generation, 1);
  EXPECT_EQ(uploads[0].bytes, 5);
  EXPECT_EQ(uploads[0].namespace_, "skins");
  EXPECT_EQ(uploads[0].source_ip, "127.0.0.1");
  EXPECT_EQ(uploads[0].detail, "");

  // Read after the accepted upload, so that the difference checked at the end belongs to the
  // conflict alone.
  const std::int64_t revision = stored_user(c.user.id).revision;
  expect_error(send(c, put("skins", "0", bundle_body("hello"))), 409, kConflict1);
  const auto conflicts = events(c.user.id, "conflict");
  ASSERT_EQ(conflicts.size(), 1u);
  // The row records the stored generation 1, not the stale 0 that the request sent.
  EXPECT_EQ(conflicts[0].generation, 1);
  // the revision increment is committed with the conflict row
  EXPECT_EQ(stored_user(c.user.id).revision, revision + 1);
}

TEST_P(BundlesTest, NamespaceAndMethod) {
  const Caller c = add_account();
  // Names must match exactly: another case, a trailing slash or a further path segment is an
  // unknown namespace. The PUT is otherwise valid, so nothing but the name can cause its 404.
  for (const char* ns : {"other", "", "config/", "Config", "config/x"}) {
    expect_error(send(c, get(ns)), 404, {{"error", "命名空间不存在"}});
    expect_error(send(c, put(ns, "0", bundle_body("a"))), 404, {{"error", "命名空间不存在"}});
  }
  expect_error(send(c, Call{"PATCH", bundle_path("config"), {{"if-match", "0"}}, "{}"}), 405,
               {{"error", "方法不支持"}});
  // No if-match is sent here, yet the answer is 405 and not 428: the method is judged before the
  // precondition.
  expect_error(send(c, Call{"POST", bundle_path("config"), {}, "{}"}), 405,
               {{"error", "方法不支持"}});
}

TEST_P(BundlesTest, PreconditionComesBeforeTheBody) {
  const Caller c = add_account();
  const std::string oversized(7023277, 'x');
  // The empty entry stands for a request without the header. The oversized body would give 413 on
  // its own, so a 428 proves that if-match is judged before the body size.
  for (const char* if_match : {"", "-1", "*", "7.5", "9007199254740991"}) {
    http::Headers headers;
    if (*if_match != '\0') headers.append("if-match", if_match);
    expect_error(send(c, Call{"PUT", bundle_path("config"), headers, oversized}), 428,
                 {{"error", "缺少有效 If-Match generation"}});
    expect_error(send(c, Call{"DELETE", bundle_path("config"), headers, {}}), 428,
                 {{"error", "缺少有效 If-Match generation"}});
  }
  // with a valid if-match the same body is too large
  expect_error(send(c, Call{"PUT", bundle_path("config"), {{"if-match", "0"}}, oversized}), 413,
               {{"error", "请求超过大小限制"}});
  expect_error(send(c, Call{"PUT", bundle_path("config"), {{"if-match", "0"}}, "{"}), 400,
               {{"error", "JSON 格式错误"}});
  // None of the refusals above compared a generation with the stored one, so none may leave a
  // conflict row.
  EXPECT_TRUE(events(c.user.id, "conflict").empty());
}

// Each upload carries a valid if-match and one defect in its body. The last one decodes to 5 *
// 1024 * 1024 + 1 bytes, one more than config accepts.
TEST_P(BundlesTest, BodyChecks) {
  const Caller c = add_account();
  nlohmann::json body = bundle_body("abc");
  // A well-formed digest, but of another text, so only the comparison with the decoded ciphertext
  // can refuse it.
  body["sha256"] = security::sha256_hex("abd");
  expect_error(send(c, put("config", "0", body)), 400, {{"error", "同步包 SHA-256 不一致"}});
  expect_error(send(c, put("config", "0", bundle_body("abc", 17))), 400,
               {{"error", "同步包版本不支持"}});
  // An empty object lacks every member, and the version is the one reported: it is checked before
  // the others.
  expect_error(send(c, put("config", "0", nlohmann::json::object())), 400,
               {{"error", "同步包版本不支持"}});
  // the decoded size limit of the namespace
  expect_error(send(c, put("config", "0", bundle_body(std::string(5242881, 'z')))), 400,
               {{"error", "ciphertext 长度错误"}});
  EXPECT_TRUE(events(c.user.id, "upload").empty());
}

TEST_P(BundlesTest, UpperCaseDigestKeptAndExtraKeysDropped) {
  const Caller c = add_account();
  nlohmann::json body = bundle_body("abc", 3);
  std::string upper = body["sha256"];
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  body["sha256"] = upper;
  body["note"] = "not stored";
  ASSERT_EQ(send(c, put("lexicon", "0", body)).status, 200);
  const nlohmann::json got = json_of(send(c, get("lexicon")));
  // The digest is compared without regard to case, but kept as it was sent; rewriting it in lower
  // case would change what the client reads back.
  EXPECT_EQ(got["sha256"], upper);
  EXPECT_EQ(got["format_version"], 3);
  EXPECT_FALSE(got.contains("note"));
  // With note removed, body holds exactly the four keys that are kept, so its sorted print must
  // equal the stored text.
  body.erase("note");
  EXPECT_EQ(db_->scalar("SELECT body FROM vn_bundles WHERE user_id='" + c.user.id + "'"),
            body.dump());
}

TEST_P(BundlesTest, NoKeyEnvelope) {
  const Caller c = add_account(false);
  expect_error(send(c, put("config", "0", bundle_body("abc"))), 400,
               {{"error", "请先建立同步密钥"}});
  // The same account without a key, now with a stale if-match, gets 409 instead of 400: the
  // generation is compared before the key is asked for.
  expect_error(send(c, put("config", "1", bundle_body("abc"))), 409,
               {{"error", "云端版本已变化，请重新下载合并"}, {"generation", 0}});
  EXPECT_TRUE(events(c.user.id, "upload").empty());
  EXPECT_EQ(events(c.user.id, "conflict").size(), 1u);
  // the 400 rolled its revision increment back, the 409 committed its own
  EXPECT_EQ(stored_user(c.user.id).revision, c.user.revision + 1);
}

TEST_P(BundlesTest, LockedAccount) {
  const Caller c = add_account();
  // The caller record c was taken before this update and still describes an unlocked account. The
  // 401 below must therefore come from the status in the database.
  db_->exec("UPDATE vn_users SET status='locked' WHERE id='" + c.user.id + "'");
  const std::int64_t revision = stored_user(c.user.id).revision;
  expect_error(send(c, put("config", "0", bundle_body("abc"))), 401,
               {{"error", "登录已失效，请重新登录"}});
  expect_error(send(c, del("config", "0")), 401, {{"error", "登录已失效，请重新登录"}});
  // The refused writes leave no trace, not even a revision increment.
  EXPECT_EQ(stored_user(c.user.id).revision, revision);
}

TEST_P(BundlesTest, QuotaAtExactlyTheLimit) {
  set_quota_mb(1);
  const Caller c = add_account();
  // The quota is 1048576 bytes. One byte more is refused, exactly that many are accepted, and then
  // not even a single byte fits into another namespace, because the sum runs over the whole
  // account.
  expect_error(send(c, put("skins", "0", bundle_body(std::string(1048577, 'q')))), 413,
               {{"error", "账号同步空间不足"}});
  http::Response r = send(c, put("skins", "0", bundle_body(std::string(1048576, 'q'))));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["used_bytes"], 1048576);
  EXPECT_EQ(json_of(r)["quota_bytes"], 1048576);
  expect_error(send(c, put("config", "0", bundle_body("1"))), 413,
               {{"error", "账号同步空间不足"}});
  EXPECT_EQ(events(c.user.id, "upload").size(), 1u);
  // only the accepted upload's revision increment stays
  EXPECT_EQ(stored_user(c.user.id).revision, c.user.revision + 1);
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM vn_bundles WHERE user_id='" + c.user.id + "'"), "1");
}

TEST_P(BundlesTest, ReplacementCountsOnlyTheDifference) {
  set_quota_mb(1);
  const Caller c = add_account();
  ASSERT_EQ(send(c, put("config", "0", bundle_body(std::string(600000, 'a')))).status, 200);
  ASSERT_EQ(send(c, put("skins", "0", bundle_body(std::string(400000, 'b')))).status, 200);
  // 400000 + 648576 = 1048576: the old 600000 of config is not counted twice
  http::Response r = send(c, put("config", "1", bundle_body(std::string(648576, 'c'))));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["used_bytes"], 1048576);
  // 400000 + 648577 = 1048577, one byte over. The refusal leaves the generation at 2, which is why
  // the next upload sends 2 again, and its total is 400000 + 10.
  expect_error(send(c, put("config", "2", bundle_body(std::string(648577, 'c')))), 413,
               {{"error", "账号同步空间不足"}});
  r = send(c, put("config", "2", bundle_body(std::string(10, 'c'))));
  EXPECT_EQ(json_of(r)["used_bytes"], 400010);
}

TEST_P(BundlesTest, ConcurrentWritersOneWinsOneConflicts) { one_wins_one_conflicts(); }

// The same writers on a database whose administrator made every transaction repeatable read,
// or serializable, unless it names its level.
class BundlesOnRepeatableRead : public BundlesTest {
 protected:
  BundlesOnRepeatableRead() : BundlesTest("repeatable read") {}
};
class BundlesOnSerializable : public BundlesTest {
 protected:
  BundlesOnSerializable() : BundlesTest("serializable") {}
};

// gtest ties a TEST_P to one fixture, so each isolation level needs its own entry that calls the
// shared body.
TEST_P(BundlesOnRepeatableRead, ConcurrentWritersOneWinsOneConflicts) { one_wins_one_conflicts(); }
TEST_P(BundlesOnSerializable, ConcurrentWritersOneWinsOneConflicts) { one_wins_one_conflicts(); }

// Instantiated for the postgres engine alone, since these fixtures depend on a default isolation
// level set in the database.
INSTANTIATE_TEST_SUITE_P(Postgres, BundlesOnRepeatableRead, ::testing::Values(Engine::postgres),
                         velnor::test::engine_label);
INSTANTIATE_TEST_SUITE_P(Postgres, BundlesOnSerializable, ::testing::Values(Engine::postgres),
                         velnor::test::engine_label);

void BundlesTest::one_wins_one_conflicts() {
  const Caller c = add_account();
  const nlohmann::json body = bundle_body(std::string(20000, 'x'));
  // Each round adds exactly one generation, so the round number is also the current generation:
  // round 0 sends 0 and leaves 1, round 1 sends 1 and leaves 2.
  for (int round = 0; round < 25; ++round) {
    const std::string if_match = std::to_string(round);
    auto one = [&]() {
      return start(c, http::Request("PUT", bundle_path("config"), {{"if-match", if_match}},
                                    std::nullopt, body.dump()));
    };
    // Both requests are started before either result is awaited. Calling get() on the first before
    // starting the second would run them one after the other and test no race.
    auto a = one();
    auto b = one();
    const http::Response ra = a.get();
    const http::Response rb = b.get();
    // Either request may win. If both succeed, lost is still a 200 and fails its check; if neither
    // does, won fails. The assertions end the run at once, because the next round's if-match
    // relies on this one.
    const http::Response& won = ra.status == 200 ? ra : rb;
    const http::Response& lost = ra.status == 200 ? rb : ra;
    ASSERT_EQ(won.status, 200) << round << " " << ra.body << " " << rb.body;
    ASSERT_EQ(lost.status, 409) << round << " " << ra.body << " " << rb.body;
    EXPECT_EQ(json_of(won)["generation"], round + 1);
    EXPECT_EQ(json_of(lost),
              (nlohmann::json{{"error", "云端版本已变化，请重新下载合并"}, {"generation", round + 1}}));
  }
  EXPECT_EQ(events(c.user.id, "upload").size(), 25u);
  EXPECT_EQ(events(c.user.id, "conflict").size(), 25u);
}

// A body that never arrives: the request waits on it until it is cancelled.
class StalledBody final : public http::BodySource {
 public:
  // The wait ends early when the request is cancelled, and use_awaitable then throws out of this
  // coroutine. The broken result is reached only if the full hour passes.
  asio::awaitable<http::BodyResult> read(std::size_t) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return http::BodyResult{http::BodyError::broken, {}};
  }
};

TEST_P(BundlesTest, WaitingRequestCutByTheLimitReturnsEverything) {
  const Caller c = add_account();
  // if-match 0 is valid for the absent bundle, so a PUT gets past the precondition and stops at
  // its body while holding a permit. Every call creates its own body source.
  auto stalled = [&](std::string method, std::chrono::milliseconds limit) {
    return start(c,
                 http::Request(std::move(method), bundle_path("config"), {{"if-match", "0"}},
                               std::nullopt, std::make_unique<StalledBody>()),
                 limit);
  };
  // Two uploads hold both permits while they wait for their bodies; a third request queues.
  auto first = stalled("PUT", 1500ms);
  auto second = stalled("PUT", 1500ms);
  while (state_->sync_permits.available() != 0) std::this_thread::sleep_for(1ms);
  // Started only after the loop has seen both permits taken, otherwise this request could get one
  // itself. Its limit of 100 ms ends long before the 1500 ms of the two holders.
  auto third = stalled("GET", 100ms);
  const http::Response cut = third.get();
  EXPECT_EQ(cut.status, 408);
  EXPECT_EQ(json_of(cut), (nlohmann::json{{"error", "请求超时，请重试"}}));
  // The cut request has left the queue while both permits are still held by the stalled uploads,
  // so it neither stays a waiter nor gives back a permit it never had.
  EXPECT_EQ(state_->sync_permits.waiting(), 0u);
  EXPECT_EQ(state_->sync_permits.available(), 0u);
  // Each get() blocks until that upload is cut too; only then can both permits be counted as
  // returned.
  EXPECT_EQ(first.get().status, 408);
  EXPECT_EQ(second.get().status, 408);
  EXPECT_EQ(state_->sync_permits.available(), 2u);
  // the permits serve the next requests
  expect_error(send(c, get("config")), 404, {{"error", "云端尚无此同步包"}, {"generation", 0}});
  EXPECT_EQ(send(c, put("config", "0", bundle_body("abc"))).status, 200);
  EXPECT_EQ(state_->sync_permits.available(), 2u);
}

// A download holds room for its answer until the answer has gone; downloads beyond the room
// wait for it within the request limit, and a HEAD takes none.
TEST_P(BundlesTest, DownloadsWaitForRoomAndTheirAnswersHoldIt) {
  const Caller c = add_account();
  ASSERT_EQ(send(c, put("config", "0", bundle_body("abc"))).status, 200);
  http::Response answer = send(c, get("config"));
  ASSERT_EQ(answer.status, 200);
  // While the response object lives, exactly the size of its body stays taken, less than what a
  // download asks for before it knows its text.
  EXPECT_EQ(state_->download_room.available(), kDownloadRoom - answer.body.size());
  // Overwriting the response destroys the old one, and its share of the room goes back with it.
  answer = http::Response();
  EXPECT_EQ(state_->download_room.available(), kDownloadRoom);

  // Other answers fill the room but for less than the largest config answer.
  common::Permit others = run(state_->download_room.acquire(kDownloadRoom - 1000));
  // The answer itself would fit into the 1000 bytes left, but the download asks for the largest
  // config answer first and so waits until its limit.
  EXPECT_EQ(send(c, get("config"), 200ms).status, 408);
  EXPECT_EQ(send(c, get("config", "HEAD")).status, 200);
  // An upload succeeds with the room nearly full, so it does not wait for download room either.
  EXPECT_EQ(send(c, put("config", "1", bundle_body("abcd"))).status, 200);
  auto waiting = start(c, http::Request("GET", bundle_path("config"), {}, std::nullopt, ""));
  while (state_->download_room.waiting() != 1) std::this_thread::sleep_for(1ms);
  // Released only after the loop has seen the download queued, so the 200 shows that a waiting
  // request is woken, not that it found room at once.
  others.release();
  EXPECT_EQ(waiting.get().status, 200);
  // The response returned by get() was a temporary and is gone by the end of the previous
  // statement, so its share is already back.
  EXPECT_EQ(state_->download_room.available(), kDownloadRoom);
}

TEST_P(BundlesTest, StoredBodyThatIsNotAnObjectIs500) {
  const Caller c = add_account();
  ASSERT_EQ(send(c, put("config", "0", bundle_body("abc"))).status, 200);
  // Written straight into the table, because an upload would refuse such a body.
  db_->exec("UPDATE vn_bundles SET body='[1,2]' WHERE user_id='" + c.user.id + "'");
  expect_error(send(c, get("config")), 500, {{"error", "服务内部错误，请查看服务日志"}});
  db_->exec("UPDATE vn_bundles SET body='null' WHERE user_id='" + c.user.id + "'");
  const nlohmann::json got = json_of(send(c, get("config")));
  // null is treated as an empty object, so the answer has the five added members and nothing else.
  EXPECT_EQ(got.size(), 5u);
  // Only the read of the null body counts; the one that ended in 500 wrote no download row.
  EXPECT_EQ(events(c.user.id, "download").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, BundlesTest, VELNOR_BOTH_ENGINES);

}  // namespace
}  // namespace velnor::api::test
