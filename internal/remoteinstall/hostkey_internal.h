#pragma once

// Host-key pinning of the SSH installation; included by this package's
// sources and tests only.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "remoteinstall/remoteinstall.h"
#include "sshrun/sshrun.h"

namespace quorvane::remoteinstall {

// What the installation's handshake accepts as the target's host key.
struct hostPin {
  std::optional<sshrun::PublicKey> key;  // none for a pin that is only a fingerprint
  std::string fingerprint;               // "SHA256:" and unpadded Base64
  // The error that ends the job when the target presents another key.
  std::function<Error(const HostKey& presented)> mismatch;

  // Whether the presented key is the pinned one: the same public key, or,
  // without a key, the fingerprints (compared in constant time).
  bool matches(const sshrun::PublicKey& presented) const;
  // The host-key algorithms to offer, comma-separated, the pinned key's own
  // first; empty for the client's default list (a fingerprint-only pin).
  std::string algorithms() const;
};

// A pin from an entered text: the first field that begins with "SHA256:"
// (a fingerprint), else an authorized-keys line, else a known-hosts line.
// Anything else is err.setup.host_key_parse. mismatch is left empty.
Result<hostPin> parseHostPin(std::string_view text);

// The key of an authorized-keys line (options and comment allowed), or nullopt.
std::optional<sshrun::PublicKey> authorizedKey(std::string_view line);
// The key of a known-hosts line (marker and comment allowed), or nullopt.
std::optional<sshrun::PublicKey> knownHostsKey(std::string_view line);

// "SHA256:" and the unpadded Base64 of the SHA-256 of the key's wire form.
std::string fingerprintOf(const sshrun::PublicKey& key);
// The key as an authorized-keys line: type, one blank, Base64 of the wire form.
std::string lineOf(const sshrun::PublicKey& key);
HostKey hostKeyOf(const sshrun::PublicKey& key);

// The key the target at address presents to a handshake that sends no user
// name and no credential. "ssh: " and the cause when it presents none.
Result<sshrun::PublicKey> readHostKey(const base::Context& ctx, std::string_view address);

// The pin for the installation, with its mismatch: the entered pin, else
// the stored key, else the presented key once an administrator confirmed it.
Result<hostPin> resolveHostKey(const base::Context& ctx, Job& job, std::string_view address, const Spec& spec,
                               base::Duration wait = kHostKeyWait);

inline constexpr std::chrono::seconds kDialLimit{30};
inline constexpr std::chrono::seconds kHandshakeLimit{30};

}  // namespace quorvane::remoteinstall
