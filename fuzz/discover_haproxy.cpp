// The HAProxy, Caddy and lighttpd readers: any text gives frontends,
// crt-list paths, host names that look like host names, and site
// applications of their kind.

#include "discover/proxies_internal.h"
#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  // crt-lists and includes find nothing below a root that does not exist.
  discover::env e = discover::newEnv(discover::HostAccess{.root = "/nonexistent-fuzz-root", .goos = "linux"});
  for (const auto& fe : discover::haproxyFrontends(e, text)) {
    for (const auto& h : fe.hosts) {
      if (!discover::looksLikeHost(h) && !discover::looksLikeHost("." + h)) fuzz::Fail("a host name that is none", h);
    }
  }
  (void)discover::crtListPaths(e, text, "/etc/haproxy");
  for (const auto& a : discover::caddyApps(text, "/etc/caddy/Caddyfile")) {
    if (a.Kind != "caddy") fuzz::Fail("a site of another kind", a.Kind);
  }
  discover::App app;
  int reads = 0;
  discover::lighttpdWalk(base::Context::Background(), e, "/etc/lighttpd/lighttpd.conf", text, 0, reads, app);
  return 0;
}
