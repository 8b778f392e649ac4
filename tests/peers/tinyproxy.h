#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

// tinyproxy as a forward proxy on 127.0.0.1: plain requests in absolute
// form and CONNECT tunnels to any port. With a user and password it wants
// "Proxy-Authorization: Basic" and answers 407 without it (401 for a wrong
// password). Its own status page answers at http://tinyproxy.stats/.
//
// tinyproxy resolves target names with the machine's resolver: send it
// only IP literals (0.0.0.0 reaches a server on 127.0.0.1 without being a
// loopback address that clients would send direct).
class Tinyproxy final : public Peer {
 public:
  // user and password may use only letters, digits, ".", "_" and "-"
  // (tinyproxy's configuration parser refuses everything else).
  static Result<std::unique_ptr<Tinyproxy>> Start(std::optional<std::string> user = std::nullopt,
                                                  std::optional<std::string> password = std::nullopt);

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>", without credentials.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "http://user:password@127.0.0.1:<port>" when started with credentials, else URL().
  std::string URLWithCredentials() const;

 private:
  Tinyproxy() : Peer("tinyproxy") {}
  Result<void> launch(const std::optional<std::string>& user, const std::optional<std::string>& password);
  int port_ = 0;
  std::string user_, password_;
};

}  // namespace quorvane::peers
