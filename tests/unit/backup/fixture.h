// Test support for the backup module: valid records, backup files written from lines, and the
// lines of a backup file read back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "backup/record.h"
#include "db/records.h"

namespace velnor::backup::fixture {

// A PHC string that passes the restore's form check (never verified as a password).
inline const std::string kPhc =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// An account with a lower-case hyphenated id derived from `n`.
db::User make_user(int n, std::string role = "user", std::string status = "active");
// A bundle body that passes validate_bundle, with `size` bytes of ciphertext.
std::string bundle_body(std::size_t size, char fill = 'a');
db::Bundle make_bundle(const db::User& owner, std::string namespace_, std::size_t size = 3);
db::Event make_event(int n, std::int64_t at, std::string user_id = "");

// Writes `lines` (each written as is; give the line feed) as one gzip member at `path`.
void write_gzip(const std::filesystem::path& path, const std::vector<std::string>& lines);
// Lines of a valid backup of `records`: a Header, the records, and an End counting them.
std::vector<std::string> backup_lines(const std::vector<Record>& records);

// The decompressed lines of a backup file, line feeds included.
std::vector<std::string> read_backup_lines(const std::filesystem::path& path);

}  // namespace velnor::backup::fixture
