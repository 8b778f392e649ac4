#include "deploy/httpsys_deployer.h"

#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "deploy/probe.h"
#include "deploy/win_system.h"
#include "deploy/win_targets_internal.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

struct httpSysOptions {
  std::string port, host, service, friendly_name;
  bool remove_old = true;
};

quorvane::Result<httpSysOptions> ParseHTTPSysOptions(const Options& options) {
  httpSysOptions out;
  out.port = textValue(options, "port");
  if (out.port.empty()) return i18n::E("err.deploy.httpsys_port");
  out.host = base::ToLowerASCII(textValue(options, "host"));
  out.service = textValue(options, "service");
  out.friendly_name = textValue(options, "friendly_name");
  out.remove_old = !isNo(options, "remove_old");
  return out;
}

// Without a host the address bindings of the port, never SNI bindings;
// with one only that host's SNI binding on the port.
std::vector<sslBinding> SelectHTTPSysBindings(const std::vector<sslBinding>& all, const httpSysOptions& o) {
  std::vector<sslBinding> out;
  const std::string suffix = ":" + o.port;
  for (const auto& b : all) {
    if (o.host.empty()) {
      if (!b.SNI && b.Key.ends_with(suffix)) out.push_back(b);
    } else if (b.SNI && base::EqualFoldASCII(b.Key, o.host + suffix)) {
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace

HTTPSysDeployer::HTTPSysDeployer(std::shared_ptr<const winSystem> sys, Presented presented,
                                 std::chrono::nanoseconds wait, std::chrono::nanoseconds settle,
                                 std::shared_ptr<const logging::Logger> log)
    : sys_(std::move(sys)),
      presented_(std::move(presented)),
      wait_(wait),
      settle_(settle),
      log_(targetLogger(std::move(log))) {}

quorvane::Result<void> HTTPSysDeployer::Validate(const Options& options) const {
  QV_RETURN_IF_ERROR(ParseHTTPSysOptions(options));
  return Ok();
}

quorvane::Result<std::string> HTTPSysDeployer::present(const base::Context& ctx, std::string_view port,
                                                       std::string_view host) const {
  if (presented_) return presented_(ctx, port, host);
  return presentedThumbprint(ctx, "127.0.0.1", port, host);
}

quorvane::Result<Result> HTTPSysDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                                 const Options& options) const {
  QV_ASSIGN_OR_RETURN(httpSysOptions o, ParseHTTPSysOptions(options));
  const winSystem& sys = *sys_;
  const std::string friendly = o.friendly_name.empty() ? bundle.Domain : o.friendly_name;
  auto listed = sys.sslBindings();
  if (!listed) return i18n::Wrap(listed.error(), "err.deploy.httpsys_read");
  const std::vector<sslBinding> selected = SelectHTTPSysBindings(*listed, o);
  // Results name the place in English; errors keep it localisable.
  const std::string place_text = o.host.empty() ? "port " + o.port : o.host + ":" + o.port;
  const std::string place_arg = o.host.empty() ? i18n::MsgArg("msg.deploy.port", o.port) : place_text;
  if (selected.empty()) return i18n::E("err.deploy.httpsys_no_binding", place_arg);
  for (const auto& b : selected) {
    if (exchangeOwned(sys, b)) return i18n::E("err.deploy.exchange_owned", b.Key);
  }
  QV_ASSIGN_OR_RETURN(std::string thumb, importBundleToMy(sys, bundle, friendly));
  QV_ASSIGN_OR_RETURN(std::vector<changedBinding> changed,
                      rebindSelected(sys, *log_, selected, thumb,
                                     [&](std::string_view hash) { return sameThumbprint(hash, thumb); }));
  if (changed.empty()) return Result{.Message = "HTTP.sys already uses certificate " + thumb + " on " + place_text};

  auto served = present(ctx, o.port, o.host);
  if (!served || !sameThumbprint(*served, thumb)) {
    Error why = served ? i18n::E("err.deploy.presents_other", place_arg, *served, thumb) : served.error();
    return restoreBindings(i18n::Wrap(std::move(why), "err.deploy.httpsys_not_served"), sys, *log_, changed);
  }
  std::vector<std::string> keys;
  for (const auto& c : changed) keys.push_back(c.Binding.Key);
  std::string message = "HTTP.sys serves certificate " + thumb + " for " + bundle.Domain + " on " + base::Join(keys, ", ");
  if (!o.service.empty()) {
    if (auto restarted = sys.restartService(o.service, wait_, settle_); !restarted) {
      Error err = restoreBindings(i18n::Wrap(restarted.error(), "err.deploy.httpsys_service", o.service), sys, *log_,
                                  changed);
      (void)sys.restartService(o.service, wait_, settle_);
      return err;
    }
    message += "; " + o.service + " restarted";
  }
  if (o.remove_old) message += removePrevious(sys, changed);
  return Result{.Message = std::move(message)};
}

}  // namespace quorvane::deploy
