#include "remoteinstall/ntlm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unicode/uchar.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "base/random.h"
#include "base/strings.h"

namespace quorvane::remoteinstall::ntlm {

namespace {

constexpr std::string_view kSignature{"NTLMSSP\0", 8};
constexpr std::size_t kChallengeHeader = 48;     // up to and including TargetInfoFields
constexpr std::size_t kAuthenticateHeader = 88;  // with Version and MIC
constexpr std::size_t kMICOffset = 72;
constexpr std::uint16_t kAvEOL = 0;
constexpr std::uint16_t kAvFlags = 6;
constexpr std::uint16_t kAvTimestamp = 7;
constexpr std::uint32_t kAvFlagMIC = 0x2;
// Windows 10 as the version field; servers only log it.
constexpr std::uint8_t kVersion[8] = {10, 0, 0x61, 0x4a, 0, 0, 0, 15};
// Seconds from 1601-01-01 to 1970-01-01, the epochs of FILETIME and Unix.
constexpr std::uint64_t kFileTimeUnixOffset = 11644473600ULL;

// The algorithms of this file, from a library context that is ours alone, so
// loading the legacy provider changes nothing for the rest of the process.
struct NTLMCrypto {
  OSSL_LIB_CTX* Lib = nullptr;
  EVP_MD* MD4 = nullptr;
  EVP_MD* MD5 = nullptr;
  EVP_CIPHER* RC4 = nullptr;
  std::string Fault;
};

NTLMCrypto LoadNTLMCrypto() {
  NTLMCrypto c;
  c.Lib = OSSL_LIB_CTX_new();
  if (c.Lib == nullptr || OSSL_PROVIDER_load(c.Lib, "legacy") == nullptr ||
      OSSL_PROVIDER_load(c.Lib, "default") == nullptr) {
    c.Fault = "ntlm: cannot load the OpenSSL legacy provider for MD4 and RC4";
    return c;
  }
  c.MD4 = EVP_MD_fetch(c.Lib, "MD4", nullptr);
  c.MD5 = EVP_MD_fetch(c.Lib, "MD5", nullptr);
  c.RC4 = EVP_CIPHER_fetch(c.Lib, "RC4", nullptr);
  if (c.MD4 == nullptr || c.MD5 == nullptr || c.RC4 == nullptr) c.Fault = "ntlm: MD4, MD5 or RC4 unavailable";
  return c;
}

Result<const NTLMCrypto*> Crypto() {
  // Loaded once and kept for the life of the process.
  static const NTLMCrypto crypto = LoadNTLMCrypto();
  if (!crypto.Fault.empty()) return Error(crypto.Fault);
  return &crypto;
}

std::string_view View(const Bytes16& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::string_view View(const Bytes8& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Result<Bytes16> Digest(const EVP_MD* md, std::string_view data) {
  Bytes16 out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1 || n != out.size()) {
    return Error("ntlm: digest failed");
  }
  return out;
}

Result<Bytes16> HMACMD5(std::string_view key, std::string_view data) {
  QV_ASSIGN_OR_RETURN(const NTLMCrypto* c, Crypto());
  Bytes16 out{};
  std::size_t n = 0;
  if (EVP_Q_mac(c->Lib, "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size(),
                &n) == nullptr ||
      n != out.size()) {
    return Error("ntlm: HMAC-MD5 failed");
  }
  return out;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Result<CipherPtr> NewRC4(std::string_view key) {
  QV_ASSIGN_OR_RETURN(const NTLMCrypto* c, Crypto());
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), c->RC4, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
      EVP_EncryptInit_ex2(ctx.get(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                          nullptr) != 1) {
    return Error("ntlm: RC4 set-up failed");
  }
  return ctx;
}

Result<std::string> RC4Update(EVP_CIPHER_CTX* ctx, std::string_view data) {
  std::string out(data.size(), '\0');
  int n = 0;
  if (!data.empty() &&
      (EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
       static_cast<std::size_t>(n) != data.size())) {
    return Error("ntlm: RC4 failed");
  }
  return out;
}

void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void SetU16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>(v >> 8);
}
void SetU32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint16_t GetU16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8));
}
std::uint32_t GetU32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + i])) << (8 * i);
  return v;
}
std::uint64_t GetU64(std::string_view s, std::size_t at) {
  return static_cast<std::uint64_t>(GetU32(s, at)) | (static_cast<std::uint64_t>(GetU32(s, at + 4)) << 32);
}

struct FieldRange {
  std::size_t Offset = 0;
  std::size_t Length = 0;
};

// A length/allocated/offset triple of a message header, inside the message
// and past its fixed header.
Result<FieldRange> ReadField(std::string_view msg, std::size_t at, std::size_t header_end, std::string_view name) {
  FieldRange f{.Offset = GetU32(msg, at + 4), .Length = GetU16(msg, at)};
  if (f.Length == 0) return f;
  if (f.Offset > msg.size() || f.Length > msg.size() - f.Offset) {
    return Error("ntlm: challenge " + std::string(name) + " lies past the end of the message");
  }
  if (f.Offset < header_end) return Error("ntlm: challenge " + std::string(name) + " overlaps the message header");
  return f;
}


// Appends a length/allocated/offset triple for payload and the payload itself.
void AppendField(std::string& msg, std::size_t at, std::string& payload, std::size_t payload_base,
                 std::string_view data) {
  SetU16(msg, at, static_cast<std::uint16_t>(data.size()));
  SetU16(msg, at + 2, static_cast<std::uint16_t>(data.size()));
  SetU32(msg, at + 4, static_cast<std::uint32_t>(payload_base + payload.size()));
  payload.append(data);
}

// The server's AV pairs for the client's blob: the MIC flag added when a MIC
// is sent, MsvAvEOL last.
std::string BlobTargetInfo(std::string_view server_pairs, bool with_mic) {
  std::string out;
  std::uint32_t flags = 0;
  std::size_t at = 0;
  while (at + 4 <= server_pairs.size()) {
    std::uint16_t id = GetU16(server_pairs, at);
    std::uint16_t len = GetU16(server_pairs, at + 2);
    if (id == kAvEOL) break;
    std::string_view value = server_pairs.substr(at + 4, len);
    if (id == kAvFlags && len == 4) {
      flags = GetU32(value, 0);
    } else {
      out.append(server_pairs.substr(at, 4 + static_cast<std::size_t>(len)));
    }
    at += 4 + static_cast<std::size_t>(len);
  }
  if (with_mic) flags |= kAvFlagMIC;
  if (flags != 0) {
    PutU16(out, kAvFlags);
    PutU16(out, 4);
    PutU32(out, flags);
  }
  PutU16(out, kAvEOL);
  PutU16(out, 0);
  return out;
}

// The user name upper-cased as Windows does: simple one-to-one Unicode case
// mapping, so "ß" stays and "ü" becomes "Ü". Invalid UTF-8 is kept for the
// encoder to refuse.
std::string UpperUser(std::string_view user) {
  std::string out;
  while (!user.empty()) {
    auto r = base::DecodeUTF8(user);
    if (!r) {
      out.append(user);
      break;
    }
    base::AppendUTF8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r->Rune))));
    user.remove_prefix(r->Size);
  }
  return out;
}

}  // namespace

Result<std::string> UTF16LE(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  while (!utf8.empty()) {
    auto r = base::DecodeUTF8(utf8);
    if (!r) return Error("ntlm: invalid UTF-8");
    char32_t c = r->Rune;
    utf8.remove_prefix(r->Size);
    if (c >= 0x10000) {
      c -= 0x10000;
      PutU16(out, static_cast<std::uint16_t>(0xd800 + (c >> 10)));
      PutU16(out, static_cast<std::uint16_t>(0xdc00 + (c & 0x3ff)));
    } else {
      PutU16(out, static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

std::string FromUTF16LE(std::string_view utf16) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 <= utf16.size(); i += 2) {
    char32_t c = GetU16(utf16, i);
    if (c >= 0xd800 && c < 0xdc00 && i + 4 <= utf16.size()) {
      char32_t lo = GetU16(utf16, i + 2);
      if (lo >= 0xdc00 && lo < 0xe000) {
        base::AppendUTF8(out, 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00));
        i += 2;
        continue;
      }
    }
    base::AppendUTF8(out, (c >= 0xd800 && c < 0xe000) ? U'\uFFFD' : c);
  }
  if (i < utf16.size()) base::AppendUTF8(out, U'\uFFFD');
  return out;
}

std::string NegotiateMessage() {
  std::string msg(kSignature);
  PutU32(msg, 1);
  PutU32(msg, kClientFlags);
  PutU64(msg, 0);  // no domain: the AUTHENTICATE message names it
  PutU64(msg, 0);  // no workstation
  msg.append(reinterpret_cast<const char*>(kVersion), sizeof kVersion);
  return msg;
}

Result<Challenge> ParseChallenge(std::string_view msg) {
  if (msg.size() < kChallengeHeader) return Error("ntlm: challenge message truncated");
  if (msg.substr(0, 8) != kSignature || GetU32(msg, 8) != 2) return Error("ntlm: not a challenge message");
  Challenge c;
  c.Flags = GetU32(msg, 20);
  std::memcpy(c.ServerChallenge.data(), msg.data() + 24, 8);
  std::size_t header_end = kChallengeHeader;
  if ((c.Flags & kNegotiateVersion) != 0) header_end += 8;
  QV_ASSIGN_OR_RETURN(FieldRange name, ReadField(msg, 12, header_end, "target name"));
  QV_ASSIGN_OR_RETURN(FieldRange info, ReadField(msg, 40, header_end, "target info"));
  if (name.Length > 0 && info.Length > 0 && name.Offset < info.Offset + info.Length &&
      info.Offset < name.Offset + name.Length) {
    return Error("ntlm: challenge target name and target info overlap");
  }
  if (info.Length == 0) return Error("ntlm: challenge without target info");
  std::string_view pairs = msg.substr(info.Offset, info.Length);
  std::size_t at = 0;
  bool ended = false;
  while (at < pairs.size()) {
    if (pairs.size() - at < 4) return Error("ntlm: challenge target info truncated");
    std::uint16_t id = GetU16(pairs, at);
    std::size_t len = GetU16(pairs, at + 2);
    if (len > pairs.size() - at - 4) return Error("ntlm: challenge target info entry past its end");
    if (id == kAvEOL) {
      ended = true;
      at += 4 + len;
      break;
    }
    if (id == kAvTimestamp) {
      if (len != 8) return Error("ntlm: challenge timestamp of the wrong size");
      c.Time = GetU64(pairs, at + 4);
    }
    at += 4 + len;
  }
  if (!ended) return Error("ntlm: challenge target info without end marker");
  c.TargetInfo = std::string(pairs.substr(0, at));
  return c;
}

Result<Bytes16> NTOWFv2(std::string_view password, std::string_view user, std::string_view domain) {
  QV_ASSIGN_OR_RETURN(const NTLMCrypto* c, Crypto());
  QV_ASSIGN_OR_RETURN(std::string pw16, UTF16LE(password));
  base::Secret pw(std::move(pw16));
  QV_ASSIGN_OR_RETURN(Bytes16 nt_hash, Digest(c->MD4, pw.View()));
  QV_ASSIGN_OR_RETURN(std::string ident, UTF16LE(UpperUser(user) + std::string(domain)));
  auto out = HMACMD5(View(nt_hash), ident);
  OPENSSL_cleanse(nt_hash.data(), nt_hash.size());
  return out;
}

Result<V2Response> ComputeV2Response(const Bytes16& ntowf, const Bytes8& server_challenge,
                                     const Bytes8& client_challenge, std::uint64_t time,
                                     std::string_view target_info) {
  std::string blob;
  blob.push_back(1);  // Responserversion
  blob.push_back(1);  // HiResponserversion
  blob.append(6, '\0');
  PutU64(blob, time);
  blob.append(View(client_challenge));
  blob.append(4, '\0');
  blob.append(target_info);
  blob.append(4, '\0');

  V2Response r;
  std::string proof_input(View(server_challenge));
  proof_input.append(blob);
  QV_ASSIGN_OR_RETURN(r.NTProofStr, HMACMD5(View(ntowf), proof_input));
  r.NtChallengeResponse = std::string(View(r.NTProofStr)) + blob;
  std::string lm_input(View(server_challenge));
  lm_input.append(View(client_challenge));
  QV_ASSIGN_OR_RETURN(Bytes16 lm, HMACMD5(View(ntowf), lm_input));
  r.LmChallengeResponse = std::string(View(lm)) + std::string(View(client_challenge));
  QV_ASSIGN_OR_RETURN(r.SessionBaseKey, HMACMD5(View(ntowf), View(r.NTProofStr)));
  return r;
}

Result<std::string> RC4(std::string_view key, std::string_view data) {
  QV_ASSIGN_OR_RETURN(CipherPtr ctx, NewRC4(key));
  return RC4Update(ctx.get(), data);
}

struct Session::Impl {
  Bytes16 SignOut{}, SealOut{}, SignIn{}, SealIn{};
  CipherPtr Out, In;
  std::uint32_t SeqOut = 0, SeqIn = 0;
  ~Impl() {
    OPENSSL_cleanse(SignOut.data(), SignOut.size());
    OPENSSL_cleanse(SealOut.data(), SealOut.size());
    OPENSSL_cleanse(SignIn.data(), SignIn.size());
    OPENSSL_cleanse(SealIn.data(), SealIn.size());
  }
};

namespace {

Result<Bytes16> DeriveKey(const Bytes16& exported, std::string_view magic) {
  QV_ASSIGN_OR_RETURN(const NTLMCrypto* c, Crypto());
  std::string input(View(exported));
  input.append(magic);
  input.push_back('\0');
  return Digest(c->MD5, input);
}

constexpr std::string_view kClientSign = "session key to client-to-server signing key magic constant";
constexpr std::string_view kServerSign = "session key to server-to-client signing key magic constant";
constexpr std::string_view kClientSeal = "session key to client-to-server sealing key magic constant";
constexpr std::string_view kServerSeal = "session key to server-to-client sealing key magic constant";

// The signature of a message already sealed with cipher: HMAC-MD5 over the
// sequence number and the plain message, its first 8 bytes RC4-encrypted
// with the same stream (key exchange is always on).
Result<std::string> Sign(const Bytes16& sign_key, EVP_CIPHER_CTX* cipher, std::uint32_t seq,
                         std::string_view plain) {
  std::string input;
  PutU32(input, seq);
  input.append(plain);
  QV_ASSIGN_OR_RETURN(Bytes16 mac, HMACMD5(View(sign_key), input));
  QV_ASSIGN_OR_RETURN(std::string checksum, RC4Update(cipher, View(mac).substr(0, 8)));
  std::string sig;
  PutU32(sig, 1);
  sig.append(checksum);
  PutU32(sig, seq);
  return sig;
}

}  // namespace

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

namespace {

// The keys of one side: what it signs and seals with, and what it checks.
Result<std::unique_ptr<Session::Impl>> SessionKeys(const Bytes16& exported, std::string_view sign_out,
                                                   std::string_view seal_out, std::string_view sign_in,
                                                   std::string_view seal_in) {
  auto impl = std::make_unique<Session::Impl>();
  QV_ASSIGN_OR_RETURN(impl->SignOut, DeriveKey(exported, sign_out));
  QV_ASSIGN_OR_RETURN(impl->SealOut, DeriveKey(exported, seal_out));
  QV_ASSIGN_OR_RETURN(impl->SignIn, DeriveKey(exported, sign_in));
  QV_ASSIGN_OR_RETURN(impl->SealIn, DeriveKey(exported, seal_in));
  QV_ASSIGN_OR_RETURN(impl->Out, NewRC4(View(impl->SealOut)));
  QV_ASSIGN_OR_RETURN(impl->In, NewRC4(View(impl->SealIn)));
  return impl;
}

}  // namespace

Result<Session> Session::ForClient(const Bytes16& exported) {
  QV_ASSIGN_OR_RETURN(auto impl, SessionKeys(exported, kClientSign, kClientSeal, kServerSign, kServerSeal));
  return Session(std::move(impl));
}

Result<Session> Session::ForServer(const Bytes16& exported) {
  QV_ASSIGN_OR_RETURN(auto impl, SessionKeys(exported, kServerSign, kServerSeal, kClientSign, kClientSeal));
  return Session(std::move(impl));
}

const Bytes16& Session::SigningKeyOut() const { return impl_->SignOut; }
const Bytes16& Session::SealingKeyOut() const { return impl_->SealOut; }

Result<Session::Sealed> Session::Seal(std::string_view message) {
  Sealed s;
  QV_ASSIGN_OR_RETURN(s.Data, RC4Update(impl_->Out.get(), message));
  QV_ASSIGN_OR_RETURN(s.Signature, Sign(impl_->SignOut, impl_->Out.get(), impl_->SeqOut, message));
  ++impl_->SeqOut;
  return s;
}

Result<std::string> Session::Unseal(std::string_view data, std::string_view signature) {
  if (signature.size() != 16) return Error("ntlm: message signature of the wrong size");
  QV_ASSIGN_OR_RETURN(std::string plain, RC4Update(impl_->In.get(), data));
  QV_ASSIGN_OR_RETURN(std::string want, Sign(impl_->SignIn, impl_->In.get(), impl_->SeqIn, plain));
  ++impl_->SeqIn;
  if (CRYPTO_memcmp(want.data(), signature.data(), want.size()) != 0) {
    return Error("ntlm: message signature does not match");
  }
  return plain;
}

Result<ClientRandom> NewClientRandom() {
  ClientRandom r;
  QV_ASSIGN_OR_RETURN(std::string bytes, base::RandomBytes(24));
  std::memcpy(r.ClientChallenge.data(), bytes.data(), 8);
  std::memcpy(r.ExportedSessionKey.data(), bytes.data() + 8, 16);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  auto since_unix = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  r.Time = (static_cast<std::uint64_t>(since_unix.count()) + kFileTimeUnixOffset * 1000000ULL) * 10ULL;
  return r;
}

Result<Authenticated> Authenticate(std::string_view user, const base::Secret& password,
                                   std::string_view negotiate_message, std::string_view challenge_message,
                                   const ClientRandom& random) {
  QV_ASSIGN_OR_RETURN(Challenge ch, ParseChallenge(challenge_message));
  if ((ch.Flags & kRequiredFlags) != kRequiredFlags) {
    return Error("ntlm: the server does not offer NTLMv2 signing and sealing with 128-bit keys and key exchange");
  }
  std::string_view domain;
  std::string_view name = user;
  if (auto slash = user.find('\\'); slash != std::string_view::npos) {
    domain = user.substr(0, slash);
    name = user.substr(slash + 1);
  }
  QV_ASSIGN_OR_RETURN(Bytes16 ntowf, NTOWFv2(password.View(), name, domain));
  bool with_mic = ch.Time.has_value();
  std::string target_info = BlobTargetInfo(ch.TargetInfo, with_mic);
  auto v2 = ComputeV2Response(ntowf, ch.ServerChallenge, random.ClientChallenge, ch.Time.value_or(random.Time),
                              target_info);
  OPENSSL_cleanse(ntowf.data(), ntowf.size());
  if (!v2) return std::move(v2).error();
  // With the server's timestamp the LMv2 response is left out (all zeros).
  std::string lm = with_mic ? std::string(24, '\0') : v2->LmChallengeResponse;
  QV_ASSIGN_OR_RETURN(std::string encrypted_key, RC4(View(v2->SessionBaseKey), View(random.ExportedSessionKey)));
  OPENSSL_cleanse(v2->SessionBaseKey.data(), v2->SessionBaseKey.size());

  QV_ASSIGN_OR_RETURN(std::string domain16, UTF16LE(domain));
  QV_ASSIGN_OR_RETURN(std::string user16, UTF16LE(name));
  if (domain16.size() > 0xffff || user16.size() > 0xffff || v2->NtChallengeResponse.size() > 0xffff) {
    return Error("ntlm: user, domain or target info too long");
  }
  std::string msg(kSignature);
  msg.resize(kAuthenticateHeader, '\0');
  SetU32(msg, 8, 3);
  std::string payload;
  AppendField(msg, 12, payload, kAuthenticateHeader, lm);
  AppendField(msg, 20, payload, kAuthenticateHeader, v2->NtChallengeResponse);
  AppendField(msg, 28, payload, kAuthenticateHeader, domain16);
  AppendField(msg, 36, payload, kAuthenticateHeader, user16);
  AppendField(msg, 44, payload, kAuthenticateHeader, {});
  AppendField(msg, 52, payload, kAuthenticateHeader, encrypted_key);
  SetU32(msg, 60, kClientFlags & ch.Flags);
  std::memcpy(msg.data() + 64, kVersion, sizeof kVersion);
  msg.append(payload);
  if (with_mic) {
    std::string all(negotiate_message);
    all.append(challenge_message);
    all.append(msg);
    QV_ASSIGN_OR_RETURN(Bytes16 mic, HMACMD5(View(random.ExportedSessionKey), all));
    std::memcpy(msg.data() + kMICOffset, mic.data(), mic.size());
  }
  QV_ASSIGN_OR_RETURN(Session session, Session::ForClient(random.ExportedSessionKey));
  return Authenticated{.Message = std::move(msg), .Security = std::move(session)};
}

}  // namespace quorvane::remoteinstall::ntlm
