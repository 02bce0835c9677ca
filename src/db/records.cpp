#include "db/records.h"

#include "security/random.h"
#include "security/text.h"

namespace velnor::db {

namespace {

constexpr std::size_t kSourceIpLimit = 64;

constexpr std::string_view kUserFields[] = {"id",      "name",     "name_key",       "email",
                                            "pass",    "role",     "status",         "created",
                                            "revision", "key_generation", "envelope"};
constexpr std::string_view kBundleFields[] = {"user_id",   "namespace", "generation", "body",
                                              "byte_size", "device_id", "updated"};
constexpr std::string_view kEventFields[] = {"id",     "at",         "user_id", "device_id",
                                             "action", "namespace",  "status",  "generation",
                                             "bytes",  "detail",     "source_ip"};

constexpr json::RecordShape kUserShape{.expecting = "struct User", .fields = kUserFields,
                                       .required = 11};
constexpr json::RecordShape kBundleShape{.expecting = "struct Bundle", .fields = kBundleFields,
                                         .required = 7};
constexpr json::RecordShape kEventShape{.expecting = "struct Event", .fields = kEventFields,
                                        .required = 10};

}  // namespace

// User

User User::from_row(const Row& row) {
  User u;
  u.id = row.get_text("id");
  u.name = row.get_text("name");
  u.name_key = row.get_text("name_key");
  u.email = row.get_text("email");
  u.pass = row.get_text("pass");
  u.role = row.get_text("role");
  u.status = row.get_text("status");
  u.created = row.get_i64("created");
  u.revision = row.get_i64("revision");
  u.key_generation = row.get_i64("key_generation");
  u.envelope = row.get_text("envelope");
  return u;
}

User User::read(json::Reader& r) {
  User u;
  r.read_record(kUserShape, [&](std::size_t field) {
    switch (field) {
      case 0: u.id = r.read_string(); break;
      case 1: u.name = r.read_string(); break;
      case 2: u.name_key = r.read_string(); break;
      case 3: u.email = r.read_string(); break;
      case 4: u.pass = r.read_string(); break;
      case 5: u.role = r.read_string(); break;
      case 6: u.status = r.read_string(); break;
      case 7: u.created = r.read_i64(); break;
      case 8: u.revision = r.read_i64(); break;
      case 9: u.key_generation = r.read_i64(); break;
      case 10: u.envelope = r.read_string(); break;
    }
  });
  return u;
}

User User::deserialize(std::string_view text) { return json::read_document(text, &User::read); }

std::string User::serialize() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["name_key"] = name_key;
  j["email"] = email;
  j["pass"] = pass;
  j["role"] = role;
  j["status"] = status;
  j["created"] = created;
  j["revision"] = revision;
  j["key_generation"] = key_generation;
  j["envelope"] = envelope;
  return j.dump();
}

// Session

Session Session::from_row(const Row& row) {
  Session s;
  s.id = row.get_text("id");
  s.user_id = row.get_text("user_id");
  s.device_id = row.get_text("device_id");
  s.device_name = row.get_text("device_name");
  s.client_kind = row.get_text("client_kind");
  s.token_hash = row.get_text("token_hash");
  s.created = row.get_i64("created");
  s.last_seen = row.get_i64("last_seen");
  s.expires = row.get_i64("expires");
  return s;
}

nlohmann::json Session::serialize() const {
  return {{"id", id},
          {"user_id", user_id},
          {"device_id", device_id},
          {"device_name", device_name},
          {"client_kind", client_kind},
          {"created", created},
          {"last_seen", last_seen},
          {"expires", expires}};
}

// Bundle

Bundle Bundle::from_row(const Row& row) { return from_row(Row(row)); }

Bundle Bundle::from_row(Row&& row) {
  Bundle b;
  b.user_id = row.get_text("user_id");
  b.namespace_ = row.get_text("namespace");
  b.generation = row.get_i64("generation");
  b.body = std::move(row).take_text("body");
  b.byte_size = row.get_i64("byte_size");
  b.device_id = row.get_text("device_id");
  b.updated = row.get_i64("updated");
  return b;
}

Bundle Bundle::read(json::Reader& r) {
  Bundle b;
  r.read_record(kBundleShape, [&](std::size_t field) {
    switch (field) {
      case 0: b.user_id = r.read_string(); break;
      case 1: b.namespace_ = r.read_string(); break;
      case 2: b.generation = r.read_i64(); break;
      case 3: b.body = r.read_string(); break;
      case 4: b.byte_size = r.read_i64(); break;
      case 5: b.device_id = r.read_string(); break;
      case 6: b.updated = r.read_i64(); break;
    }
  });
  return b;
}

Bundle Bundle::deserialize(std::string_view text) { return json::read_document(text, &Bundle::read); }

std::string Bundle::serialize() const {
  nlohmann::ordered_json j;
  j["user_id"] = user_id;
  j["namespace"] = namespace_;
  j["generation"] = generation;
  j["body"] = body;
  j["byte_size"] = byte_size;
  j["device_id"] = device_id;
  j["updated"] = updated;
  return j.dump();
}

// Event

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

Event Event::from_row(const Row& row) {
  Event e;
  e.id = row.get_text("id");
  e.at = row.get_i64("at");
  e.user_id = row.get_text("user_id");
  e.device_id = row.get_text("device_id");
  e.action = row.get_text("action");
  e.namespace_ = row.get_text("namespace");
  e.status = row.get_i64("status");
  e.generation = row.get_i64("generation");
  e.bytes = row.get_i64("bytes");
  e.detail = row.get_text("detail");
  e.source_ip = row.get_text("source_ip");
  return e;
}

Event Event::read(json::Reader& r) {
  Event e;
  r.read_record(kEventShape, [&](std::size_t field) {
    switch (field) {
      case 0: e.id = r.read_string(); break;
      case 1: e.at = r.read_i64(); break;
      case 2: e.user_id = r.read_string(); break;
      case 3: e.device_id = r.read_string(); break;
      case 4: e.action = r.read_string(); break;
      case 5: e.namespace_ = r.read_string(); break;
      case 6: e.status = r.read_i64(); break;
      case 7: e.generation = r.read_i64(); break;
      case 8: e.bytes = r.read_i64(); break;
      case 9: e.detail = r.read_string(); break;
      case 10: e.source_ip = r.read_string(); break;
    }
  });
  return e;
}

Event Event::deserialize(std::string_view text) { return json::read_document(text, &Event::read); }

std::string Event::serialize() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["at"] = at;
  j["user_id"] = user_id;
  j["device_id"] = device_id;
  j["action"] = action;
  j["namespace"] = namespace_;
  j["status"] = status;
  j["generation"] = generation;
  j["bytes"] = bytes;
  j["detail"] = detail;
  j["source_ip"] = source_ip;
  return j.dump();
}

}  // namespace velnor::db
