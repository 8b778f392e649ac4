#pragma once

// The client side of NTLMv2 as WinRM speaks it: the three handshake
// messages and the signing and sealing of the messages that follow. MD4 and
// RC4 come from OpenSSL's legacy provider in a library context of this file
// only; the process's default context never loads it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace quorvane::remoteinstall::ntlm {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes8 = std::array<std::uint8_t, 8>;

inline constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr std::uint32_t kRequestTarget = 0x00000004;
inline constexpr std::uint32_t kNegotiateSign = 0x00000010;
inline constexpr std::uint32_t kNegotiateSeal = 0x00000020;
inline constexpr std::uint32_t kNegotiateLMKey = 0x00000080;
inline constexpr std::uint32_t kNegotiateNTLM = 0x00000200;
inline constexpr std::uint32_t kNegotiateAlwaysSign = 0x00008000;
inline constexpr std::uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr std::uint32_t kNegotiateVersion = 0x02000000;
inline constexpr std::uint32_t kNegotiate128 = 0x20000000;
inline constexpr std::uint32_t kNegotiateKeyExchange = 0x40000000;

// What the client asks for, and what a server must grant for sealing.
inline constexpr std::uint32_t kClientFlags =
    kNegotiateUnicode | kRequestTarget | kNegotiateSign | kNegotiateSeal | kNegotiateNTLM | kNegotiateAlwaysSign |
    kNegotiateExtendedSessionSecurity | kNegotiateTargetInfo | kNegotiateVersion | kNegotiate128 |
    kNegotiateKeyExchange;
inline constexpr std::uint32_t kRequiredFlags = kNegotiateUnicode | kNegotiateSign | kNegotiateSeal |
                                                kNegotiateNTLM | kNegotiateExtendedSessionSecurity |
                                                kNegotiate128 | kNegotiateKeyExchange;

// UTF-8 text as UTF-16LE bytes; "ntlm: invalid UTF-8" for bad input.
Result<std::string> UTF16LE(std::string_view utf8);
// UTF-16LE bytes as UTF-8; unpaired surrogates and an odd last byte become U+FFFD.
std::string FromUTF16LE(std::string_view utf16);

// The server's CHALLENGE message.
struct Challenge {
  std::uint32_t Flags = 0;
  Bytes8 ServerChallenge{};
  std::string TargetInfo;              // the AV pairs as sent, MsvAvEOL included
  std::optional<std::uint64_t> Time;   // MsvAvTimestamp, when the server sent one
};

// The NEGOTIATE message with kClientFlags.
std::string NegotiateMessage();

// Parses a CHALLENGE message. Every field must lie inside the message and
// the AV pairs must end in MsvAvEOL; otherwise "ntlm: ..." naming the fault.
Result<Challenge> ParseChallenge(std::string_view message);

// HMAC-MD5 of MD4(password) over upper-case user and domain, in UTF-16LE.
Result<Bytes16> NTOWFv2(std::string_view password, std::string_view user, std::string_view domain);

// The NTLMv2 answer to a challenge for given client randomness.
struct V2Response {
  std::string NtChallengeResponse;  // NTProofStr followed by the client's blob
  std::string LmChallengeResponse;  // LMv2 and the client challenge
  Bytes16 NTProofStr{};
  Bytes16 SessionBaseKey{};
};
// target_info is the AV-pair list that goes into the blob as it is.
Result<V2Response> ComputeV2Response(const Bytes16& ntowf, const Bytes8& server_challenge,
                                     const Bytes8& client_challenge, std::uint64_t time,
                                     std::string_view target_info);

// RC4 of data under key, from a fresh key schedule.
Result<std::string> RC4(std::string_view key, std::string_view data);

// Signing and sealing after the handshake, one RC4 stream and one sequence
// number per direction. Not thread-safe: one exchange at a time.
class Session {
 public:
  // Keys derived from the exported session key, for the client's side.
  static Result<Session> ForClient(const Bytes16& exported_session_key);
  // The same keys seen from the server (tests and the fake peer use it).
  static Result<Session> ForServer(const Bytes16& exported_session_key);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  struct Sealed {
    std::string Data;       // the sealed message
    std::string Signature;  // 16 bytes: version 1, checksum, sequence number
  };
  // Seals the next outgoing message.
  Result<Sealed> Seal(std::string_view message);
  // Unseals the next incoming message and checks its signature and sequence
  // number; "ntlm: message signature does not match" otherwise.
  Result<std::string> Unseal(std::string_view data, std::string_view signature);

  const Bytes16& SigningKeyOut() const;
  const Bytes16& SealingKeyOut() const;

  struct Impl;  // keys and streams, in ntlm.cpp

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the client's randomness and clock give; tests fix them.
struct ClientRandom {
  Bytes8 ClientChallenge{};
  Bytes16 ExportedSessionKey{};
  std::uint64_t Time = 0;  // used when the server sent no timestamp
};
// Random values from the secure source and the current time.
Result<ClientRandom> NewClientRandom();

// The AUTHENTICATE message and the session it opens.
struct Authenticated {
  std::string Message;
  Session Security;
};

// Answers challenge_message for user ("DOMAIN\user", "user@domain" or a
// bare name) with the NTLMv2 response: the server's timestamp when it sent
// one (then no LMv2 and a MIC over the three messages), a random exported
// session key encrypted under the key-exchange key. A server that does not
// grant kRequiredFlags is refused.
Result<Authenticated> Authenticate(std::string_view user, const base::Secret& password,
                                   std::string_view negotiate_message, std::string_view challenge_message,
                                   const ClientRandom& random);

}  // namespace quorvane::remoteinstall::ntlm
