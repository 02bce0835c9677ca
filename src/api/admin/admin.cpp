#include "api/admin/admin.h"

#include "api/api_error.h"

namespace velnor::api::admin {

boost::asio::awaitable<http::Response> handle_admin(std::shared_ptr<AppState>, db::User,
                                                    db::Session, http::Request&, std::string,
                                                    std::string,
                                                    std::map<std::string, std::string>) {
  throw ApiError(404, "管理接口不存在");
  co_return http::Response{};
}

}  // namespace velnor::api::admin
