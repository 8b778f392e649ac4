// The Apache reader: any text gives logical lines without line feeds, and
// the variables it defines stay within their bound however they grow.

#include "discover/apache_internal.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  for (const auto& l : discover::apacheLines(text)) {
    if (l.find('\n') != std::string::npos) fuzz::Fail("a logical line holds a line feed", l);
    if (l.empty() || l[0] == '#') fuzz::Fail("an empty or comment line is kept", l);
  }
  // Includes find nothing below a root that does not exist.
  discover::env e = discover::newEnv(discover::HostAccess{.root = "/nonexistent-fuzz-root", .goos = "linux"});
  discover::apacheParser p(base::Context::Background(), e, "/etc/apache2");
  p.text(text, "/etc/apache2/apache2.conf", 0);
  std::size_t held = 0;
  for (const auto& [k, v] : p.vars()) held += k.size() + v.size();
  if (held > 4 * discover::kMaxReadBytes) fuzz::Fail("the variables outgrow their bound");
  for (const auto& v : p.vhosts()) (void)v.app(e, p.serverRoot(), "");
  return 0;
}
