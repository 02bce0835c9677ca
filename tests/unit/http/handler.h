// The test handler: a few paths that exercise what the server offers handlers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "http/server.h"

namespace velnor::http::test {

struct HandlerState {
  std::atomic<int> body_errors_too_large{0};
  std::atomic<int> body_errors_broken{0};
  std::atomic<bool> slow_started{false};
  std::atomic<bool> slow_release{false};
  std::atomic<int> waiting{0};  // requests inside "/wait"
  std::mutex mutex;
  std::set<unsigned short> wait_ports;  // peer ports seen by "/wait"
};

// "/echo?LIMIT": the body read with that limit (default 1 MiB): 200 and the body, or 413
//   "too_large" / 400 "broken".
// "/size": the length of a body of up to 80 MiB, as decimal text.
// "/info": method, path, query, client text, authority and the request fields, one a line.
// "/noread": 200 "ignored", body left unread.
// "/headers": a response with repeated and replaced fields.
// "/throw": the handler throws.
// "/wait?N": answers once N requests are inside "/wait" at the same time.
// "/slow": answers once `slow_release` is set.
// "/hang": waits an hour.
Handler make_test_handler(std::shared_ptr<HandlerState> state);

}  // namespace velnor::http::test
