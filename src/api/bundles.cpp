#include "api/bundles.h"

#include <cstdint>
#include <optional>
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

// What an audit row of the request is made of, copied so that it can go with a unit of
// statements to the database's thread.
struct EventSource {
  std::string user_id;
  std::string device_id;
  std::string ns;
  std::string client;

  explicit EventSource(const BundleRequest& r)
      : user_id(r.user.id), device_id(r.session.device_id), ns(r.ns.name), client(r.client) {}

  db::Event operator()(std::string_view action, std::int64_t status, std::int64_t generation,
                       std::int64_t bytes) const {
    return db::Event::with_source_ip(user_id, device_id, std::string(action), ns, status,
                                     generation, bytes, "", client);
  }
};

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
  const db::Event event =
      EventSource(r)(audit::kDownload, 200, bundle.generation, bundle.byte_size);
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

  // Read before the transaction, which holds the database (SQLite: for every request).
  const std::int64_t quota =
      put ? read_config_field(r.state, &config::Config::quota_mb) * config::kMiB : 0;

  // The statements run as one unit on the database's thread, which owns what they use. A
  // refusal rolls the transaction back, with the revision increment of the lock, and is
  // answered only once that rollback has waited for the log's sync: it rests on rows that
  // another device may have committed with no sync yet. A conflict's audit row commits.
  struct Outcome {
    std::int64_t current = 0;  // the generation found
    bool conflict = false;
    std::int64_t total = 0;  // the account's bytes once stored
    std::optional<ApiError> refused;
  };
  auto unit = [event_for = EventSource(r), user_id = r.user.id, ns = std::string(r.ns.name),
               device_id = r.session.device_id, expected, put, size, quota,
               text = std::move(text)](db::Unit& u) mutable {
    Outcome out;
    const db::User locked = db::lock_user_row(u, user_id);
    if (locked.status != "active") {
      out.refused = ApiError::unauthorized();
      return out;
    }
    const std::optional<db::Row> stored = u.fetch_optional(kBundleStateSql, user_id, ns);
    out.current = stored ? stored->get_i64("generation") : 0;
    const std::int64_t old_size = stored ? stored->get_i64("byte_size") : 0;
    if (out.current != expected) {
      out.conflict = true;
      db::insert_event(u, event_for(audit::kConflict, 409, out.current, 0));
      return out;
    }
    if (!put) {
      u.execute(kDeleteBundleSql, user_id, ns);
      db::insert_event(u, event_for(audit::kDeleteBundle, 200, 0, 0));
      return out;
    }
    if (locked.key_generation == 0) {
      out.refused = ApiError::bad_request("请先建立同步密钥");
      return out;
    }
    out.total = u.fetch_one(kStorageUsedSql, user_id).get_i64(0) - old_size + size;
    if (out.total > quota) {
      out.refused = ApiError(413, "账号同步空间不足");
      return out;
    }
    const std::int64_t generation = expected + 1;
    u.execute(kStoreBundleSql, user_id, ns, generation, std::move(text), size, device_id,
              security::now_unix());
    db::insert_event(u, event_for(audit::kUpload, 200, generation, size));
    return out;
  };
  db::Transaction tx = co_await r.state.pool.begin();
  const Outcome done = co_await tx.run(std::move(unit));
  if (done.refused) {
    co_await tx.rollback();
    throw *done.refused;
  }
  co_await tx.commit();
  if (done.conflict) throw ApiError::conflict(done.current);
  if (!put) co_return json_with_generation({{"generation", 0}, {"ok", true}}, 0);
  const std::int64_t generation = expected + 1;
  co_return json_with_generation(
      {{"generation", generation}, {"ok", true}, {"quota_bytes", quota}, {"used_bytes", done.total}},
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
