/*
 * Stores one audit event in its own transaction, then sorts out a failure in a second step: a
 * cancelled write passes its exception on unchanged, and any other is logged and becomes a 500.
 */
#include "api/audit.h"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "api/api_error.h"
#include "db/queries.h"
#include "db/records.h"

namespace velnor::api {

namespace asio = boost::asio;

asio::awaitable<void> write_audit_event(AppState& state, std::string user_id,
                                        std::string device_id, std::string action,
                                        std::string namespace_, std::int64_t status,
                                        std::int64_t generation, std::int64_t bytes,
                                        std::string detail) {
  // co_await is not allowed inside a catch handler, so the exception is carried out of it and the
  // cancellation state is read afterwards.
  std::exception_ptr failure;
  try {
    db::Transaction tx = co_await state.pool.begin();
    const db::Event event =
        db::Event::create(std::move(user_id), std::move(device_id), std::move(action),
                          std::move(namespace_), status, generation, bytes, std::move(detail));
    co_await db::insert_event(tx, event);
    co_await tx.commit();
  } catch (...) {
    // The transaction, if any, is dropped here and rolls back.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Cancelled by the request's time limit: the write was abandoned, nothing failed.
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) std::rethrow_exception(failure);
  throw internal_error(failure);
}

}  // namespace velnor::api
