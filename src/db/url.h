// Connection URLs of the pool. Pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velnor::db {

// "sqlite:" + the bytes of `file`'s native path percent-encoded (every byte but an ASCII
// letter or digit as "%XX", upper-case hex) + "?mode=" + `mode` ("rwc", "rw" or "ro").
// Decoding gives back the exact path, whatever characters it holds.
std::string sqlite_url(const std::filesystem::path& file, std::string_view mode = "rwc");

}  // namespace velnor::db
