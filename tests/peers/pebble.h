#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

// pebble-challtestsrv as a mock DNS server: every name not set otherwise
// resolves to 127.0.0.1 (no AAAA), and its management API sets TXT and A
// records. Its own challenge servers are off: the client under test answers.
class ChallTestSrv final : public Peer {
 public:
  static Result<std::unique_ptr<ChallTestSrv>> Start();

  int DNSPort() const { return dns_port_; }
  int ManagementPort() const { return mgmt_port_; }
  // "127.0.0.1:<dns port>", the form pebble's -dnsserver takes.
  std::string DNSAddr() const { return "127.0.0.1:" + std::to_string(dns_port_); }

  Result<void> SetTXT(const std::string& host, const std::string& value);
  Result<void> ClearTXT(const std::string& host);
  Result<void> AddA(const std::string& host, const std::string& address);
  Result<void> AddCNAME(const std::string& host, const std::string& target);

 private:
  ChallTestSrv() : Peer("challtestsrv") {}
  Result<void> Manage(const std::string& path, const std::string& json);
  int dns_port_ = 0;
  int mgmt_port_ = 0;
};

struct PebbleOptions {
  // Where pebble resolves and validates names ("127.0.0.1:port"); required so
  // nothing falls back to the machine's resolver.
  std::string DNSServer;
  // Require external account binding with key id "kid-1".
  bool ExternalAccountBinding = false;
  // Percentage of nonces rejected as bad (PEBBLE_WFE_NONCEREJECT).
  int NonceRejectPercent = 0;
  // Port pebble connects to for HTTP-01 and TLS-ALPN-01 (0: pick free ones).
  int HTTP01Port = 0;
  int TLSALPN01Port = 0;
  // More environment for pebble (PEBBLE_AUTHZREUSE and the like).
  std::map<std::string, std::string> Env;
};

// The pebble ACME test CA on loopback with a TLS certificate made for it.
class Pebble final : public Peer {
 public:
  static Result<std::unique_ptr<Pebble>> Start(const PebbleOptions& options);

  std::string DirectoryURL() const { return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir"; }
  int ACMEPort() const { return acme_port_; }
  int ManagementPort() const { return mgmt_port_; }
  int HTTP01Port() const { return http_port_; }
  int TLSALPN01Port() const { return tls_port_; }
  // The CA file that verifies pebble's HTTPS certificate.
  std::string TLSCAFile() const { return (Dir() / "tls-ca.pem").string(); }
  // With external account binding: the key id and its base64url MAC key.
  const std::string& EABKeyID() const { return eab_kid_; }
  const std::string& EABHMACKey() const { return eab_hmac_; }

 private:
  Pebble() : Peer("pebble") {}
  int acme_port_ = 0, mgmt_port_ = 0, http_port_ = 0, tls_port_ = 0;
  std::string eab_kid_, eab_hmac_;
};

}  // namespace quorvane::peers
