#include "deploy/deployer.h"

#include <algorithm>

#include "deploy/certstore_deployer.h"
#include "deploy/exchange_deployer.h"
#include "deploy/file_deployer.h"
#include "deploy/fortigate_deployer.h"
#include "deploy/gitea_deployer.h"
#include "deploy/httpsys_deployer.h"
#include "deploy/iis_deployer.h"
#include "deploy/mailstore_deployer.h"
#include "deploy/pfx_deployer.h"
#include "deploy/prtg_deployer.h"
#include "deploy/script_deployer.h"
#include "deploy/scriptrunner_deployer.h"
#include "deploy/self_deployer.h"
#include "deploy/service_deployer_internal.h"
#include "deploy/ssh_deployer_internal.h"
#include "deploy/template_deployer_internal.h"
#include "deploy/tomcat_deployer.h"
#include "deploy/traefik_deployer.h"
#include "deploy/truststore_deployer_internal.h"
#include "deploy/webhook_deployer.h"
#include "deploy/win_system.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

// The built-in targets in catalogue order; each later target adds its line.
std::vector<std::unique_ptr<Deployer>> BuiltinDeployers() {
  std::vector<std::unique_ptr<Deployer>> out;
  out.push_back(std::make_unique<FileDeployer>());
  out.push_back(std::make_unique<PFXDeployer>());
  out.push_back(std::make_unique<serviceDeployer>("nginx", std::vector<std::string>{"linux", "darwin", "windows"},
                                                  "nginx -s reload", false));
  out.push_back(std::make_unique<serviceDeployer>("apache", std::vector<std::string>{"linux", "darwin"},
                                                  "apachectl graceful", false));
  out.push_back(std::make_unique<serviceDeployer>("haproxy", std::vector<std::string>{"linux", "darwin"},
                                                  "systemctl reload haproxy", true));
  out.push_back(std::make_unique<serviceDeployer>("service", std::vector<std::string>{}, "", true));
  out.push_back(std::make_unique<sshDeployer>("ssh", ""));
  out.push_back(std::make_unique<sshDeployer>("nginx-ssh", "nginx -s reload"));
  out.push_back(std::make_unique<sshDeployer>("apache-ssh", "apachectl graceful"));
  out.push_back(std::make_unique<TraefikDeployer>());
  out.push_back(std::make_unique<ScriptDeployer>());
  out.push_back(std::make_unique<WebhookDeployer>(WebhookClient{.Timeout = std::chrono::seconds(30)}));
  out.push_back(std::make_unique<templateDeployer>("template"));
  out.push_back(std::make_unique<TomcatDeployer>());
  out.push_back(NewIISDeployer(newWinSystem()));
  out.push_back(std::make_unique<CertStoreDeployer>());
  out.push_back(std::make_unique<FortiGateDeployer>(std::chrono::seconds(90), std::chrono::seconds(3)));
  out.push_back(NewExchangeDeployer());
  out.push_back(NewMailStoreDeployer());
  out.push_back(NewPRTGDeployer());
  out.push_back(std::make_unique<GiteaDeployer>(GiteaTiming{}));
  out.push_back(NewScriptRunnerDeployer());
  out.push_back(std::make_unique<HTTPSysDeployer>(newWinSystem(), nullptr, std::chrono::seconds(120),
                                                  std::chrono::seconds(10)));
  out.push_back(NewTrustStoreDeployer());
  out.push_back(std::make_unique<GlimmerantDeployer>());
  out.push_back(std::make_unique<CertifiedAppDeployer>());
  return out;
}

}  // namespace

void Registry::Register(std::unique_ptr<Deployer> deployer) {
  std::string type = deployer->Type();
  by_type_[std::move(type)] = std::move(deployer);
}

const Deployer* Registry::Get(std::string_view type) const {
  auto it = by_type_.find(type);
  return it == by_type_.end() ? nullptr : it->second.get();
}

std::vector<std::string> Registry::Types() const {
  std::vector<std::string> out;
  out.reserve(by_type_.size());
  for (const auto& [type, _] : by_type_) out.push_back(type);
  return out;
}

namespace {
#if defined(_WIN32)
constexpr std::string_view kBuildOS = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kBuildOS = "darwin";
#elif defined(__FreeBSD__)
constexpr std::string_view kBuildOS = "freebsd";
#else
constexpr std::string_view kBuildOS = "linux";
#endif
}  // namespace

bool supportsPlatform(const Deployer& d, std::string_view os) {
  const auto platforms = d.Capabilities().Platforms;
  return platforms.empty() || std::find(platforms.begin(), platforms.end(), os) != platforms.end();
}

std::vector<std::string> Registry::LocalTypes() const { return LocalTypesFor(kBuildOS); }

std::vector<std::string> Registry::LocalTypesFor(std::string_view os) const {
  // by_type_ is ordered by the keys' bytes already.
  std::vector<std::string> out;
  for (const auto& [type, d] : by_type_) {
    if (supportsPlatform(*d, os)) out.push_back(type);
  }
  return out;
}

quorvane::Result<void> Registry::Validate(std::string_view type, const Options& options) const {
  const Deployer* d = Get(type);
  if (d == nullptr) return i18n::E("err.deploy.unknown_type", type);
  return d->Validate(options);
}

quorvane::Result<Result> Registry::Deploy(const base::Context& ctx, std::string_view type, const Options& options,
                                          const Bundle& bundle) const {
  const Deployer* d = Get(type);
  if (d == nullptr) return i18n::E("err.deploy.unknown_type", type);
  QV_RETURN_IF_ERROR(d->Validate(options));
  return d->Deploy(ctx, bundle, options);
}

Registry NewRegistry(std::vector<std::unique_ptr<Deployer>> deployers) {
  Registry r;
  for (auto& d : deployers) r.Register(std::move(d));
  return r;
}

Registry DefaultRegistry() { return NewRegistry(BuiltinDeployers()); }

}  // namespace quorvane::deploy
