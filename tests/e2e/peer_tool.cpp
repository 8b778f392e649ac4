// quorvane_e2e_peer: a loopback peer for the browser tests, by name:
// "resolver" (BIND 9 answering the resolver probe's name), "tinyproxy",
// "nginx CERT KEY [ADDR]" (nginx serving that pair on its HTTPS port, also
// on ADDR when given; also prints its folder, web root, certificate and key
// paths and plain port), "pebble NAME ADDR PORT" (pebble validating HTTP-01
// on ADDR:PORT, where pebble-challtestsrv resolves NAME; also prints the
// directory URL and the CA file of pebble's HTTPS), "sshd"
// (OpenSSH with password logins and a passwordless sudo for its tester;
// also prints "hostkey-file <type> <path>" per host key, "clientkey <path>"
// and "gate <path>": logged-in sessions wait until that file exists) or
// "winrm" (the WinRM peer with its default user over HTTP; it checks a
// download against the CA fingerprint of its script).
// Prints "addr <host:port>" once it serves, and stops it when its standard input closes,
// so a test that dies takes it along. "port" prints one free loopback port
// as the C++ tests choose them.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "peers/bind9.h"
#include "peers/nginx.h"
#include "peers/pebble.h"
#include "peers/peer.h"
#include "peers/sshd.h"
#include "peers/tinyproxy.h"
#include "peers/winrm.h"

namespace {

// What a peer prints beside its address: nothing, or the sshd's key files.
template <class P>
void printExtra(const P&) {}

void printExtra(const quorvane::peers::Nginx& nginx) {
  std::printf("dir %s\nwebroot %s\ncert %s\nkey %s\nhttp-port %d\n", nginx.Dir().c_str(), nginx.WebRoot().c_str(),
              nginx.CertPath().c_str(), nginx.KeyPath().c_str(), nginx.HTTPPort());
}

void printExtra(const quorvane::peers::Sshd& sshd) {
  for (const char* type : {"ed25519", "rsa"}) {
    std::printf("hostkey-file %s %s\n", type, (sshd.Dir() / ("ssh_host_" + std::string(type) + "_key.pub")).c_str());
  }
  std::printf("clientkey %s\n", sshd.ClientKeyPath().c_str());
}

// port names the port printed: the one a client or a scan talks to.
template <class P>
int serve(quorvane::Result<std::unique_ptr<P>> peer, const char* name, int (P::*port)() const = &P::Port) {
  if (!peer) {
    std::fprintf(stderr, "quorvane_e2e_peer %s: %s\n", name, peer.error().Message().c_str());
    return 1;
  }
  printExtra(**peer);
  std::printf("addr 127.0.0.1:%d\n", ((**peer).*port)());
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;  // the peer's destructor stops it and removes its folder
}

// pebble with its own name server, which answers name with addr, so that
// pebble validates on another host than this one.
int servePebble(const std::string& name, const std::string& addr, int port) {
  using namespace quorvane::peers;
  auto chall = ChallTestSrv::Start();
  if (!chall) {
    std::fprintf(stderr, "quorvane_e2e_peer pebble: %s\n", chall.error().Message().c_str());
    return 1;
  }
  if (auto added = (**chall).AddA(name, addr); !added) {
    std::fprintf(stderr, "quorvane_e2e_peer pebble: %s\n", added.error().Message().c_str());
    return 1;
  }
  auto pebble = Pebble::Start({.DNSServer = (**chall).DNSAddr(), .HTTP01Port = port});
  if (pebble) {
    std::printf("directory %s\ntls-ca %s\n", (**pebble).DirectoryURL().c_str(), (**pebble).TLSCAFile().c_str());
  }
  return serve(std::move(pebble), "pebble", &Pebble::ACMEPort);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view which = argc > 1 ? argv[1] : "";
  if (which == "port") {
    std::printf("%d\n", quorvane::peers::FreePort());
    return 0;
  }
  if (which == "resolver") return serve(quorvane::peers::Bind9Resolver::Start(), "resolver");
  if (which == "tinyproxy") return serve(quorvane::peers::Tinyproxy::Start(), "tinyproxy");
  if (which == "nginx" && (argc == 4 || argc == 5)) {
    return serve(quorvane::peers::Nginx::Start(quorvane::peers::NginxOptions{
                     .CertFile = argv[2], .KeyFile = argv[3], .AlsoListen = argc == 5 ? argv[4] : ""}),
                 "nginx", &quorvane::peers::Nginx::HTTPSPort);
  }
  if (which == "pebble" && argc == 5) return servePebble(argv[2], argv[3], std::atoi(argv[4]));
  if (which == "sshd") {
    // Logged-in sessions wait in uname until the gate file exists, so a test
    // can hold a job between its host-key decision and its end.
    const std::filesystem::path gate = std::filesystem::temp_directory_path() /
                                       ("quorvane-e2e-sshd-gate-" + std::to_string(::getpid()));
    quorvane::peers::SshdOptions options;
    options.Sudoers = std::string(quorvane::peers::Sshd::kTester) + " ALL=(ALL) NOPASSWD: ALL\n";
    options.FakeBin = {{"uname", "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                                     "' ]; do sleep 0.05; done\nexec /bin/uname \"$@\"\n"}};
    std::printf("gate %s\n", gate.c_str());
    int code = serve(quorvane::peers::Sshd::Start(options), "sshd");
    std::filesystem::remove(gate);
    return code;
  }
  if (which == "winrm") return serve(quorvane::peers::WinRMPeer::Start({}), "winrm");
  std::fprintf(stderr,
               "usage: quorvane_e2e_peer port|resolver|tinyproxy|nginx CERT KEY [ADDR]|pebble NAME ADDR PORT|sshd|winrm\n");
  return 2;
}
