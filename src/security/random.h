// Random values from the operating system's source: bearer tokens and salts through OpenSSL's
// per-thread generators (seeded from the OS), version-4 UUIDs straight from the kernel. A UUID
// names files the server writes as it starts (atomic_write), and starting OpenSSL's generators
// for that would load its providers into a server that has not yet answered anything.
//
// Thread-safe. If the generator cannot deliver (the OS source failed), the call throws
// common::Error("random source unavailable"); nothing weaker is ever substituted.
#pragma once

#include <cstddef>
#include <string>

namespace velnor::security {

// `size` random bytes.
std::string random_bytes(std::size_t size);

// 32 random bytes in URL-safe Base64 without "=": always 43 characters.
std::string new_random_token();

// A random (version 4) UUID in lower-case hyphenated form, 36 characters, from getrandom(2).
std::string new_uuid();

}  // namespace velnor::security
