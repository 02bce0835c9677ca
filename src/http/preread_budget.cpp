#include "http/preread_budget.h"

#include <cassert>

namespace velnor::http {

bool PrereadBudget::try_take(std::size_t n) {
  if (held_ > limit_ || n > limit_ - held_) return false;
  if (!server_.try_take(n)) return false;
  held_ += n;
  return true;
}

void PrereadBudget::charge(std::size_t n) {
  server_.charge(n);
  held_ += n;
}

void PrereadBudget::give(std::size_t n) {
  assert(n <= held_);
  if (n == 0) return;  // most streams hold nothing: no write to the count all threads share
  server_.give(n);
  held_ -= n;
}

}  // namespace velnor::http
