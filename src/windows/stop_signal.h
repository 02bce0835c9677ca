// The service's stop signal: a one-shot channel without a value between the control handler
// (the sending end) and the server's shutdown wait (the receiving end).
//
// Sending, or dropping the sending end unsent, completes the receiver's wait, also one that
// begins later. Either end may be used from any thread; each end belongs to one owner.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "common/notification.h"

namespace velnor::windows {

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<common::Notification> channel);
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept;
  ~StopSender();  // a sender dropped unsent completes the wait as well

  void send();

 private:
  std::shared_ptr<common::Notification> channel_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<common::Notification> channel);

  // Completes once the sender has sent or is gone.
  boost::asio::awaitable<void> recv();

 private:
  std::shared_ptr<common::Notification> channel_;
};

std::pair<StopSender, StopReceiver> make_stop_signal();

}  // namespace velnor::windows
