#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

struct PDNSZone {
  std::string Name = "example.test";
  // More records, one per entry as pdnsutil add-record takes them:
  // {"_acme-challenge.www", "CNAME", "60", "target.other.test."}.
  std::vector<std::vector<std::string>> Records;
};

struct PDNSOptions {
  // Each zone gets an SOA, the NS ns1.<zone> and A records of "@", "ns1"
  // and "www" (all 127.0.0.1), then its own records. Zones are of kind
  // Native, so the server never notifies anyone.
  std::vector<PDNSZone> Zones = {PDNSZone{}};
};

// PowerDNS authoritative on 127.0.0.1 with the sqlite3 backend and its HTTP
// API. Out-of-zone questions are REFUSED; nothing is cached, so API changes
// are served at once. It never asks the machine's resolver (no security
// polling).
class PDNS final : public Peer {
 public:
  static Result<std::unique_ptr<PDNS>> Start(const PDNSOptions& options = {});

  int Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://127.0.0.1:<api port>".
  std::string APIURL() const { return "http://127.0.0.1:" + std::to_string(api_port_); }
  const std::string& APIKey() const { return api_key_; }

 private:
  PDNS() : Peer("pdns") {}
  int port_ = 0;
  int api_port_ = 0;
  std::string api_key_;
};

}  // namespace quorvane::peers
