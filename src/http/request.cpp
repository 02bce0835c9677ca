/*
 * Finds the path and query of a request target by plain text search, and passes body reads on to
 * the source the request owns. The views returned can point into the stored target, so they must
 * not outlive it. A body given as a string is wrapped in a source too, so both constructors share
 * one way of reading.
 */
#include "http/request.h"

#include "http/address.h"

namespace velnor::http {

namespace {

class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}

  asio::awaitable<BodyResult> read(std::size_t limit) override {
    if (taken_) co_return BodyResult{BodyError::broken, {}};
    // Set before the size test, so a refused body is used up too: a retry with a higher limit
    // gives broken.
    taken_ = true;
    if (bytes_.size() > limit) co_return BodyResult{BodyError::too_large, {}};
    co_return BodyResult{std::nullopt, std::move(bytes_)};
  }

 private:
  std::string bytes_;
  bool taken_ = false;
};

}  // namespace

Request::Request(std::string method, std::string target, Headers headers,
                 std::optional<asio::ip::tcp::endpoint> peer, std::unique_ptr<BodySource> body,
                 std::optional<std::string> authority)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      peer_(std::move(peer)),
      body_(std::move(body)),
      authority_(std::move(authority)) {}

Request::Request(std::string method, std::string target, Headers headers,
                 std::optional<asio::ip::tcp::endpoint> peer, std::string body)
    : Request(std::move(method), std::move(target), std::move(headers), std::move(peer),
              std::make_unique<StringBody>(std::move(body))) {}

std::string_view Request::path() const {
  std::string_view t = target_;
  if (t.empty()) return {};
  if (t == "*") return t;
  if (t.front() == '/' || t.front() == '?') {
    auto path = t.substr(0, t.find('?'));
    return path.empty() ? std::string_view("/") : path;
  }
  auto scheme_end = t.find("://");
  if (scheme_end == std::string_view::npos || t.substr(0, scheme_end).find_first_of("/?") !=
                                                  std::string_view::npos) {
    return {};  // authority-form: no path at all
  }
  auto rest = t.substr(scheme_end + 3);
  auto start = rest.find_first_of("/?");
  if (start == std::string_view::npos) return "/";
  auto path = rest.substr(start, rest.find('?', start) - start);
  return path.empty() ? std::string_view("/") : path;
}

std::optional<std::string_view> Request::query() const {
  auto q = target_.find('?');
  if (q == std::string::npos) return std::nullopt;
  return std::string_view(target_).substr(q + 1);
}

std::string Request::client_text() const { return client_address_text(peer_); }

asio::awaitable<BodyResult> Request::read_body(std::size_t limit) {
  if (!body_) co_return BodyResult{BodyError::broken, {}};
  co_return co_await body_->read(limit);
}

}  // namespace velnor::http
