// PrereadBudget: the request body bytes a connection may hold before their handlers read them,
// within a share of the whole server's (a ServerBudget).
//
// A stream is granted pre-read credit only while both have room for it; bytes that arrive
// without a grant (the protocol's default window, before the client has acknowledged ours)
// are charged all the same, past the limits if need be, so that the figures always count what
// is held and no grant is made on top of it. What a stream holds goes back when its handler
// reads, when nobody will read it, or when the stream closes; whatever a connection still
// holds when its budget is destroyed goes back to the server.
//
// PrereadBudget belongs to one connection's executor (not thread-safe).
#pragma once

#include <cstddef>

#include "http/server_budget.h"

namespace velnor::http {

class PrereadBudget {
 public:
  // `server` must outlive the budget.
  PrereadBudget(ServerBudget& server, std::size_t limit) : server_(server), limit_(limit) {}
  ~PrereadBudget() { server_.give(held_); }

  PrereadBudget(const PrereadBudget&) = delete;
  PrereadBudget& operator=(const PrereadBudget&) = delete;

  // Takes `n` of this connection's budget and of the server's if both have room for it;
  // false (and nothing taken) otherwise.
  bool try_take(std::size_t n);
  // Takes `n` of both whatever their limits.
  void charge(std::size_t n);
  // Gives back `n` of what was taken or charged.
  void give(std::size_t n);

  std::size_t held() const { return held_; }

 private:
  ServerBudget& server_;
  const std::size_t limit_;
  std::size_t held_ = 0;
};

}  // namespace velnor::http
