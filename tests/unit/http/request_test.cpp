/*
 * Tests requests built by hand, with no server behind them: how the target splits into path and
 * query, how a body in memory is read under a limit, and how a client without a peer is named.
 */
#include "http/request.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace velnor::http {
namespace {

TEST(Request, PathAndQueryOfTheTarget) {
  struct Case {
    const char* target;
    const char* path;
    std::optional<const char*> query;
  };
  const Case cases[] = {
      {"/api/v1/account", "/api/v1/account", std::nullopt},
      {"/api/v1/account?x=1&y", "/api/v1/account", "x=1&y"},
      {"/a%20b/?q?r", "/a%20b/", "q?r"},
      {"/admin/", "/admin/", std::nullopt},
      {"/?", "/", ""},
      {"?x", "/", "x"},
      {"http://h.example:80/p/q?z", "/p/q", "z"},
      {"http://h.example?z", "/", "z"},
      {"http://h.example", "/", std::nullopt},
      {"h.example:443", "", std::nullopt},
      {"*", "*", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r("GET", c.target, {}, std::nullopt, std::string());
    EXPECT_EQ(r.path(), c.path) << c.target;
    EXPECT_EQ(r.query(), c.query ? std::optional<std::string_view>(*c.query) : std::nullopt) << c.target;
  }
}

TEST(Request, InMemoryBodyHonoursTheLimitOnce) {
  asio::io_context io;
  auto read = [&](Request& r, std::size_t limit) {
    auto f = asio::co_spawn(io, r.read_body(limit), asio::use_future);
    // run() leaves the context stopped once it is out of work. Without restart() the second read
    // would not run and f.get() would wait for good.
    io.restart();
    io.run();
    return f.get();
  };
  Request exact("PUT", "/", {}, std::nullopt, std::string("12345"));
  auto ok = read(exact, 5);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ok.bytes, "12345");
  EXPECT_EQ(read(exact, 5).error, BodyError::broken);

  Request over("PUT", "/", {}, std::nullopt, std::string("123456"));
  EXPECT_EQ(read(over, 5).error, BodyError::too_large);
}

TEST(Request, ClientTextWithoutPeerIsLocal) {
  Request r("GET", "/", {}, std::nullopt, std::string());
  EXPECT_EQ(r.client_text(), "local");
}

}  // namespace
}  // namespace velnor::http
