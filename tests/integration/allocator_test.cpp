// The server's allocator against the real binary: jemalloc, with the background purge that the
// program sets and an operator's MALLOC_CONF overrides, and the memory of large request bodies
// going back to the system after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "security/base64.h"
#include "security/digest.h"
#include "support/child.h"
#include "support/server_process.h"

namespace velnor::test {
namespace {

// The name jemalloc gives its background purge thread.
constexpr const char* kPurgeThread = "jemalloc_bg_thd";

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

long purge_threads(pid_t pid) {
  const std::vector<std::string> names = thread_names(pid);
  return std::count(names.begin(), names.end(), kPurgeThread);
}

// The process's anonymous resident memory, in MiB.
long rss_anon_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string field;
  long kib = 0;
  while (status >> field) {
    if (field == "RssAnon:") {
      status >> kib;
      break;
    }
  }
  return kib / 1024;
}

// A bundle whose ciphertext is `bytes` bytes.
std::string bundle_of(std::size_t bytes) {
  const std::string plain(bytes, 'b');
  return nlohmann::json{{"ciphertext", security::encode_base64(plain)},
                        {"format_version", 1},
                        {"nonce", security::encode_base64(std::string(12, 'n'))},
                        {"sha256", security::sha256_hex(plain)}}
      .dump();
}

// A new account with the key envelope that its bundles need; its session token.
std::string account_with_envelope(const ServerProcess& server, int number) {
  const nlohmann::json account = {{"name", "user" + std::to_string(number)},
                                  {"password", "password1"}};
  const Reply registered = server.send(Call{.method = "POST",
                                            .target = "/api/v1/auth/register",
                                            .headers = {"Content-Type: application/json"},
                                            .body = account.dump()});
  EXPECT_EQ(registered.status, 200) << registered.body;
  const std::string token = registered.json().at("session_token");
  const nlohmann::json envelope = {{"kdf", {{"name", "argon2id"}}},
                                   {"nonce", security::encode_base64(std::string(12, 'k'))},
                                   {"wrapped_key", security::encode_base64(std::string(32, 'w'))}};
  const Reply put = server.send(Call{.method = "PUT",
                                     .target = "/api/v1/sync/key-envelope",
                                     .headers = {"Authorization: Bearer " + token,
                                                 "Content-Type: application/json", "If-Match: 0"},
                                     .body = envelope.dump()});
  EXPECT_EQ(put.status, 200) << put.body;
  return token;
}

struct SettingsCase {
  const char* name;
  std::optional<std::string> malloc_conf;  // the operator's; nullopt: none
  long purge_threads;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class AllocatorSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(AllocatorSettings, PurgeThreadAsSet) {
  ServerProcess server;
  server.start_ready(Launch{.env = {{"MALLOC_CONF", GetParam().malloc_conf}}});
  // jemalloc starts the thread as it sets itself up, before the program's first line; the
  // thread names itself once it runs.
  EXPECT_TRUE(eventually([&] { return purge_threads(server.pid()) == GetParam().purge_threads; }))
      << "threads: " << testing::PrintToString(thread_names(server.pid()));
}

INSTANTIATE_TEST_SUITE_P(
    Jemalloc, AllocatorSettings,
    ::testing::Values(SettingsCase{"TheProgramsOwn", std::nullopt, 1},
                      SettingsCase{"TheOperatorsMallocConfWins", "background_thread:false", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Clients put and get 20 MiB bundles at once, on connections that the server spreads over its
// threads, so that several threads' arenas see the bodies. What the load took goes back to the
// system after it, without another request to make the allocator do it: the anonymous memory
// returns to what the idle server held plus the database's page cache (32 MiB, which the
// bundles fill) and room for any machine's thread caches. An allocator that keeps each
// thread's freed bodies (glibc with an arena per thread holds over 130 MiB here) stays above.
TEST(AllocatorMemory, LargeBodiesGoBackAfterTheLoad) {
  constexpr int kClients = 4;
  constexpr int kRounds = 3;
  constexpr long kBoundMib = 80;
  constexpr const char* kPath = "/api/v1/sync/bundles/lexicon";
  ServerProcess server;
  server.config["registration"] = true;
  server.config["backup_enabled"] = false;
  server.config["quota_mb"] = 1000;
  server.start_ready();

  std::vector<std::string> tokens;
  for (int i = 0; i < kClients; ++i) tokens.push_back(account_with_envelope(server, i));
  const long idle = rss_anon_mib(server.pid());

  const std::string body = bundle_of(std::size_t{20} << 20);
  std::vector<std::vector<long>> statuses(kClients);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        const Protocol protocol = i % 2 == 0 ? Protocol::http1 : Protocol::h2c;
        const std::string auth = "Authorization: Bearer " + tokens[i];
        for (int round = 0; round < kRounds; ++round) {
          const Call put{.method = "PUT",
                         .target = kPath,
                         .headers = {auth, "Content-Type: application/json",
                                     "If-Match: " + std::to_string(round)},
                         .body = body};
          statuses[i].push_back(server.send(put, protocol).status);
          const Call get{.target = kPath, .headers = {auth}};
          statuses[i].push_back(server.send(get, protocol).status);
        }
      });
    }
  }
  for (const auto& of_client : statuses) EXPECT_EQ(of_client, std::vector<long>(2 * kRounds, 200));
  const long after_load = rss_anon_mib(server.pid());

  long now = after_load;
  EXPECT_TRUE(eventually(
      [&] {
        now = rss_anon_mib(server.pid());
        return now < idle + kBoundMib;
      },
      std::chrono::minutes(2)))
      << "anonymous memory: " << idle << " MiB idle, " << after_load << " MiB after the load, "
      << now << " MiB two minutes later";
}

}  // namespace
}  // namespace velnor::test
