// The two texts of a stored bundle: the body an upload stores, and the answer a download sends.
//
// A bundle body can be 70 MB of Base64 text: the stored body is built in one allocation of its
// final size, and the answer never copies the stored ciphertext. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velnor::api {

// The compact JSON text of {"ciphertext","format_version","nonce","sha256"} with the values
// of `body` unchanged. `body` must have passed validate_bundle: its ciphertext is canonical
// Base64, which needs no escaping.
std::string stored_bundle_body(const nlohmann::json& body);

// The download answer: the compact JSON text of the stored object `stored` with the members
// of `extra` (an object) set over it; byte for byte what parsing `stored`, setting the members
// and printing gives. A JSON null counts as an empty object. Throws json::Error when `stored`
// does not parse and common::Error when it is not an object.
//
// The answer comes in three pieces, so that a download sends the stored text itself rather
// than a copy: `head`, then the range [ciphertext_offset, ciphertext_offset + ciphertext_size)
// of `stored`, then `tail`. The body an upload stores is read without parsing its ciphertext:
// only the members after it are parsed. For a body of another form the whole answer is in
// `head` and the range is empty.
struct BundleAnswer {
  std::string head;
  std::size_t ciphertext_offset = 0;
  std::size_t ciphertext_size = 0;
  std::string tail;
};
BundleAnswer bundle_answer_parts(std::string_view stored, const nlohmann::json& extra);

}  // namespace velnor::api
