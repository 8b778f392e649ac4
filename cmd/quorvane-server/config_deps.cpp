#include "config_deps.h"

#include "config/settings.h"

namespace quorvane::servercmd {

std::optional<web::ConfigDeps> configDeps(const serverConfig& sc, const proxySecret& secret,
                                          const logging::Logger& logger, std::string testURL) {
  if (sc.cfgPath.empty()) return std::nullopt;
  auto view = config::LoadSettings(sc.cfgPath, sc.env);
  if (!view) {
    logger.Warn("configuration page: could not read the config file",
                {{"path", sc.cfgPath}, {"error", view.error()}});
    return std::nullopt;
  }
  web::ConfigDeps deps;
  deps.Path = sc.cfgPath;
  deps.Running = {view->Values.begin(), view->Values.end()};
  if (sc.restart) {
    deps.Restart = [restart = sc.restart]() -> Result<void> {
      restart();
      return Ok();
    };
  }
  deps.ProxyPassword = [&secret](const base::Context& ctx) { return secret.Load(ctx); };
  deps.SaveProxyPassword = [&secret](const base::Context& ctx, const base::Secret& password) {
    return secret.Save(ctx, password);
  };
  deps.TestProxy = [url = std::move(testURL)](const base::Context& ctx, std::string_view proxy,
                                              const std::vector<std::string>& exceptions) {
    proxyProbe probe = probeProxy(ctx, url, proxy, exceptions);
    return web::ProxyCheck{.OK = !probe.Err, .Problem = probe.Problem, .Took = probe.Took, .Via = probe.Via,
                           .Err = probe.Err};
  };
  deps.Env = sc.env;
  return deps;
}

}  // namespace quorvane::servercmd
