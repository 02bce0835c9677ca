// What an answer of the bundle store promises on SQLite, with the pool set up as the server
// sets it up: a write is answered only once it is on disk, an answer built on what another
// device wrote (a download, a refusal) only once that is on disk, and a failed sync of the log
// ends serving: nothing is answered after it.
//
// The files go through a VFS that keeps each file's content as of its last sync and cuts the
// power where a test says, and whose failed syncs do as Linux's write-back does; after a cut
// the pool is closed as it lies, the files are brought back as the disk holds them, and the
// database is opened again.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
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

Call put(std::int64_t if_match, const std::string& ciphertext, const std::string& path = kPath) {
  return Call{"PUT", path, {{"if-match", std::to_string(if_match)}},
              bundle_body(ciphertext).dump()};
}
Call get() { return Call{"GET", kPath, {}, {}}; }
Call put_envelope(std::int64_t if_match) {
  return Call{"PUT", "/api/v1/sync/key-envelope", {{"if-match", std::to_string(if_match)}},
              envelope_body().dump()};
}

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

bool answered(const std::future<http::Response>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class Durability : public StoreTest {
 protected:
  void SetUp() override {
    power::install();
    StoreTest::SetUp();
    serve_as_the_server();
  }

  // The server's pool, but for the end at a failed sync: the test is told instead.
  void serve_as_the_server() {
    state_->pool.on_sync_failure([this] {
      std::lock_guard lock(mu_);
      ++sync_failures_;
    });
    run(state_->pool.copy_log_apart());
    state_->pool.sync_log_apart();
  }

  int sync_failures() {
    std::lock_guard lock(mu_);
    return sync_failures_;
  }

  // The pool closed as the power left it, the files as the disk holds them, the pool again.
  void reopen_after_cut() {
    run(state_->pool.close());
    power::restore();
    db::DbPool pool = run(db::open_database(db_->data_dir(), db_->config()));
    state_ = AppState::create(std::move(pool), db_->config(), db_->data_dir());
    serve_as_the_server();
  }

  // Returns once `n` calls wait for the log's sync or `call` is answered, whichever comes
  // first: a call that waits for no sync is answered while the sync is held.
  void wait_for_sync_waiters(std::size_t n, const std::future<http::Response>& call) {
    while (state_->pool.sync_waiters() < n && !answered(call)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::mutex mu_;
  int sync_failures_ = 0;
};

// The ciphertext that writer `i` uploads as its generation `g`: a reader of another's bundle
// can tell whether the body matches the generation.
std::string ciphertext_for(int i, std::int64_t g) {
  // Small, past a page, and past many pages of the log.
  constexpr std::size_t kSizes[] = {200, 40000, 300000};
  std::string text = "w" + std::to_string(i) + "g" + std::to_string(g) + "-";
  text.resize(kSizes[static_cast<std::size_t>(i + g) % std::size(kSizes)], 'x');
  return text;
}

// One writer's account, and what it and the others were told.
struct Writer {
  Caller caller;
  Caller neighbour;               // a device of the next writer's account
  std::int64_t acknowledged = 0;  // the generation of the last upload answered 200
  std::int64_t downloaded = 0;    // the highest generation a download of this bundle answered
  std::int64_t seen = 0;          // the highest generation of the neighbour's bundle seen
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
  std::vector<Writer> writers(kWriters);
  for (auto& w : writers) w.caller = add_account();
  for (int i = 0; i < kWriters; ++i) {
    const Caller& next = writers[(i + 1) % kWriters].caller;
    writers[i].neighbour = Caller{next.user, add_session(next)};
  }

  for (std::size_t round = 0; round < std::size(rounds); ++round) {
    power::cut_at(rounds[round].where, rounds[round].at);
    // On disk as the round begins: no download may answer less.
    std::vector<std::int64_t> floors;
    for (const Writer& w : writers) floors.push_back(w.acknowledged);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        Writer& w = writers[i];
        const int n = (i + 1) % kWriters;
        const std::int64_t neighbour_floor = floors[static_cast<std::size_t>(n)];
        while (!power::is_cut()) {
          const std::int64_t next = w.acknowledged + 1;
          const http::Response up = send(w.caller, put(w.acknowledged, ciphertext_for(i, next)));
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
          if (g < w.acknowledged || ciphertext_of(down) != ciphertext_for(i, g)) {
            w.faults.push_back("download answered generation " + std::to_string(g));
          }
          w.downloaded = std::max(w.downloaded, g);
          // Another device's bundle, which its writer may have committed a moment ago.
          const http::Response other = send(w.neighbour, get());
          if (other.status == 404 && neighbour_floor == 0) continue;
          if (other.status != 200) {
            if (!power::is_cut()) w.faults.push_back("neighbour: " + std::to_string(other.status));
            return;
          }
          const std::int64_t seen = generation_of(other);
          if (seen < neighbour_floor || ciphertext_of(other) != ciphertext_for(n, seen)) {
            w.faults.push_back("neighbour's download answered generation " + std::to_string(seen));
          }
          w.seen = std::max(w.seen, seen);
        }
      });
    }
    power::wait_for_cut();
    for (auto& t : threads) t.join();
    for (int i = 0; i < kWriters; ++i) {
      Writer& n = writers[(i + 1) % kWriters];
      n.downloaded = std::max(n.downloaded, writers[i].seen);
    }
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
      // No download, by this device or another, saw a generation that the cut took back.
      EXPECT_GE(stored, w.downloaded);
      if (stored > 0) {
        EXPECT_EQ(ciphertext_of(now), ciphertext_for(i, stored));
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
      w.seen = 0;
      w.faults.clear();
    }
  }
}

// A sync held by the disk: the write it covers waits, and so does every answer that another
// device's request builds on that write, whether the request commits nothing afterwards (an
// account view, a 404) or is refused (a conflict, the quota). Each is answered once the sync
// is done, with what the write made.
TEST_P(Durability, AnswersBuiltOnAnotherDevicesWriteWaitForItsSync) {
  const std::string big(600 * 1024, 'b');  // two of them pass the quota of 1 MiB
  struct Case {
    const char* name;
    Call write;  // the phone's, over its bundle of generation 1
    Call read;   // the laptop's
    int status;
    std::optional<std::int64_t> generation;  // in the answer's body
  };
  const Case cases[] = {
      {"download of the upload", put(1, "second"), get(), 200, 2},
      {"download after the deletion", Call{"DELETE", kPath, {{"if-match", "1"}}, {}}, get(), 404,
       0},
      {"account view", put(1, big), Call{"GET", "/api/v1/account", {}, {}}, 200, std::nullopt},
      {"key envelope conflict", put_envelope(1), put_envelope(1), 409, 2},
      {"upload past the quota", put(1, big), put(0, big, "/api/v1/sync/bundles/lexicon"), 413,
       std::nullopt},
  };
  set_quota_mb(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Caller phone = add_account();
    const Caller laptop{phone.user, add_session(phone)};
    ASSERT_EQ(send(phone, put(0, "first")).status, 200);

    power::hold_log_syncs(true);
    const int held = power::held_log_syncs();
    auto write = start(phone, request_of(c.write));
    power::wait_for_held_log_syncs(held + 1);  // the write is committed, its sync under way
    auto read = start(laptop, request_of(c.read));
    wait_for_sync_waiters(2, read);
    EXPECT_FALSE(answered(read));
    EXPECT_FALSE(answered(write));
    power::hold_log_syncs(false);

    const http::Response wrote = write.get();
    EXPECT_EQ(wrote.status, 200) << wrote.body;
    const http::Response r = read.get();
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.generation) {
      EXPECT_EQ(json_of(r).at("generation"), *c.generation) << r.body;
    }
  }
  EXPECT_EQ(sync_failures(), 0);
}

// A sync that fails ends serving: what waited for it fails, the end is called once, nothing is
// answered 2xx afterwards (later syncs would succeed, and prove nothing), and after a power
// cut every answered write is there with its body and generation, and nothing of what the
// failed sync covered.
TEST_P(Durability, AFailedLogSyncEndsServing) {
  const Caller phone = add_account();
  const Caller laptop{phone.user, add_session(phone)};
  ASSERT_EQ(send(phone, put(0, "first")).status, 200);

  power::hold_log_syncs(true);
  const int held = power::held_log_syncs();
  auto upload = start(phone, request_of(put(1, "second")));
  power::wait_for_held_log_syncs(held + 1);
  auto download = start(laptop, request_of(get()));  // reads "second"
  wait_for_sync_waiters(2, download);
  power::fail_next_log_sync();
  power::hold_log_syncs(false);
  const http::Response failed = upload.get();
  EXPECT_EQ(failed.status, 500) << failed.body;
  const http::Response read = download.get();
  EXPECT_EQ(read.status, 500) << read.body;
  EXPECT_EQ(power::failed_log_syncs(), 1);
  EXPECT_EQ(sync_failures(), 1);

  const Call later[] = {get(), put(1, "third"), put_envelope(1),
                        Call{"GET", "/api/v1/account", {}, {}}};
  for (const Call& call : later) {
    const http::Response r = send(laptop, call);
    EXPECT_EQ(r.status, 500) << call.method << " " << call.path << ": " << r.body;
  }
  EXPECT_EQ(sync_failures(), 1);

  power::cut();
  reopen_after_cut();
  const http::Response now = send(phone, get());
  ASSERT_EQ(now.status, 200) << now.body;
  EXPECT_EQ(generation_of(now), 1);
  EXPECT_EQ(ciphertext_of(now), "first");
  EXPECT_EQ(events(phone.user.id, "upload").size(), 1u);
  EXPECT_EQ(stored_user(phone.user.id).key_generation, 1);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Durability, ::testing::Values(Engine::sqlite),
                         velnor::test::engine_label);

}  // namespace
}  // namespace velnor::api::test
