// Backup jobs and their status on a real database, and the two administration routes of the
// backup page called as functions.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "api/admin/backups.h"
#include "api/api_error.h"
#include "backup/jobs.h"
#include "backup/listing.h"
#include "db/schema.h"
#include "support/test_db.h"

namespace velnor::backup {
namespace {

using test::DbTest;

using namespace boost::asio::experimental::awaitable_operators;

class JobTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    db::DbPool pool = run(db::open_database(db_->data_dir(), db_->config()));
    state_ = api::AppState::create(pool, db_->config(), db_->data_dir());
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // Let a job still running finish before the pool goes.
    run([](std::shared_ptr<api::AppState> s) -> boost::asio::awaitable<void> {
      auto held = co_await s->backup_lock.lock();
      co_await s->pool.close();
    }(state_));
  }

  nlohmann::json status() {
    return run([](std::shared_ptr<api::AppState> s) -> boost::asio::awaitable<nlohmann::json> {
      auto held = co_await s->backup_status.read();
      co_return *held;
    }(state_));
  }

  // The status once no job is marked running (within a bounded wait).
  nlohmann::json finished_status() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      nlohmann::json s = status();
      if (s["running"] == false || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The audit events of action "backup": status and detail.
  std::vector<std::vector<std::string>> backup_events() {
    return db_->query(
        "SELECT status,detail,user_id,device_id,namespace,generation,bytes,source_ip FROM "
        "vn_events WHERE action='backup' ORDER BY at");
  }

  // Backup events appear after the status; wait for `n` of them.
  void wait_events(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (backup_events().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool start() { return run(start_backup(state_)); }

  std::shared_ptr<api::AppState> state_;
};

TEST_P(JobTest, IdleStatusThenOneJobAtATime) {
  EXPECT_EQ(status(), (nlohmann::json{{"running", false}}));
  // Hold the lock, as a running job does, so the first job cannot end yet.
  auto held = run(state_->backup_lock.lock());
  EXPECT_TRUE(start());
  const nlohmann::json running = status();
  EXPECT_EQ(running["running"], true);
  EXPECT_TRUE(running["started"].is_number_integer());
  EXPECT_EQ(running.size(), 2u);
  EXPECT_FALSE(start());
  EXPECT_EQ(status(), running);
  held.unlock();

  const nlohmann::json done = finished_status();
  EXPECT_EQ(done["running"], false);
  EXPECT_EQ(done["success"], true);
  EXPECT_TRUE(done["finished"].is_number_integer());
  EXPECT_TRUE(is_backup_name(done["file"].get<std::string>())) << done;
  EXPECT_EQ(done.size(), 4u) << done;
  EXPECT_EQ(list_backups(db_->data_dir()).at(0).name, done["file"]);
  wait_events(1);
  EXPECT_EQ(backup_events(),
            (std::vector<std::vector<std::string>>{{"200", "", "", "", "", "0", "0", ""}}));
  // The next start is accepted.
  EXPECT_TRUE(start());
  finished_status();
  wait_events(2);
  EXPECT_EQ(backup_events().size(), 2u);
}

TEST_P(JobTest, ShutdownWaitsForAJobThatHasNotTakenTheLockYet) {
  using Guard = common::Mutex::Guard;
  using Json = nlohmann::json;
  // The shutdown is in the lock's queue before the job is spawned, so it is granted the lock
  // while the job is marked running but holds nothing.
  auto waiter = [](std::shared_ptr<api::AppState> s) -> boost::asio::awaitable<Json> {
    auto held = co_await wait_for_backup_jobs(*s);
    auto status = co_await s->backup_status.read();
    co_return *status;
  };
  auto starter = [](std::shared_ptr<api::AppState> s, Guard held) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(50));
    co_await pause.async_wait(boost::asio::use_awaitable);
    EXPECT_TRUE(co_await start_backup(s));
    held.unlock();
  };
  const Json seen = run([&](std::shared_ptr<api::AppState> s) -> boost::asio::awaitable<Json> {
    Guard held = co_await s->backup_lock.lock();
    auto w = waiter(s);
    auto st = starter(s, std::move(held));
    auto both = std::move(w) && std::move(st);
    co_return co_await std::move(both);
  }(state_));
  EXPECT_EQ(seen["running"], false);
  EXPECT_EQ(seen["success"], true) << seen;
  EXPECT_EQ(list_backups(db_->data_dir()).size(), 1u);
}

TEST_P(JobTest, FailedWriterGivesTheFailedShapeAndA500Event) {
  std::ofstream(backups_dir(db_->data_dir())) << "not a folder";
  EXPECT_TRUE(start());
  const nlohmann::json done = finished_status();
  EXPECT_EQ(done, (nlohmann::json{{"running", false},
                                  {"success", false},
                                  {"finished", done["finished"]},
                                  {"error", "备份失败，请查看服务日志"}}));
  wait_events(1);
  EXPECT_EQ(backup_events(),
            (std::vector<std::vector<std::string>>{{"500", "备份失败", "", "", "", "0", "0", ""}}));
  EXPECT_TRUE(start());
  finished_status();
}

TEST_P(JobTest, AuditFailureKeepsTheStatus) {
  // The job writes through a pool of its own; only the audit event uses the server's.
  run(state_->pool.close());
  EXPECT_TRUE(start());
  EXPECT_EQ(finished_status()["success"], true);
  // The lock is released after the failed audit write: another job runs.
  EXPECT_TRUE(start());
  EXPECT_EQ(finished_status()["success"], true);
}

TEST_P(JobTest, AdminRoutesListAndStart) {
  const auto list = [&] {
    const http::Response r = run(api::admin::list_backups_answer(*state_));
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body);
  };
  EXPECT_EQ(list(), (nlohmann::json{{"backups", nlohmann::json::array()},
                                    {"state", {{"running", false}}}}));
  auto held = run(state_->backup_lock.lock());
  const http::Response started = run(api::admin::start_backup_answer(state_));
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body, R"({"ok":true})");
  EXPECT_EQ(list()["state"]["running"], true);
  try {
    run(api::admin::start_backup_answer(state_));
    ADD_FAILURE() << "no refusal";
  } catch (const api::ApiError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.message(), "已有备份正在运行");
  }
  held.unlock();
  finished_status();
  // A partial file is not listed.
  std::ofstream(backups_dir(db_->data_dir()) / "vnsync-00000000-0000-4000-8000-000000000000.jsonl.partial")
      << "x";
  const nlohmann::json after = list();
  ASSERT_EQ(after["backups"].size(), 1u);
  EXPECT_EQ(after["backups"][0]["name"], after["state"]["file"]);
  EXPECT_EQ(after["backups"][0].size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Engines, JobTest, VELNOR_BOTH_ENGINES);

}  // namespace
}  // namespace velnor::backup
