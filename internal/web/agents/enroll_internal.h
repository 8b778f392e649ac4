#pragma once

// Shared by the .cpp files of package web (and their tests) only: what the
// enrolment facts know of this host, the check of the web certificate
// against the system's roots, and the bounded name lookups.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/clock.h"
#include "netscan/netscan.h"

namespace quorvane::web {

// The host name the operating system reports ("" when unreadable) and the
// textual forms of every non-loopback interface address.
struct hostIdentityInfo {
  std::string Hostname;
  std::set<std::string> Addresses;
};

// Computed on the first call and kept for the life of the process.
// Thread-safe: concurrent first callers wait for the one computation.
const hostIdentityInfo& hostIdentity();

// The system halves (enroll_host_unix.cpp, enroll_host_win.cpp): the host's
// names and addresses as read once, and a forward lookup of a name that is
// no address, bounded by ctx or kNameLookupLimit.
hostIdentityInfo ReadHostIdentity();
Result<std::vector<std::string>> boundedLookupHost(const base::Context& ctx, const std::string& name);
// Waits on cv under lock until done, ctx ends or kNameLookupLimit (or ctx's
// deadline) passes, looking at ctx in short slices.
void awaitLookup(const base::Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const bool& done);

// Verifies a leaf as a TLS server certificate for a DNS name, chaining
// through intermediates to the trusted roots of the operating system only.
// The Windows build puts its own store behind it. Thread-safe.
class webNameVerifier {
 public:
  virtual ~webNameVerifier() = default;
  virtual bool Verify(X509* leaf, const std::vector<X509*>& intermediates, std::string_view name,
                      base::Time at) const = 0;
};

// OpenSSL's default verify paths (which follow SSL_CERT_FILE and
// SSL_CERT_DIR), read on every call.
std::unique_ptr<webNameVerifier> newSystemWebNameVerifier();

// The limit of every name lookup of the enrolment facts and agent names.
inline constexpr std::chrono::seconds kNameLookupLimit{3};

// The system's lookups, each bounded by its context's deadline: forward
// through getaddrinfo_a (so a resolver that never answers does not hold the
// caller), reverse by PTR queries to the configured name servers.
const netscan::Resolver& boundedSystemResolver();

}  // namespace quorvane::web
