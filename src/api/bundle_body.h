// The two texts of a stored bundle: the body an upload stores, and the answer a download sends.
//
// Both are built in one allocation of their final size, because a bundle body can be 70 MB of
// Base64 text and the server holds at most two of them per request. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velnor::api {

// The compact JSON text of {"ciphertext","format_version","nonce","sha256"} with the values
// of `body` unchanged. `body` must have passed validate_bundle: its ciphertext is canonical
// Base64, which needs no escaping.
std::string stored_bundle_body(const nlohmann::json& body);

// The compact JSON text of the stored object `stored` with the members of `extra` (an object)
// set over it; byte for byte what parsing `stored`, setting the members and printing gives.
// A JSON null counts as an empty object. Throws json::Error when `stored` does not parse and
// common::Error when it is not an object.
//
// The body an upload stores is read without parsing its ciphertext: only the members after it
// are parsed, and the Base64 text is copied into the answer as it stands.
std::string bundle_answer_body(std::string_view stored, const nlohmann::json& extra);

}  // namespace velnor::api
