// The data directory and the configuration's files in it: config.json and public/status.json.
//
// Directories the server writes are created with their missing parents and locked down with a
// protected access list; small files are replaced atomically through a temporary sibling. No
// function adds text to an error: an operating-system failure is a std::system_error with the
// system's code and message, a reading or validation failure keeps its own message. All
// functions are synchronous and thread-safe; writers of the same target that must not
// interleave serialise themselves (the last replacement wins).
#pragma once

#include <filesystem>
#include <string_view>

#include "config/config.h"

namespace velnor::config {

// $ProgramData/VelNorSync, or /var/lib/VelNorSync when ProgramData is not set. Computed at the
// first call and the same for the rest of the process.
const std::filesystem::path& default_data_dir();

// Creates `dir` with all missing parents (an existing directory is fine), then apply_dacl(dir,
// false). Parents that had to be created get no list of their own.
void ensure_private_dir(const std::filesystem::path& dir);

// Sets SDDL_USERS_READ (users_read) or SDDL_PRIVATE as the protected access list of `path`.
void apply_dacl(const std::filesystem::path& path, bool users_read);

// Replaces the content of `target` with `bytes`: writes them to a new sibling
// "<stem>.<random uuid>.tmp", flushes it to disk, moves it over `target` and flushes the
// folder. On any failure the temporary file is removed and `target` is left as it was.
void atomic_write(const std::filesystem::path& target, std::string_view bytes);

// Reads, parses and validates config.json in `data_dir`.
Config load_config(const std::filesystem::path& data_dir);

// Validates `config` (nothing is touched when it fails), prepares `data_dir` with
// ensure_private_dir, replaces config.json with its pretty text, then write_status. A failure
// of write_status leaves the new config.json in place and is reported.
void save_config(const Config& config, const std::filesystem::path& data_dir);

// Prepares data_dir/public (missing parents created, SDDL_USERS_READ) and replaces
// public/status.json with {"url":U}, U being public_url without its trailing "/" characters.
void write_status(const Config& config, const std::filesystem::path& data_dir);

}  // namespace velnor::config
