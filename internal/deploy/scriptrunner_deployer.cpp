#include "deploy/scriptrunner_deployer.h"

#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "deploy/probe.h"
#include "deploy/win_system.h"
#include "deploy/win_targets_internal.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

constexpr std::string_view kScriptRunnerService = "ScriptRunnerService";

struct scriptRunnerOptions {
  std::string port, friendly_name;
  bool remove_old = true;
  bool restart = false;
};

scriptRunnerOptions ParseScriptRunnerOptions(const Options& options) {
  scriptRunnerOptions out;
  out.port = textValue(options, "port");
  if (out.port.empty()) out.port = "443";
  out.friendly_name = textValue(options, "friendly_name");
  out.remove_old = !isNo(options, "remove_old");
  out.restart = isYes(options, "restart");
  return out;
}

}  // namespace

ScriptRunnerDeployer::ScriptRunnerDeployer(std::shared_ptr<const winSystem> sys, Presented presented,
                                           std::chrono::nanoseconds wait, std::chrono::nanoseconds settle,
                                           std::shared_ptr<const logging::Logger> log)
    : sys_(std::move(sys)),
      presented_(std::move(presented)),
      wait_(wait),
      settle_(settle),
      log_(targetLogger(std::move(log))) {}

std::unique_ptr<ScriptRunnerDeployer> NewScriptRunnerDeployer() {
  return std::make_unique<ScriptRunnerDeployer>(newWinSystem(), nullptr, std::chrono::minutes(2),
                                                std::chrono::seconds(10));
}

quorvane::Result<void> ScriptRunnerDeployer::Validate(const Options& /*options*/) const { return Ok(); }

quorvane::Result<std::string> ScriptRunnerDeployer::present(const base::Context& ctx, std::string_view port) const {
  if (presented_) return presented_(ctx, port);
  return presentedThumbprint(ctx, "127.0.0.1", port, "");
}

quorvane::Result<Result> ScriptRunnerDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                                      const Options& options) const {
  const scriptRunnerOptions o = ParseScriptRunnerOptions(options);
  const winSystem& sys = *sys_;
  const std::string friendly = o.friendly_name.empty() ? bundle.Domain : o.friendly_name;
  auto listed = sys.sslBindings();
  if (!listed) return i18n::Wrap(listed.error(), "err.deploy.httpsys_read");
  // Address and SNI bindings alike: ScriptRunner answers on the port.
  std::vector<sslBinding> selected;
  for (const auto& b : *listed) {
    if (!b.Key.ends_with(":" + o.port)) continue;
    if (exchangeOwned(sys, b)) return i18n::E("err.deploy.exchange_owned", b.Key);
    selected.push_back(b);
  }
  if (selected.empty()) return i18n::E("err.deploy.scriptrunner_no_binding", o.port, o.port);
  QV_ASSIGN_OR_RETURN(std::string thumb, importBundleToMy(sys, bundle, friendly));
  QV_ASSIGN_OR_RETURN(std::vector<changedBinding> changed,
                      rebindSelected(sys, *log_, selected, thumb, [&](std::string_view hash) { return hash == thumb; }));
  if (changed.empty()) {
    return Result{.Message = "ScriptRunner already uses certificate " + thumb + " on port " + o.port};
  }
  auto served = present(ctx, o.port);
  if (!served || !sameThumbprint(*served, thumb)) {
    Error why = served ? i18n::E("err.deploy.presents_other", i18n::MsgArg("msg.deploy.port", o.port), *served, thumb)
                       : served.error();
    return restoreBindings(i18n::Wrap(std::move(why), "err.deploy.scriptrunner_not_served"), sys, *log_, changed);
  }
  if (o.restart) {
    if (auto restarted = sys.restartService(kScriptRunnerService, wait_, settle_); !restarted) {
      Error err = restoreBindings(i18n::Wrap(restarted.error(), "err.deploy.scriptrunner_not_started"), sys, *log_,
                                  changed);
      (void)sys.restartService(kScriptRunnerService, wait_, settle_);
      return err;
    }
  }
  std::vector<std::string> keys;
  for (const auto& c : changed) keys.push_back(c.Binding.Key);
  std::string message =
      "ScriptRunner serves certificate " + thumb + " for " + bundle.Domain + " on " + base::Join(keys, ", ");
  if (o.remove_old) message += removePrevious(sys, changed);
  return Result{.Message = std::move(message)};
}

}  // namespace quorvane::deploy
