/*
 * Reserves from an atomic count without a lock, retrying until the exchange succeeds or the limit
 * refuses.
 */
#include "http/server_budget.h"

namespace velnor::http {

bool ServerBudget::try_take(std::size_t n) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads held, so each retry tests the current count; subtracting avoids
    // overflow in held + n.
    if (held > limit_ || n > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

}  // namespace velnor::http
