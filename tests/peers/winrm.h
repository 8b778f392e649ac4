#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

// A WinRM endpoint on 127.0.0.1 (the program quorvane_winrm_peer): NTLM,
// signing and sealing by gss-ntlmssp, a fake WS-Management shell and
// PowerShell behind it (see winrm_peer_main.cpp). Users come from a users
// file in the peer's folder; only NTLMv2 is accepted.
class WinRMPeer final : public Peer {
 public:
  struct Options {
    std::string Domain = "CORP";
    std::string User = "installer";
    std::string Password = "S3cret-pass";
    bool HTTPS = false;             // a self-signed certificate for 127.0.0.1
    std::string Arch = "AMD64";     // what $env:PROCESSOR_ARCHITECTURE prints
    std::string Timeout = "PT60S";  // the OperationTimeout every envelope must carry
    int Timeouts = 0;               // operation-timeout faults before each command's output
    int SetupExit = 0;              // the setup stub's exit code
    std::string SetupOutput = "agent installed";
  };
  static Result<std::unique_ptr<WinRMPeer>> Start(const Options& options);

  int Port() const { return port_; }
  std::string URL() const;
  // The self-signed certificate (PEM) when started with HTTPS.
  const std::string& CertPEM() const { return cert_pem_; }
  // What the peer saw, one line each: "connect ADDR", "authenticated NAME",
  // "action Create", "script TEXT", "violation REASON", ...
  std::vector<std::string> Events() const;
  // The reasons of every "violation" event.
  std::vector<std::string> Violations() const;
  // How many client connections the peer saw.
  int Connections() const;

 private:
  WinRMPeer() : Peer("winrm") {}
  int port_ = 0;
  bool https_ = false;
  std::string cert_pem_;
};

}  // namespace quorvane::peers
