/*
 * Loads and stores the configuration on disk. Saving validates first, then locks down the
 * directory, replaces config.json and refreshes the status file, so an invalid configuration fails
 * before the disk is touched. Both files go through atomic_write, where a scope guard owns the
 * temporary file until the move has succeeded.
 */
#include "config/files.h"

#include <string>
#include <system_error>

#include "config/reader.h"
#include "config/validate.h"
#include "platform/access.h"
#include "platform/data_dir.h"
#include "platform/file.h"
#include "security/random.h"
#include "security/text.h"

namespace velnor::config {

namespace fs = std::filesystem;

namespace {

// Removes the temporary file on every way out but a kept one; a failed removal is ignored.
class TemporaryPath {
 public:
  explicit TemporaryPath(fs::path path) : path_(std::move(path)) {}
  ~TemporaryPath() {
    if (!kept_) {
      std::error_code ignored;
      // The error_code overload does not throw on a file system error; an exception leaving this
      // destructor would end the process.
      fs::remove(path_, ignored);
    }
  }
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;

  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

void create_with_parents(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::system_error(ec);
}

}  // namespace

const fs::path& default_data_dir() {
  static const fs::path dir = platform::program_data_dir() / "VelNorSync";
  return dir;
}

void ensure_private_dir(const fs::path& dir) {
  create_with_parents(dir);
  apply_dacl(dir, false);
}

void apply_dacl(const fs::path& path, bool users_read) {
  platform::set_security_descriptor(
      path, users_read ? platform::SDDL_USERS_READ : platform::SDDL_PRIVATE);
}

void atomic_write(const fs::path& target, std::string_view bytes) {
  fs::path temp_name = target;
  temp_name.replace_extension(security::new_uuid() + ".tmp");
  // The guard exists before the file does, so a failure in creating, writing, syncing, closing or
  // moving it reaches the removal; removing a path that does not exist is no error.
  TemporaryPath temp(std::move(temp_name));
  {
    platform::NewFile file(temp.path());
    file.write_all(bytes);
    // Synced before the move, so that the target's name is not given to content still waiting to
    // be flushed.
    file.sync();
    file.close();
  }
  platform::replace_file(temp.path(), target);
  temp.keep();
}

Config load_config(const fs::path& data_dir) {
  const std::string text = platform::read_file(data_dir / "config.json");
  Config config = Config::deserialize(text);
  validate_config(config);
  return config;
}

void save_config(const Config& config, const fs::path& data_dir) {
  validate_config(config);
  ensure_private_dir(data_dir);
  atomic_write(data_dir / "config.json", config.serialize_pretty());
  write_status(config, data_dir);
}

void write_status(const Config& config, const fs::path& data_dir) {
  const fs::path folder = data_dir / "public";
  create_with_parents(folder);
  apply_dacl(folder, true);
  const nlohmann::json status = {{"url", security::without_trailing_slashes(config.public_url)}};
  atomic_write(folder / "status.json", status.dump());
}

}  // namespace velnor::config
