/*
 * Both ends share one notification, and the sender gives up its pointer after notifying, so
 * sending, assigning over and destroying a sender can all go through `send` and notify at most
 * once.
 */
#include "windows/stop_signal.h"

namespace velnor::windows {

StopSender::StopSender(std::shared_ptr<common::Notification> channel)
    : channel_(std::move(channel)) {}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    // Overwriting a sender drops its old channel, whose waiter would otherwise stay suspended.
    send();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StopSender::~StopSender() { send(); }

void StopSender::send() {
  if (channel_) channel_->notify();
  channel_.reset();
}

StopReceiver::StopReceiver(std::shared_ptr<common::Notification> channel)
    : channel_(std::move(channel)) {}

boost::asio::awaitable<void> StopReceiver::recv() { co_await channel_->wait(); }

std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto channel = std::make_shared<common::Notification>();
  return {StopSender(channel), StopReceiver(channel)};
}

}  // namespace velnor::windows
