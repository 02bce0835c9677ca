/*
 * Makes backup records with predictable values and moves them to and from gzip files. Records
 * become text lines framed by a Header and a counting End, the lines go through the gzip writer,
 * and the line reader turns a file back into the same kind of list.
 */
#include "fixture.h"

#include <fmt/format.h>

#include "backup/gzip.h"
#include "platform/file.h"
#include "security/base64.h"
#include "security/digest.h"

namespace velnor::backup::fixture {

db::User make_user(int n, std::string role, std::string status) {
  db::User u;
  // Pads n to twelve digits, so n = 7 ends in 000000000007.
  u.id = fmt::format("00000000-0000-4000-8000-{:012d}", n);
  u.name = fmt::format("User{}", n);
  u.name_key = fmt::format("user{}", n);
  // Even n gets an address and odd n an empty one, so a few consecutive users cover both forms.
  u.email = n % 2 == 0 ? fmt::format("u{}@example.com", n) : "";
  u.pass = kPhc;
  u.role = std::move(role);
  u.status = std::move(status);
  u.created = 1700000000 + n;
  u.revision = n;
  u.key_generation = 0;
  return u;
}

std::string bundle_body(std::size_t size, char fill) {
  const std::string cipher(size, fill);
  // The digest covers the raw bytes, not their base64 text. Doubled braces are literal ones to
  // fmt.
  return fmt::format(R"({{"format_version":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"{}","sha256":"{}"}})",
                     security::encode_base64(cipher), security::sha256_hex(cipher));
}

db::Bundle make_bundle(const db::User& owner, std::string namespace_, std::size_t size) {
  db::Bundle b;
  b.user_id = owner.id;
  b.namespace_ = std::move(namespace_);
  b.generation = 1;
  b.body = bundle_body(size);
  // Counts ciphertext bytes, not the longer JSON body: size 3 stores 3.
  b.byte_size = static_cast<std::int64_t>(size);
  b.device_id = "dev-1";
  b.updated = 1700000100;
  return b;
}

db::Event make_event(int n, std::int64_t at, std::string user_id) {
  db::Event e;
  e.id = fmt::format("10000000-0000-4000-8000-{:012d}", n);
  e.at = at;
  e.user_id = std::move(user_id);
  e.action = "login";
  e.status = 200;
  // A quote, a backslash and a tab, which must be escaped in a JSON line.
  e.detail = "d\"\\\t";
  return e;
}

void write_gzip(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::filesystem::remove(path);
  platform::NewFile file(path);
  GzipWriter gz(file);
  for (const auto& line : lines) gz.write(line);
  // The writer outputs through file, so it has to finish before the file is closed.
  gz.finish();
  file.close();
}

std::vector<std::string> backup_lines(const std::vector<Record>& records) {
  std::vector<std::string> lines{record_line({Header{1, 1700000000}})};
  End end;
  for (const auto& r : records) {
    lines.push_back(record_line(r));
    if (std::holds_alternative<db::User>(r.value)) ++end.users;
    if (std::holds_alternative<db::Bundle>(r.value)) ++end.bundles;
    if (std::holds_alternative<db::Event>(r.value)) ++end.events;
  }
  lines.push_back(record_line({end}));
  return lines;
}

std::vector<std::string> read_backup_lines(const std::filesystem::path& path) {
  GzipLineReader reader(path);
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    reader.read_line(line, std::size_t{1} << 30);
    // A blank line still holds its line feed, so an empty string can only mean the end.
    if (line.empty()) return lines;
    lines.push_back(line);
  }
}

}  // namespace velnor::backup::fixture
