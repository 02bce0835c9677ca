// validate_config: the check every configuration passes before it is stored or used.
//
// Thread-safe; the record is read only.
#pragma once

#include "config/config.h"

namespace velnor::config {

// Runs the checks in order and throws common::Error with the message of the first that fails:
//   "监听地址须为 IP:端口"  (cause: "invalid socket address syntax")
//   "服务地址无效"          (cause: the URL parser's reason)
//   "服务地址应为 https://域名 或 http://局域网IP:端口，不含路径"
//   "服务端口不能为 0"
//   "数据库只支持 sqlite / postgres"
//   "请填写 PostgreSQL 连接串"
//   "备份、记录保留或配额超出允许范围"
//   "TLS 证书和私钥须同时指定"
// Nothing is trimmed or normalised.
void validate_config(const Config& config);

}  // namespace velnor::config
