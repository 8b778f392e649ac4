#include "crypto/password.h"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <limits>
#include <optional>

#include "base/base64.h"
#include "base/secret.h"
#include "base/strings.h"
#include "crypto/cipher.h"

namespace quorvane::crypto {
namespace {

constexpr std::uint32_t kVersion = ARGON2_VERSION_13;  // 19
constexpr std::uint32_t kMemoryKiB = 64 * 1024;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 4;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Reads `prefix` and a decimal number no larger than max from text at pos,
// in the manner of a scanf verb: leftover text after the last number is the
// caller's to ignore.
Result<std::uint64_t> ScanNumber(std::string_view text, std::size_t& pos, std::string_view prefix, std::uint64_t max) {
  if (text.substr(pos, prefix.size()) != prefix) return Error("input does not match format");
  pos += prefix.size();
  std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    if (value > max) return Error("value out of range");
    pos++;
  }
  if (pos == start) return Error("expected integer");
  return value;
}

struct Argon2Params {
  std::uint32_t Memory, Passes, Lanes;
};

Result<std::string> Argon2id(const Argon2Params& p, const base::Secret& password, std::string_view salt,
                             std::size_t length) {
  std::string out(length, '\0');
  int rc = argon2id_hash_raw(p.Passes, p.Memory, p.Lanes, password.View().data(), password.Size(), salt.data(),
                             salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return Error(argon2_error_message(rc));
  return out;
}

}  // namespace

Result<std::string> HashPassword(const base::Secret& password) {
  QV_ASSIGN_OR_RETURN(std::string salt, GenerateSalt());
  auto hash = Argon2id({kMemoryKiB, kPasses, kLanes}, password, salt, kHashBytes);
  if (!hash) return Error::Wrap("hash password", std::move(hash).error());
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kVersion, kMemoryKiB, kPasses, kLanes,
                     base::EncodeBase64Raw(salt), base::EncodeBase64Raw(*hash));
}

Result<bool> VerifyPassword(std::string_view encoded, const base::Secret& password) {
  auto parts = base::Split(encoded, "$");
  if (parts.size() != 6 || parts[1] != "argon2id") return Error("invalid password hash format");

  std::size_t pos = 0;
  auto version = ScanNumber(parts[2], pos, "v=", std::numeric_limits<std::int32_t>::max());
  if (!version) return Error::Wrap("invalid hash version", std::move(version).error());
  if (*version != kVersion) return Error(fmt::format("unsupported argon2 version {}", *version));

  pos = 0;
  Argon2Params p{};
  auto memory = ScanNumber(parts[3], pos, "m=", std::numeric_limits<std::uint32_t>::max());
  if (!memory) return Error::Wrap("invalid hash parameters", std::move(memory).error());
  auto passes = ScanNumber(parts[3], pos, ",t=", std::numeric_limits<std::uint32_t>::max());
  if (!passes) return Error::Wrap("invalid hash parameters", std::move(passes).error());
  auto lanes = ScanNumber(parts[3], pos, ",p=", std::numeric_limits<std::uint8_t>::max());
  if (!lanes) return Error::Wrap("invalid hash parameters", std::move(lanes).error());
  p.Memory = static_cast<std::uint32_t>(*memory);
  p.Passes = static_cast<std::uint32_t>(*passes);
  p.Lanes = static_cast<std::uint32_t>(*lanes);

  auto salt = base::DecodeBase64Raw(parts[4]);
  if (!salt) return Error::Wrap("invalid salt encoding", std::move(salt).error());
  auto want = base::DecodeBase64Raw(parts[5]);
  if (!want) return Error::Wrap("invalid hash encoding", std::move(want).error());

  if (p.Passes == 0 || p.Lanes == 0) return Error("invalid hash parameters: passes and lanes must be at least 1");
  if (want->empty()) return Error("invalid hash encoding: empty hash");
  if (p.Memory > kMaxHashMemoryKiB || p.Passes > kMaxHashPasses || p.Lanes > kMaxHashLanes) {
    return Error(fmt::format("argon2 parameters m={},t={},p={} exceed the limit m={},t={},p={}", p.Memory, p.Passes,
                             p.Lanes, kMaxHashMemoryKiB, kMaxHashPasses, kMaxHashLanes));
  }
  if (want->size() > kMaxHashBytes || salt->size() > kMaxSaltBytes) {
    return Error(fmt::format("argon2 salt or hash longer than {} bytes", kMaxHashBytes));
  }

  auto got = Argon2id(p, password, *salt, want->size());
  if (!got) return Error::Wrap("verify password", std::move(got).error());
  return CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
}

}  // namespace quorvane::crypto
