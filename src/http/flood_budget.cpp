#include "http/flood_budget.h"

#include <algorithm>

namespace velnor::http {

namespace {

std::uint64_t size_of(const nghttp2_frame_hd& frame) { return 9 + frame.length; }

bool is_request_data(const nghttp2_frame_hd& frame) {
  switch (frame.type) {
    case NGHTTP2_DATA: return frame.length > 0 || (frame.flags & NGHTTP2_FLAG_END_STREAM);
    case NGHTTP2_HEADERS:
    case NGHTTP2_CONTINUATION: return true;
    default: return false;
  }
}

}  // namespace

void FloodBudget::reported(const nghttp2_frame_hd& frame) {
  reported_ += size_of(frame);
  if (!is_request_data(frame)) idle_ += size_of(frame);
}

void FloodBudget::dropped(const nghttp2_frame_hd& frame) {
  reported_ += size_of(frame);
  dropped_ += size_of(frame);
}

void FloodBudget::refused(const nghttp2_frame_hd& frame) { idle_ += size_of(frame); }

void FloodBudget::began_dropping(std::int32_t window, std::optional<std::size_t> left) {
  if (window <= 0) return;
  const auto credit = static_cast<std::uint64_t>(window);
  dropped_credit_ += left ? std::min<std::uint64_t>(credit, *left) : credit;
}

void FloodBudget::sent(const nghttp2_frame_hd& frame) {
  if (frame.type != NGHTTP2_HEADERS && frame.type != NGHTTP2_DATA) return;
  sent_work_ += frame.length;
  if (frame.type == NGHTTP2_DATA && !(frame.flags & NGHTTP2_FLAG_END_STREAM)) {
    sent_idle_ += kDataFrameCost;
  }
}

bool FloodBudget::spent() const {
  // A frame counts from its header on, before all of it may have been received. What nghttp2
  // never reported is dropped DATA; dropped DATA is no work past the credit its streams had
  // when it began to be dropped.
  const std::uint64_t unseen = received_ - std::min(reported_, received_);
  const std::uint64_t dropped = dropped_ + unseen;
  const std::uint64_t idle =
      std::min(idle_ + dropped - std::min(dropped, dropped_credit_), received_);
  const std::uint64_t work = received_ - idle + sent_work_;
  return idle + sent_idle_ > kShare * work + kAllowance;
}

}  // namespace velnor::http
