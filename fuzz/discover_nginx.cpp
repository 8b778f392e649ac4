// The nginx reader: any text gives tokens whose punctuation is one of the
// three characters, and keeping only what the server search reads finds
// the same servers as keeping every statement.

#include "discover/nginx_internal.h"
#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  for (const auto& t : discover::ngxTokens(text)) {
    if (!t.word && t.s != "{" && t.s != "}" && t.s != ";") fuzz::Fail("a punctuation token of its own", t.s);
  }
  // Includes find nothing below a root that does not exist.
  discover::env e = discover::newEnv(discover::HostAccess{.root = "/nonexistent-fuzz-root", .goos = "linux"});
  discover::ngxParser kept(base::Context::Background(), e, "/etc/nginx");
  discover::ngxParser all(base::Context::Background(), e, "/etc/nginx", true);
  kept.text(text, "/etc/nginx/nginx.conf", 0);
  all.text(text, "/etc/nginx/nginx.conf", 0);
  const auto servers = discover::nginxServers(kept.stmts());
  if (servers != discover::nginxServers(all.stmts())) fuzz::Fail("the kept statements find other servers");
  for (const auto& s : servers) {
    const discover::App a = s.app(e, "/etc/nginx/nginx.conf", "");
    if (a.Suggest && !a.TLS) fuzz::Fail("a suggestion for a server without TLS");
  }
  return 0;
}
