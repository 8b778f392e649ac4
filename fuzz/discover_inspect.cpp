// docker inspect output: any text gives containers or an error; a path
// mapped through a container's mounts lands below one of their sources.

#include <filesystem>

#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  auto list = discover::parseInspect(text);
  if (!list) return 0;
  for (const auto& c : *list) {
    (void)c.name();
    (void)c.hostPorts("3000");
    for (std::string_view path : {"/data/gitea/conf/app.ini", "/etc/gitea/../../x", "/", "/data/../.."}) {
      const std::string host = c.toHost(path);
      if (host.empty()) continue;
      bool below = false;
      for (const auto& m : c.Mounts) {
        std::string src = std::filesystem::path(m.Source).lexically_normal().string();
        while (src.size() > 1 && src.ends_with('/')) src.pop_back();
        if (host == src || host.starts_with(src == "/" ? src : src + "/")) below = true;
      }
      if (!below) fuzz::Fail("a mapped path left every mount", std::string(path) + " -> " + host);
    }
  }
  return 0;
}
