#include "security/password.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>

#include "common/error.h"
#include "common/runtime.h"
#include "platform/memory.h"
#include "security/base64.h"
#include "security/phc.h"
#include "security/random.h"
#include "security/validate.h"

namespace velnor::security {
namespace {

constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 32;

// Salt "VelNorNoAccount"; the digest is that of a random password that was thrown away.
constexpr char kDummyHash[] =
    "$argon2id$v=19$m=19456,t=2,p=1$VmVsTm9yTm9BY2NvdW50$k1kImfq2X7LFJUbXay0Pb8i8KZWjGn5Aa4TBk3G+So0";
static_assert(sizeof kDummyHash - 1 == 95);

std::optional<argon2_type> variant(const std::string& id) {
  if (id == "argon2id") return Argon2_id;
  if (id == "argon2i") return Argon2_i;
  if (id == "argon2d") return Argon2_d;
  return std::nullopt;
}

// A PHC decimal: digits only, no leading zero but for 0 itself, within 32 bits.
std::optional<std::uint32_t> parse_u32(const std::string& s) {
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The costs of a stored string; absent ones take the defaults above, other names are refused.
struct Costs {
  std::uint32_t m = kMemoryKib;
  std::uint32_t t = kPasses;
  std::uint32_t p = kLanes;
};

std::optional<Costs> costs_of(const PhcString& phc) {
  Costs costs;
  for (const auto& [name, value] : phc.params) {
    const auto v = parse_u32(value);
    if (!v) return std::nullopt;
    if (name == "m") {
      costs.m = *v;
    } else if (name == "t") {
      costs.t = *v;
    } else if (name == "p") {
      costs.p = *v;
    } else {
      return std::nullopt;
    }
  }
  return costs;
}

// A hash's memory (19 MiB at the default cost) is a mapping of its own, given back when the hash
// ends: from the allocator it would stay in the arena of the pool thread that ran it. Huge
// pages where the system has them: the hash reads its memory at random, which with 4 KiB pages
// misses the TLB on most reads.
int map_memory(std::uint8_t** memory, std::size_t size) {
  *memory = static_cast<std::uint8_t*>(platform::map_buffer(size));
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void unmap_memory(std::uint8_t* memory, std::size_t size) { platform::unmap_buffer(memory, size); }

// The context of one hash of `password` with `salt` into `out` (its size is the digest's).
// Only read: without ARGON2_FLAG_CLEAR_PASSWORD libargon2 leaves the password as it is.
argon2_context context_for(const std::string& password, std::string& salt, std::string& out,
                           const Costs& costs, std::uint32_t version) {
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = costs.t;
  ctx.m_cost = costs.m;
  ctx.lanes = costs.p;
  ctx.threads = 1;  // the lanes run one after another on this blocking-pool thread
  ctx.version = version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ctx.allocate_cbk = map_memory;
  ctx.free_cbk = unmap_memory;
  return ctx;
}

// Base64 without padding, as the PHC string writes salt and digest.
std::string phc_base64(const std::string& bytes) {
  std::string text = encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace

std::string hash_password_blocking(const std::string& password) {
  // The context holds the length in 32 bits.
  if (password.size() > ARGON2_MAX_PWD_LENGTH) {
    throw common::Error(argon2_error_message(ARGON2_PWD_TOO_LONG));
  }
  std::string salt = random_bytes(kSaltBytes);
  std::string digest(kDigestBytes, '\0');
  argon2_context ctx = context_for(password, salt, digest, Costs{}, ARGON2_VERSION_13);
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) throw common::Error(argon2_error_message(rc));
  return "$argon2id$v=" + std::to_string(ARGON2_VERSION_13) + "$m=" + std::to_string(kMemoryKib) +
         ",t=" + std::to_string(kPasses) + ",p=" + std::to_string(kLanes) + "$" +
         phc_base64(salt) + "$" + phc_base64(digest);
}

bool verify_password_blocking(const std::string& password, const std::string& stored) {
  const auto phc = parse_phc(stored);
  if (!phc || phc->hash.empty()) return false;
  const auto type = variant(phc->id);
  const auto costs = costs_of(*phc);
  auto salt = decode_base64_unpadded(phc->salt);
  const std::uint32_t version = phc->version.value_or(ARGON2_VERSION_13);
  if (!type || !costs || !salt || (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13)) {
    return false;
  }

  if (password.size() > ARGON2_MAX_PWD_LENGTH) return false;

  std::string out(phc->hash.size(), '\0');
  argon2_context ctx = context_for(password, *salt, out, *costs, version);
  if (argon2_ctx(&ctx, *type) != ARGON2_OK) return false;
  return CRYPTO_memcmp(out.data(), phc->hash.data(), out.size()) == 0;
}

boost::asio::awaitable<std::string> hash_password(std::string password) {
  validate_password(password);
  auto work = [password = std::move(password)] { return hash_password_blocking(password); };
  co_return co_await common::run_blocking(std::move(work));
}

boost::asio::awaitable<bool> verify_password(std::string password, std::string stored) {
  auto work = [password = std::move(password), stored = std::move(stored)] {
    return verify_password_blocking(password, stored);
  };
  try {
    co_return co_await common::run_blocking(std::move(work));
  } catch (...) {
    co_return false;
  }
}

std::string stored_hash_or_dummy(std::optional<std::string> stored) {
  if (stored) return std::move(*stored);
  return kDummyHash;
}

}  // namespace velnor::security
