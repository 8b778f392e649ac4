// Gitea's app.ini: any text gives two maps of upper-case keys, and the App
// and suggestion built from them.

#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  auto [top, server] = discover::parseGiteaINI(fuzz::AsText(data, size));
  for (const auto* m : {&top, &server}) {
    for (const auto& [k, v] : *m) {
      for (char c : k) {
        if (c >= 'a' && c <= 'z') fuzz::Fail("a key is not upper case", k);
      }
      if (v.size() > 65536) fuzz::Fail("a value longer than a line may be");
    }
  }
  const discover::pathMap same = [](std::string_view p) { return std::string(p); };
  discover::App app = discover::giteaApp(top, server, "/etc/gitea/app.ini", "/var/lib/gitea/custom", same);
  (void)discover::giteaSuggestion(app, top, server, "/etc/gitea/app.ini", "/var/lib/gitea/custom", same, "r", {});
  return 0;
}
