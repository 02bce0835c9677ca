// RwLock<T>: an asynchronous read-write lock around a value (the running configuration, the
// backup status).
//
// `co_await lock.read()` shares the value with other readers; `co_await lock.write()` has it
// alone. Waits are served strictly in arrival order: a reader that arrives while a writer waits
// queues behind it, so writers do not starve; readers queued together are let in together.
// A wait cancelled while queued takes nothing and leaves the queue, and a cancelled writer
// lets the readers behind it in. Guards give access to the value and unlock when destroyed.
//
// `lock.latest(f)` hands `f` the value as the last writer left it, without waiting: what a
// request reads on every call (a flag, an address) takes no lock and writes nothing shared.
//
// Thread-safe: any coroutine on any executor may wait; guards may be dropped on any thread.
// Race a wait against another operation only from a strand (see common/semaphore.h).
// The lock must outlive its guards; destroying it while coroutines wait ends their waits with
// operation_aborted.
#pragma once

#include "common/gate.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace velnor::common {

namespace asio = boost::asio;

template <class T>
class RwLock {
 public:
  // Shared access; a default-constructed guard holds nothing and must not be dereferenced.
  class ReadGuard {
   public:
    ReadGuard() = default;

    const T& operator*() const { assert(value_); return *value_; }
    const T* operator->() const { assert(value_); return value_; }
    explicit operator bool() const { return static_cast<bool>(lease_); }
    void unlock() { lease_.release(); value_ = nullptr; }

   private:
    friend class RwLock;
    ReadGuard(detail::Lease lease, const T* value) : lease_(std::move(lease)), value_(value) {}

    detail::Lease lease_;
    const T* value_ = nullptr;
  };

  // Exclusive access. What it leaves becomes `latest` when it unlocks.
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept
        : lease_(std::move(other.lease_)),
          value_(std::exchange(other.value_, nullptr)),
          owner_(std::exchange(other.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lease_ = std::move(other.lease_);
        value_ = std::exchange(other.value_, nullptr);
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }

    T& operator*() const { assert(value_); return *value_; }
    T* operator->() const { assert(value_); return value_; }
    explicit operator bool() const { return static_cast<bool>(lease_); }
    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->publish();
      lease_.release();
      value_ = nullptr;
    }

   private:
    friend class RwLock;
    WriteGuard(detail::Lease lease, T* value, RwLock* owner)
        : lease_(std::move(lease)), value_(value), owner_(owner) {}

    detail::Lease lease_;
    T* value_ = nullptr;
    RwLock* owner_ = nullptr;
  };

  explicit RwLock(T value = T()) : value_(std::move(value)) { publish(); }
  ~RwLock() { gate_->abort_waiters(); }

  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Waits in line for shared access. Throws boost::system::system_error (operation_aborted)
  // when cancelled while waiting or when the lock is destroyed first.
  asio::awaitable<ReadGuard> read() {
    auto gate = gate_;
    const T* value = &value_;
    detail::Lease lease = co_await gate->acquire(1);
    co_return ReadGuard(std::move(lease), value);
  }

  // Waits in line for exclusive access; throws as read() does.
  asio::awaitable<WriteGuard> write() {
    auto gate = gate_;
    T* value = &value_;
    detail::Lease lease = co_await gate->acquire(detail::kAllUnits);
    co_return WriteGuard(std::move(lease), value, this);
  }

  // Calls `f` on the value as the last writer left it (a writer still holding the lock is not
  // seen) and returns what it returns, by value. Each thread keeps its own copy until a writer
  // has changed the value, so a look shares no memory that is written. `f` must not use this
  // lock's `latest` again.
  template <class F>
  auto latest(F&& f) const -> std::decay_t<std::invoke_result_t<F, const T&>> {
    struct Copy {
      std::uint64_t version = 0;
      std::shared_ptr<const T> value;
    };
    thread_local Copy copy;
    if (copy.version != version_.load(std::memory_order_acquire)) {
      std::lock_guard lock(latest_mutex_);
      copy.value = latest_;
      copy.version = version_.load(std::memory_order_relaxed);
    }
    return std::invoke(std::forward<F>(f), *copy.value);
  }

  // Waits queued; for tests and status.
  std::size_t waiting() const { return gate_->waiting(); }

 private:
  // Under the write lock: a copy of the value becomes `latest`, under a version no lock of
  // this type has had, so a thread's copy is never taken for another lock's.
  void publish() {
    auto copy = std::make_shared<const T>(value_);
    std::lock_guard lock(latest_mutex_);
    latest_.swap(copy);
    version_.store(versions_.fetch_add(1, std::memory_order_relaxed) + 1,
                   std::memory_order_release);
  }

  // Every reader takes one unit, a writer all of them.
  std::shared_ptr<detail::Gate> gate_ = std::make_shared<detail::Gate>(detail::kAllUnits);
  T value_;
  inline static std::atomic<std::uint64_t> versions_{0};
  mutable std::mutex latest_mutex_;
  std::shared_ptr<const T> latest_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace velnor::common
