#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::acme {

// DNS questions of the DNS-01 flow, asked of given resolvers only. Names
// are fully qualified and end with ".". A value; safe to share between
// threads.
class DNSLookup {
 public:
  // servers are "host:port" addresses (IPv6 in brackets); an empty list
  // means the name servers of /etc/resolv.conf. Each question to one
  // server waits at most timeout.
  explicit DNSLookup(std::vector<std::string> servers,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

  const std::vector<std::string>& Servers() const { return servers_; }

  // Where the CNAME chain starting at name ends; name itself when it has no
  // CNAME. Chains longer than 16 links or with a loop fail. Each link is
  // asked of the name servers of the zone above it (found through the
  // servers of this lookup), so the servers are never asked about the link
  // itself: a caching resolver would keep its "no such name" and show the
  // TXT record written there next only once that answer expires. Where
  // those name servers cannot be found or do not answer with authority,
  // the servers of this lookup are asked.
  Result<std::string> FollowCNAME(const base::Context& ctx, std::string_view name) const;

  // "_acme-challenge." plus domain (trailing "." added), followed through
  // its CNAME chain: the name where the TXT record of a DNS-01 challenge
  // belongs.
  Result<std::string> EffectiveChallengeName(const base::Context& ctx, std::string_view domain) const;

  // The apex of the zone that holds name: the closest enclosing name that
  // has an SOA record. Fails when a server answers neither with data nor
  // with NXDOMAIN (for instance NOTIMP or SERVFAIL).
  Result<std::string> FindZone(const base::Context& ctx, std::string_view name) const;

  // The addresses ("ip:53") of the name servers of zone, found through the
  // servers of this lookup.
  Result<std::vector<std::string>> Nameservers(const base::Context& ctx, std::string_view zone) const;

  // The TXT values at name as server answers them (recursion desired).
  // A name without TXT records gives an empty list.
  Result<std::vector<std::string>> TXTAt(const base::Context& ctx, std::string_view server,
                                         std::string_view name) const;

 private:
  // The CNAME target of name (empty: none), from the servers in turn.
  Result<std::string> CNAMEOf(const base::Context& ctx, const std::string& name) const;
  // The same from the name servers of the zone above name; nullopt when
  // none of them answers with authority.
  std::optional<std::string> AuthoritativeCNAMEOf(const base::Context& ctx, const std::string& name) const;

  std::vector<std::string> servers_;
  std::chrono::milliseconds timeout_;
};

// name with a trailing "." (added when missing), in lower case.
std::string FQDN(std::string_view name);

}  // namespace quorvane::acme
