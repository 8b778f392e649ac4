#pragma once

// A TLS server of the Windows tests' own over Winsock (under wine): it
// answers each connection with a handshake presenting a certificate, or
// accepts and never speaks.

#include <winsock2.h>

#include <atomic>
#include <string>
#include <thread>

#include <openssl/types.h>

#include "deploy/cert_maker_testing.h"

namespace quorvane::deploy::testing {

struct tlsListenerSpec {
  // Accepts and never speaks instead of completing handshakes.
  bool Silent = false;
  // Listens on 0.0.0.0 (a port of 49151 at most, where the port scan
  // looks) instead of 127.0.0.1; clients still connect through loopback.
  bool AnyAddress = false;
};

class tlsListener {
 public:
  tlsListener(const MadeCert& cert, tlsListenerSpec spec = {});
  ~tlsListener();
  tlsListener(const tlsListener&) = delete;
  tlsListener& operator=(const tlsListener&) = delete;

  // The port it listens on; 0 when it could not listen.
  int PortNumber() const { return port_; }
  std::string Port() const { return std::to_string(port_); }

 private:
  void Serve();

  tlsListenerSpec spec_;
  SOCKET fd_ = INVALID_SOCKET;
  int port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvane::deploy::testing
