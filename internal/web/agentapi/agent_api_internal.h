#pragma once

// Shared by the agent API's .cpp files of package web (and their tests)
// only: the agent secret, bearer tokens, the cuts and filters applied to
// what agents report, and the texts agents act on.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "i18n/message.h"

namespace quorvane::httpd {
class Request;
}
namespace quorvane::store {
struct Agent;
}

namespace quorvane::web {

struct JSONMember;

// Fixed English texts: agents match on them, so they are never translated.
inline constexpr std::string_view kErrNeedHTTPS =
    "agents need HTTPS: configure server.tls_cert and server.tls_key (or put a reverse proxy with HTTPS in front)";
inline constexpr std::string_view kErrAgentAuthRequired = "agent authentication required";
inline constexpr std::string_view kErrUnknownAgent = "unknown agent";
inline constexpr std::string_view kErrAgentsUnavailable = "agents are not available";
inline constexpr std::string_view kErrLoadAgent = "could not load agent";
inline constexpr std::string_view kErrInvalidBody = "invalid request body";

// Of the inventory upload, what may be read; one byte more fails it.
inline constexpr std::size_t kMaxInventoryUpload = 4194304;
// Applications of one inventory that are kept.
inline constexpr std::size_t kMaxInventoryApps = 2000;
// From an inventory upload of this size on, the memory it freed is handed
// back to the system.
inline constexpr std::size_t kReleaseAfterInventoryBytes = 256 * 1024;
// Addresses of one heartbeat that are kept.
inline constexpr std::size_t kMaxHeartbeatAddresses = 16;

// A new agent secret (32 random bytes, unpadded base64url: 43 characters)
// and its hash.
struct agentSecret {
  std::string Secret;
  std::string Hash;
};
Result<agentSecret> newAgentSecret();
// SHA-256 over the secret's text, 64 lower-case hexadecimal digits.
std::string hashAgentSecret(std::string_view secret);

// The token after exactly "Bearer " in the first Authorization value, not
// trimmed; nullopt when there is none or nothing follows.
std::optional<std::string> bearerToken(const httpd::Request& r);

// The first n bytes of s (all of it when shorter); may split a character.
std::string_view cutBytes(std::string_view s, std::size_t n);
// Trimmed, cut to 64 bytes, every invalid UTF-8 sequence dropped.
std::string applicationName(std::string_view value);
// The entries that are IPv4 or IPv6 addresses (no zone, no prefix), trimmed
// and in canonical form (IPv4-mapped ones dotted), at most max, in order.
std::vector<std::string> validIPs(const std::vector<std::string>& entries, std::size_t max);
// Whether a heartbeat changed anything the agent pages show.
bool heartbeatChanged(const store::Agent& before, const store::Agent& after);
// The expiry of the certificate in the first PEM block.
Result<base::Time> certNotAfter(std::string_view pem);

// JSON members of agent request bodies: a value of another type fails the
// decode, null counts as missing and leaves out as it is.
JSONMember agentString(std::string_view name, std::string& out);
JSONMember agentBool(std::string_view name, bool& out);
// A stored message list: an array of objects with "k" (a string) and "a"
// (an array of strings), either left out; null counts as missing.
JSONMember agentMessages(std::string_view name, i18n::Text& out);

// How long a renewal under way holds an agent's tasks back.
inline constexpr base::Duration kRenewalHold = std::chrono::minutes(10);

// What issueAgentCertificate gives: the certificate PEM, or the status and
// error text to answer.
struct agentIssue {
  std::string PEM;
  int Status = 0;
  std::string Error;
  bool OK() const { return Status == 0; }
};

}  // namespace quorvane::web
