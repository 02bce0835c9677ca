// POST /admin/api/service/restart and the restart it starts.
#include "api/admin/restart.h"

#include <nlohmann/json.hpp>

#include "api/admin/routes.h"
#include "api/api_error.h"
#include "api/audit.h"
#include "api/request_helpers.h"
#include "platform/service.h"

namespace velnor::api::admin {

namespace asio = boost::asio;

void restart_service(const platform::ProgramSearch& search) {
  try {
    platform::schedule_service_restart(search);
  } catch (const std::exception& e) {
    // A failed start leaves here as the ApiError made by internal_error, so callers see that type
    // instead of the platform layer's exception.
    throw internal_error(e);
  }
}

void restart_service() { restart_service(platform::default_program_search()); }

// The body, if any, is not read.
asio::awaitable<http::Response> restart_route(RequestContext& context) {
  // The restart is started before the audit event is written, so a failed start throws first and
  // no event claims a 202.
  restart_service();
  co_await write_admin_event(context, std::string(audit::kServiceRestart), 202);
  co_return json_response({{"ok", true}, {"restart_scheduled", true}}, 202);
}

}  // namespace velnor::api::admin
