/*
 * Turns records into and out of rows and JSON by walking each one's field table, so columns and
 * keys are named there and not in the conversions. Rows go through decode_row; JSON text goes from
 * deserialize through read_document to the type's read, which fills a default-built record.
 * Session has no JSON reader, and its output leaves one field out.
 */
#include "db/records.h"

#include "db/record_table.h"
#include "security/random.h"
#include "security/text.h"

namespace velnor::db {

namespace {

constexpr std::size_t kSourceIpLimit = 64;

template <class T, class Table>
T read_record(json::Reader& r, const json::RecordShape& shape, const Table& table) {
  T out;
  // A field the shape lets the input omit keeps its default: EVENT_SHAPE requires 10 of 11, so a
  // missing source_ip stays empty.
  json::read_fields(r, shape, table, out);
  return out;
}

}  // namespace

User User::from_row(const Row& row) { return decode_row(row, USER_FIELDS); }
User User::read(json::Reader& r) { return read_record<User>(r, USER_SHAPE, USER_FIELDS); }
User User::deserialize(std::string_view text) { return json::read_document(text, &User::read); }
std::string User::serialize() const { return json::ordered(*this, USER_FIELDS).dump(); }

Session Session::from_row(const Row& row) { return decode_row(row, SESSION_FIELDS); }

nlohmann::json Session::serialize() const {
  nlohmann::json j = nlohmann::json::object();
  SESSION_FIELDS.for_each([&](const auto& f) {
    // Matched by key, so renaming token_hash in SESSION_FIELDS without changing this test would
    // put the hash into the device view.
    if (f.key != "token_hash") j[f.key] = this->*f.member;
  });
  return j;
}

Bundle Bundle::from_row(const Row& row) { return decode_row(row, BUNDLE_FIELDS); }
// A named row is an lvalue, so without std::move the copying overload would be chosen. Its texts
// are moved out; the caller must not rely on them afterwards.
Bundle Bundle::from_row(Row&& row) { return decode_row(std::move(row), BUNDLE_FIELDS); }
Bundle Bundle::read(json::Reader& r) { return read_record<Bundle>(r, BUNDLE_SHAPE, BUNDLE_FIELDS); }
Bundle Bundle::deserialize(std::string_view text) { return json::read_document(text, &Bundle::read); }
std::string Bundle::serialize() const { return json::ordered(*this, BUNDLE_FIELDS).dump(); }

// Neighbouring parameters share a type, so swapped arguments still compile; keep to this order.
Event Event::create(std::string user_id, std::string device_id, std::string action,
                    std::string namespace_, std::int64_t status, std::int64_t generation,
                    std::int64_t bytes, std::string detail) {
  Event e;
  e.id = security::new_uuid();
  e.at = security::now_unix();
  e.user_id = std::move(user_id);
  e.device_id = std::move(device_id);
  e.action = std::move(action);
  e.namespace_ = std::move(namespace_);
  e.status = status;
  e.generation = generation;
  e.bytes = bytes;
  e.detail = std::move(detail);
  return e;
}

Event Event::with_source_ip(std::string user_id, std::string device_id, std::string action,
                            std::string namespace_, std::int64_t status, std::int64_t generation,
                            std::int64_t bytes, std::string detail, std::string_view client) {
  Event e = create(std::move(user_id), std::move(device_id), std::move(action),
                   std::move(namespace_), status, generation, bytes, std::move(detail));
  e.source_ip = security::clean_text(client, kSourceIpLimit);
  return e;
}

Event Event::from_row(const Row& row) { return decode_row(row, EVENT_FIELDS); }
Event Event::read(json::Reader& r) { return read_record<Event>(r, EVENT_SHAPE, EVENT_FIELDS); }
Event Event::deserialize(std::string_view text) { return json::read_document(text, &Event::read); }
std::string Event::serialize() const { return json::ordered(*this, EVENT_FIELDS).dump(); }

}  // namespace velnor::db
