// Loading the configuration from any file content: an error or a
// configuration, and the page's view of it, never a crash.

#include "config/config.h"
#include "config/settings.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 64 * 1024) return 0;
  const std::string path = fuzz::WriteScratch("config.yaml", fuzz::AsText(data, size)).string();
  auto cfg = config::Load(path, {});
  if (cfg) {
    (void)cfg->Server.DeployRetry();
    (void)cfg->Agent.AutoUpdateDelay();
    (void)config::SettingValues(*cfg);
    (void)config::DatabaseFile(cfg->Database.DSN);
    // The page loads the same file the same way.
    if (!config::LoadSettings(path, {})) fuzz::Fail("the settings page cannot load a file that Load accepts");
  }
  (void)config::FileProxyURL(path);
  return 0;
}
