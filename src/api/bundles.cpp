#include "api/bundles.h"

#include <cstdint>
#include <string>

#include "api/accounts.h"
#include "api/api_error.h"
#include "api/audit.h"
#include "api/bundle_body.h"
#include "api/generation.h"
#include "api/request_helpers.h"
#include "common/error.h"
#include "common/semaphore.h"
#include "db/queries.h"
#include "db/record_table.h"
#include "security/text.h"
#include "security/validate.h"

namespace velnor::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReadBundleSql =
    "SELECT * FROM vn_bundles WHERE user_id=$1 AND namespace=$2";
// The write path needs only these two columns of the stored row; reading the body as well
// would load tens of megabytes that are about to be replaced.
constexpr std::string_view kBundleStateSql =
    "SELECT generation,byte_size FROM vn_bundles WHERE user_id=$1 AND namespace=$2";
const std::string kStoreBundleSql =
    db::insert_statement("vn_bundles", db::BUNDLE_FIELDS) +
    " ON CONFLICT(user_id,namespace) DO UPDATE SET "
    "generation=excluded.generation,body=excluded.body,byte_size=excluded.byte_size,"
    "device_id=excluded.device_id,updated=excluded.updated";
constexpr std::string_view kDeleteBundleSql =
    "DELETE FROM vn_bundles WHERE user_id=$1 AND namespace=$2";

// What every step of one bundle request works with.
struct BundleRequest {
  AppState& state;
  const db::User& user;
  const db::Session& session;
  const NamespaceLimit& ns;
  std::string_view client;

  BundleRequest(RequestContext& ctx, const NamespaceLimit& ns)
      : state(*ctx.state),
        user(ctx.caller.user),
        session(ctx.caller.session),
        ns(ns),
        client(ctx.view.client) {}
};

db::Event bundle_event(const BundleRequest& r, std::string_view action, std::int64_t status,
                       std::int64_t generation, std::int64_t bytes) {
  return db::Event::with_source_ip(r.user.id, r.session.device_id, std::string(action),
                                   std::string(r.ns.name), status, generation, bytes, "",
                                   r.client);
}

// GET and HEAD: the stored row as read, then its "download" row in a transaction of its own.
// A GET's `room` is cut down to its answer and stays with the answer until it has been sent.
asio::awaitable<http::Response> read_bundle(const BundleRequest& r, bool head,
                                            common::Permit room) {
  std::optional<db::Row> row =
      co_await r.state.pool.fetch_optional(std::string(kReadBundleSql), r.user.id, r.ns.name);
  if (!row) throw ApiError(404, "云端尚无此同步包", 0);
  db::Bundle bundle = db::Bundle::from_row(std::move(*row));
  row.reset();

  const nlohmann::json extra = {
      {"byte_size", bundle.byte_size},
      {"generation", bundle.generation},
      {"namespace", std::string(r.ns.name)},
      {"updated_at", security::format_time(bundle.updated)},
      {"updated_by_device", bundle.device_id},
  };
  BundleAnswer answer = bundle_answer_parts(bundle.body, extra);

  db::Transaction tx = co_await r.state.pool.begin();
  const db::Event event = bundle_event(r, audit::kDownload, 200, bundle.generation, bundle.byte_size);
  co_await db::insert_event(tx, event);
  co_await tx.commit();

  http::Response response = json_text_with_generation(std::move(answer.head), bundle.generation);
  if (head) {
    response.clear_body();
    co_return response;
  }
  // The stored text goes out as it stands, between the composed head and tail.
  if (answer.ciphertext_size > 0) {
    response.parts.push_back(
        {std::move(bundle.body), answer.ciphertext_offset, answer.ciphertext_size});
  }
  if (!answer.tail.empty()) response.parts.push_back({std::move(answer.tail)});
  room.shrink(response.body_size());
  response.hold = std::make_shared<const common::Permit>(std::move(room));
  co_return response;
}

// PUT and DELETE.
asio::awaitable<http::Response> write_bundle(const BundleRequest& r, bool put,
                                             const http::Headers& headers,
                                             http::Request& request) {
  const std::int64_t expected = parse_if_match(headers);
  nlohmann::json body;
  std::int64_t size = 0;
  if (put) {
    body = co_await read_json_body(request, r.ns.body_limit);
    size = static_cast<std::int64_t>(
        check_input([&] { return security::validate_bundle(body, r.ns.max_size); }));
  }

  // The stored text is the one copy of the upload from here on: the parsed body goes first,
  // and the text moves into its bind. Built before the transaction, which holds the database.
  std::string text;
  if (put) {
    text = stored_bundle_body(body);
    body = nullptr;
  }

  // Every answer below other than the two commits drops the transaction, which rolls it back
  // together with the revision increment of the lock.
  db::Transaction tx = co_await r.state.pool.begin();
  const db::User locked = co_await db::lock_user_row(tx, r.user.id);
  if (locked.status != "active") throw ApiError::unauthorized();

  const std::optional<db::Row> stored =
      co_await tx.fetch_optional(std::string(kBundleStateSql), r.user.id, r.ns.name);
  const std::int64_t current = stored ? stored->get_i64("generation") : 0;
  const std::int64_t old_size = stored ? stored->get_i64("byte_size") : 0;
  if (current != expected) {
    const db::Event event = bundle_event(r, audit::kConflict, 409, current, 0);
    co_await db::insert_event(tx, event);
    co_await tx.commit();
    throw ApiError::conflict(current);
  }

  if (!put) {
    co_await tx.execute(std::string(kDeleteBundleSql), r.user.id, r.ns.name);
    const db::Event event = bundle_event(r, audit::kDeleteBundle, 200, 0, 0);
    co_await db::insert_event(tx, event);
    co_await tx.commit();
    co_return json_with_generation({{"generation", 0}, {"ok", true}}, 0);
  }

  if (locked.key_generation == 0) throw ApiError::bad_request("请先建立同步密钥");
  const db::Row sum = co_await tx.fetch_one(std::string(kStorageUsedSql), r.user.id);
  const std::int64_t new_total = sum.get_i64(0) - old_size + size;
  const std::int64_t quota =
      co_await read_config_field(r.state, &config::Config::quota_mb) * config::kMiB;
  if (new_total > quota) throw ApiError(413, "账号同步空间不足");

  const std::int64_t generation = expected + 1;
  co_await tx.execute(kStoreBundleSql, r.user.id, r.ns.name, generation,
                      std::move(text), size, r.session.device_id, security::now_unix());
  const db::Event event = bundle_event(r, audit::kUpload, 200, generation, size);
  co_await db::insert_event(tx, event);
  co_await tx.commit();
  co_return json_with_generation(
      {{"generation", generation}, {"ok", true}, {"quota_bytes", quota}, {"used_bytes", new_total}},
      generation);
}

}  // namespace

asio::awaitable<http::Response> handle_bundle(RequestContext& ctx) {
  const NamespaceLimit* ns = find_namespace(ctx.rest);
  if (ns == nullptr) throw ApiError(404, "命名空间不存在");
  const std::string_view method = ctx.view.method;
  // A download waits for room for the largest answer it may hold before anything else, so
  // that a wait for room holds no bundle permit and no stored body.
  common::Permit room;
  if (method == "GET") room = co_await ctx.state->download_room.acquire(answer_limit(*ns));
  // Held until the answer, on every path; a cancelled wait takes none.
  const common::Permit permit = co_await ctx.state->sync_permits.acquire();
  const BundleRequest r(ctx, *ns);
  if (method == "GET" || method == "HEAD") {
    co_return co_await read_bundle(r, method == "HEAD", std::move(room));
  }
  if (method == "PUT" || method == "DELETE") {
    co_return co_await write_bundle(r, method == "PUT", ctx.view.headers, ctx.request);
  }
  throw ApiError(405, "方法不支持");
}

}  // namespace velnor::api
