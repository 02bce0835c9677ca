/*
 * Gives store tests a real database, accounts with sessions, and a way to send requests as a
 * chosen caller. Requests pass through the real middleware and the client routes, but the caller
 * is supplied directly instead of being found from a token. `SetUp` opens the pool and the state
 * that the other methods rely on, and `TearDown` closes it. Several helpers read or write the
 * tables through `db_`, beside the application's own pool, so that tests see what was actually
 * stored.
 */
#include "store_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "api/router.h"
#include "api/client_routes.h"
#include "db/queries.h"
#include "db/schema.h"
#include "security/base64.h"
#include "security/digest.h"
#include "security/password.h"
#include "security/random.h"
#include "security/text.h"

namespace velnor::api::test {

namespace {

const std::string& password_hash() {
  // Hashed once per process at first use and shared by each test account, which saves a password
  // hash per account.
  static const std::string hash = security::hash_password_blocking(kPassword);
  return hash;
}

std::string uuid_like(int n, char tag) {
  // 36 characters and the closing NUL. For n = 10 and tag `a` the result is
  // `0000000a-0000-4000-8000-a00000000010`: hexadecimal in the first group, decimal in the last.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%c%011d", n, tag, n);
  return text;
}

asio::awaitable<http::Response> route(std::shared_ptr<AppState> state, const Caller& caller,
                                      std::string client, http::Request& request) {
  const RequestView view = make_request_view(request, std::move(client));
  RequestContext ctx{std::move(state), caller, view, request, {}};
  // Awaited here rather than passed on, because the view and the context are locals of this frame
  // and have to outlive the handler.
  co_return co_await route_client(ctx);
}

// The request through the catch-all handler; the frame owns the request.
asio::awaitable<http::Response> serve(std::shared_ptr<AppState> state, const Caller& caller,
                                      http::Request request, std::chrono::milliseconds limit) {
  // The caller is held by reference through the whole request, so it has to stay alive until the
  // response is ready.
  const Dispatcher dispatcher = [&caller](std::shared_ptr<AppState> s, std::string client,
                                          http::Request& r) {
    return route(std::move(s), caller, std::move(client), r);
  };
  http::Response response = co_await request_middleware(std::move(state), request, dispatcher, limit);
  // The body as a connection sends it: its pieces in order. What it holds stays with it.
  for (const auto& part : response.parts) response.body += part.view();
  // The pieces are now part of `body`; leaving them in place would present the same bytes twice.
  response.parts.clear();
  co_return response;
}

asio::awaitable<void> insert_account(AppState& state, db::User user, db::Session session) {
  // User and session go in under one transaction, the user first because the session refers to it.
  // `$7` is used twice, so a new session is last seen at its creation time.
  db::Transaction tx = co_await state.pool.begin();
  co_await db::insert_user(tx, user);
  co_await tx.execute(
      "INSERT INTO vn_sessions(id,user_id,device_id,device_name,client_kind,token_hash,created,"
      "last_seen,expires) VALUES($1,$2,$3,$4,$5,$6,$7,$7,$8)",
      session.id, session.user_id, session.device_id, session.device_name, session.client_kind,
      session.token_hash, session.created, session.expires);
  co_await tx.commit();
}

}  // namespace

nlohmann::json bundle_body(const std::string& ciphertext, int format_version) {
  // The digest is taken over the raw ciphertext, not its base64 form. The nonce is 12 bytes before
  // encoding.
  return {{"ciphertext", security::encode_base64(ciphertext)},
          {"format_version", format_version},
          {"nonce", security::encode_base64(std::string(12, 'n'))},
          {"sha256", security::sha256_hex(ciphertext)}};
}

nlohmann::json envelope_body() {
  return {{"kdf", {{"name", "argon2id"}, {"m", 65536}}},
          {"nonce", security::encode_base64(std::string(12, 'k'))},
          {"wrapped_key", security::encode_base64(std::string(32, 'w'))}};
}

void StoreTest::SetUp() {
  DbTest::SetUp();
  // Leaves `state_` empty, which `TearDown` checks before it closes the pool.
  if (!db_) return;  // skipped, or failed without a test server
  db::DbPool pool = run(db::open_database(db_->data_dir(), db_->config()));
  state_ = AppState::create(std::move(pool), db_->config(), db_->data_dir());
}

void StoreTest::TearDown() {
  if (state_) run(state_->pool.close());
}

Caller StoreTest::add_account(bool with_key) {
  // The counter is shared with `add_session`, so ids and names do not repeat within a test, but
  // numbers can be skipped: an account, an added session and another account give `u1` and `u3`.
  const int n = ++accounts_;
  const std::int64_t now = security::now_unix();
  // `with_key` sets the generation and the envelope together: 1 with a stored envelope, or 0 with
  // an empty one.
  db::User user{.id = uuid_like(n, 'a'),
                .name = "u" + std::to_string(n),
                .name_key = "u" + std::to_string(n),
                .email = "",
                .pass = password_hash(),
                .role = "user",
                .status = "active",
                .created = now,
                .revision = 0,
                .key_generation = with_key ? 1 : 0,
                .envelope = with_key ? R"({"kdf":{},"nonce":"x","wrapped_key":"y"})" : ""};
  // The random token is hashed and then dropped, so this session cannot be used by presenting a
  // token; tests pass the returned Caller instead. It expires 2592000 seconds, or 30 days, from
  // now.
  db::Session session{.id = uuid_like(n, 'b'),
                      .user_id = user.id,
                      .device_id = uuid_like(n, 'c'),
                      .device_name = "phone",
                      .client_kind = "client",
                      .token_hash = security::sha256_hex(security::new_random_token()),
                      .created = now,
                      .last_seen = now,
                      .expires = now + 2592000};
  run(insert_account(*state_, user, session));
  // The user is read back from the table, so the Caller holds what the database stored.
  return Caller{stored_user(user.id), session};
}

db::Session StoreTest::add_session(const Caller& caller, const std::string& client_kind) {
  const std::int64_t now = security::now_unix();
  const int n = ++accounts_;
  // The tags `d` and `e` differ from those of `add_account`, and the device is new, so this is a
  // second device of the same user.
  db::Session session{.id = uuid_like(n, 'd'),
                      .user_id = caller.user.id,
                      .device_id = uuid_like(n, 'e'),
                      .device_name = "other",
                      .client_kind = client_kind,
                      .token_hash = security::sha256_hex(security::new_random_token()),
                      .created = now,
                      .last_seen = now,
                      .expires = now + 2592000};
  db_->exec("INSERT INTO vn_sessions(id,user_id,device_id,device_name,client_kind,token_hash,"
            "created,last_seen,expires) VALUES('" +
            session.id + "','" + session.user_id + "','" + session.device_id + "','other','" +
            client_kind + "','" + session.token_hash + "'," + std::to_string(now) + "," +
            std::to_string(now) + "," + std::to_string(session.expires) + ")");
  return session;
}

std::future<http::Response> StoreTest::start(const Caller& caller, http::Request request,
                                             std::chrono::milliseconds limit) {
  // Each request gets a strand of its own: its handlers do not run at the same time as one
  // another, while separately started requests can overlap on the runtime's threads.
  auto strand = asio::make_strand(runtime_.executor());
  // Returns while the request is still running. `serve` keeps a reference to the caller, so the
  // test must hold that object until the future is ready.
  return asio::co_spawn(strand, serve(state_, caller, std::move(request), limit),
                        asio::use_future);
}

http::Response StoreTest::send(const Caller& caller, Call call, std::chrono::milliseconds limit) {
  http::Request request(call.method, call.path, std::move(call.headers),
                        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000),
                        std::move(call.body));
  // Waiting here keeps the caller's reference valid for the whole request, and an exception that
  // escapes it is rethrown to the test.
  return start(caller, std::move(request), limit).get();
}

db::User StoreTest::stored_user(const std::string& id) {
  const auto row = db_->query(
      "SELECT id,name,name_key,email,pass,role,status,created,revision,key_generation,envelope "
      "FROM vn_users WHERE id='" + id + "'");
  // The id must belong to a stored user, since the first row is read without checking for an empty
  // result.
  const auto& r = row.at(0);
  // Filled by position: the order of the selected columns has to match the order of the fields in
  // `db::User`.
  return db::User{r[0], r[1], r[2], r[3], r[4], r[5], r[6], std::stoll(r[7]), std::stoll(r[8]),
                  std::stoll(r[9]), r[10]};
}

std::vector<db::Event> StoreTest::events(const std::string& user_id, const std::string& action) {
  std::vector<db::Event> out;
  // The query asks for no order, so tests should not rely on the sequence when several events
  // match.
  for (const auto& r : db_->query(
           "SELECT id,at,user_id,device_id,action,namespace,status,generation,bytes,detail,"
           "source_ip FROM vn_events WHERE user_id='" + user_id + "' AND action='" + action +
           "'")) {
    // Also filled by position, with the time, status, generation and byte count converted from
    // text.
    out.push_back(db::Event{r[0], std::stoll(r[1]), r[2], r[3], r[4], r[5], std::stoll(r[6]),
                            std::stoll(r[7]), std::stoll(r[8]), r[9], r[10]});
  }
  return out;
}

std::int64_t StoreTest::session_count(const std::string& user_id) {
  return std::stoll(db_->scalar("SELECT COUNT(*) FROM vn_sessions WHERE user_id='" + user_id + "'"));
}

void StoreTest::set_quota_mb(std::int64_t quota_mb) {
  // The lambda has no captures and takes its inputs as parameters, which are kept in the coroutine
  // frame. The write access to the configuration is held until the coroutine ends, so the new
  // quota is in place when `run` returns.
  run([](AppState& state, std::int64_t mb) -> asio::awaitable<void> {
    auto config = co_await state.config.write();
    config->quota_mb = mb;
  }(*state_, quota_mb));
}

nlohmann::json json_of(const http::Response& response) {
  // Works for answers sent in pieces too, since `serve` has joined them into `body`. Text that is
  // not JSON throws and fails the test.
  return nlohmann::json::parse(response.body);
}

}  // namespace velnor::api::test
