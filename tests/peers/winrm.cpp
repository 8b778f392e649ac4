#include "peers/winrm.h"

#include <fstream>
#include <sstream>

namespace quorvane::peers {

#ifndef QV_WINRM_PEER_BINARY
#define QV_WINRM_PEER_BINARY "quorvane_winrm_peer"
#endif

Result<std::unique_ptr<WinRMPeer>> WinRMPeer::Start(const Options& o) {
  std::unique_ptr<WinRMPeer> p(new WinRMPeer());
  p->port_ = FreePort();
  p->https_ = o.HTTPS;
  // The Heimdal form gss-ntlmssp reads: domain, user and password in clear.
  QV_ASSIGN_OR_RETURN(auto users, p->WriteFile("users", o.Domain + ":" + o.User + ":" + o.Password + "\n"));
  auto events = p->Dir() / "events";
  std::vector<std::string> args = {QV_WINRM_PEER_BINARY,
                                   "--addr", "127.0.0.1:" + std::to_string(p->port_),
                                   "--events", events.string(),
                                   "--arch", o.Arch,
                                   "--timeout", o.Timeout,
                                   "--timeouts", std::to_string(o.Timeouts),
                                   "--setup-exit", std::to_string(o.SetupExit),
                                   "--setup-output", o.SetupOutput};
  if (o.HTTPS) {
    auto dir = p->Dir();
    QV_RETURN_IF_ERROR(RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                "-nodes", "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(),
                                "-days", "2", "-subj", "/CN=winrm-peer", "-addext",
                                "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                               dir));
    std::ifstream in(dir / "cert.pem");
    std::stringstream ss;
    ss << in.rdbuf();
    p->cert_pem_ = ss.str();
    args.insert(args.end(), {"--cert", (dir / "cert.pem").string(), "--key", (dir / "key.pem").string()});
  }
  QV_RETURN_IF_ERROR(p->Launch(args, {{"NTLM_USER_FILE", users.string()},
                                      {"LM_COMPAT_LEVEL", "5"},
                                      {"NETBIOS_COMPUTER_NAME", "WINRMPEER"},
                                      {"NETBIOS_DOMAIN_NAME", o.Domain}}));
  QV_RETURN_IF_ERROR(p->WaitReady(p->port_));
  return p;
}

std::string WinRMPeer::URL() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/wsman";
}

std::vector<std::string> WinRMPeer::Events() const {
  std::vector<std::string> out;
  std::ifstream in(Dir() / "events");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> WinRMPeer::Violations() const {
  std::vector<std::string> out;
  for (const auto& e : Events()) {
    if (e.rfind("violation ", 0) == 0) out.push_back(e.substr(10));
  }
  return out;
}

int WinRMPeer::Connections() const {
  int n = 0;
  for (const auto& e : Events()) n += e.rfind("connect ", 0) == 0 ? 1 : 0;
  return n;
}

}  // namespace quorvane::peers
