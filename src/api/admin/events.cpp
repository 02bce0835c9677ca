// GET /admin/api/events: the audit log, newest first, 100 rows a page, optionally for one
// account.
#include "api/admin/events.h"

#include <string>
#include <string_view>

#include "api/admin/admin.h"
#include "api/admin/routes.h"
#include "api/request_helpers.h"

namespace velnor::api::admin {

namespace asio = boost::asio;

namespace {

// The page's ids are chosen first, so the rows it skips are not joined; then its rows are read
// and their names joined in.
// An account has at most one session per device, so the session join adds no rows.
std::string events_page_sql(std::string_view filter) {
  return std::string(
             "SELECT e.id,e.at,e.user_id,COALESCE(u.name,'') AS user_name,e.device_id,"
             "COALESCE(s.device_name,'') AS device_name,e.action,e.namespace,e.status,"
             "e.generation,e.bytes,e.detail,e.source_ip FROM (SELECT id FROM vn_events ") +
         std::string(filter) +
         "ORDER BY at DESC,id DESC LIMIT 100 OFFSET $1) p JOIN vn_events e ON e.id=p.id "
         "LEFT JOIN vn_users u ON u.id=e.user_id "
         "LEFT JOIN vn_sessions s ON s.user_id=e.user_id AND s.device_id=e.device_id "
         "ORDER BY e.at DESC,e.id DESC";
}

}  // namespace

// A statement for each case: one statement with "($2='' OR user_id=$2)" is planned by SQLite
// without the bound value, and reads the whole log in time order for one account's events.
const std::string kAllEventsSql = events_page_sql("");
const std::string kAccountEventsSql = events_page_sql("WHERE user_id=$2 ");

EventView EventView::from_row(const db::Row& row) {
  EventView view;
  view.id = row.get_text("id");
  view.at = row.get_i64("at");
  view.user_id = row.get_text("user_id");
  view.user_name = row.get_text("user_name");
  view.device_id = row.get_text("device_id");
  view.device_name = row.get_text("device_name");
  view.action = row.get_text("action");
  view.namespace_ = row.get_text("namespace");
  view.status = row.get_i64("status");
  view.generation = row.get_i64("generation");
  view.bytes = row.get_i64("bytes");
  view.detail = row.get_text("detail");
  view.source_ip = row.get_text("source_ip");
  return view;
}

nlohmann::json EventView::serialize() const {
  return {{"id", id},
          {"at", at},
          {"user_id", user_id},
          {"user_name", user_name},
          {"device_id", device_id},
          {"device_name", device_name},
          {"action", action},
          {"namespace", namespace_},
          {"status", status},
          {"generation", generation},
          {"bytes", bytes},
          {"detail", detail},
          {"source_ip", source_ip}};
}

asio::awaitable<http::Response> events_route(RequestContext& context) {
  const auto& query = context.view.query;
  const auto found = query.find("user_id");
  std::string user_id = found == query.end() ? std::string() : found->second;
  const std::int64_t offset = page_offset(query);
  std::vector<db::Row> rows;
  if (user_id.empty()) {
    rows = co_await context.state->pool.fetch_all(kAllEventsSql, offset);
  } else {
    rows = co_await context.state->pool.fetch_all(kAccountEventsSql, offset, std::move(user_id));
  }
  nlohmann::json events = nlohmann::json::array();
  for (const db::Row& row : rows) events.push_back(EventView::from_row(row).serialize());
  co_return json_response({{"events", std::move(events)}, {"offset", offset}});
}

}  // namespace velnor::api::admin
