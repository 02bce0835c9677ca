// The request as the dispatcher and the route handlers see it, and the header rules they share.
//
// A RequestView borrows the headers of its http::Request, which must outlive it. Plain values
// otherwise; the free functions are pure and safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/records.h"
#include "http/request.h"

namespace velnor::api {

struct RequestView {
  // The target's path exactly as received (not decoded, a trailing "/" kept, no query); an
  // empty path reads as "/".
  std::string path;
  // Compared case-sensitively.
  std::string method;
  const http::Headers& headers;
  // HTTP/2's ":authority"; HTTP/1.1 carries it in the "host" header instead.
  std::optional<std::string> authority;
  // The query decoded as form data; a later value of a name replaces the earlier one.
  std::map<std::string, std::string> query;
  // The client address text: the rate-limit key and the audit events' source address.
  std::string client;
};

// Builds the view of `request` for the client address text `client`.
RequestView make_request_view(const http::Request& request, std::string client);

// The caller after authentication: the live session the token names and its active account.
struct Caller {
  db::User user;
  db::Session session;
};

// The value as text when every byte is a tab or lies in 0x20..0x7E (the empty value
// included); nothing when absent or holding any other byte.
std::optional<std::string_view> header_text(std::optional<std::string_view> value);
// header_text of the first field named `name`; later fields of the name are never looked at.
std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name);

// application/x-www-form-urlencoded: pieces split at "&", name and value at the first "=",
// "+" read as a blank and "%XX" decoded (other "%" kept); empty pieces skipped.
std::map<std::string, std::string> parse_query(std::optional<std::string_view> query);

}  // namespace velnor::api
