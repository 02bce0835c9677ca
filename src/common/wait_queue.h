// WaitQueue: the FIFO of suspended waits behind the async lock types (internal).
//
// Not thread-safe by itself: the owning primitive guards it with its own mutex. A waiter is
// resumed by posting its handler to its own executor, never inline, so the owner hands out
// completions after unlocking and no waiter ever runs under the owner's lock.
//
// Cancellation: a waiter whose handler has a cancellation slot gets a slot handler that calls
// `owner->cancel(id)`. The owner removes the waiter under its lock only if it is still queued,
// so a grant and a cancellation that race decide exactly once who wins. The slot handler holds
// the owner weakly: a late emission after the owner is gone does nothing. Waiters are indexed
// by id, so removing one costs O(1) however long the line: a burst of cancellations (a client
// resetting thousands of requests) stays linear.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velnor::common::detail {

namespace asio = boost::asio;

// `Args` are the completion values after the error code (a lease, or nothing).
template <class... Args>
class WaitQueue {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code, Args...)>;

  class Waiter {
   public:
    Waiter(std::size_t units, asio::any_io_executor executor, Handler handler)
        : units_(units), executor_(std::move(executor)), handler_(std::move(handler)) {}

    std::size_t units() const { return units_; }

    // Resumes the waiter later on its own executor. Values not delivered (the executor's
    // context is destroyed first) are destroyed with the posted function, so a lease in
    // `args` is given back either way.
    void complete(boost::system::error_code ec, Args... args) && {
      asio::post(executor_, [h = std::move(handler_), ec, ... args = std::move(args)]() mutable {
        std::move(h)(ec, std::move(args)...);
      });
    }

   private:
    std::size_t units_;
    asio::any_io_executor executor_;  // tracks outstanding work while the waiter waits
    Handler handler_;
  };

  // Queues `handler` asking for `units`; `fallback` is used when the handler has no executor of
  // its own. Caller holds the owner's lock; the slot handler is installed before the waiter
  // becomes visible, so an emission from another thread waits on that lock and then finds it.
  template <class Owner, class CompletionHandler>
  void push(const std::shared_ptr<Owner>& owner, std::size_t units, CompletionHandler&& handler,
            const asio::any_io_executor& fallback) {
    const std::uint64_t id = next_id_++;
    asio::any_io_executor executor = asio::prefer(asio::get_associated_executor(handler, fallback),
                                                  asio::execution::outstanding_work.tracked);
    Handler erased(std::forward<CompletionHandler>(handler));
    // The erased handler puts a cancellation state of its own into the original slot; ours goes
    // into that state's slot, or it would be replaced.
    auto slot = erased.get_cancellation_slot();
    if (slot.is_connected()) slot.template emplace<CancelWaiter<Owner>>(owner, id);
    entries_.push_back(Entry{id, Waiter(units, std::move(executor), std::move(erased))});
    index_.emplace(id, std::prev(entries_.end()));
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const Waiter& front() const { return entries_.front().waiter; }

  Waiter pop_front() {
    Waiter w = std::move(entries_.front().waiter);
    index_.erase(entries_.front().id);
    entries_.pop_front();
    return w;
  }

  // The waiter `id` if it is still queued.
  std::optional<Waiter> remove(std::uint64_t id) {
    const auto found = index_.find(id);
    if (found == index_.end()) return std::nullopt;
    Waiter w = std::move(found->second->waiter);
    entries_.erase(found->second);
    index_.erase(found);
    return w;
  }

  std::vector<Waiter> take_all() {
    std::vector<Waiter> all;
    all.reserve(entries_.size());
    while (!entries_.empty()) all.push_back(pop_front());
    return all;
  }

 private:
  template <class Owner>
  class CancelWaiter {
   public:
    CancelWaiter(const std::shared_ptr<Owner>& owner, std::uint64_t id) : owner_(owner), id_(id) {}

    // Every kind of cancellation is honoured: a wait that is given up has no effect to undo.
    void operator()(asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      if (auto owner = owner_.lock()) owner->cancel(id_);
    }

   private:
    std::weak_ptr<Owner> owner_;
    std::uint64_t id_;
  };

  struct Entry {
    std::uint64_t id;
    Waiter waiter;
  };

  std::list<Entry> entries_;
  std::unordered_map<std::uint64_t, typename std::list<Entry>::iterator> index_;
  std::uint64_t next_id_ = 0;
};

}  // namespace velnor::common::detail
