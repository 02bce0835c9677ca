// RwLock<T>: an asynchronous read-write lock around a value (the running configuration, the
// backup status).
//
// `co_await lock.read()` shares the value with other readers; `co_await lock.write()` has it
// alone. Waits are served strictly in arrival order: a reader that arrives while a writer waits
// queues behind it, so writers do not starve; readers queued together are let in together.
// A wait cancelled while queued takes nothing and leaves the queue, and a cancelled writer
// lets the readers behind it in. Guards give access to the value and unlock when destroyed.
//
// Thread-safe: any coroutine on any executor may wait; guards may be dropped on any thread.
// Race a wait against another operation only from a strand (see common/semaphore.h).
// The lock must outlive its guards; destroying it while coroutines wait ends their waits with
// operation_aborted.
#pragma once

#include "common/gate.h"

#include <boost/asio/awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <memory>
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

  // Exclusive access.
  class WriteGuard {
   public:
    WriteGuard() = default;

    T& operator*() const { assert(value_); return *value_; }
    T* operator->() const { assert(value_); return value_; }
    explicit operator bool() const { return static_cast<bool>(lease_); }
    void unlock() { lease_.release(); value_ = nullptr; }

   private:
    friend class RwLock;
    WriteGuard(detail::Lease lease, T* value) : lease_(std::move(lease)), value_(value) {}

    detail::Lease lease_;
    T* value_ = nullptr;
  };

  explicit RwLock(T value = T()) : value_(std::move(value)) {}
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
    co_return WriteGuard(std::move(lease), value);
  }

  // Waits queued; for tests and status.
  std::size_t waiting() const { return gate_->waiting(); }

 private:
  // Every reader takes one unit, a writer all of them.
  std::shared_ptr<detail::Gate> gate_ = std::make_shared<detail::Gate>(detail::kAllUnits);
  T value_;
};

}  // namespace velnor::common
