// Connection URLs of the pool. Pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <string>

namespace velnor::db {

// "sqlite:" + the bytes of `file`'s native path percent-encoded (every byte but an ASCII
// letter or digit as "%XX", upper-case hex) + "?mode=rwc". Decoding gives back the exact path,
// whatever characters it holds.
std::string sqlite_url(const std::filesystem::path& file);

}  // namespace velnor::db
