#include "deploy/iis_deployer_internal.h"

#include <openssl/x509.h>

#include <algorithm>
#include <chrono>

#include "base/hostport.h"
#include "base/strings.h"
#include "deploy/probe.h"
#include "deploy/win_system.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

constexpr auto kIISScriptLimit = std::chrono::minutes(2);
constexpr std::string_view kIISBindingMarker = "QUORVANE-IIS-BINDING";

constexpr std::string_view kIISHead =
    "$ErrorActionPreference = 'Stop'\n"
    "Import-Module WebAdministration\n";

// After $site: one marker line per HTTPS binding with its certificate as
// HTTP.sys holds it, falling back to the binding's own hash.
constexpr std::string_view kIISBindingsBody = R"PS(if (-not (Test-Path -LiteralPath ('IIS:\Sites\' + $site))) { throw ('IIS site not found: ' + $site) }
$ssl = @{}
try {
  foreach ($e in Get-ChildItem IIS:\SslBindings) {
    if ($e.Host) { $k = [string]$e.Host + ':' + [string]$e.Port } else { $k = [string]$e.IPAddress + ':' + [string]$e.Port }
    $ssl[$k.ToLowerInvariant()] = $e
  }
} catch { }
foreach ($b in Get-WebBinding -Name $site -Protocol https) {
  $info = [string]$b.bindingInformation
  $flags = [int]$b.sslFlags
  $parts = $info.Split(':')
  $hostName = $parts[-1]
  $port = ''
  $addr = ''
  if ($parts.Length -ge 2) { $port = $parts[-2] }
  if ($parts.Length -ge 3) { $addr = $parts[0..($parts.Length - 3)] -join ':' }
  $addr = $addr.Replace('[', '').Replace(']', '')
  if ($addr -eq '*' -or $addr -eq '') { $addr = '0.0.0.0' }
  if ($flags -band 1) { $key = $hostName + ':' + $port } else { $key = $addr + ':' + $port }
  $thumb = ''
  $store = ''
  $entry = $ssl[$key.ToLowerInvariant()]
  if ($entry) { $thumb = [string]$entry.Thumbprint; $store = [string]$entry.Store }
  if (-not $thumb -and $b.certificateHash) { $thumb = [string]$b.certificateHash; $store = [string]$b.certificateStoreName }
  $names = ''
  if ($thumb) {
    if (-not $store) { $store = 'My' }
    $cert = Get-Item -LiteralPath ('Cert:\LocalMachine\' + $store + '\' + $thumb) -ErrorAction SilentlyContinue
    if ($cert) { $names = @($cert.DnsNameList | ForEach-Object { $_.Unicode }) -join ',' }
  }
  Write-Output ("QUORVANE-IIS-BINDING`t" + $info + "`t" + $flags + "`t" + $thumb.ToUpperInvariant() + "`t" + $store + "`t" + $names)
}
)PS";

// The head, then the binding of the site whose information is info (any
// case) as $b, without its certificate.
std::string iisFindBinding(std::string_view site, std::string_view info) {
  return std::string(kIISHead) + "$site = " + psQuote(site) + "\n$info = " + psQuote(info) +
         "\n"
         "$found = @(Get-WebBinding -Name $site -Protocol https | Where-Object { $_.bindingInformation -eq $info })\n"
         "if ($found.Count -ne 1) { throw ('IIS binding ' + $info + ' not found on site ' + $site) }\n"
         "$b = $found[0]\n"
         "try { $b.RemoveSslCertificate() } catch { }\n";
}

struct iisOptions {
  std::string site, store, ip, host;
  long long port = 443;
};

quorvane::Result<iisOptions> ParseIISOptions(const Options& options) {
  iisOptions o;
  o.site = textValue(options, "site_name");
  if (o.site.empty()) o.site = textValue(options, "site");
  if (o.site.empty()) return i18n::E("err.deploy.required", "iis", "site_name");
  o.store = textValue(options, "store");
  if (o.store.empty()) o.store = "My";
  o.ip = textValue(options, "ip");
  if (o.ip.empty()) o.ip = "*";
  o.host = base::ToLowerASCII(base::TrimSpace(textValue(options, "host").empty() ? textValue(options, "hostname")
                                                                                   : textValue(options, "host")));
  o.port = intValue(options, "port", 443);
  return o;
}

std::string TrimDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return base::ToLowerASCII(s);
}

std::string JoinInfos(const std::vector<iisBinding>& targets) {
  std::vector<std::string> infos;
  for (const auto& t : targets) infos.push_back(t.Info);
  return base::Join(infos, ", ");
}

}  // namespace

std::string psQuote(std::string_view value) { return "'" + psEscape(value) + "'"; }

std::string iisBindingsScript(std::string_view site) {
  return std::string(kIISHead) + "$site = " + psQuote(site) + "\n" + std::string(kIISBindingsBody);
}

std::string iisSetCertScript(std::string_view site, std::string_view info, std::string_view thumbprint,
                             std::string_view store) {
  return iisFindBinding(site, info) + "$thumb = " + psQuote(thumbprint) + "\n$store = " +
         psQuote(store.empty() ? "My" : store) + "\nif ($thumb -ne '') { $b.AddSslCertificate($thumb, $store) }\n";
}

std::string iisCreateScript(std::string_view site, const iisBinding& binding) {
  return std::string(kIISHead) + "$site = " + psQuote(site) + "\n$ip = " + psQuote(binding.IP) + "\n$hostName = " +
         psQuote(binding.Host) + "\nNew-WebBinding -Name $site -Protocol https -IPAddress $ip -Port " +
         std::to_string(binding.Port) + " -HostHeader $hostName -SslFlags " + (binding.SNI ? "1" : "0") + " | Out-Null\n";
}

std::string iisRemoveScript(std::string_view site, std::string_view info) {
  return iisFindBinding(site, info) + "$b | Remove-WebBinding\n";
}

std::optional<bindingInfo> parseBindingInfo(std::string_view info) {
  // IIS keeps no control characters here; such a line is no binding of its.
  if (std::any_of(info.begin(), info.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  auto last = info.rfind(':');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  auto before = info.rfind(':', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  std::string_view port = info.substr(before + 1, last - before - 1);
  auto n = base::ParsePort(port, base::PortZero::AnyPort);
  if (!n) return std::nullopt;
  return bindingInfo{.IP = std::string(info.substr(0, before)),
                     .Port = static_cast<int>(*n),
                     .Host = base::ToLowerASCII(info.substr(last + 1))};
}

std::vector<iisBinding> parseIISBindings(std::string_view output) {
  std::vector<iisBinding> out;
  for (std::string_view line : base::Split(output, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = base::Split(line, "\t");
    if (fields.size() < 6 || fields[0] != kIISBindingMarker) continue;
    auto info = parseBindingInfo(fields[1]);
    if (!info) continue;
    const long long flags = base::ParseInt(fields[2]).value_or(0);
    iisBinding b{.Info = std::string(fields[1]),
                 .IP = info->IP,
                 .Port = info->Port,
                 .Host = info->Host,
                 .SNI = (flags & 1) != 0,
                 .CCS = (flags & 2) != 0,
                 .Hash = base::ToUpperASCII(base::TrimSpace(fields[3])),
                 .Store = std::string(base::TrimSpace(fields[4])),
                 .Names = {}};
    for (std::string_view name : base::Split(fields[5], ",")) {
      name = base::TrimSpace(name);
      if (!name.empty()) b.Names.emplace_back(name);
    }
    out.push_back(std::move(b));
  }
  return out;
}

quorvane::Result<std::string> psIISAdmin::run(const base::Context& ctx, const std::string& script) const {
  auto [limited, cancel] = base::WithTimeout(ctx, kIISScriptLimit);
  ShellResult out = run_(limited, "powershell", script, {});
  cancel();
  if (out.Failure) {
    return i18n::Wrap(*out.Failure, "err.deploy.script_failed", std::string(base::TrimSpace(out.Output)));
  }
  return std::move(out.Output);
}

quorvane::Result<std::vector<iisBinding>> psIISAdmin::bindings(const base::Context& ctx, std::string_view site) const {
  QV_ASSIGN_OR_RETURN(std::string output, run(ctx, iisBindingsScript(site)));
  return parseIISBindings(output);
}

quorvane::Result<void> psIISAdmin::create(const base::Context& ctx, std::string_view site,
                                          const iisBinding& binding) const {
  QV_RETURN_IF_ERROR(run(ctx, iisCreateScript(site, binding)));
  return Ok();
}

quorvane::Result<std::string> psIISAdmin::importPFX(const base::Context& ctx, const Bundle& bundle,
                                                    std::string_view store) const {
  return importPFXToStore(ctx, run_, *sys_, store, bundle.Domain, bundle.CertificatePEM, bundle.PrivateKeyPEM.View(),
                          bundle.IssuerPEM);
}

quorvane::Result<void> psIISAdmin::remove(const base::Context& ctx, std::string_view site,
                                          const iisBinding& binding) const {
  QV_RETURN_IF_ERROR(run(ctx, iisRemoveScript(site, binding.Info)));
  return Ok();
}

quorvane::Result<void> psIISAdmin::setCert(const base::Context& ctx, std::string_view site, const iisBinding& binding,
                                           std::string_view thumbprint, std::string_view store) const {
  QV_RETURN_IF_ERROR(run(ctx, iisSetCertScript(site, binding.Info, thumbprint, store)));
  return Ok();
}

bool exchangeSite(std::string_view site, long long port) {
  return base::EqualFoldASCII(site, "Default Web Site") || base::EqualFoldASCII(site, "Exchange Back End") ||
         port == 444;
}

quorvane::Result<leafNames> exchangeLeaf(const Bundle& bundle) {
  const std::string pem = firstCertificatePEM(bundle.CertificatePEM);
  if (pem.empty()) return i18n::E("err.deploy.cert_missing");
  QV_ASSIGN_OR_RETURN(std::vector<x509Ptr> certs, parseCertificates(pem));
  leafNames out{.Leaf = std::move(certs.at(0)), .Names = {}};
  out.Names = certDNSNames(*out.Leaf);
  if (out.Names.empty()) {
    std::string cn = ossl::SubjectCommonName(*out.Leaf);
    if (!cn.empty()) out.Names.push_back(std::move(cn));
  }
  for (const auto& name : out.Names) QV_RETURN_IF_ERROR(checkCommandName(name));
  return out;
}

bool nameCovered(const std::vector<std::string>& patterns, std::string_view name) {
  const std::string n = TrimDot(name);
  for (const auto& raw : patterns) {
    const std::string p = TrimDot(raw);
    if (p == n) return true;
    if (!p.starts_with("*.")) continue;
    auto dot = n.find('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(n).substr(dot + 1) == std::string_view(p).substr(2)) return true;
  }
  return false;
}

std::optional<std::vector<iisBinding>> iisTargets(const std::vector<iisBinding>& bindings, long long port,
                                                  std::string_view host, const std::vector<std::string>& names) {
  auto pick = [&](auto&& rule) {
    std::vector<iisBinding> out;
    for (const auto& b : bindings) {
      if (b.Port == port && rule(b)) out.push_back(b);
    }
    return out;
  };
  std::vector<iisBinding> found;
  if (!host.empty()) {
    found = pick([&](const iisBinding& b) { return base::EqualFoldASCII(b.Host, host); });
    if (found.empty()) {
      found = pick([&](const iisBinding& b) { return b.Host.empty() && nameCovered(b.Names, host); });
    }
  } else {
    found = pick([](const iisBinding& b) { return b.Host.empty(); });
    if (found.empty()) {
      found = pick([&](const iisBinding& b) { return !b.Host.empty() && nameCovered(names, b.Host); });
    }
  }
  if (found.empty()) return std::nullopt;
  return found;
}

std::string iisProbeAddress(std::string_view ip) {
  std::string a;
  for (char c : ip) {
    if (c != '[' && c != ']') a += c;
  }
  if (a == "::") return "::1";
  if (a.empty() || a == "*" || a == "0.0.0.0") return "127.0.0.1";
  return a;
}

std::string iisWhereArg(const iisBinding& binding) {
  const std::string port = std::to_string(binding.Port);
  if (!binding.Host.empty()) return binding.Host + ":" + port;
  std::string bare;
  for (char c : binding.IP) {
    if (c != '[' && c != ']') bare += c;
  }
  if (!bare.empty() && bare != "*" && bare != "0.0.0.0" && bare != "::") return binding.IP + ":" + port;
  return i18n::MsgArg("msg.deploy.port", port);
}

struct IISDeployer::change {
  iisBinding b;
  bool created = false;
};

IISDeployer::IISDeployer(std::shared_ptr<const iisAdmin> admin, Presented presented, IsExchange exchange,
                         std::shared_ptr<const logging::Logger> log)
    : admin_(std::move(admin)),
      presented_(std::move(presented)),
      exchange_(std::move(exchange)),
      log_(targetLogger(std::move(log))) {}

std::unique_ptr<IISDeployer> NewIISDeployer(std::shared_ptr<const winSystem> sys) {
  auto admin = std::make_shared<psIISAdmin>(defaultShellRunner(), sys);
  return std::make_unique<IISDeployer>(std::move(admin), nullptr,
                                       [sys = std::move(sys)] { return sys->serviceExists(kExchangeService); });
}

quorvane::Result<void> IISDeployer::Validate(const Options& options) const {
  QV_RETURN_IF_ERROR(ParseIISOptions(options));
  return Ok();
}

quorvane::Result<std::string> IISDeployer::present(const base::Context& ctx, std::string_view address,
                                                   std::string_view port, std::string_view host) const {
  if (presented_) return presented_(ctx, address, port, host);
  return presentedThumbprint(ctx, address, port, host);
}

Error IISDeployer::rollBack(const base::Context& ctx, std::string_view site, const std::vector<change>& changes,
                            Error err) const {
  // The undo must run to its end even when the deployment was cancelled.
  auto [undo_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(120));
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    auto undone = it->created ? admin_->remove(undo_ctx, site, it->b)
                              : admin_->setCert(undo_ctx, site, it->b, it->b.Hash, it->b.Store);
    if (undone) continue;
    log_->Error("restore iis binding failed",
                {{"site", site}, {"binding", it->b.Info}, {"hash", it->b.Hash}, {"error", undone.error()}});
    err = withUnrestored(std::move(err), it->b.Info, undone.error());
  }
  cancel();
  return err;
}

quorvane::Result<Result> IISDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                             const Options& options) const {
  QV_ASSIGN_OR_RETURN(iisOptions o, ParseIISOptions(options));
  if (exchange_ && exchangeSite(o.site, o.port) && exchange_()) return i18n::E("err.deploy.iis_exchange", o.site);
  QV_ASSIGN_OR_RETURN(leafNames leaf, exchangeLeaf(bundle));
  auto listed = admin_->bindings(ctx, o.site);
  if (!listed) return i18n::Wrap(listed.error(), "err.deploy.iis_read", o.site);

  auto chosen = iisTargets(*listed, o.port, o.host, leaf.Names);
  const bool create = !chosen;
  std::vector<iisBinding> targets;
  if (chosen) {
    targets = std::move(*chosen);
    for (const auto& t : targets) {
      if (t.CCS) return i18n::E("err.deploy.iis_ccs", t.Info);
    }
  } else {
    targets.push_back(iisBinding{.Info = o.ip + ":" + std::to_string(o.port) + ":" + o.host,
                                 .IP = o.ip,
                                 .Port = static_cast<int>(o.port),
                                 .Host = o.host,
                                 .SNI = !o.host.empty()});
  }

  QV_ASSIGN_OR_RETURN(std::string thumb, admin_->importPFX(ctx, bundle, o.store));
  std::vector<change> changes;
  for (const auto& t : targets) {
    if (create) {
      if (auto made = admin_->create(ctx, o.site, t); !made) {
        return i18n::Wrap(made.error(), "err.deploy.iis_binding_of", t.Info);
      }
      changes.push_back(change{.b = t, .created = true});
    } else if (sameThumbprint(t.Hash, thumb)) {
      continue;
    } else {
      changes.push_back(change{.b = t, .created = false});
    }
    if (auto set = admin_->setCert(ctx, o.site, t, thumb, o.store); !set) {
      return rollBack(ctx, o.site, changes, i18n::Wrap(set.error(), "err.deploy.iis_binding_of", t.Info));
    }
  }
  if (changes.empty()) {
    return Result{.Message = "IIS site " + base::Quote(o.site) + " already uses certificate " + thumb + " on " +
                             JoinInfos(targets)};
  }

  for (const auto& c : changes) {
    auto served = present(ctx, iisProbeAddress(c.b.IP), std::to_string(c.b.Port), c.b.Host);
    if (served && sameThumbprint(*served, thumb)) continue;
    Error why = served ? i18n::E("err.deploy.presents_other", iisWhereArg(c.b), *served, thumb) : served.error();
    return rollBack(ctx, o.site, changes, i18n::Wrap(std::move(why), "err.deploy.iis_not_served"));
  }
  std::string message = "IIS site " + base::Quote(o.site) + " serves certificate " + thumb + " for " + bundle.Domain +
                        " on " + JoinInfos(targets);
  if (create) message += " (new binding)";
  return Result{.Message = std::move(message)};
}

}  // namespace quorvane::deploy
