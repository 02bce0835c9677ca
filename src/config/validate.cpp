/*
 * Checks a Config and throws at the first rule it breaks. Two helpers parse the listen address and
 * the public URL and replace a parser's exception with a message about the setting; the other
 * rules compare values directly. The order of the checks decides which message a configuration
 * with several mistakes gets.
 */
#include "config/validate.h"

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "config/socket_address.h"
#include "url/url.h"

namespace velnor::config {

namespace {

std::uint16_t listen_port(const std::string& listen) {
  try {
    return parse_socket_address(listen).port();
  } catch (const common::Error&) {
    common::rethrow_with_context("监听地址须为 IP:端口");
  }
}

url::Url parse_public_url(const std::string& public_url) {
  try {
    return url::Url::parse(public_url);
  } catch (const url::ParseError&) {
    common::rethrow_with_context("服务地址无效");
  }
}

// A base URL only: http or https, a host, no credentials, query, fragment or path segment.
bool is_base_url(const url::Url& u) {
  return (u.scheme() == "http" || u.scheme() == "https") && u.has_host() &&
         u.username().empty() && u.password().empty() && !u.query() && !u.fragment() &&
         u.pathname() == "/";
}

template <class T>
bool in_range(T value, T low, T high) {
  return value >= low && value <= high;
}

}  // namespace

void validate_config(const Config& c) {
  const std::uint16_t port = listen_port(c.listen);
  if (!is_base_url(parse_public_url(c.public_url))) {
    throw common::Error("服务地址应为 https://域名 或 http://局域网IP:端口，不含路径");
  }
  // The port is known from the first step, but zero is reported only after the public URL has
  // passed.
  if (port == 0) throw common::Error("服务端口不能为 0");
  if (c.database != "sqlite" && c.database != "postgres") {
    throw common::Error("数据库只支持 sqlite / postgres");
  }
  if (c.database == "postgres" && !std::string_view(c.database_url).starts_with("postgres")) {
    throw common::Error("请填写 PostgreSQL 连接串");
  }
  // Both bounds are inclusive: 168 backup hours pass and 169 fail.
  if (!in_range<std::uint64_t>(c.backup_hours, 1, 168) ||
      !in_range<std::uint64_t>(c.backup_days, 1, 3650) ||
      !in_range<std::uint64_t>(c.backup_max_mb, 32, 1048576) ||
      !in_range<std::int64_t>(c.audit_days, 1, 3650) ||
      !in_range<std::int64_t>(c.quota_mb, 1, 10240)) {
    throw common::Error("备份、记录保留或配额超出允许范围");
  }
  // Both empty or both set passes; exactly one set fails.
  if (c.tls_cert.empty() != c.tls_key.empty()) throw common::Error("TLS 证书和私钥须同时指定");
}

}  // namespace velnor::config
