// quorvane_e2e_peer: a loopback peer for the console tests, by name:
// "resolver" (BIND 9 answering the resolver probe's name), "tinyproxy", or
// "nginx CERT KEY" (nginx serving that pair on its HTTPS port).
// Prints "addr <host:port>" (and "url <proxy URL>") once it serves, and
// stops it when its standard input closes, so a test that dies takes it
// along. "port" prints one free loopback port as the C++ tests choose them.

#include <cstdio>
#include <memory>
#include <string_view>

#include "peers/bind9.h"
#include "peers/nginx.h"
#include "peers/peer.h"
#include "peers/tinyproxy.h"

namespace {

// port names the port printed: the one a client or a scan talks to.
template <class P>
int serve(quorvane::Result<std::unique_ptr<P>> peer, const char* name, int (P::*port)() const = &P::Port) {
  if (!peer) {
    std::fprintf(stderr, "quorvane_e2e_peer %s: %s\n", name, peer.error().Message().c_str());
    return 1;
  }
  std::printf("addr 127.0.0.1:%d\n", ((**peer).*port)());
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;  // the peer's destructor stops it and removes its folder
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
  if (which == "nginx" && argc == 4) {
    return serve(quorvane::peers::Nginx::Start(quorvane::peers::NginxOptions{.CertFile = argv[2], .KeyFile = argv[3]}),
                 "nginx", &quorvane::peers::Nginx::HTTPSPort);
  }
  std::fprintf(stderr, "usage: quorvane_e2e_peer port|resolver|tinyproxy|nginx CERT KEY\n");
  return 2;
}
