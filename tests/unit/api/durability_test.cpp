// What an answer of the bundle store promises on SQLite, with the pool set up as the server
// sets it up: a write is answered only once it is on disk, a read is answered only with what
// is on disk, and a failed sync of the log fails what it covered.
//
// The files go through a VFS that keeps each file's content as of its last sync and cuts the
// power where a test says; after a cut the pool is closed as it lies, the files are brought
// back as the disk holds them, and the database is opened again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <thread>

#include "db/schema.h"
#include "security/base64.h"
#include "store_fixture.h"
#include "support/power_vfs.h"

namespace velnor::api::test {
namespace {

using velnor::test::Engine;
namespace power = velnor::test::power;

const std::string kPath = "/api/v1/sync/bundles/config";

Call put(std::int64_t if_match, const std::string& ciphertext) {
  return Call{"PUT", kPath, {{"if-match", std::to_string(if_match)}}, bundle_body(ciphertext).dump()};
}
Call get() { return Call{"GET", kPath, {}, {}}; }

http::Request request_of(Call call) {
  return http::Request(call.method, call.path, std::move(call.headers),
                       asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000),
                       std::move(call.body));
}

std::int64_t generation_of(const http::Response& r) {
  return std::stoll(std::string(r.headers.get("x-sync-generation").value()));
}
std::string ciphertext_of(const http::Response& r) {
  return security::decode_base64(json_of(r).at("ciphertext").get<std::string>()).value();
}

class Durability : public StoreTest {
 protected:
  void SetUp() override {
    power::install();
    StoreTest::SetUp();
    serve_as_the_server();
  }

  void serve_as_the_server() {
    run(state_->pool.copy_log_apart());
    state_->pool.sync_log_apart();
  }

  // The pool closed as the power left it, the files as the disk holds them, the pool again.
  void reopen_after_cut() {
    run(state_->pool.close());
    power::restore();
    db::DbPool pool = run(db::open_database(db_->data_dir(), db_->config()));
    state_ = AppState::create(std::move(pool), db_->config(), db_->data_dir());
    serve_as_the_server();
  }
};

// One writer's account, and what it was told.
struct Writer {
  Caller caller;
  std::int64_t acknowledged = 0;  // the generation of the last upload answered 200
  std::map<std::int64_t, std::string> tried;  // generation -> ciphertext of each upload sent
  std::int64_t downloaded = 0;    // the highest generation a download answered
  std::vector<std::string> faults;
};

TEST_P(Durability, APowerCutLosesNoAnsweredWrite) {
  struct Round {
    power::Cut where;
    int at;
  };
  // Before, during and after log syncs, and amid the writes of a commit, early and late.
  const Round rounds[] = {
      {power::Cut::before_sync, 3},  {power::Cut::during_sync, 7},  {power::Cut::after_sync, 11},
      {power::Cut::before_write, 40}, {power::Cut::before_sync, 29}, {power::Cut::during_sync, 2},
      {power::Cut::after_sync, 23},  {power::Cut::before_write, 333},
  };
  constexpr int kWriters = 8;
  // Small, past a page, and past many pages of the log.
  constexpr std::size_t kSizes[] = {200, 40000, 300000};
  std::vector<Writer> writers(kWriters);
  for (auto& w : writers) w.caller = add_account();

  for (std::size_t round = 0; round < std::size(rounds); ++round) {
    power::cut_at(rounds[round].where, rounds[round].at);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        Writer& w = writers[i];
        while (!power::is_cut()) {
          const std::int64_t next = w.acknowledged + 1;
          std::string text = "w" + std::to_string(i) + "r" + std::to_string(round) + "g" +
                             std::to_string(next) + "-";
          text.resize(kSizes[(i + next) % std::size(kSizes)], 'x');
          w.tried[next] = text;
          const http::Response up = send(w.caller, put(w.acknowledged, text));
          if (up.status != 200) {
            if (!power::is_cut()) w.faults.push_back("upload: " + std::to_string(up.status) + up.body);
            return;
          }
          if (generation_of(up) != next) w.faults.push_back("upload answered " + up.body);
          w.acknowledged = next;
          const http::Response down = send(w.caller, get());
          if (down.status != 200) {
            if (!power::is_cut()) w.faults.push_back("download: " + std::to_string(down.status));
            return;
          }
          const std::int64_t g = generation_of(down);
          if (g < w.acknowledged || ciphertext_of(down) != w.tried[g]) {
            w.faults.push_back("download answered generation " + std::to_string(g));
          }
          w.downloaded = std::max(w.downloaded, g);
        }
      });
    }
    power::wait_for_cut();
    for (auto& t : threads) t.join();
    reopen_after_cut();

    for (int i = 0; i < kWriters; ++i) {
      Writer& w = writers[i];
      SCOPED_TRACE("round " + std::to_string(round) + ", writer " + std::to_string(i));
      EXPECT_EQ(w.faults, std::vector<std::string>{});
      const http::Response now = send(w.caller, get());
      const std::int64_t stored = now.status == 200 ? generation_of(now) : 0;
      // Every answered upload is there; at most the one under way when the power went is too.
      ASSERT_GE(stored, w.acknowledged);
      ASSERT_LE(stored, w.acknowledged + 1);
      EXPECT_GE(stored, w.downloaded);
      if (stored > 0) {
        EXPECT_EQ(ciphertext_of(now), w.tried[stored]);
      }
      // One upload row for each generation, no gap: a commit is there whole or not at all.
      std::vector<std::int64_t> generations;
      for (const db::Event& e : events(w.caller.user.id, "upload")) generations.push_back(e.generation);
      std::sort(generations.begin(), generations.end());
      std::vector<std::int64_t> expected(static_cast<std::size_t>(stored));
      std::iota(expected.begin(), expected.end(), 1);
      EXPECT_EQ(generations, expected);
      w.acknowledged = stored;
      w.downloaded = stored;
      w.faults.clear();
    }
  }
}

// A sync held by the disk: the upload it covers waits, and so does another device's download
// that read the new generation; both are answered once the sync is done.
TEST_P(Durability, AnswersWaitForTheLogSync) {
  const Caller phone = add_account();
  const Caller laptop{phone.user, add_session(phone)};
  ASSERT_EQ(send(phone, put(0, "first")).status, 200);

  power::hold_log_syncs(true);
  const int held = power::held_log_syncs();
  auto upload = start(phone, request_of(put(1, "second")));
  power::wait_for_held_log_syncs(held + 1);  // the commit is made, its sync under way
  auto download = start(laptop, request_of(get()));
  EXPECT_NE(upload.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_NE(download.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  power::hold_log_syncs(false);

  const http::Response up = upload.get();
  EXPECT_EQ(up.status, 200) << up.body;
  const http::Response down = download.get();
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(generation_of(down), 2);
  EXPECT_EQ(ciphertext_of(down), "second");
}

// A sync that fails: the upload it covered is not acknowledged, the connection is replaced
// before the next answer, and after a power cut the data is what was acknowledged.
TEST_P(Durability, AFailedLogSyncFailsWhatItCovered) {
  const Caller phone = add_account();
  ASSERT_EQ(send(phone, put(0, "first")).status, 200);

  power::hold_log_syncs(true);
  const int held = power::held_log_syncs();
  auto upload = start(phone, request_of(put(1, "second")));
  power::wait_for_held_log_syncs(held + 1);
  const int opens = power::database_opens();
  power::fail_next_log_sync();
  power::hold_log_syncs(false);
  const http::Response failed = upload.get();
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(power::failed_log_syncs(), 1);

  // Answered from a connection opened after the failure.
  const http::Response after = send(phone, get());
  EXPECT_GT(power::database_opens(), opens);
  ASSERT_EQ(after.status, 200) << after.body;
  const std::int64_t seen = generation_of(after);
  EXPECT_EQ(ciphertext_of(after), seen == 1 ? "first" : "second");

  power::cut_at(power::Cut::before_sync, 1);
  send(phone, put(seen, "third"));  // not answered 200: the power goes at its sync
  ASSERT_TRUE(power::is_cut());
  reopen_after_cut();
  const http::Response now = send(phone, get());
  ASSERT_EQ(now.status, 200) << now.body;
  // What the download after the failure answered is on disk.
  EXPECT_EQ(generation_of(now), seen);
  EXPECT_EQ(ciphertext_of(now), seen == 1 ? "first" : "second");
  EXPECT_EQ(events(phone.user.id, "upload").size(), static_cast<std::size_t>(seen));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Durability, ::testing::Values(Engine::sqlite),
                         velnor::test::engine_label);

}  // namespace
}  // namespace velnor::api::test
