// Account passwords: Argon2id hashes in PHC string form, through libargon2.
//
// Hashes made here are "$argon2id$v=19$m=19456,t=2,p=1$" + 22 salt characters + "$" + 43 digest
// characters (97 in all). Verification follows the variant, version and costs written in the
// stored string, so hashes made with other costs still verify. Each hash or verification uses
// 19456 KiB (or the stored memory cost) for about as long as it runs; the asynchronous forms run
// it on the blocking pool, and callers bound how many run at once. All functions are thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace velnor::security {

// Checks the password rule ("密码须为 8–128 位") before any work, then hashes on the blocking
// pool. Throws common::Error with that message, the hasher's error, or the blocking task's.
boost::asio::awaitable<std::string> hash_password(std::string password);

// True when `password` matches `stored`; false for every failure (unparsable or unsupported
// stored text, refused costs, a failed blocking task). Never throws.
boost::asio::awaitable<bool> verify_password(std::string password, std::string stored);

// The blocking work of `hash_password`, without the length rule. Throws common::Error with the
// hasher's text on failure.
std::string hash_password_blocking(const std::string& password);

// The blocking work of `verify_password`. Never throws.
bool verify_password_blocking(const std::string& password, const std::string& stored);

// `stored` when present, else a copy of a fixed 95-character Argon2id PHC string with the costs
// above, which no password matches and which costs a full verification, so that a login for an
// unknown account takes as long as one for an existing account.
std::string stored_hash_or_dummy(std::optional<std::string> stored);

}  // namespace velnor::security
