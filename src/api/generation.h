// The generation protocol shared by the bundle routes and the key-envelope routes: the
// namespace table, the expected generation a writer names in "if-match", and the answers that
// carry the current generation in "etag" and "x-sync-generation".
//
// Everything here is pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/headers.h"
#include "http/response.h"

namespace velnor::api {

struct NamespaceLimit {
  std::string_view name;
  std::uint64_t max_size;    // largest decoded ciphertext, bytes
  std::size_t body_limit;    // largest upload body, bytes
};

// The upload body limit for a decoded size L: the Base64 text of L bytes plus 32 KiB for the
// rest of the JSON body.
constexpr std::size_t upload_body_limit(std::uint64_t max_size) {
  return static_cast<std::size_t>(4 * ((max_size + 2) / 3) + 32768);
}

inline constexpr std::array<NamespaceLimit, 3> NAMESPACE_LIMITS = {{
    {"skins", 20971520, 27994796},
    {"config", 5242880, 7023276},
    {"lexicon", 52428800, 69937836},
}};

static_assert(NAMESPACE_LIMITS[0].body_limit == upload_body_limit(NAMESPACE_LIMITS[0].max_size));
static_assert(NAMESPACE_LIMITS[1].body_limit == upload_body_limit(NAMESPACE_LIMITS[1].max_size));
static_assert(NAMESPACE_LIMITS[2].body_limit == upload_body_limit(NAMESPACE_LIMITS[2].max_size));

// The largest download answer of a namespace: its stored body, which an upload makes from a
// body within the upload limit, and the members the answer adds to it.
constexpr std::size_t answer_limit(const NamespaceLimit& ns) { return ns.body_limit + 4096; }

// Bytes that download answers not yet written to their connections may hold together: two of
// the largest.
inline constexpr std::size_t kDownloadRoom = 2 * answer_limit(NAMESPACE_LIMITS[2]);

// The entry whose name equals `name` exactly (case-sensitive), or nullptr.
const NamespaceLimit* find_namespace(std::string_view name);

// The expected generation named by "if-match": a decimal number in 0..9007199254740990, maybe
// quoted, after any number of "W/" prefixes, with blanks around it and an optional sign.
// Throws ApiError 428 "缺少有效 If-Match generation" when the header is missing, not text, or
// holds anything else.
std::int64_t parse_if_match(const http::Headers& headers);

// 200 with content-type "application/json", `value` as compact JSON (sorted keys), and the
// generation headers: "etag" the digits of `generation` in double quotes, "x-sync-generation"
// the digits.
http::Response json_with_generation(nlohmann::json value, std::int64_t generation);

// The same for a body that is already compact JSON text.
http::Response json_text_with_generation(std::string body, std::int64_t generation);

}  // namespace velnor::api
