#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

struct Bind9Options {
  // The zone named serves authoritatively (recursion is off, so every
  // other name is REFUSED).
  std::string Zone = "example.test";
  // More zone-file lines, appended after the SOA, the NS record and the A
  // records of "@", "ns1" and "www" (all 127.0.0.1).
  std::string ExtraRecords;
  // Further zones served the same way (a reverse zone such as
  // "0.10.in-addr.arpa", say): zone name and its records after the SOA and NS.
  std::vector<std::pair<std::string, std::string>> MoreZones;
  // The port on 127.0.0.1; 0 picks a free one. 53 (in a network namespace
  // of the test's own) makes it the server its NS records name.
  int Port = 0;
  // How long resolvers may keep a "no such name" from these zones (the SOA's
  // TTL and minimum).
  int NegativeTTL = 60;
};

// BIND 9 (named) on 127.0.0.1, authoritative for one zone and accepting
// RFC 2136 updates signed with a fresh TSIG key (hmac-sha256). UDP and TCP
// share the port.
class Bind9 final : public Peer {
 public:
  static Result<std::unique_ptr<Bind9>> Start(const Bind9Options& options = {});

  int Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Zone() const { return zone_; }
  // The TSIG key that may update the zone.
  std::string TSIGName() const { return "acme-update"; }
  std::string TSIGAlgorithm() const { return "hmac-sha256"; }
  const std::string& TSIGSecret() const { return tsig_secret_; }  // base64
  std::string TSIGKeyFile() const { return (Dir() / "tsig.key").string(); }

 private:
  Bind9() : Peer("bind9") {}
  int port_ = 0;
  std::string zone_;
  std::string tsig_secret_;
};

// BIND 9 as a recursive resolver that cannot leave loopback (for probes):
// authoritative for a private root zone, so every name is answered locally
// with recursion available. "example.com." and "resolver.probe.test." have
// an A record (127.0.0.1); every other name is NXDOMAIN.
class Bind9Resolver final : public Peer {
 public:
  static Result<std::unique_ptr<Bind9Resolver>> Start();
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Bind9Resolver() : Peer("bind9-resolver") {}
  int port_ = 0;
};

// BIND 9 as a caching resolver that sends every question it cannot answer
// from its cache to one server (the authoritative Bind9 of a test), and
// keeps negative answers as long as that server's SOA allows.
class Bind9Cache final : public Peer {
 public:
  // upstream: "ip" and port of the server asked.
  static Result<std::unique_ptr<Bind9Cache>> Start(const std::string& upstream_ip, int upstream_port);
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Bind9Cache() : Peer("bind9-cache") {}
  int port_ = 0;
};

}  // namespace quorvane::peers
